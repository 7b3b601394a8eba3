// The quoting used in the .env loader's error messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace extraer::detail {

// The text between double quotes with escapes: \" and \\; \a \b \f \n \r \t
// \v; \xHH for the other controls below the space, for U+007F and for every
// byte outside a well-formed sequence; \uHHHH / \UHHHHHHHH for any other
// character that is not printable; printable characters as they are.
std::string QuoteText(std::string_view s);

}  // namespace extraer::detail
