// The error value every step hands up, and Result<T> for a value or an error.
// Errors carry one text; a step wraps its cause as "prefix: cause".
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace extraer {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The only way a cause is worded under a step's fixed prefix.
inline Error Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return Error(std::move(text));
}

// Success is the absence of an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : failed_(true), error_(std::move(error)) {}  // NOLINT: implicit by design
  bool Ok() const { return !failed_; }
  const Error& GetError() const { return error_; }

 private:
  bool failed_ = false;
  Error error_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : ok_(true), value_(std::move(value)) {}       // NOLINT
  Result(Error error) : ok_(false), error_(std::move(error)) {}  // NOLINT
  bool Ok() const { return ok_; }
  T& Value() & { return value_; }
  T&& Value() && { return std::move(value_); }
  const T& Value() const& { return value_; }
  const Error& GetError() const { return error_; }

 private:
  bool ok_;
  T value_{};
  Error error_;
};

}  // namespace extraer
