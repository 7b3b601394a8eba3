// Opening an entry's data: the local header, the decoder, and the stream that
// counts what it hands over and checks sizes, data descriptor and CRC-32.
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "common/crc32.h"
#include "common/file_io.h"
#include "zip/zip_internal.h"
#include "zip/zip_reader.h"

namespace extraer::zip {

namespace detail {

// The reader's error texts. Their wording, including the foreign-looking
// "unexpected EOF" and the "flate: corrupt input before offset N" prefix, is
// fixed on purpose: logs and callers match on these texts.
Error NotValidError() { return Error("zip: not a valid zip file"); }
Error UnsupportedMethodError() { return Error("zip: unsupported compression method"); }
Error ChecksumError() { return Error("zip: checksum error"); }
Error UnexpectedEndError() { return Error("unexpected EOF"); }  // fixed wording, see above
Error EndOfFileError() { return Error("zip: file ends before the end of a header"); }
Error CorruptInputError(uint64_t offset) {
  // Fixed wording, see above: the prefix and the offset form are matched on.
  return Error("flate: corrupt input before offset " + std::to_string(offset));
}
Error DirectoryMemoryError() { return Error("zip: not enough memory for the central directory"); }
Error EntryMemoryError() { return Error("zip: not enough memory to read an entry"); }
Error ExactDecoderSetupError() { return Error("zlib: cannot set up the decoder"); }

std::unique_ptr<Scratch> Scratch::Create() {
  std::unique_ptr<Scratch> s(new (std::nothrow) Scratch);
  if (!s) return nullptr;
  s->input.reset(new (std::nothrow) uint8_t[kInputChunk]);
  if (!s->input) return nullptr;
  return s;
}

Result<size_t> PreadFull(int fd, const std::string& path, uint8_t* buf, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    int64_t n = PreadSome(fd, buf + done, size - done, offset + done);
    if (n < 0) return SysError("read", path, static_cast<int>(-n));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<std::span<const uint8_t>> PackedRange::Next() {
  if (Exhausted()) return std::span<const uint8_t>();
  size_t want = static_cast<size_t>(std::min<uint64_t>(cap_, length_ - pos_));
  auto got = PreadFull(fd_, *path_, buf_, want, start_ + pos_);
  if (!got.Ok()) return got.GetError();
  pos_ += got.Value();
  if (got.Value() < want) eof_ = true;
  return std::span<const uint8_t>(buf_, got.Value());
}

namespace {

class StoredDecoder final : public Decoder {
 public:
  explicit StoredDecoder(PackedRange* in) : in_(in) {}

  ReadResult Decode(std::span<uint8_t> out) override {
    size_t produced = 0;
    while (produced < out.size()) {
      if (pending_.empty()) {
        auto next = in_->Next();
        if (!next.Ok()) return {produced, ReadState::kError, next.GetError()};
        pending_ = next.Value();
        if (pending_.empty()) break;
      }
      size_t n = std::min(out.size() - produced, pending_.size());
      std::memcpy(out.data() + produced, pending_.data(), n);
      pending_ = pending_.subspan(n);
      produced += n;
    }
    // The end travels with the last bytes, so the check of the count sees
    // the read that ended the data.
    bool ended = pending_.empty() && in_->Exhausted();
    return {produced, ended ? ReadState::kEnd : ReadState::kMore, {}};
  }

 private:
  PackedRange* in_;
  std::span<const uint8_t> pending_;
};

}  // namespace

std::unique_ptr<Decoder> NewStoredDecoder(PackedRange* in) {
  return std::unique_ptr<Decoder>(new (std::nothrow) StoredDecoder(in));
}

}  // namespace detail

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr size_t kLocalLen = 30;
constexpr uint16_t kFlagDescriptor = 0x0008;

class EntryStream final : public ByteStream {
 public:
  EntryStream(int fd, const std::string* path, const Entry& entry, uint64_t dataStart,
              std::unique_ptr<detail::Scratch> scratch, std::unique_ptr<detail::Scratch>* home)
      : fd_(fd),
        path_(path),
        flags_(entry.flags),
        expectedCrc_(entry.crc32),
        uncompressedSize_(entry.uncompressedSize),
        compressedSize_(entry.compressedSize),
        dataStart_(dataStart),
        scratch_(std::move(scratch)),
        home_(home),
        packed_(fd, path, dataStart, entry.compressedSize, scratch_->input.get(), detail::kInputChunk) {}

  ~EntryStream() override {
    decoder_.reset();
    if (!*home_) *home_ = std::move(scratch_);
  }

  void SetDecoder(std::unique_ptr<detail::Decoder> decoder) { decoder_ = std::move(decoder); }
  detail::PackedRange* Packed() { return &packed_; }

