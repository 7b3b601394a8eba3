// Opening an archive: the end record scan, zip64 end records, the shift for
// data in front of the archive, and the central directory walk.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

#include "common/file_io.h"
#include "zip/zip_internal.h"
#include "zip/zip_reader.h"

namespace extraer::zip {

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr size_t kEndLen = 22;
constexpr size_t kZip64LocatorLen = 20;
constexpr size_t kZip64EndLen = 56;
constexpr size_t kCentralLen = 46;
// The longest comment (65,535) plus the record, rounded up to whole KiB.
constexpr uint64_t kScanWindow = 65 * 1024;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr int64_t kMaxOffset = std::numeric_limits<int64_t>::max();
// One header's name, extra field and comment at their longest.
constexpr size_t kMaxVarPart = 3 * 0xFFFF;
// The central directory is read in pieces this large.
constexpr size_t kDirectoryPiece = 64 * 1024;

struct DirectoryEnd {
  uint64_t count = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  // Where the directory is taken to end: the end record or the zip64 one.
  uint64_t endsAt = 0;
};

enum class HeaderOutcome { kRead, kNotValid, kCutShort };

bool IsDirectory(std::string_view name, uint16_t versionMadeBy, uint32_t externalAttrs) {
  if (!name.empty() && name.back() == '/') return true;
  switch (versionMadeBy >> 8) {
    case 0:   // MS-DOS
    case 11:  // NTFS
    case 14:  // VFAT
      return (externalAttrs & 0x10) != 0;
    case 3:   // Unix
    case 19:  // OS X
      return ((externalAttrs >> 16) & 0170000) == 0040000;
    default: return false;
  }
}

// One central directory header. Everything but the name goes into *entry;
// the name is left in varPart (kMaxVarPart bytes), at *name. The recorded
// local header offset is left unshifted in *offset. Read failures of the
// file are errors; a header that is cut short or not valid is an outcome,
// since the caller decides by the entry count whether that ends the
// directory or fails the archive.
Result<HeaderOutcome> ReadCentralHeader(detail::SequentialReader& reader, uint8_t* varPart, Entry* entry,
                                        std::string_view* name, uint64_t* offset) {
  uint8_t fixed[kCentralLen];
  auto got = reader.Read(fixed, sizeof fixed);
  if (!got.Ok()) return got.GetError();
  // What follows the last header is usually the end record, shorter than a
  // header: judged by its signature it is no header rather than a cut one.
  size_t have = got.Value();
  if (have >= 4 && LoadLe32(fixed) != kCentralSignature) return HeaderOutcome::kNotValid;
  if (have < sizeof fixed) return HeaderOutcome::kCutShort;

  uint16_t versionMadeBy = LoadLe16(fixed + 4);
  entry->flags = LoadLe16(fixed + 8);
  entry->method = LoadLe16(fixed + 10);
  entry->crc32 = LoadLe32(fixed + 16);
  uint32_t compressed32 = LoadLe32(fixed + 20);
  uint32_t uncompressed32 = LoadLe32(fixed + 24);
  size_t nameLen = LoadLe16(fixed + 28);
  size_t extraLen = LoadLe16(fixed + 30);
  size_t commentLen = LoadLe16(fixed + 32);
  uint32_t externalAttrs = LoadLe32(fixed + 38);
  uint32_t offset32 = LoadLe32(fixed + 42);

  const size_t varLen = nameLen + extraLen + commentLen;  // three 16-bit lengths: within kMaxVarPart
  got = reader.Read(varPart, varLen);
  if (!got.Ok()) return got.GetError();
  if (got.Value() < varLen) return HeaderOutcome::kCutShort;

  *name = std::string_view(reinterpret_cast<const char*>(varPart), nameLen);
  entry->compressedSize = compressed32;
  entry->uncompressedSize = uncompressed32;
  *offset = offset32;

  // A saturated 32-bit field takes its value from the zip64 extra field, in
  // the order uncompressed size, compressed size, offset, each present only
  // when its field is saturated.
  bool needUncompressed = uncompressed32 == 0xFFFFFFFF;
  bool needCompressed = compressed32 == 0xFFFFFFFF;
  bool needOffset = offset32 == 0xFFFFFFFF;
  const uint8_t* extra = varPart + nameLen;
  size_t left = extraLen;
  while (left >= 4) {
    uint16_t id = LoadLe16(extra);
    size_t fieldLen = LoadLe16(extra + 2);
    extra += 4;
    left -= 4;
    if (fieldLen > left) break;
    if (id == kZip64ExtraId) {
      const uint8_t* field = extra;
      size_t fieldLeft = fieldLen;
      auto take = [&](uint64_t* value) {
        if (fieldLeft < 8) return false;
        *value = LoadLe64(field);
        field += 8;
        fieldLeft -= 8;
        return true;
      };
      if (needUncompressed) {
        needUncompressed = false;
        if (!take(&entry->uncompressedSize)) return HeaderOutcome::kNotValid;
      }
      if (needCompressed) {
        needCompressed = false;
        if (!take(&entry->compressedSize)) return HeaderOutcome::kNotValid;
      }
      if (needOffset) {
        needOffset = false;
        if (!take(offset)) return HeaderOutcome::kNotValid;
      }
    }
    extra += fieldLen;
    left -= fieldLen;
  }
  // An uncompressed size of exactly 0xFFFFFFFF is plausible in an archive
  // without zip64; a saturated compressed size or offset without its zip64
  // value leaves the entry unlocatable.
  if (needCompressed || needOffset) return HeaderOutcome::kNotValid;

  entry->isDir = IsDirectory(*name, versionMadeBy, externalAttrs);
  return HeaderOutcome::kRead;
}

// The nearest end record to the end of the file whose comment fits in it,
// within the last kScanWindow bytes.
Result<DirectoryEnd> FindDirectoryEnd(int fd, const std::string& path, uint64_t fileSize) {
  uint64_t window = std::min<uint64_t>(fileSize, kScanWindow);
  if (window < kEndLen) return detail::NotValidError();
  std::unique_ptr<uint8_t[]> tail(new (std::nothrow) uint8_t[window]);
  if (!tail) return detail::DirectoryMemoryError();
  uint64_t tailStart = fileSize - window;
  auto got = detail::PreadFull(fd, path, tail.get(), window, tailStart);
  if (!got.Ok()) return got.GetError();
  if (got.Value() < window) return detail::NotValidError();  // shrank meanwhile

  size_t at = 0;
  bool found = false;
  for (size_t i = window - kEndLen + 1; i-- > 0;) {
    if (tail[i] != 'P' || LoadLe32(&tail[i]) != kEndSignature) continue;
    size_t commentLen = LoadLe16(&tail[i + kEndLen - 2]);
    if (i + kEndLen + commentLen <= window) {
      at = i;
      found = true;
      break;
    }
  }
  if (!found) return detail::NotValidError();

  const uint8_t* rec = &tail[at];
  DirectoryEnd end;
  end.count = LoadLe16(rec + 10);
  end.size = LoadLe32(rec + 12);
  end.offset = LoadLe32(rec + 16);
  end.endsAt = tailStart + at;
  if (end.count != 0xFFFF && end.size != 0xFFFFFFFF && end.offset != 0xFFFFFFFF) return end;

  // Possibly zip64: honoured only behind a well-formed single-disk locator.
  if (end.endsAt < kZip64LocatorLen) return end;
  uint8_t loc[kZip64LocatorLen];
  got = detail::PreadFull(fd, path, loc, sizeof loc, end.endsAt - kZip64LocatorLen);
  if (!got.Ok()) return got.GetError();
  if (got.Value() < sizeof loc) return detail::EndOfFileError();
  if (LoadLe32(loc) != kZip64LocatorSignature || LoadLe32(loc + 4) != 0 || LoadLe32(loc + 16) != 1) {
    return end;
  }
  uint64_t recordAt = LoadLe64(loc + 8);
  if (recordAt > fileSize || fileSize - recordAt < kZip64EndLen) {
    return detail::EndOfFileError();
  }
  uint8_t rec64[kZip64EndLen];
  got = detail::PreadFull(fd, path, rec64, sizeof rec64, recordAt);
  if (!got.Ok()) return got.GetError();
  if (got.Value() < sizeof rec64) return detail::EndOfFileError();
  if (LoadLe32(rec64) != kZip64EndSignature) return detail::NotValidError();
  end.count = LoadLe64(rec64 + 32);
  end.size = LoadLe64(rec64 + 40);
  end.offset = LoadLe64(rec64 + 48);
  end.endsAt = recordAt;
  return end;
}

}  // namespace

