// A small ZIP writer for tests: every field can be set by hand, so archives
// can be made that no real writer would produce.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace extraer::testing {

// Raw DEFLATE (no wrapper) of data by zlib. flushOnly ends the output with a
// sync flush (an empty non-final stored block) instead of a final block: a
// stream of complete blocks ending on a byte boundary, to which crafted
// blocks can be appended.
std::string DeflateRaw(std::string_view data, int level = 6, bool flushOnly = false);
uint32_t CrcOf(std::string_view data);

struct ZipEntry {
  std::string name;
  std::string payload;  // the bytes right after the local header
  uint16_t method = 0;
  uint16_t flags = 0;
  uint16_t versionMadeBy = 20;  // creator host 0 (MS-DOS) in the high byte
  uint32_t externalAttrs = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  std::string afterPayload;  // e.g. a data descriptor
  // Saturate sizes and offset in the central header and give their values in
  // a zip64 extra field (those whose flag below is set, in that order).
  bool zip64 = false;
  bool zip64Uncompressed = true, zip64Compressed = true, zip64Offset = true;
  std::string centralExtra;  // appended after any zip64 field
  // The local header by default mirrors the central one; these override it.
  std::optional<std::string> localName;
  std::string localExtra;
  std::optional<uint16_t> localMethod;
  // Recorded local header offset instead of the real one.
  std::optional<uint64_t> offsetOverride;

  static ZipEntry Stored(std::string name, std::string content);
  static ZipEntry Deflated(std::string name, std::string content, int level = 6);
  // Adds a data descriptor (flag bit 3) after the payload.
  ZipEntry& WithDescriptor(bool signature = true);
};

struct ZipLayout {
  std::string prefix;               // bytes in front of the archive (a stub)
  bool offsetsCountPrefix = false;  // offsets adjusted to count from the file start
  std::string gapBeforeEnd;         // bytes between central directory and end record
  std::optional<uint64_t> count;    // entry count written in the end record(s)
  std::optional<uint32_t> directorySize;
  std::string comment;
  std::optional<uint16_t> commentLength;
  std::string trailing;                   // bytes after the comment
  bool zip64End = false;                  // zip64 end record and locator, classic record saturated
  std::optional<uint64_t> locatorTarget;  // recorded zip64 record offset instead of the real one
};

std::string BuildZip(const std::vector<ZipEntry>& entries, const ZipLayout& layout = {});

}  // namespace extraer::testing
