// The RAR container: marker scan, the block walk of both formats, entry data
// (stored, or through a decompressor), volumes within one stream, checksums.
#include "rar/rar_reader.h"

#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "common/crc32.h"
#include "common/endian.h"
#include "common/memory.h"
#include "rar/crypto/crypto.h"
#include "rar/crypto/key_cache.h"
#include "rar/decode/unpacker.h"
#include "rar/reader/errors.h"
#include "rar/reader/format.h"
#include "rar/reader/forward_input.h"
#include "rar/reader/names.h"

namespace extraer::rar {
namespace detail {
namespace {

// Reads the fields of a RAR 5.0 header's bytes; every read checks the bound.
class FieldReader {
 public:
  FieldReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool Vint(uint64_t* v) {
    uint64_t out = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ >= n_) return false;
      uint8_t b = p_[pos_++];
      if (shift < 64) out |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) {
        *v = out;
        return true;
      }
    }
    return false;
  }
  bool Bytes(size_t k, const uint8_t** out) {
    if (n_ - pos_ < k) return false;
    *out = p_ + pos_;
    pos_ += k;
    return true;
  }
  bool U32(uint32_t* v) {
    const uint8_t* b;
    if (!Bytes(4, &b)) return false;
    *v = LoadLe32(b);
    return true;
  }
  bool U8(uint8_t* v) {
    const uint8_t* b;
    if (!Bytes(1, &b)) return false;
    *v = b[0];
    return true;
  }
  size_t Pos() const { return pos_; }
  size_t Left() const { return n_ - pos_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

enum class Format { kRar4, kRar5 };

// An encryption record: the archive's (for the headers) or a file's, which
// also carries the data's IV.
struct Crypt5 {
  unsigned log2Count = 0;
  const uint8_t* salt = nullptr;
  const uint8_t* iv = nullptr;     // file records only
  const uint8_t* check = nullptr;  // password check value, when present
  bool keyedCrc = false;
};

Status ParseCrypt5(FieldReader& c, bool withIv, Crypt5* out) {
  uint64_t version = 0, flags = 0;
  uint8_t count = 0;
  if (!c.Vint(&version)) return MakeError(Fail::kCorruptEncryption);
  if (version != 0) return MakeError(Fail::kUnknownEncryption);
  if (!c.Vint(&flags) || !c.U8(&count)) return MakeError(Fail::kCorruptEncryption);
  if (count > kRar5MaxLog2Count) return MakeError(Fail::kCorruptEncryption);
  if (!c.Bytes(16, &out->salt) || (withIv && !c.Bytes(16, &out->iv))) return MakeError(Fail::kCorruptEncryption);
  if ((flags & kCrypt5CheckPresent) && !c.Bytes(12, &out->check)) return MakeError(Fail::kCorruptEncryption);
  out->log2Count = count;
  out->keyedCrc = flags & kCrypt5KeyedCrc;
  return {};
}

// The end record's flags; none when they are missing.
uint64_t EndFlags5(FieldReader c) {
  uint64_t flags = 0;
  return c.Vint(&flags) ? flags : 0;
}

// The fields of a RAR 5.0 file header before its extra area.
struct File5 {
  uint64_t fileFlags = 0;
  uint64_t unpSize = 0;
  uint32_t dataCrc = 0;
  uint64_t compInfo = 0;
  std::string_view name;
};

// False when the fields do not fit the header.
bool ParseFile5(FieldReader c, File5* f) {
  uint64_t attributes = 0, hostOs = 0, nameLen = 0;
  uint32_t mtime = 0;
  const uint8_t* name = nullptr;
  if (!c.Vint(&f->fileFlags) || !c.Vint(&f->unpSize) || !c.Vint(&attributes)) return false;
  if ((f->fileFlags & kFile5Mtime) && !c.U32(&mtime)) return false;
  if ((f->fileFlags & kFile5Crc) && !c.U32(&f->dataCrc)) return false;
  if (!c.Vint(&f->compInfo) || !c.Vint(&hostOs) || !c.Vint(&nameLen)) return false;
  if (nameLen > c.Left() || !c.Bytes(static_cast<size_t>(nameLen), &name)) return false;
  f->name = std::string_view(reinterpret_cast<const char*>(name), static_cast<size_t>(nameLen));
  return true;
}

// The name field of a RAR 1.5-4.x file header and the offset after it; false
// when it does not fit.
bool File4NameField(const std::vector<uint8_t>& bytes, uint16_t flags, std::string_view* field, size_t* end) {
  if (bytes.size() < kFile4FixedSize) return false;
  const size_t pos = (flags & kFile4Large) ? kFile4LargeSize : kFile4FixedSize;
  const size_t nameSize = LoadLe16(bytes.data() + kFile4NameSizeAt);
  if (bytes.size() < pos || bytes.size() - pos < nameSize) return false;
  *field = std::string_view(reinterpret_cast<const char*>(bytes.data() + pos), nameSize);
  *end = pos + nameSize;
  return true;
}

}  // namespace

// Everything the reader knows about the entry being read.
struct CurrentEntry {
  bool active = false;
  std::string name;
  bool isDir = false;
  bool compressed = false;
  bool rar5 = false;
  uint64_t unpackedSize = kUnknownSize;  // kUnknownSize: deliver what the data yields
  uint64_t produced = 0;
  uint32_t crc = 0;
  bool checkCrc = false;
  uint32_t expectedCrc = 0;
  bool keyedCrc = false;
  uint8_t hashKey[32] = {};
  // Packed data: bytes left in the current block's data area, and whether
  // the entry continues in a following block.
  uint64_t packedLeft = 0;
  bool splitAfter = false;
  bool dataDone = false;  // end or failure reported to the data reader
  bool decoderDone = true;
};

class ReaderImpl;

// The two streams the reader hands out, both served by the reader itself:
// an entry's packed bytes (to the decrypter or decoder) and its data.
template <ReadResult (ReaderImpl::*kRead)(std::span<uint8_t>)>
class OwnedStream final : public ByteStream {
 public:
  explicit OwnedStream(ReaderImpl* owner) : owner_(owner) {}
  ReadResult Read(std::span<uint8_t> buf) override { return (owner_->*kRead)(buf); }