namespace detail {

Result<size_t> SequentialReader::Read(uint8_t* dst, size_t size) {
  size_t done = 0;
  while (done < size) {
    if (head_ == tail_) {
      if (eof_) break;
      auto got = PreadFull(fd_, *path_, buf_, cap_, pos_);
      if (!got.Ok()) return got.GetError();
      head_ = 0;
      tail_ = got.Value();
      pos_ += tail_;
      if (tail_ < cap_) eof_ = true;
      if (tail_ == 0) break;
    }
    size_t n = std::min(size - done, tail_ - head_);
    std::copy_n(buf_ + head_, n, dst + done);
    head_ += n;
    done += n;
  }
  return done;
}

// Where the directory lies and how far the walk over it has come. Open
// walks it once to check every header and count them; the entries are then
// read again one at a time, so only one header is ever held.
struct Directory {
  std::unique_ptr<uint8_t[]> piece;    // kDirectoryPiece bytes
  std::unique_ptr<uint8_t[]> varPart;  // kMaxVarPart bytes
  uint64_t start = 0;
  int64_t shift = 0;
  uint64_t count = 0;   // headers Open found
  uint64_t walked = 0;  // headers handed out since the last rewind
  SequentialReader reader;
  Entry entry;
};

}  // namespace detail

namespace {

// The recorded local header offset moved by the shift for data in front of
// the archive.
int64_t Shifted(uint64_t recorded, int64_t shift) {
  int64_t shifted;
  if (recorded > static_cast<uint64_t>(kMaxOffset) ||
      __builtin_add_overflow(static_cast<int64_t>(recorded), shift, &shifted)) {
    shifted = kMaxOffset;  // beyond any file: fails when the entry is opened
  }
  return shifted;
}

}  // namespace

