/*
 * Builds RAR archives whose small packed data stands for a lot of work: long filter chains, output
 * far past the declared size, repeated model restarts and repeated key derivations. The RAR
 * 1.5-4.x compressed shapes write a packed stream with Rar4StreamWriter and pass it to
 * Rar4Archive, which adds the headers; the RAR 5.0 shapes put their own records and options around
 * Rar5File. Where a stream overruns its entry, the declared size and checksum cover just the
 * leading "a".
 */
#include "support/hostile_archives.h"

#include <span>

#include "rar/crypto/crypto.h"
#include "support/aes_cbc.h"
#include "support/ppmd_h_encoder.h"
#include "support/rar5_stream_writer.h"
#include "support/rar_writer.h"
#include "support/zip_writer.h"

namespace extraer::testing {

std::string Rar4Archive(const std::vector<std::string>& packed, uint64_t size, uint32_t crc, bool solid) {
  std::string out = Rar4Marker() + Rar4Main(solid ? 0x0008 : 0);
  for (size_t i = 0; i < packed.size(); ++i) {
    Rar4FileOptions o;
    o.method = 0x33;
    o.unpVer = 29;
    o.unpSize = size;
    o.crc = crc;
    if (solid && i > 0) o.extraFlags = 0x0010;
    out += Rar4File(std::string("f").append(std::to_string(i + 1)), packed[i], o);
  }
  return out + Rar4End();
}

std::string Rar4FilterChains(Rar4ProgramId program, uint32_t blockLength, int blocks, int perBlock) {
  Rar4StreamWriter w;
  w.Tables(Rar4Lengths::Flat());
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < perBlock; ++i) {
      Rar4FilterRecord r;
      // The first record of the archive alone carries the program and the block length. Later ones
      // leave the length out, which keeps them down to a few bytes.
      if (b == 0 && i == 0) {
        r.slot = 0;
        r.program = Rar4ForgeProgram(program.length, program.crc);
        r.blockLength = blockLength;
      } else {
        r.sendLength = false;
      }
      if (program.crc == kRar4Audio.crc) r.registers = {{0, 1}};  // one channel
      w.Filter(r.Build());
    }
    uint32_t done = 0;
    // The literal and the match make 256 bytes and also set the last match that each later
    // RepeatLast copies, in this block and the following ones. blockLength must therefore be at
    // least 256.
    if (b == 0) {
      w.Literal(0xE8);
      w.Match(255, 1);
      done = 256;
    }
    // Whole 255-byte repeats first, then literals for the rest. With blockLength 1000 the first
    // block takes 2 repeats (256 to 766) and 234 literals, a later block 3 repeats and 235
    // literals.
    for (; done + 255 <= blockLength; done += 255) w.RepeatLast();
    for (; done < blockLength; ++done) w.Literal(0xE8);
  }
  w.EndOfFile(false);
  return Rar4Archive({w.Finish()}, uint64_t{blockLength} * static_cast<uint64_t>(blocks), 0);
}

std::string Rar4PpmdPastDeclaredSize(int entries, int runs, bool solid) {
  PpmdHEncoder enc;
  enc.Start(1 << 20, 4);
  enc.Encode('a');
  for (int i = 0; i < runs; ++i) {
    enc.Encode(2);  // escape 5: 259 copies of the last byte
    enc.Encode(5);
    enc.Encode(255);
  }
  Rar4StreamWriter w;
  // The 3 in the flags and the size byte 0 each store one less than the encoder's settings, order
  // 4 and 1 MiB. They must change together with the Start call.
  w.PpmBlock(0x20 | 3, 0, 0, enc.Finish());
  return Rar4Archive(std::vector<std::string>(static_cast<size_t>(entries), w.Finish()), 1, CrcOf("a"), solid);
}

std::string Rar4LzPastDeclaredSize(int repeats, int entries, bool solid) {
  // The repeat code in one bit: 2 KB per byte of packed data.
  Rar4Lengths lengths;
  // The low-distance and old-distance length tables stay empty: distance 1 falls in slot 0, which
  // has no extra bits, and no old distance is used.
  lengths.all.assign(404, 0);
  lengths.all[258] = 1;
  lengths.all['a'] = 3;
  lengths.all[256] = 3;
  // The main code still fits: 1/2 + 1/8 + 1/8 + 28/128 is 124/128, below 1.
  for (size_t s = 271; s < 299; ++s) lengths.all[s] = 7;
  for (size_t d = 299; d < 359; ++d) lengths.all[d] = 6;
  Rar4StreamWriter w;
  w.Tables(lengths);
  w.Literal('a');
  w.Match(255, 1);
  for (int i = 0; i < repeats; ++i) w.RepeatLast();
  w.EndOfFile(false);
  return Rar4Archive(std::vector<std::string>(static_cast<size_t>(entries), w.Finish()), 1, CrcOf("a"), solid);
}

std::string Rar4PpmdRestarts(int blocks) {
  std::vector<uint8_t> coded[2];
  for (int k = 0; k < 2; ++k) {
    PpmdHEncoder enc;
    // Gives 255 MiB for k = 0 and 256 MiB for k = 1, matching the size bytes 254 and 255 that the
    // block loop below sends with coded[0] and coded[1].
    enc.Start((size_t{255} + static_cast<size_t>(k)) << 20, 4);
    for (int b : {int{'a'}, 2, 0}) enc.Encode(static_cast<uint8_t>(b));  // a byte, then escape 0: new tables
    coded[k] = enc.Finish();
  }
  Rar4StreamWriter w;
  for (int b = 0; b < blocks; ++b) w.PpmBlock(0x20 | 3, 254 + (b & 1), 0, coded[b & 1]);
  // The last PPMd block ends in escape 0, which calls for new tables, so an LZ table and an end
  // code must close the stream.
  w.Tables(Rar4Lengths::Flat());
  w.EndOfFile(false);
  const std::string plain(static_cast<size_t>(blocks), 'a');
  return Rar4Archive({w.Finish()}, plain.size(), CrcOf(plain));
}