 private:
  ReaderImpl* owner_;
};

class ReaderImpl final : public Reader {
 public:
  ReaderImpl(std::unique_ptr<ForwardInput> in, Format format, std::string password)
      : in_(std::move(in)), format_(format), password_(std::move(password)) {}

  Result<NextResult> Next(Entry* entry) override;
  ByteStream& Data() override { return entryStream_; }

  ReadResult ReadPacked(std::span<uint8_t> buf);
  ReadResult ReadData(std::span<uint8_t> buf);

 private:
  struct Header4 {
    std::vector<uint8_t> bytes;
    uint8_t type = 0;
    uint16_t flags = 0;
    uint64_t dataSize = 0;
  };
  struct Header5 {
    std::vector<uint8_t> bytes;  // whole header, CRC field included
    size_t bodyStart = 0;        // offset of the type-specific fields
    size_t extraStart = 0;       // offset of the extra area
    uint64_t type = 0;
    uint64_t flags = 0;
    uint64_t dataSize = 0;
  };

  // Reads the next block header. *atEnd when the stream ends exactly at a
  // block boundary (RAR 1.5-4.x: the end of the archive).
  Status ReadHeader4(Header4* h, bool* atEnd);
  Status ReadHeader5(Header5* h);
  Status Decrypt4Header(Header4* h, bool* atEnd);
  // Reads and decrypts one encrypted header of headSize(first 16 bytes)
  // bytes (0: corrupt) into bytes, padded to whole AES blocks on disk.
  template <class HeadSize>
  Status ReadEncryptedHeader(AesCbcDecryptor& aes, std::vector<uint8_t>& bytes, HeadSize headSize);
  // The RAR 4 key for a salt.
  Status Rar4KeyFor(const uint8_t* salt, const Rar4Key** key);
  // The keys of a RAR 5.0 encryption record, whose password check value (when
  // present and intact) must match. Derived only for that comparison or when
  // keyUsed; *keys is null when neither asks for them.
  Status Rar5KeysFor(const Crypt5& crypt, bool keyUsed, const Rar5Keys** keys);

  Result<NextResult> Next4(Entry* entry);
  Result<NextResult> Next5(Entry* entry);
  Status StartFile4(const Header4& h, Entry* entry);
  Status StartFile5(const Header5& h, Entry* entry);
  Status StartData(uint64_t dictSize, bool solidEntry, const uint8_t* key, size_t keySize, const uint8_t* iv);
  // Finds the continuation block of the current entry after its data area.
  Status NextPart();
  // Passes over what the current entry left unread.
  Status FinishEntry();
  // In a solid archive: what the entry's stream codes past its declared
  // size, into the decoder's window, within the archive's allowance. Its
  // failure is not this entry's but the next solid one's (restFailure_).
  Status DecodeRest();

  // Passes over a block's data area.
  Status SkipData(uint64_t size) {
    Io io = size > 0 ? in_->Skip(size) : Io::kOk;
    if (io != Io::kOk) return InputError(io);
    return {};
  }
  Error InputError(Io io) const { return io == Io::kError ? in_->GetError() : MakeError(Fail::kUnexpectedEof); }
  ReadResult FinishData(size_t n);
  // The failure a decoder's status stands for (not kOk, kMore or kEnd): a source
  // failure is the packed stream's own error.
  Error UnpackError(UnpackStatus s) const;

  std::unique_ptr<ForwardInput> in_;
  Format format_;
  std::string password_;
  bool ended_ = false;

  // Archive header state.
  bool isVolume_ = false;
  bool isSolid_ = false;
  bool encryptedHeaders4_ = false;
  bool encryptedHeaders5_ = false;
  uint8_t headerKey5_[32] = {};
  bool seenVersion29_ = false;

