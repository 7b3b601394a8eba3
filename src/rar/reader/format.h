// Constants of the RAR container, both generations: the marker, block and
// header types, flags, and the fixed offsets of RAR 1.5-4.x headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace extraer::rar::detail {

constexpr uint8_t kMarkerPrefix[6] = {'R', 'a', 'r', '!', 0x1A, 0x07};
// A marker starting at this offset or earlier is always found.
constexpr uint64_t kMaxMarkerOffset = 0x100000;
// RAR 5.0 headers are small; anything larger is damage, and refusing it bounds
// the one allocation a header needs.
constexpr uint64_t kMaxHeader5Size = 0x200000;

// RAR 1.5-4.x block types.
constexpr uint8_t kHead4Main = 0x73;
constexpr uint8_t kHead4File = 0x74;
constexpr uint8_t kHead4Service = 0x7A;  // laid out like a file header
constexpr uint8_t kHead4End = 0x7B;
// Main header flags.
constexpr uint16_t kMain4Volume = 0x0001;
constexpr uint16_t kMain4Solid = 0x0008;
constexpr uint16_t kMain4EncryptedHeaders = 0x0080;
// File header flags.
constexpr uint16_t kFile4SplitBefore = 0x0001;
constexpr uint16_t kFile4SplitAfter = 0x0002;
constexpr uint16_t kFile4Encrypted = 0x0004;
constexpr uint16_t kFile4Solid = 0x0010;
constexpr uint16_t kFile4DictMask = 0x00E0;
constexpr uint16_t kFile4Large = 0x0100;
constexpr uint16_t kFile4Unicode = 0x0200;
constexpr uint16_t kFile4Salt = 0x0400;
constexpr uint16_t kFile4Version = 0x0800;
constexpr uint16_t kBlock4LongBlock = 0x8000;
constexpr uint16_t kEnd4NextVolume = 0x0001;
// Every block starts with a CRC-16 of the rest of its header, its type, its
// flags and its header's size, and a long block (and every file header)
// with the size of the data after the header.
constexpr size_t kBlock4CrcAt = 0;
constexpr size_t kBlock4TypeAt = 2;
constexpr size_t kBlock4FlagsAt = 3;
constexpr size_t kBlock4HeadSizeAt = 5;
constexpr size_t kBlock4MinSize = 7;
constexpr size_t kBlock4DataSizeAt = 7;
constexpr size_t kBlock4LongMinSize = kBlock4DataSizeAt + 4;
// A file header's fields after the data size, up to its fixed size; the
// high halves of both sizes follow with kFile4Large.
constexpr size_t kFile4UnpSizeAt = 11;
constexpr size_t kFile4CrcAt = 16;
constexpr size_t kFile4UnpVerAt = 24;
constexpr size_t kFile4MethodAt = 25;
constexpr size_t kFile4NameSizeAt = 26;
constexpr size_t kFile4FixedSize = 32;
constexpr size_t kFile4HighDataSizeAt = kFile4FixedSize;
constexpr size_t kFile4HighUnpSizeAt = kFile4FixedSize + 4;
constexpr size_t kFile4LargeSize = kFile4FixedSize + 8;
// The method byte of stored data ('0'); others ('1' to '5') are compressed.
constexpr uint8_t kMethod4Store = 0x30;
// Unpack versions a file header names: 29 is the 2.9-4.x format the
// decoder reads; 15, 20 and 26 are the older ones, known but not supported.
constexpr uint8_t kUnpVer29 = 29;
constexpr uint8_t kUnpVer15 = 15;
constexpr uint8_t kUnpVer20 = 20;
constexpr uint8_t kUnpVer26 = 26;

// RAR 5.0 header types and flags.
constexpr uint64_t kHead5Main = 1;
constexpr uint64_t kHead5File = 2;
constexpr uint64_t kHead5Crypt = 4;
constexpr uint64_t kHead5End = 5;
constexpr uint64_t kHflagExtra = 0x0001;
constexpr uint64_t kHflagData = 0x0002;
constexpr uint64_t kHflagSplitBefore = 0x0008;
constexpr uint64_t kHflagSplitAfter = 0x0010;
constexpr uint64_t kMain5Volume = 0x0001;
constexpr uint64_t kMain5Solid = 0x0004;
constexpr uint64_t kFile5Dir = 0x0001;
constexpr uint64_t kFile5Mtime = 0x0002;
constexpr uint64_t kFile5Crc = 0x0004;
constexpr uint64_t kFile5UnknownSize = 0x0008;
constexpr uint64_t kExtra5Crypt = 0x01;
constexpr uint64_t kExtra5Redir = 0x05;
constexpr uint64_t kCrypt5CheckPresent = 0x0001;
constexpr uint64_t kCrypt5KeyedCrc = 0x0002;
constexpr uint64_t kEnd5NotLast = 0x0001;
// A file header's compression information: the format version in the low
// six bits (0 is the only one), solid at bit 6, the method (0 stored, 1-5
// compressed) in bits 7-9 and the dictionary size in bits 10-13, as
// kDict5Base << those bits.
constexpr uint64_t kComp5VersionMask = 0x3F;
constexpr uint64_t kComp5Solid = 0x40;
constexpr unsigned kComp5MethodShift = 7;
constexpr uint64_t kComp5MethodMask = 7;
constexpr unsigned kComp5DictShift = 10;
constexpr uint64_t kComp5DictMask = 0x0F;
constexpr uint64_t kDict5Base = 0x20000;

}  // namespace extraer::rar::detail