Archive::~Archive() = default;

Result<std::unique_ptr<Archive>> Archive::Open(const std::string& path) {
  auto opened = OpenFile(path, O_RDONLY);
  if (!opened.Ok()) return opened.GetError();
  std::unique_ptr<Archive> archive(new (std::nothrow) Archive);
  if (!archive) return detail::DirectoryMemoryError();
  archive->path_ = path;
  archive->fd_ = std::move(opened).Value();
  int fd = archive->fd_.Get();

  struct stat st;
  if (::fstat(fd, &st) != 0) return SysError("stat", path, errno);
  uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  archive->size_ = fileSize;

  auto found = FindDirectoryEnd(fd, path, fileSize);
  if (!found.Ok()) return found.GetError();
  const DirectoryEnd& end = found.Value();

  if (end.size > static_cast<uint64_t>(kMaxOffset) || end.offset > static_cast<uint64_t>(kMaxOffset) ||
      end.size > end.endsAt) {
    return detail::NotValidError();
  }
  // The directory ends where the end record starts; its recorded offset,
  // counted from wherever the writer thought the archive began, gives the
  // shift for data in front of it.
  int64_t start = static_cast<int64_t>(end.endsAt - end.size);
  if (static_cast<uint64_t>(start) >= fileSize) return detail::NotValidError();
  int64_t shift = start - static_cast<int64_t>(end.offset);

  std::unique_ptr<detail::Directory> dir(new (std::nothrow) detail::Directory);
  if (!dir) return detail::DirectoryMemoryError();
  dir->piece.reset(new (std::nothrow) uint8_t[kDirectoryPiece]);
  dir->varPart.reset(new (std::nothrow) uint8_t[kMaxVarPart]);
  if (!dir->piece || !dir->varPart) return detail::DirectoryMemoryError();
  uint8_t* varPart = dir->varPart.get();
  Entry scratch;
  std::string_view name;
  uint64_t recorded = 0;

  if (shift > 0) {
    // Some writers record a directory size that does not match; a valid
    // header at the recorded offset shows the offsets are right as they are.
    detail::SequentialReader probe(fd, &archive->path_, end.offset, dir->piece.get(), 4096);
    auto outcome = ReadCentralHeader(probe, varPart, &scratch, &name, &recorded);
    if (!outcome.Ok()) return outcome.GetError();
    if (outcome.Value() == HeaderOutcome::kRead) shift = 0;
  }

  // Headers are read until one cannot be; the 16-bit classic count wraps,
  // so only the low 16 bits of the count must agree. Nothing is kept but
  // the count and the longest name.
  dir->start = static_cast<uint64_t>(shift + static_cast<int64_t>(end.offset));
  dir->shift = shift;
  detail::SequentialReader reader(fd, &archive->path_, dir->start, dir->piece.get(), kDirectoryPiece);
  size_t longestName = 0;
  for (;;) {
    auto outcome = ReadCentralHeader(reader, varPart, &scratch, &name, &recorded);
    if (!outcome.Ok()) return outcome.GetError();
    if (outcome.Value() != HeaderOutcome::kRead) {
      if (static_cast<uint16_t>(dir->count) != static_cast<uint16_t>(end.count)) {
        return outcome.Value() == HeaderOutcome::kCutShort ? detail::UnexpectedEndError() : detail::NotValidError();
      }
      break;
    }
    longestName = std::max(longestName, name.size());
    ++dir->count;
  }
  // The one name buffer the walk needs, at its longest, so that no name
  // grows it later: asked for with a check first, since a string that
  // cannot grow would end the process.
  void* probe = ::operator new(longestName + 1, std::nothrow);
  if (probe == nullptr) return detail::DirectoryMemoryError();
  ::operator delete(probe);
  dir->entry.name.reserve(longestName);

  archive->directory_ = std::move(dir);
  archive->RewindEntries();
  return archive;
}