  CurrentEntry cur_;
  OwnedStream<&ReaderImpl::ReadPacked> packedStream_{this};
  OwnedStream<&ReaderImpl::ReadData> entryStream_{this};
  std::optional<DecryptingStream> decrypting_;
  ByteStream* dataSource_ = nullptr;  // packed (or decrypted) bytes of the entry
  Unpacker* unpacker_ = nullptr;
  std::unique_ptr<Unpacker> rar4Unpacker_;
  std::unique_ptr<Unpacker> rar5Unpacker_;
  bool lastCompressed_ = false;
  Status packedError_;  // the packed stream's failure, once it failed
  // Where the rest of a solid entry nobody read is decoded to; made on the
  // first such entry and kept for the archive.
  static constexpr size_t kScratchSize = size_t{1} << 16;
  std::unique_ptr<uint8_t[]> scratch_;
  // What solid entries' streams coded past their declared sizes, decoded
  // into the window only (the whole archive's), and the failure met there.
  // That failure is the next entry's that continues the decoder's state: an
  // entry that starts afresh, or the end of the archive, does not need it.
  uint64_t restDecoded_ = 0;
  Status restFailure_;

  // Derived keys and the archive's share of the derivation allowance.
  KeyCache keys_{password_};
};

// ---------------------------------------------------------------------------
// RAR 1.5-4.x headers

template <class HeadSize>
Status ReaderImpl::ReadEncryptedHeader(AesCbcDecryptor& aes, std::vector<uint8_t>& bytes, HeadSize headSize) {
  bytes.assign(16, 0);
  Io io = in_->ReadExact(bytes.data(), 16);
  if (io != Io::kOk) return InputError(io);
  if (!aes.Decrypt(bytes.data(), 16)) return MakeError(Fail::kCorruptHeader);
  const size_t total = headSize(bytes.data());
  if (total == 0) return MakeError(Fail::kCorruptHeader);
  const size_t padded = (total + 15) & ~size_t{15};
  if (padded > 16) {
    bytes.resize(padded);
    io = in_->ReadExact(bytes.data() + 16, padded - 16);
    if (io != Io::kOk) return InputError(io);
    if (!aes.Decrypt(bytes.data() + 16, padded - 16)) return MakeError(Fail::kCorruptHeader);
  }
  bytes.resize(total);
  return {};
}

namespace {

// The failure a key cache status stands for (not kOk).
Error KeyError(KeyStatus s) {
  switch (s) {
    case KeyStatus::kNoCrypto: return MakeError(Fail::kNoCrypto);
    case KeyStatus::kOverBudget: return MakeError(Fail::kTooManyDerivations);
    default: return MakeError(Fail::kCorruptEncryption);
  }
}

}  // namespace

Status ReaderImpl::Rar4KeyFor(const uint8_t* salt, const Rar4Key** key) {
  KeyStatus s = keys_.Rar4(salt, in_->BytesRead(), key);
  if (s != KeyStatus::kOk) return KeyError(s);
  return {};
}

Status ReaderImpl::Rar5KeysFor(const Crypt5& crypt, bool keyUsed, const Rar5Keys** keys) {
  *keys = nullptr;
  if (!CryptoAvailable()) return MakeError(Fail::kNoCrypto);
  const uint8_t* check = crypt.check;
  const bool checkUsable = check && Rar5CheckValueIntact(check, check + 8);
  if (!checkUsable && !keyUsed) return {};
  KeyStatus s = keys_.Rar5(crypt.salt, crypt.log2Count, in_->BytesRead(), keys);
  if (s != KeyStatus::kOk) return KeyError(s);
  if (checkUsable && std::memcmp(check, (*keys)->pswCheck, 8) != 0) return MakeError(Fail::kWrongPassword);
  return {};
}

Status ReaderImpl::Decrypt4Header(Header4* h, bool* atEnd) {
  uint8_t salt[8];
  size_t got = 0;
  Io io = in_->ReadExact(salt, 8, &got);
  if (io != Io::kOk) {
    if (io == Io::kEof && got == 0) {
      *atEnd = true;
      return {};
    }
    return InputError(io);
  }
  const Rar4Key* key = nullptr;
  if (Status s = Rar4KeyFor(salt, &key); !s.Ok()) return s;
  AesCbcDecryptor aes;
  if (!aes.Init(std::span<const uint8_t>(key->key, 16), key->iv)) return MakeError(Fail::kCorruptHeader);
  return ReadEncryptedHeader(aes, h->bytes, [](const uint8_t* b) -> size_t {
    const size_t headSize = LoadLe16(b + kBlock4HeadSizeAt);
    return headSize < kBlock4MinSize ? 0 : headSize;
  });
}

Status ReaderImpl::ReadHeader4(Header4* h, bool* atEnd) {
  *atEnd = false;
  if (encryptedHeaders4_) {
    Status s = Decrypt4Header(h, atEnd);
    if (!s.Ok() || *atEnd) return s;
  } else {
    h->bytes.assign(kBlock4MinSize, 0);
    size_t got = 0;
    Io io = in_->ReadExact(h->bytes.data(), kBlock4MinSize, &got);
    if (io != Io::kOk) {
      if (io == Io::kEof && got == 0) {
        *atEnd = true;
        return {};
      }
      return InputError(io);
    }
    size_t headSize = LoadLe16(h->bytes.data() + kBlock4HeadSizeAt);
    if (headSize < kBlock4MinSize) return MakeError(Fail::kCorruptHeader);
    h->bytes.resize(headSize);
    io = in_->ReadExact(h->bytes.data() + kBlock4MinSize, headSize - kBlock4MinSize);
    if (io != Io::kOk) return InputError(io);
  }
  const uint8_t* b = h->bytes.data();
  h->type = b[kBlock4TypeAt];
  h->flags = LoadLe16(b + kBlock4FlagsAt);
  h->dataSize = 0;
  const size_t headSize = h->bytes.size();
  const bool fileLayout = h->type == kHead4File || h->type == kHead4Service;
  if ((h->flags & kBlock4LongBlock) || fileLayout) {
    if (headSize < kBlock4LongMinSize) {
      return MakeError(h->type == kHead4File ? Fail::kCorruptFileHeader : Fail::kCorruptHeader);
    }
    h->dataSize = LoadLe32(b + kBlock4DataSizeAt);
  }
  uint16_t crc = static_cast<uint16_t>(Crc32(0, b + kBlock4TypeAt, headSize - kBlock4TypeAt) & 0xFFFF);
  if (crc != LoadLe16(b + kBlock4CrcAt)) return MakeError(Fail::kHeaderChecksum);
  if (fileLayout && (h->flags & kFile4Large) && headSize >= kFile4LargeSize) {
    h->dataSize |= static_cast<uint64_t>(LoadLe32(b + kFile4HighDataSizeAt)) << 32;
  }
  return {};
}

Status ReaderImpl::StartFile4(const Header4& h, Entry* entry) {
  const uint8_t* b = h.bytes.data();
  const size_t headSize = h.bytes.size();
  if (headSize < kFile4FixedSize) return MakeError(Fail::kCorruptFileHeader);
  const uint16_t flags = h.flags;
  uint64_t unpSize = LoadLe32(b + kFile4UnpSizeAt);
  const uint32_t fileCrc = LoadLe32(b + kFile4CrcAt);
  const uint8_t unpVer = b[kFile4UnpVerAt];
  const uint8_t method = b[kFile4MethodAt];
  bool unknownSize = unpSize == 0xFFFFFFFFu;
  if (flags & kFile4Large) {
    if (headSize < kFile4LargeSize) return MakeError(Fail::kCorruptFileHeader);
    uint32_t highUnp = LoadLe32(b + kFile4HighUnpSizeAt);
    unknownSize = unpSize == 0xFFFFFFFFu && highUnp == 0xFFFFFFFFu;
    unpSize |= static_cast<uint64_t>(highUnp) << 32;
  }
  std::string_view field;
  size_t pos = 0;
  if (!File4NameField(h.bytes, flags, &field, &pos)) return MakeError(Fail::kCorruptFileHeader);
  const uint8_t* salt = nullptr;
  if (flags & kFile4Salt) {
    if (headSize - pos < 8) return MakeError(Fail::kCorruptFileHeader);
    salt = b + pos;
  }
  if (flags & kFile4SplitBefore) return MakeError(Fail::kInvalidBlock);

  const bool isDir = (flags & kFile4DictMask) == kFile4DictMask;
  const bool compressed = method != kMethod4Store;
  // A directory has no data, whatever method its header names.
  if (compressed && !isDir) {
    if (unpVer == kUnpVer29) {
      seenVersion29_ = true;
    } else if (seenVersion29_) {
      return MakeError(Fail::kMixedMethod);
    } else if (unpVer == kUnpVer15 || unpVer == kUnpVer20 || unpVer == kUnpVer26) {
      return MakeError(Fail::kUnsupportedMethod);
    } else {
      return MakeError(Fail::kUnknownMethod);
    }
  }

  cur_ = CurrentEntry();
  cur_.active = true;
  cur_.name = Rar4EntryName(field, flags & kFile4Unicode, flags & kFile4Version);
  cur_.isDir = isDir;
  cur_.compressed = compressed && !isDir;
  cur_.unpackedSize = unknownSize ? kUnknownSize : unpSize;
  cur_.checkCrc = true;
  cur_.expectedCrc = fileCrc;
  cur_.packedLeft = h.dataSize;
  cur_.splitAfter = flags & kFile4SplitAfter;
  entry->name = cur_.name;
  entry->isDir = isDir;
  if (isDir) {
    cur_.dataDone = true;
    return {};
  }

  // An entry without data has nothing to decrypt and needs no key.
  const Rar4Key* key = nullptr;
  if ((flags & kFile4Encrypted) && salt && (cur_.packedLeft > 0 || cur_.splitAfter)) {
    if (Status s = Rar4KeyFor(salt, &key); !s.Ok()) return s;
  }
  const uint64_t dictSize = uint64_t{0x10000} << ((flags & kFile4DictMask) >> 5);
  return StartData(dictSize, flags & kFile4Solid, key ? key->key : nullptr, 16, key ? key->iv : nullptr);
}

Result<NextResult> ReaderImpl::Next4(Entry* entry) {
  for (;;) {
    Header4 h;
    bool atEnd = false;
    if (Status s = ReadHeader4(&h, &atEnd); !s.Ok()) return s.GetError();
    if (atEnd) {
      ended_ = true;
      return NextResult::kEnd;
    }
    switch (h.type) {
      case kHead4Main:
        isVolume_ = h.flags & kMain4Volume;
        isSolid_ = h.flags & kMain4Solid;
        if (h.flags & kMain4EncryptedHeaders) encryptedHeaders4_ = true;
        break;
      case kHead4File: {
        if (Status s = StartFile4(h, entry); !s.Ok()) return s.GetError();
        return NextResult::kEntry;
      }
      case kHead4End:
        if (isVolume_ && (h.flags & kEnd4NextVolume)) return MakeError(Fail::kNextVolume);
        ended_ = true;
        return NextResult::kEnd;
      default: break;
    }
    if (Status s = SkipData(h.dataSize); !s.Ok()) return s.GetError();
  }
}

// ---------------------------------------------------------------------------
// RAR 5.0 headers

Status ReaderImpl::ReadHeader5(Header5* h) {
  std::vector<uint8_t>& bytes = h->bytes;
  size_t total = 0;
  if (encryptedHeaders5_) {
    uint8_t iv[16];
    Io io = in_->ReadExact(iv, 16);
    if (io != Io::kOk) return InputError(io);
    AesCbcDecryptor aes;
    if (!aes.Init(std::span<const uint8_t>(headerKey5_, 32), iv)) return MakeError(Fail::kCorruptHeader);
    Status s = ReadEncryptedHeader(aes, bytes, [](const uint8_t* b) -> size_t {
      FieldReader c(b + 4, 12);
      uint64_t size = 0;
      if (!c.Vint(&size) || c.Pos() > 3 || size > kMaxHeader5Size) return 0;
      return 4 + c.Pos() + static_cast<size_t>(size);
    });
    if (!s.Ok()) return s;
    total = bytes.size();
  } else {
    Io io;
    size_t avail = in_->Peek(4 + 3, &io);
    if (avail < 5) return InputError(io);
    FieldReader c(in_->PeekData() + 4, avail - 4);
    uint64_t size = 0;
    if (!c.Vint(&size)) {
      return avail < 7 ? InputError(io) : MakeError(Fail::kCorruptHeader);
    }
    if (size > kMaxHeader5Size) return MakeError(Fail::kCorruptHeader);
    total = 4 + c.Pos() + static_cast<size_t>(size);
    bytes.resize(total);
    io = in_->ReadExact(bytes.data(), total);
    if (io != Io::kOk) return InputError(io);
  }
  if (Crc32(0, bytes.data() + 4, total - 4) != LoadLe32(bytes.data())) return MakeError(Fail::kHeaderChecksum);
  FieldReader c(bytes.data() + 4, total - 4);
  uint64_t size = 0, extraSize = 0;
  if (!c.Vint(&size) || !c.Vint(&h->type) || !c.Vint(&h->flags)) return MakeError(Fail::kCorruptHeader);
  if (h->flags & kHflagExtra) {
    if (!c.Vint(&extraSize)) return MakeError(Fail::kCorruptHeader);
  }
  h->dataSize = 0;
  if (h->flags & kHflagData) {
    if (!c.Vint(&h->dataSize)) return MakeError(Fail::kCorruptHeader);
  }
  h->bodyStart = 4 + c.Pos();
  if (extraSize > total - h->bodyStart) return MakeError(Fail::kCorruptHeader);
  h->extraStart = total - static_cast<size_t>(extraSize);
  return {};
}

Status ReaderImpl::StartFile5(const Header5& h, Entry* entry) {
  const uint8_t* b = h.bytes.data();
  File5 f;
  if (!ParseFile5(FieldReader(b + h.bodyStart, h.extraStart - h.bodyStart), &f)) {
    return MakeError(Fail::kCorruptFileHeader);
  }

  // Extra records: only encryption and redirection matter here.
  bool encrypted = false, hasRedirection = false;
  Crypt5 crypt;
  FieldReader x(b + h.extraStart, h.bytes.size() - h.extraStart);
  while (x.Left() > 0) {
    uint64_t recSize = 0;
    const uint8_t* rec = nullptr;
    if (!x.Vint(&recSize) || recSize == 0 || !x.Bytes(static_cast<size_t>(recSize), &rec)) break;
    FieldReader r(rec, static_cast<size_t>(recSize));
    uint64_t recType = 0;
    if (!r.Vint(&recType)) break;
    if (recType == kExtra5Redir) {
      hasRedirection = true;
    } else if (recType == kExtra5Crypt) {
      if (Status s = ParseCrypt5(r, true, &crypt); !s.Ok()) return s;
      encrypted = true;
    }
  }
  if (h.flags & kHflagSplitBefore) return MakeError(Fail::kInvalidBlock);

  const uint64_t version = f.compInfo & kComp5VersionMask;
  const uint64_t method = (f.compInfo >> kComp5MethodShift) & kComp5MethodMask;
  const bool isDir = f.fileFlags & kFile5Dir;
  if (method != 0 && version != 0 && !isDir) return MakeError(Fail::kUnknownMethod);
  const Rar5Keys* keys = nullptr;
  if (encrypted) {
    // The key decrypts the data and keys its checksum; an entry with neither
    // (no data, or a directory) derives it only to compare a check value.
    const bool checkCrc = f.fileFlags & kFile5Crc;
    const bool hasData = h.dataSize > 0 || (h.flags & kHflagSplitAfter);
    const bool keyUsed = !isDir && (hasData || (checkCrc && crypt.keyedCrc));
    if (Status s = Rar5KeysFor(crypt, keyUsed, &keys); !s.Ok()) return s;
  }

  cur_ = CurrentEntry();
  cur_.active = true;
  cur_.rar5 = true;
  // The name is held twice, here and in the caller's entry, and may take
  // the header's 2 MiB: its memory is asked for with a check, so that a
  // name near an address-space limit fails its archive, not the process.
  if (!TryReserve(cur_.name, f.name.size()) || !TryReserve(entry->name, f.name.size())) return Error(kNoMemoryText);
  cur_.name.assign(f.name);
  cur_.isDir = isDir;
  cur_.compressed = method != 0 && !isDir;
  // A link that stores no data declares its target's size (a hard link's
  // file, a symbolic link's text), which the data is not held to: it becomes
  // an empty file. A link that stores data is held to its size like any
  // other entry.
  const bool storesNothing = h.dataSize == 0 && !(h.flags & kHflagSplitAfter);
  cur_.unpackedSize = (f.fileFlags & kFile5UnknownSize) || (hasRedirection && storesNothing) ? kUnknownSize : f.unpSize;
  cur_.checkCrc = f.fileFlags & kFile5Crc;
  cur_.expectedCrc = f.dataCrc;
  cur_.keyedCrc = encrypted && crypt.keyedCrc;
  if (cur_.keyedCrc && keys) std::memcpy(cur_.hashKey, keys->hashKey, 32);
  cur_.packedLeft = h.dataSize;
  cur_.splitAfter = h.flags & kHflagSplitAfter;
  entry->name = cur_.name;
  entry->isDir = isDir;
  if (isDir) {
    cur_.dataDone = true;
    return {};
  }
  const unsigned dictBits = static_cast<unsigned>((f.compInfo >> kComp5DictShift) & kComp5DictMask);
  const uint64_t dictSize = kDict5Base << dictBits;
  return StartData(dictSize, f.compInfo & kComp5Solid, keys ? keys->key : nullptr, 32, crypt.iv);
}

Result<NextResult> ReaderImpl::Next5(Entry* entry) {
  for (;;) {
    Header5 h;
    if (Status s = ReadHeader5(&h); !s.Ok()) return s.GetError();
    FieldReader c(h.bytes.data() + h.bodyStart, h.extraStart - h.bodyStart);
    switch (h.type) {
      case kHead5Main: {
        uint64_t flags = 0;
        if (!c.Vint(&flags)) return MakeError(Fail::kCorruptHeader);
        isVolume_ = flags & kMain5Volume;
        isSolid_ = flags & kMain5Solid;
        break;
      }
      case kHead5Crypt: {
        Crypt5 crypt;
        if (Status s = ParseCrypt5(c, false, &crypt); !s.Ok()) return s.GetError();
        const Rar5Keys* keys = nullptr;
        if (Status s = Rar5KeysFor(crypt, true, &keys); !s.Ok()) return s.GetError();
        std::memcpy(headerKey5_, keys->key, 32);
        encryptedHeaders5_ = true;
        break;
      }
      case kHead5File: {
        if (Status s = StartFile5(h, entry); !s.Ok()) return s.GetError();
        return NextResult::kEntry;
      }
      case kHead5End: {
        if (isVolume_ && (EndFlags5(c) & kEnd5NotLast)) return MakeError(Fail::kNextVolume);
        ended_ = true;
        return NextResult::kEnd;
      }
      default: break;
    }
    if (Status s = SkipData(h.dataSize); !s.Ok()) return s.GetError();
  }
}

// ---------------------------------------------------------------------------
// Entry data

Status ReaderImpl::StartData(uint64_t dictSize, bool solidEntry, const uint8_t* key, size_t keySize,
                             const uint8_t* iv) {
  packedError_ = Status();
  decrypting_.reset();
  dataSource_ = &packedStream_;
  if (key) {
    AesCbcDecryptor aes;
    if (!aes.Init(std::span<const uint8_t>(key, keySize), iv)) return MakeError(Fail::kCorruptEncryption);
    decrypting_.emplace(&packedStream_, std::move(aes), MakeError(Fail::kCorruptEncryption));
    dataSource_ = &*decrypting_;
  }
  lastCompressed_ = cur_.compressed;
  if (!cur_.compressed) return {};
  if (solidEntry && !restFailure_.Ok()) return restFailure_;
  restFailure_ = Status();

  std::unique_ptr<Unpacker>& slot = cur_.rar5 ? rar5Unpacker_ : rar4Unpacker_;
  if (!slot) slot = cur_.rar5 ? NewRar5Unpacker() : NewRar4Unpacker();
  unpacker_ = slot.get();
  cur_.decoderDone = false;
  UnpackStatus s = unpacker_->Start(dataSource_, dictSize, solidEntry, cur_.unpackedSize);
  if (s == UnpackStatus::kOk) return {};
  return UnpackError(s);
}

Error ReaderImpl::UnpackError(UnpackStatus s) const {
  switch (s) {
    case UnpackStatus::kDataExhausted: return MakeError(Fail::kDataExhausted);
    case UnpackStatus::kNoMemory: return MakeError(Fail::kNoMemory);
    case UnpackStatus::kRestTooLong: return MakeError(Fail::kRestTooLong);
    case UnpackStatus::kInputError: {
      if (!packedError_.Ok()) return packedError_.GetError();
      if (decrypting_) {
        if (Status d = decrypting_->Failure(); !d.Ok()) return d.GetError();
      }
      return MakeError(Fail::kUnexpectedEof);
    }
    default: return MakeError(Fail::kCorruptData);
  }
}

Status ReaderImpl::NextPart() {
  for (;;) {
    if (format_ == Format::kRar4) {
      Header4 h;
      bool atEnd = false;
      if (Status s = ReadHeader4(&h, &atEnd); !s.Ok()) return s;
      if (atEnd) return MakeError(Fail::kUnexpectedArchiveEnd);
      if (h.type == kHead4End) {
        if (isVolume_ && (h.flags & kEnd4NextVolume)) return MakeError(Fail::kNextVolume);
        return MakeError(Fail::kArchiveEnded);
      }
      if (h.type == kHead4File) {
        std::string_view field;
        size_t end = 0;
        if (!(h.flags & kFile4SplitBefore) || !File4NameField(h.bytes, h.flags, &field, &end) ||
            Rar4EntryName(field, h.flags & kFile4Unicode, h.flags & kFile4Version) != cur_.name) {
          return MakeError(Fail::kInvalidBlock);
        }
        cur_.packedLeft = h.dataSize;
        cur_.splitAfter = h.flags & kFile4SplitAfter;
        cur_.expectedCrc = LoadLe32(h.bytes.data() + kFile4CrcAt);
        return {};
      }
      if (Status s = SkipData(h.dataSize); !s.Ok()) return s;
    } else {
      Header5 h;
      Io io;
      if (in_->Peek(1, &io) == 0) {
        return io == Io::kError ? in_->GetError() : MakeError(Fail::kUnexpectedArchiveEnd);
      }
      if (Status s = ReadHeader5(&h); !s.Ok()) return s;
      FieldReader c(h.bytes.data() + h.bodyStart, h.extraStart - h.bodyStart);
      if (h.type == kHead5End) {
        if (isVolume_ && (EndFlags5(c) & kEnd5NotLast)) return MakeError(Fail::kNextVolume);
        return MakeError(Fail::kArchiveEnded);
      }
      if (h.type == kHead5File) {
        File5 f;
        if (!(h.flags & kHflagSplitBefore) || !ParseFile5(c, &f) || f.name != cur_.name) {
          return MakeError(Fail::kInvalidBlock);
        }
        cur_.packedLeft = h.dataSize;
        cur_.splitAfter = h.flags & kHflagSplitAfter;
        cur_.checkCrc = f.fileFlags & kFile5Crc;
        cur_.expectedCrc = f.dataCrc;
        return {};
      }
      if (Status s = SkipData(h.dataSize); !s.Ok()) return s;
    }
  }
}

ReadResult ReaderImpl::ReadPacked(std::span<uint8_t> buf) {
  while (cur_.packedLeft == 0) {
    if (!cur_.splitAfter) return ReadResult::End(0);
    Status s = NextPart();
    if (!s.Ok()) {
      packedError_ = s;
      return ReadResult::Fail(0, s.GetError());
    }
  }
  size_t want = buf.size() < cur_.packedLeft ? buf.size() : static_cast<size_t>(cur_.packedLeft);
  size_t got = 0;
  Io io = in_->ReadSome(buf.data(), want, &got);
  cur_.packedLeft -= got;
  if (io != Io::kOk) {
    Error e = InputError(io);
    packedError_ = e;
    return ReadResult::Fail(got, e);
  }
  return ReadResult::More(got);
}

// The end of an entry's data: the checksum decides between end and failure.
ReadResult ReaderImpl::FinishData(size_t n) {
  cur_.dataDone = true;
  if (cur_.checkCrc) {
    uint32_t crc = cur_.keyedCrc ? Rar5KeyedCrc(cur_.crc, cur_.hashKey) : cur_.crc;
    if (crc != cur_.expectedCrc) return ReadResult::Fail(n, MakeError(Fail::kDataChecksum));
  }
  return ReadResult::End(n);
}

ReadResult ReaderImpl::ReadData(std::span<uint8_t> buf) {
  if (!cur_.active || cur_.dataDone) return ReadResult::End(0);
  const bool known = cur_.unpackedSize != kUnknownSize;
  size_t want = buf.size();
  if (known) {
    uint64_t left = cur_.unpackedSize - cur_.produced;
    if (left == 0) return FinishData(0);
    if (left < want) want = static_cast<size_t>(left);
  }
  size_t got = 0;
  bool sourceEnded = false;
  if (!cur_.compressed) {
    ReadResult r = dataSource_->Read(buf.first(want));
    got = r.count;
    cur_.crc = Crc32(cur_.crc, buf.data(), got);
    cur_.produced += got;
    if (r.state == ReadState::kError) {
      cur_.dataDone = true;
      return ReadResult::Fail(got, r.error);
    }
    sourceEnded = r.state == ReadState::kEnd;
  } else {
    UnpackResult r = unpacker_->Decode(buf.first(want));
    got = r.count;
    cur_.crc = Crc32(cur_.crc, buf.data(), got);
    cur_.produced += got;
    switch (r.status) {
      case UnpackStatus::kMore: break;
      case UnpackStatus::kEnd:
        sourceEnded = true;
        cur_.decoderDone = true;
        break;
      default:
        cur_.dataDone = true;
        cur_.decoderDone = true;
        return ReadResult::Fail(got, UnpackError(r.status));
    }
  }
  if (known && cur_.produced == cur_.unpackedSize) return FinishData(got);
  if (sourceEnded) {
    if (known) {
      cur_.dataDone = true;
      return ReadResult::Fail(got, MakeError(Fail::kShortData));
    }
    return FinishData(got);
  }
  return ReadResult::More(got);
}

Status ReaderImpl::FinishEntry() {
  if (!cur_.active) return {};
  cur_.active = false;
  if (cur_.compressed && isSolid_ && !cur_.decoderDone) {
    // The next entry continues this one's window: decode the rest first.
    if (!scratch_) {
      scratch_.reset(new (std::nothrow) uint8_t[kScratchSize]);
      if (!scratch_) return MakeError(Fail::kNoBuffer);
    }
    uint64_t left = cur_.unpackedSize == kUnknownSize ? kUnknownSize : cur_.unpackedSize - cur_.produced;
    while (left > 0) {
      size_t want = left < kScratchSize ? static_cast<size_t>(left) : kScratchSize;
      UnpackResult r = unpacker_->Decode(std::span<uint8_t>(scratch_.get(), want));
      if (left != kUnknownSize) left -= r.count;
      if (r.status == UnpackStatus::kEnd) break;
      if (r.status == UnpackStatus::kMore) continue;
      return UnpackError(r.status);
    }
  }
  if (cur_.compressed && isSolid_) restFailure_ = DecodeRest();
  decrypting_.reset();
  // Then the rest of the packed data, through all of its blocks.
  for (;;) {
    if (cur_.packedLeft > 0) {
      Io io = in_->Skip(cur_.packedLeft);
      if (io != Io::kOk) return InputError(io);
      cur_.packedLeft = 0;
    }
    if (!cur_.splitAfter) break;
    if (Status s = NextPart(); !s.Ok()) return s;
  }
  return {};
}

// The bytes past an entry's declared size that the archive may have decoded
// into the window, in all: a fixed part and a share of every byte read so
// far, so the work follows the input. Archivers end an entry's stream at its
// declared size; a stream that goes on for more than this is damaged or
// made to cost, and the next entry that needs the window fails.
constexpr uint64_t kRestSlack = uint64_t{4} << 20;
constexpr uint64_t kRestPerInputByte = 64;

Status ReaderImpl::DecodeRest() {
  for (;;) {
    const uint64_t allowance = kRestSlack + kRestPerInputByte * in_->Offset();
    if (restDecoded_ >= allowance) return MakeError(Fail::kRestTooLong);
    // The allowance grows with the input the rest reads: ask again.
    const UnpackResult r = unpacker_->DecodeRest(allowance - restDecoded_);
    restDecoded_ += r.count;
    if (r.status == UnpackStatus::kMore) continue;
    if (r.status != UnpackStatus::kEnd) return UnpackError(r.status);
    return {};
  }
}

Result<NextResult> ReaderImpl::Next(Entry* entry) {
  if (ended_) return NextResult::kEnd;
  if (Status s = FinishEntry(); !s.Ok()) return s.GetError();
  cur_ = CurrentEntry();
  return format_ == Format::kRar4 ? Next4(entry) : Next5(entry);
}

}  // namespace detail

