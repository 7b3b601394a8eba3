/*
 * Builds ZIP archives in memory as byte strings. The ZipEntry factories make consistent entries
 * that a test can then alter; BuildZip writes local headers and payloads, notes their offsets, and
 * uses these for the central directory and the end records. It does not compare recorded fields
 * with the actual bytes, so contradictions are written as they stand. Numbers go out little-endian
 * through the Put helpers.
 */
#include "support/zip_writer.h"

#include <zlib.h>

#include <cstring>

namespace extraer::testing {
namespace {

// Keeps the low 16 bits and drops the rest: 65537 is written as 1.
void Put16(std::string& out, uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& out, uint64_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, (v >> 16) & 0xFFFF);
}
void Put64(std::string& out, uint64_t v) {
  Put32(out, v & 0xFFFFFFFF);
  Put32(out, v >> 32);
}
// Saturates instead of wrapping, because 0xFFFFFFFF is ZIP's marker for a value held in a zip64
// field. A size of exactly 4 GiB would otherwise be written as 0.
uint32_t Cut32(uint64_t v) { return v > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(v); }

}  // namespace

std::string DeflateRaw(std::string_view data, int level, bool flushOnly) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  // Negative window bits make zlib leave out its own header and checksum, which ZIP entries do not
  // carry.
  deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflate is called just once below, so the whole output has to fit in this buffer.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, flushOnly ? Z_SYNC_FLUSH : Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

uint32_t CrcOf(std::string_view data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

ZipEntry ZipEntry::Stored(std::string name, std::string content) {
  ZipEntry e;
  e.name = std::move(name);
  // The checksum and sizes have to be taken before content is moved into the payload.
  e.crc = CrcOf(content);
  e.compressedSize = e.uncompressedSize = content.size();
  e.payload = std::move(content);
  return e;
}

ZipEntry ZipEntry::Deflated(std::string name, std::string content, int level) {
  ZipEntry e;
  e.name = std::move(name);
  e.method = 8;
  e.crc = CrcOf(content);
  e.uncompressedSize = content.size();
  e.payload = DeflateRaw(content, level);
  e.compressedSize = e.payload.size();
  return e;
}

// Copies crc and sizes as they are now, so set them before the call. A repeated call replaces the
// descriptor. The local header still carries the same values, since BuildZip writes them whatever
// the flag says.
ZipEntry& ZipEntry::WithDescriptor(bool signature) {
  flags |= 0x0008;
  afterPayload.clear();
  if (signature) Put32(afterPayload, 0x08074b50);
  Put32(afterPayload, crc);
  Put32(afterPayload, Cut32(compressedSize));
  Put32(afterPayload, Cut32(uncompressedSize));
  return *this;
}

std::string BuildZip(const std::vector<ZipEntry>& entries, const ZipLayout& layout) {
  std::string out = layout.prefix;
  // Subtracted from positions in out to get recorded offsets. Behind a 1000-byte prefix the first
  // entry is recorded at 0, or at 1000 with offsetsCountPrefix.
  const uint64_t base = layout.offsetsCountPrefix ? 0 : layout.prefix.size();
  std::vector<uint64_t> offsets;
  for (const ZipEntry& e : entries) {
    offsets.push_back(out.size() - base);
    const std::string& name = e.localName ? *e.localName : e.name;
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, e.flags);
    Put16(out, e.localMethod ? *e.localMethod : e.method);
    Put32(out, 0);  // time and date
    Put32(out, e.crc);
    Put32(out, Cut32(e.compressedSize));
    Put32(out, Cut32(e.uncompressedSize));
    Put16(out, name.size());
    Put16(out, e.localExtra.size());
    out += name;
    out += e.localExtra;
    out += e.payload;
    out += e.afterPayload;
  }

  const uint64_t dirPos = out.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    uint64_t offset = e.offsetOverride ? *e.offsetOverride : offsets[i];
    std::string extra;
    if (e.zip64) {
      // These conditions must match the ones that write 0xFFFFFFFF into the header below. The
      // uncompressed size comes first here, although the header has the compressed size first.
      std::string fields;
      if (e.zip64Uncompressed) Put64(fields, e.uncompressedSize);
      if (e.zip64Compressed) Put64(fields, e.compressedSize);
      if (e.zip64Offset) Put64(fields, offset);
      Put16(extra, 0x0001);
      Put16(extra, fields.size());
      extra += fields;
    }
    extra += e.centralExtra;
    Put32(out, 0x02014b50);
    Put16(out, e.versionMadeBy);
    Put16(out, 20);
    Put16(out, e.flags);
    Put16(out, e.method);
    Put32(out, 0);
    Put32(out, e.crc);
    Put32(out, e.zip64 && e.zip64Compressed ? 0xFFFFFFFF : Cut32(e.compressedSize));
    Put32(out, e.zip64 && e.zip64Uncompressed ? 0xFFFFFFFF : Cut32(e.uncompressedSize));
    Put16(out, e.name.size());
    Put16(out, extra.size());
    Put16(out, 0);  // comment
    Put16(out, 0);  // disk
    Put16(out, 0);  // internal attributes
    Put32(out, e.externalAttrs);
    Put32(out, e.zip64 && e.zip64Offset ? 0xFFFFFFFF : Cut32(offset));
    out += e.name;
    out += extra;
  }
  // Measured before the gap is appended, so the gap does not count as directory.
  const uint64_t dirSize = layout.directorySize ? *layout.directorySize : out.size() - dirPos;
  out += layout.gapBeforeEnd;
  const uint64_t count = layout.count ? *layout.count : entries.size();

  if (layout.zip64End) {
    uint64_t recordPos = out.size();
    Put32(out, 0x06064b50);
    // The size of what follows this field: 2+2+4+4 bytes and four 8-byte values make 44, in a
    // record of 56.
    Put64(out, 44);
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, count);
    Put64(out, count);
    Put64(out, dirSize);
    Put64(out, dirPos - base);
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put64(out, layout.locatorTarget ? *layout.locatorTarget : recordPos - base);
    Put32(out, 1);
  }
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  uint64_t count16 = layout.zip64End ? 0xFFFF : (count & 0xFFFF);
  Put16(out, count16);
  Put16(out, count16);
  Put32(out, layout.zip64End ? 0xFFFFFFFF : Cut32(dirSize));
  Put32(out, layout.zip64End ? 0xFFFFFFFF : Cut32(dirPos - base));
  // An override changes just the declared length; the comment is still written whole.
  Put16(out, layout.commentLength ? *layout.commentLength : layout.comment.size());
  out += layout.comment;
  out += layout.trailing;
  return out;
}

}  // namespace extraer::testing