  ReadResult Read(std::span<uint8_t> buf) override {
    if (terminal_) return *terminal_;
    ReadResult d = decoder_->Decode(buf);
    size_t n = d.count;
    // A read that would pass the recorded size hands over nothing.
    if (n > uncompressedSize_ - count_) return Stop(ReadResult::Fail(0, detail::NotValidError()));
    switch (d.state) {
      case ReadState::kMore: Count(buf.data(), n); return ReadResult::More(n);
      case ReadState::kError: Count(buf.data(), n); return Stop(ReadResult::Fail(n, std::move(d.error)));
      case ReadState::kEnd: break;
    }
    // The data ended: short data withholds the bytes of this last read.
    if (count_ + n != uncompressedSize_) {
      return Stop(ReadResult::Fail(0, detail::UnexpectedEndError()));
    }
    Count(buf.data(), n);
    if (flags_ & kFlagDescriptor) {
      uint32_t recordedCrc = 0;
      auto read = ReadDescriptorCrc(&recordedCrc);
      if (!read.Ok()) return Stop(ReadResult::Fail(n, read.GetError()));
      if (recordedCrc != expectedCrc_ || crc_ != expectedCrc_) {
        return Stop(ReadResult::Fail(n, detail::ChecksumError()));
      }
    } else if (expectedCrc_ != 0 && crc_ != expectedCrc_) {
      // Without a descriptor a CRC-32 of 0 means the writer never set it.
      return Stop(ReadResult::Fail(n, detail::ChecksumError()));
    }
    return Stop(ReadResult::End(n));
  }

 private:
  void Count(const uint8_t* data, size_t n) {
    crc_ = Crc32(crc_, data, n);
    count_ += n;
  }

  ReadResult Stop(ReadResult result) {
    terminal_ = ReadResult{0, result.state, result.error};
    return result;
  }

  // The descriptor lies right after the recorded compressed size, with or
  // without its signature; its sizes are not used.
  Status ReadDescriptorCrc(uint32_t* crc) {
    uint64_t at;
    if (__builtin_add_overflow(dataStart_, compressedSize_, &at) || at > static_cast<uint64_t>(INT64_MAX)) {
      return detail::UnexpectedEndError();
    }
    uint8_t desc[16];
    auto got = detail::PreadFull(fd_, *path_, desc, sizeof desc, at);
    if (!got.Ok()) return got.GetError();
    size_t have = got.Value();
    if (have >= 4 && LoadLe32(desc) == kDescriptorSignature) {
      if (have < 16) return detail::UnexpectedEndError();
      *crc = LoadLe32(desc + 4);
    } else {
      if (have < 12) return detail::UnexpectedEndError();
      *crc = LoadLe32(desc);
    }
    return {};
  }

  int fd_;
  const std::string* path_;
  uint16_t flags_;
  uint32_t expectedCrc_;
  uint64_t uncompressedSize_;
  uint64_t compressedSize_;
  uint64_t dataStart_;
  std::unique_ptr<detail::Scratch> scratch_;
  std::unique_ptr<detail::Scratch>* home_;
  detail::PackedRange packed_;
  std::unique_ptr<detail::Decoder> decoder_;
  uint64_t count_ = 0;
  uint32_t crc_ = 0;
  std::optional<ReadResult> terminal_;
};

}  // namespace

Result<std::unique_ptr<ByteStream>> Archive::OpenEntry(const Entry& entry) {
  int64_t at = entry.localHeaderOffset;
  if (at < 0) return detail::EndOfFileError();
  uint8_t local[kLocalLen];
  auto got = detail::PreadFull(fd_.Get(), path_, local, sizeof local, static_cast<uint64_t>(at));
  if (!got.Ok()) return got.GetError();
  if (got.Value() < sizeof local) return detail::EndOfFileError();
  if (LoadLe32(local) != kLocalSignature) return detail::NotValidError();
  // Only the local name and extra lengths matter: they place the data.
  uint64_t dataStart = static_cast<uint64_t>(at) + kLocalLen + LoadLe16(local + 26) + LoadLe16(local + 28);

  if (entry.method != 0 && entry.method != 8) return detail::UnsupportedMethodError();

  // The buffers and the decoder state are large (ISA-L's state alone is
  // bigger than 64 KiB): each is asked for with a check, and a refusal fails
  // the archive instead of the process.
  std::unique_ptr<detail::Scratch> scratch = std::move(spare_);
  if (!scratch) scratch = detail::Scratch::Create();
  if (!scratch) return detail::EntryMemoryError();
  if (entry.method != 0 && !scratch->isal) {
    scratch->isal.reset(new (std::nothrow) inflate_state);
    if (!scratch->isal) {
      spare_ = std::move(scratch);
      return detail::EntryMemoryError();
    }
  }
  detail::Scratch* s = scratch.get();
  std::unique_ptr<EntryStream> stream(
      new (std::nothrow) EntryStream(fd_.Get(), &path_, entry, dataStart, std::move(scratch), &spare_));
  if (!stream) {
    // Without the allocation the constructor never ran and never took it.
    if (scratch) spare_ = std::move(scratch);
    return detail::EntryMemoryError();
  }
  std::unique_ptr<detail::Decoder> decoder = entry.method == 0
                                                 ? detail::NewStoredDecoder(stream->Packed())
                                                 : detail::NewInflateDecoder(stream->Packed(), s->isal.get());
  if (!decoder) return detail::EntryMemoryError();
  stream->SetDecoder(std::move(decoder));
  return std::unique_ptr<ByteStream>(std::move(stream));
}

}  // namespace extraer::zip