Result<std::unique_ptr<Reader>> Reader::Create(ByteStream* source, std::string password) {
  using namespace detail;
  std::unique_ptr<ForwardInput> in = ForwardInput::Create(source);
  if (!in) return MakeError(Fail::kNoBuffer);
  uint64_t scanned = 0;
  for (;;) {
    Io io;
    size_t avail = in->Peek(8, &io);
    if (avail < 7) {
      if (io == Io::kError) return in->GetError();
      return MakeError(Fail::kNoMarker);
    }
    const uint8_t* p = in->PeekData();
    if (std::memcmp(p, kMarkerPrefix, 6) == 0) {
      if (p[6] == 0x00) {
        in->Drop(7);
        return std::unique_ptr<Reader>(new ReaderImpl(std::move(in), Format::kRar4, std::move(password)));
      }
      if (p[6] == 0x01 && avail >= 8 && p[7] == 0x00) {
        in->Drop(8);
        return std::unique_ptr<Reader>(new ReaderImpl(std::move(in), Format::kRar5, std::move(password)));
      }
    }
    if (scanned >= kMaxMarkerOffset) return MakeError(Fail::kNoMarker);
    // Jump to the next 'R' among the buffered bytes.
    size_t buffered = in->Peek(ForwardInput::kCapacity / 2, &io);
    p = in->PeekData();
    const void* r = buffered > 1 ? std::memchr(p + 1, 'R', buffered - 1) : nullptr;
    size_t step = r ? static_cast<size_t>(static_cast<const uint8_t*>(r) - p) : buffered;
    if (scanned + step > kMaxMarkerOffset) step = static_cast<size_t>(kMaxMarkerOffset - scanned);
    if (step == 0) step = 1;
    in->Drop(step);
    scanned += step;
  }
}

}  // namespace extraer::rar