std::string Rar5StreamPastDeclaredSize() {
  // The main code's symbols: 256 the filter, 257 the last match again, 262
  // and up the length slots of a new distance; then the tables of distance
  // slots (from 306), low distance bits (370) and old-distance lengths (386).
  constexpr unsigned kFilter = 256, kRepeatLast = 257, kLongestNewLength = 262 + 43;
  constexpr unsigned kDistAt = kRar5MainSymbols, kLowDistAt = kDistAt + kRar5DistSymbols,
                     kRepLengthAt = kLowDistAt + kRar5AlignSymbols;
  // Codes of one or two bits for what the stream uses: the repeat of the
  // last match in one bit.
  Rar5Lengths lengths{};
  // The four main codes use up the code space exactly: 1/2 + 1/4 + 1/8 + 1/8 = 1.
  lengths[kRepeatLast] = 1;
  lengths['a'] = 2;
  lengths[kFilter] = 3;
  lengths[kLongestNewLength] = 3;
  for (unsigned at : {kDistAt, kLowDistAt, kRepLengthAt}) lengths[at] = lengths[at + 1] = 1;
  Rar5StreamWriter w(lengths);
  constexpr uint32_t kBlock = 0x400000;
  // The filter goes in ahead of the data because its block starts at offset 0 from here.
  w.Filter(0, kBlock, 1);  // E8
  w.Literal('a');
  // 4097 is the longest length that slot 43 can express. One literal, this match and 1023 repeats
  // give 4195329 bytes, the first total to reach kBlock.
  w.Match(4097, 1);
  while (w.Plain().size() < kBlock) w.RepeatLast();
  return w.Finish();
}

std::string Rar5PastDeclaredSize(int entries, bool solid, unsigned dictBits) {
  const std::string packed = Rar5StreamPastDeclaredSize();
  std::string out = Rar5Marker() + Rar5Main(solid ? 0x0004 : 0);
  for (int i = 0; i < entries; ++i) {
    Rar5FileOptions o;
    // dictBits sits from bit 10 up: 5 gives 128 KiB << 5, or 4 MiB. Bit 0x40 marks an entry that
    // continues the stream, so the first entry lacks it.
    o.compInfo = (3u << 7) | (uint64_t{dictBits} << 10) | (solid && i > 0 ? 0x40 : 0);
    o.unpSize = 1;
    o.crc = CrcOf("a");
    out += Rar5File(std::string("f").append(std::to_string(i + 1)), packed, o);
  }
  return out + Rar5End();
}

std::string Rar5FreshSalts(int entries, const std::string& data, unsigned log2Count) {
  std::string out = Rar5Marker() + Rar5Main();
  for (int i = 0; i < entries; ++i) {
    std::string salt(16, '\x5a');
    // Two bytes of the index keep the salts distinct for up to 65536 entries; entry 258 starts
    // with bytes 2 and 1.
    salt[0] = static_cast<char>(i);
    salt[1] = static_cast<char>(i >> 8);
    const std::string record =
        Vint(1) + Vint(0) + Vint(0) + std::string(1, static_cast<char>(log2Count)) + salt + std::string(16, '\x01');
    Rar5FileOptions o;
    o.fileFlags = 0;  // no CRC: data decrypted with any key is taken as it is
    o.extra = Vint(record.size()) + record;
    out += Rar5File(std::string("e").append(std::to_string(i)), data, o);
  }
  return out + Rar5End();
}

std::string Rar5LinksOffTheirSize() {
  Rar5FileOptions link;
  // Redirection record: type 5, a symbolic link (1) to "t".
  const std::string record = Vint(5) + Vint(1) + Vint(0) + Vint(1) + "t";
  link.extra = Vint(record.size()) + record;
  link.unpSize = 5;
  link.crc = CrcOf("xxxxx");
  std::string out = Rar5Marker() + Rar5Main() + Rar5File("long", std::string(100, 'x'), link);
  // Only the checksum changes; the declared size stays 5 although 3 bytes are stored.
  link.crc = CrcOf("abc");
  return out + Rar5File("short", "abc", link) + Rar5End();
}

std::string Rar4AlternatingHeaderSalts(int entries) {
  struct Sealer {
    std::string salt;
    rar::detail::Rar4Key key;
  } sealers[2];
  for (int s = 0; s < 2; ++s) {
    sealers[s].salt = std::string(8, static_cast<char>('a' + s));
    // Each key is derived once here, so building costs two derivations whatever the number of
    // entries.
    sealers[s].key = test::Rar4KeyOf("", reinterpret_cast<const uint8_t*>(sealers[s].salt.data()));
  }
  auto seal = [&](int i, std::string block) {
    const Sealer& s = sealers[i % 2];
    // The salt stays in plain text before its block, as it is needed to derive the key. Each block
    // is encrypted on its own, starting again from the derived IV.
    return s.salt + test::RarEncrypt(s.key.key, 16, s.key.iv, std::move(block));
  };
  std::string out = Rar4Marker() + Rar4Main(0x0080);  // headers encrypted
  for (int i = 0; i < entries; ++i) out += seal(i, Rar4File(std::string("e").append(std::to_string(i)), ""));
  // Using entries as the index continues the alternation: after 3 entries the end block takes the
  // second salt.
  return out + seal(entries, Rar4End());
}

}  // namespace extraer::testing
