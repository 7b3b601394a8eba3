// Builds RAR archives with stored entries, field by field, so tests can reach
// every header flag without binary fixtures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace extraer::testing {

std::string Rar4Marker();
std::string Rar5Marker();

struct Rar4FileOptions {
  uint16_t extraFlags = 0;  // OR-ed into the file header flags
  bool dir = false;         // dictionary bits 0xE0
  uint8_t method = 0x30;    // "0" = stored
  uint8_t unpVer = 20;
  std::optional<uint64_t> unpSize;       // default: data size
  std::optional<uint32_t> crc;           // default: CRC-32 of data
  std::optional<std::string> nameField;  // raw name field; default: name
  uint16_t headSizeCut = 0;              // bytes cut off the header's end (size field follows)
  bool badHeaderCrc = false;
  uint8_t blockType = 0x74;  // 0x7A: a service block, laid out alike
  // Declared packed size instead of the data's (the data is still appended
  // as given): a data area the caller places, or that runs past the end.
  // Above 32 bits it needs the large flag 0x0100 in extraFlags.
  std::optional<uint64_t> packSize;
};

// One RAR 1.5-4.x block: a header whose CRC is computed over it, then data.
std::string Rar4Block(uint8_t type, uint16_t flags, const std::string& fields, const std::string& data = "",
                      bool badCrc = false);
std::string Rar4Main(uint16_t flags = 0);
std::string Rar4File(const std::string& name, const std::string& data, const Rar4FileOptions& o = {});
std::string Rar4End(uint16_t flags = 0);

struct Rar5FileOptions {
  uint64_t headerFlags = 0;     // OR-ed into the generic header flags (split before/after)
  uint64_t fileFlags = 0x0004;  // CRC present by default
  bool dir = false;
  uint64_t compInfo = 0;  // stored
  std::optional<uint64_t> unpSize;
  std::optional<uint32_t> crc;
  std::string extra;  // raw extra area (records)
  bool badHeaderCrc = false;
  uint64_t headerType = 2;  // 3: a service header, laid out alike
  // Declared data size instead of the data's (the data is still appended as
  // given): a data area the caller places, or that runs past the end.
  std::optional<uint64_t> dataSize;
};

std::string Vint(uint64_t v);
// A RAR 5.0 header of the given type with body fields, extra area and data.
std::string Rar5Block(uint64_t type, uint64_t flags, const std::string& body, const std::string& extra = "",
                      const std::string& data = "", bool badCrc = false);
// The same header declaring dataSize bytes of data, without the data.
std::string Rar5Header(uint64_t type, uint64_t flags, const std::string& body, const std::string& extra,
                       uint64_t dataSize, bool badCrc = false);
std::string Rar5Main(uint64_t archiveFlags = 0);
std::string Rar5File(const std::string& name, const std::string& data, const Rar5FileOptions& o = {});
std::string Rar5End(uint64_t flags = 0);

}  // namespace extraer::testing
