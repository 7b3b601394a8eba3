/*
 * Assembles archives as strings that a caller joins in order: marker, main header, files, end. RAR
 * 4 blocks go through Rar4Block and RAR 5 ones through Rar5Header, which add sizes and checksums
 * last, over the finished fields. Options can make a header disagree with its data, and nothing
 * here checks that.
 */
#include "support/rar_writer.h"

#include "common/crc32.h"

namespace extraer::testing {
namespace {

void Put16(std::string* s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string* s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}
uint32_t Crc(const std::string& s, size_t from = 0) {
  return Crc32(0, reinterpret_cast<const uint8_t*>(s.data()) + from, s.size() - from);
}

}  // namespace

// The explicit length keeps the final zero byte, at which a plain C string would end.
std::string Rar4Marker() { return std::string("Rar!\x1a\x07\x00", 7); }
std::string Rar5Marker() { return std::string("Rar!\x1a\x07\x01\x00", 8); }

// The 7 added to the size is CRC (2), type (1), flags (2) and the size field itself (2), so the 6
// field bytes of Rar4Main give 13. The checksum is the low half of a CRC32 from the type on; it
// leaves out itself and the data.
std::string Rar4Block(uint8_t type, uint16_t flags, const std::string& fields, const std::string& data, bool badCrc) {
  std::string h;
  h.push_back(static_cast<char>(type));
  Put16(&h, flags);
  Put16(&h, static_cast<uint32_t>(fields.size() + 7));
  h += fields;
  uint32_t crc = Crc(h) & 0xFFFF;
  if (badCrc) crc ^= 0x5555;
  std::string out;
  Put16(&out, crc);
  return out + h + data;
}

std::string Rar4Main(uint16_t flags) { return Rar4Block(0x73, flags, std::string(6, '\0')); }

std::string Rar4File(const std::string& name, const std::string& data, const Rar4FileOptions& o) {
  const std::string nameField = o.nameField.value_or(name);
  uint16_t flags = static_cast<uint16_t>(0x8000 | o.extraFlags | (o.dir ? 0x00E0 : 0));
  const uint64_t unpSize = o.unpSize.value_or(data.size());
  const uint64_t packSize = o.packSize.value_or(data.size());
  std::string f;
  Put32(&f, static_cast<uint32_t>(packSize));  // packed size
  Put32(&f, static_cast<uint32_t>(unpSize));
  f.push_back(3);  // host: Unix
  Put32(&f, o.crc.value_or(Crc(data)));
  Put32(&f, 0);  // time
  f.push_back(static_cast<char>(o.unpVer));
  f.push_back(static_cast<char>(o.method));
  Put16(&f, static_cast<uint32_t>(nameField.size()));
  Put32(&f, o.dir ? 0x41ED : 0x81A4);  // attributes
  // The high halves go out only if extraFlags sets this bit; without it, sizes above 32 bits are
  // silently truncated.
  if (flags & 0x0100) {
    Put32(&f, static_cast<uint32_t>(packSize >> 32));
    Put32(&f, static_cast<uint32_t>(unpSize >> 32));
  }
  f += nameField;
  if (flags & 0x0400) f += std::string(8, 's');
  // Cut before the block is built, so size and checksum match the shortened header and only its
  // last fields are missing. The cut must not exceed the fields' size, or the subtraction wraps.
  if (o.headSizeCut) f.resize(f.size() - o.headSizeCut);
  return Rar4Block(o.blockType, flags, f, data, o.badHeaderCrc);
}

std::string Rar4End(uint16_t flags) { return Rar4Block(0x7B, flags, ""); }

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
// The loop runs once even for 0, which takes one byte.
std::string Vint(uint64_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
  return out;
}

std::string Rar5Header(uint64_t type, uint64_t flags, const std::string& body, const std::string& extra,
                       uint64_t dataSize, bool badCrc) {
  if (!extra.empty()) flags |= 0x0001;
  if (dataSize > 0) flags |= 0x0002;
  std::string h = Vint(type) + Vint(flags);
  if (flags & 0x0001) h += Vint(extra.size());
  if (flags & 0x0002) h += Vint(dataSize);
  h += body + extra;
  // The size counts what follows it, while the CRC covers the size too. Rar5End(0) has the three
  // bytes 05 00 00, so 03 goes in front and the CRC is taken over four.
  h = Vint(h.size()) + h;
  uint32_t crc = Crc(h);
  if (badCrc) crc ^= 1;
  std::string out;
  Put32(&out, crc);
  return out + h;
}

std::string Rar5Block(uint64_t type, uint64_t flags, const std::string& body, const std::string& extra,
                      const std::string& data, bool badCrc) {
  return Rar5Header(type, flags, body, extra, data.size(), badCrc) + data;
}

std::string Rar5Main(uint64_t archiveFlags) { return Rar5Block(1, 0, Vint(archiveFlags)); }

std::string Rar5File(const std::string& name, const std::string& data, const Rar5FileOptions& o) {
  uint64_t fileFlags = o.fileFlags | (o.dir ? 0x0001 : 0);
  std::string b = Vint(fileFlags) + Vint(o.unpSize.value_or(data.size())) + Vint(0);
  if (fileFlags & 0x0002) Put32(&b, 0);
  if (fileFlags & 0x0004) Put32(&b, o.crc.value_or(Crc(data)));
  b += Vint(o.compInfo) + Vint(1) + Vint(name.size()) + name;
  // Calls Rar5Header rather than Rar5Block so that dataSize can differ from the bytes actually
  // appended.
  return Rar5Header(o.headerType, o.headerFlags, b, o.extra, o.dataSize.value_or(data.size()), o.badHeaderCrc) + data;
}

std::string Rar5End(uint64_t flags) { return Rar5Block(5, 0, Vint(flags)); }

}  // namespace extraer::testing