void Archive::RewindEntries() {
  detail::Directory& dir = *directory_;
  dir.reader = detail::SequentialReader(fd_.Get(), &path_, dir.start, dir.piece.get(), kDirectoryPiece);
  dir.walked = 0;
}

Result<const Entry*> Archive::NextEntry() {
  detail::Directory& dir = *directory_;
  if (dir.walked == dir.count) return static_cast<const Entry*>(nullptr);
  std::string_view name;
  uint64_t recorded = 0;
  auto outcome = ReadCentralHeader(dir.reader, dir.varPart.get(), &dir.entry, &name, &recorded);
  if (!outcome.Ok()) return outcome.GetError();
  // Open read this header whole and valid: the file has changed since.
  if (outcome.Value() == HeaderOutcome::kCutShort) return detail::UnexpectedEndError();
  if (outcome.Value() == HeaderOutcome::kNotValid) return detail::NotValidError();
  // A name longer than any Open saw would grow the buffer: changed too.
  if (name.size() > dir.entry.name.capacity()) return detail::NotValidError();
  dir.entry.name.assign(name);
  dir.entry.localHeaderOffset = Shifted(recorded, dir.shift);
  ++dir.walked;
  return static_cast<const Entry*>(&dir.entry);
}

}  // namespace extraer::zip
