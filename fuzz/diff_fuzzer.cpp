// Differential fuzzing against the official RAR decoder (node-unrar-js, run
// as a black box by fuzz/diff/oracle.js). Archives are made by the tests' own
// writers (RAR 5.0 LZ with filters, RAR 1.5-4.x LZ with filters and PPMd,
// solid chains), their packed data mutated, and every mutant the official
// decoder extracts without an error is read by extraer's RAR reader. The
// rule checked: extraer gives the official decoder's bytes, or fails; it
// never finishes an entry with other bytes.
//
//   diff_fuzzer --oracle NODE_MODULES_DIR --seconds N [--seed S] [--findings DIR] [--shrink-seconds N]
//   diff_fuzzer --oracle NODE_MODULES_DIR --replay ARCHIVE...
//
// The official decoder checks every RAR 1.5-4.x entry's CRC, so its first
// answer on a mutant is mostly a checksum failure; its file extraction keeps
// the bytes it wrote, and the harness writes their CRC into the header and
// asks again, entry after entry, until the decoder accepts the archive or
// fails for another reason. extraer then reads the archive with those CRCs:
// a decoder of extraer's that finishes an entry with other bytes shows as a
// checksum failure over bytes of the declared length ("checksum"), or, on a
// RAR 5.0 entry without a CRC, as a success ("silent"). Both are divergences.
//
// EXTRAER_DIFF_STRICT decides which divergences fail the run: unset, empty
// or 0: none (they are reported and saved); 1 or all: every one; otherwise a
// comma-separated list of tag prefixes (rar5, rar4-lz, rar4-ppmd, or whole
// tags as printed).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "rar/rar_reader.h"
#include "support/memory_stream.h"
#include "support/ppmd_h_encoder.h"
#include "support/rar4_stream_writer.h"
#include "support/rar5_stream_writer.h"
#include "support/rar_writer.h"

extern char** environ;

namespace {

using namespace extraer;
using namespace extraer::testing;

uint32_t CrcOf(const std::string& s) { return Crc32(0, reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(g_() % n); }
  uint32_t Range(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }
  std::string Bytes(size_t n, bool text) {
    static const char kText[] = "abcdefghij klmnop\nETAOIN shrdlu 0123456789.,;";
    std::string s(n, '\0');
    for (char& c : s) c = text ? kText[Below(sizeof kText - 1)] : static_cast<char>(Below(256));
    return s;
  }
  std::mt19937_64& Engine() { return g_; }

 private:
  std::mt19937_64 g_;
};

// --- archives ----------------------------------------------------------------

struct EntryPlan {
  std::string name;
  std::string packed;
  uint64_t unpSize = 0;
  bool crcPresent = true;  // RAR 5.0 only; RAR 1.5-4.x entries always carry one
  uint32_t crc = 0;
};

struct ArchivePlan {
  bool rar5 = false;
  bool ppmd = false;  // the generator wrote PPMd blocks
  bool solid = false;
  unsigned dict = 0;  // RAR 5.0: 128 KiB << dict; RAR 1.5-4.x: 64 KiB << dict (0..6)
  std::vector<EntryPlan> entries;
  std::string changed;  // header fields the mutations changed: "size", "dict", "crc"

  std::string Kind() const { return rar5 ? "rar5" : ppmd ? "rar4-ppmd" : "rar4-lz"; }
};

std::string Build(const ArchivePlan& a) {
  std::string out;
  if (a.rar5) {
    out = Rar5Marker() + Rar5Main(a.solid ? 0x0004 : 0);
    for (size_t i = 0; i < a.entries.size(); ++i) {
      const EntryPlan& e = a.entries[i];
      Rar5FileOptions o;
      o.fileFlags = e.crcPresent ? 0x0004 : 0;
      o.compInfo = 1u << 7 | uint64_t{a.dict} << 10 | ((a.solid && i > 0) ? 0x40 : 0);
      o.unpSize = e.unpSize;
      o.crc = e.crc;
      out += Rar5File(e.name, e.packed, o);
    }
    return out + Rar5End();
  }
  out = Rar4Marker() + Rar4Main(a.solid ? 0x0008 : 0);
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const EntryPlan& e = a.entries[i];
    Rar4FileOptions o;
    o.method = 0x33;
    o.unpVer = 29;
    o.unpSize = e.unpSize;
    o.crc = e.crc;
    o.extraFlags = static_cast<uint16_t>(((a.solid && i > 0) ? 0x0010 : 0) | (a.dict & 7) << 5);
    out += Rar4File(e.name, e.packed, o);
  }
  return out + Rar4End();
}

// RAR 5.0: one to three entries, solid or not, literals, matches with new and
// repeated distances, filters of every type, blocks with and without tables.
ArchivePlan GenRar5(Rng& r) {
  ArchivePlan a;
  a.rar5 = true;
  const size_t n = r.Range(1, 3);
  a.solid = n > 1 && !r.OneIn(3);
  a.dict = r.Below(3);
  const bool big = r.OneIn(12);
  auto w = std::make_unique<Rar5StreamWriter>();
  size_t cut = 0, plainFrom = 0, matches = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!a.solid && i > 0) {
      w = std::make_unique<Rar5StreamWriter>();
      cut = plainFrom = matches = 0;
    }
    const unsigned ops = r.Range(2, big ? 80 : 30);
    for (unsigned k = 0; k < ops; ++k) {
      const size_t have = w->Plain().size();
      switch (r.Below(have == 0 ? 1 : 9)) {
        case 0:
        case 1: w->Literals(r.Bytes(r.Range(1, 40), !r.OneIn(4))); break;
        case 2:
        case 3: {
          uint32_t dist = r.Range(1, static_cast<uint32_t>(std::min<size_t>(have, r.OneIn(3) ? have : 64)));
          w->Match(r.Range(dist > 0x100 ? 5 : 2, big ? 4000 : 300), dist);
          ++matches;
          break;
        }
        case 4:
          if (matches >= 4) {
            w->RepeatMatch(r.Below(4), r.Range(2, 200));
          } else if (matches > 0) {
            w->RepeatLast();
          }
          break;
        case 5: {
          unsigned type = r.Below(4);
          w->Filter(r.Below(64), r.Range(1, 3000), type, type == 0 ? r.Range(1, 32) : 1);
          w->Literals(r.Bytes(r.Range(4, 200), r.OneIn(2)));
          break;
        }
        case 6:
          if (r.OneIn(2)) {
            Rar5Lengths l = DefaultRar5Lengths();
            w->EndBlock(&l);
          } else {
            w->EndBlock();
          }
          break;
        default: w->Literals(r.Bytes(r.Range(1, 8), true)); break;
      }
    }
    EntryPlan e;
    e.name = "e" + std::to_string(i);
    e.unpSize = w->Plain().size() - plainFrom;
    e.crcPresent = !r.OneIn(3);
    if (a.solid && i + 1 < n && r.OneIn(3)) {
      // A rest past the declared size, which the next entry's matches may
      // reach into; now and then with a flaw in it (bits past the block, an
      // unusable filter record).
      w->Literals(r.Bytes(r.Range(1, 200), true));
      if (r.OneIn(2)) {
        if (r.OneIn(2)) {
          w->Filter(r.Below(16), r.Range(1, 0x7FFFFFFF), r.Range(4, 7));
        } else {
          w->RawBits(r.Below(1u << 16), 16);
        }
      }
    }
    plainFrom = w->Plain().size();
    if (a.solid && i + 1 < n) {
      w->EndBlock(nullptr, true);
      // The stream so far is not exposed piecewise: finish a copy.
      Rar5StreamWriter copy = *w;
      std::string all = copy.Finish();
      e.packed = all.substr(cut, w->StreamSize() - cut);
      cut = w->StreamSize();
    } else {
      std::string all = w->Finish();
      e.packed = all.substr(cut);
    }
    a.entries.push_back(std::move(e));
  }
  return a;
}

// RAR 1.5-4.x: LZ with matches, old distances, repeats, short distances and
// standard filters, table changes, PPMd blocks (with model resets and
// without), switches between the two, solid chains whose entries end with or
// without new tables.
class Rar4Gen {
 public:
  explicit Rar4Gen(Rng& r) : r_(r) {}

  ArchivePlan Make() {
    ArchivePlan a;
    const size_t n = r_.Range(1, 3);
    a.solid = n > 1 && !r_.OneIn(3);
    a.dict = r_.Below(4);
    const bool ppmdAllowed = r_.OneIn(2);
    const bool big = r_.OneIn(10);
    if (big) a.dict = r_.Below(7);
    bool needTables = true;
    for (size_t i = 0; i < n; ++i) {
      if (!a.solid && i > 0) {
        produced_ = 0;
        matches_ = 0;
        needTables = true;
        encStarted_ = false;
      }
      w_ = Rar4StreamWriter();
      const size_t from = produced_;
      if (needTables) {
        if (ppmdAllowed && r_.OneIn(2)) {
          EnterPpm();
        } else {
          w_.Tables(Rar4Lengths::Flat());
          ppm_ = false;
        }
      } else {
        w_.AssumeTables(Rar4Lengths::Flat());
        ppm_ = false;
      }
      if (big && !ppm_) Grow(r_.Range(300000, 1200000));
      const unsigned ops = r_.Range(2, 30);
      for (unsigned k = 0; k < ops; ++k) ppm_ ? PpmOp(ppmdAllowed) : LzOp(ppmdAllowed, big);
      size_t declaredEnd = produced_;
      if (a.solid && i + 1 < n && r_.OneIn(3)) {
        // A rest past the declared size before the end code: it belongs
        // to the window (and the model) that the next entry continues.
        for (unsigned k = r_.Range(1, 4); k > 0; --k) ppm_ ? PpmOp(false) : LzOp(false, false);
        if (ppm_) declaredEnd = std::min(declaredEnd, produced_);
      }
      if (ppm_) {
        enc_.Encode(2);
        enc_.Encode(2);
        LeavePpm();
        needTables = true;
      } else {
        needTables = r_.OneIn(3);
        w_.EndOfFile(needTables);
      }
      EntryPlan e;
      e.name = "e" + std::to_string(i);
      e.packed = w_.Finish();
      e.unpSize = declaredEnd - from;
      a.entries.push_back(std::move(e));
    }
    a.ppmd = usedPpm_;
    return a;
  }

 private:
  void Grow(size_t target) {
    if (produced_ == 0) Lit(1000);
    while (produced_ < target) {
      w_.Match(255, r_.Range(1, static_cast<uint32_t>(std::min<size_t>(produced_, 0x3FFFF))));
      produced_ += 255;
      lastLen_ = 255;
    }
    for (int k = 0; k < 6; ++k) {
      // Far matches: past a small dictionary's window.
      const uint32_t len = r_.Range(5, 255);
      w_.Match(len, r_.Range(1, static_cast<uint32_t>(std::min<size_t>(produced_, 0x3FFFFF))));
      produced_ += len;
      lastLen_ = len;
    }
  }

  void Lit(size_t n) {
    w_.Literals(r_.Bytes(n, !r_.OneIn(4)));
    produced_ += n;
  }

  void LzOp(bool ppmdAllowed, bool big) {
    switch (r_.Below(produced_ == 0 ? 1 : 11)) {
      case 0:
      case 1: Lit(r_.Range(1, 40)); break;
      case 2:
      case 3: {
        const uint32_t maxDist = static_cast<uint32_t>(std::min<size_t>(produced_, big ? 0x3FFFFF : 0x3FFFF));
        const uint32_t dist = r_.Range(1, r_.OneIn(3) ? maxDist : std::min<uint32_t>(maxDist, 64));
        const uint32_t len = r_.Range(5, 255);
        w_.Match(len, dist);
        produced_ += len;
        lastLen_ = len;
        ++matches_;
        break;
      }
      case 4:
        if (matches_ >= 4) {
          const uint32_t len = r_.Range(2, 200);
          w_.OldDistance(r_.Below(4), len);
          produced_ += len;
          lastLen_ = len;
        }
        break;
      case 5:
        if (matches_ > 0) {
          w_.RepeatLast();
          produced_ += lastLen_;
        }
        break;
      case 6: {
        const uint32_t dist = r_.Range(1, static_cast<uint32_t>(std::min<size_t>(produced_, 256)));
        w_.ShortDistance(dist);
        produced_ += 2;
        lastLen_ = 2;
        break;
      }
      case 7: {
        Rar4FilterRecord rec;
        rec.slot = r_.OneIn(4) ? -1 : 0;
        rec.blockStart = r_.Below(300);
        rec.blockLength = r_.Range(1, 4000);
        static constexpr Rar4ProgramId kPrograms[] = {kRar4E8,    kRar4E8E9, kRar4Itanium,
                                                      kRar4Delta, kRar4Rgb,  kRar4Audio};
        const Rar4ProgramId& id = kPrograms[r_.Below(6)];
        if (rec.slot == 0) rec.program = Rar4ForgeProgram(id.length, id.crc);
        if (r_.OneIn(2)) rec.registers = {{0, r_.Range(1, 32)}};
        if (id.length == kRar4Rgb.length) rec.registers = {{0, r_.Range(3, 96)}, {1, r_.Below(3)}};
        std::vector<uint8_t> bytes = rec.Build();
        // Now and then a record shorter than its own fields.
        if (r_.OneIn(8) && bytes.size() > 2) bytes.resize(r_.Range(2, static_cast<uint32_t>(bytes.size() - 1)));
        w_.Filter(bytes);
        Lit(r_.Range(1, 300));
        break;
      }
      case 8:
        w_.NewTablesFollow();
        w_.Tables(Rar4Lengths::Flat(), r_.OneIn(2));
        break;
      case 9:
        if (ppmdAllowed) {
          w_.NewTablesFollow();
          EnterPpm();
        }
        break;
      default: Lit(r_.Range(1, 6)); break;
    }
  }

  void EnterPpm() {
    ppm_ = true;
    usedPpm_ = true;
    if (!encStarted_ || r_.OneIn(4)) {
      order_ = static_cast<int>(r_.Range(2, 16));
      mb_ = static_cast<int>(r_.Range(1, 4));
      if (!enc_.Start(static_cast<size_t>(mb_) << 20, order_)) std::abort();
      encStarted_ = true;
      flags_ = static_cast<uint8_t>(0x20 | (order_ - 1));
    } else {
      flags_ = static_cast<uint8_t>(order_ - 1);
    }
  }

  void LeavePpm() {
    w_.PpmBlock(flags_, mb_ - 1, 0, enc_.Finish());
    ppm_ = false;
  }

  void PpmOp(bool /*ppmdAllowed*/) {
    switch (r_.Below(produced_ == 0 ? 1 : 6)) {
      case 0:
      case 1: {
        std::string s = r_.Bytes(r_.Range(1, 60), !r_.OneIn(4));
        for (char c : s) {
          enc_.Encode(static_cast<uint8_t>(c));
          if (c == 2) enc_.Encode(1);
        }
        produced_ += s.size();
        break;
      }
      case 2: {
        const uint32_t v = r_.Below(256);
        for (uint32_t b : {2u, 5u, v}) enc_.Encode(static_cast<uint8_t>(b));
        produced_ += v + 4;
        break;
      }
      case 3: {
        const uint32_t dist =
            r_.Range(2, static_cast<uint32_t>(std::max<size_t>(2, std::min<size_t>(produced_, 0xFFFF))));
        const uint32_t v = r_.Below(256);
        const uint32_t d = dist - 2;
        for (uint32_t b : {2u, 4u, d >> 16 & 0xFF, d >> 8 & 0xFF, d & 0xFF, v}) enc_.Encode(static_cast<uint8_t>(b));
        produced_ += v + 32;
        break;
      }
      case 4:
        enc_.Encode(2);
        enc_.Encode(0);
        LeavePpm();
        w_.Tables(Rar4Lengths::Flat());
        break;
      default: {
        enc_.Encode(2);
        enc_.Encode(1);
        produced_ += 1;
        break;
      }
    }
  }

  Rng& r_;
  Rar4StreamWriter w_;
  PpmdHEncoder enc_;
  bool encStarted_ = false;
  bool ppm_ = false;
  bool usedPpm_ = false;
  int order_ = 6;
  int mb_ = 1;
  uint8_t flags_ = 0;
  size_t produced_ = 0;
  size_t matches_ = 0;
  uint32_t lastLen_ = 0;
};

ArchivePlan Generate(Rng& r) {
  if (r.OneIn(2)) return GenRar5(r);
  Rar4Gen g(r);
  return g.Make();
}

void Mutate(ArchivePlan& a, Rng& r) {
  const unsigned count = r.Range(1, 4);
  for (unsigned m = 0; m < count; ++m) {
    EntryPlan& e = a.entries[r.Below(static_cast<uint32_t>(a.entries.size()))];
    std::string& p = e.packed;
    const uint32_t what = r.Below(20);
    if (p.empty() && what < 14) continue;
    const uint32_t at = r.Below(static_cast<uint32_t>(p.size()));
    switch (what) {
      case 0:
      case 1:
      case 2:
      case 3: p[at] = static_cast<char>(p[at] ^ (1u << r.Below(8))); break;
      case 4:
      case 5: p[at] = static_cast<char>(r.Below(256)); break;
      case 6: p[at] = static_cast<char>(p[at] + static_cast<char>(r.Range(1, 8)) * (r.OneIn(2) ? 1 : -1)); break;
      case 7: p.insert(at, r.Bytes(r.Range(1, 4), false)); break;
      case 8: p.erase(at, r.Range(1, 16)); break;
      case 9: {
        const uint32_t from = r.Below(static_cast<uint32_t>(p.size()));
        p.insert(at, p.substr(from, r.Range(1, 32)));
        break;
      }
      case 10: {
        const EntryPlan& o = a.entries[r.Below(static_cast<uint32_t>(a.entries.size()))];
        if (o.packed.empty()) break;
        const uint32_t from = r.Below(static_cast<uint32_t>(o.packed.size()));
        const std::string chunk = o.packed.substr(from, r.Range(1, 32));
        p.replace(at, std::min(chunk.size(), p.size() - at), chunk);
        break;
      }
      case 11: p.resize(at + 1); break;
      case 12:
      case 13: p[at] = static_cast<char>(p[at] ^ 0xFF); break;
      case 14:
      case 15:
      case 16: {
        // The declared size: the stream then runs past it, or ends before it.
        const uint64_t s = e.unpSize;
        switch (r.Below(4)) {
          case 0: e.unpSize = s - std::min<uint64_t>(s, r.Range(1, 300)); break;
          case 1: e.unpSize = s + r.Range(1, 300); break;
          case 2: e.unpSize = s / 2; break;
          default: e.unpSize = s - std::min<uint64_t>(s, 1); break;
        }
        a.changed += a.changed.find("size") == std::string::npos ? "size," : "";
        break;
      }
      case 17:
        a.dict = a.rar5 ? r.Below(4) : r.Below(7);
        a.changed += a.changed.find("dict") == std::string::npos ? "dict," : "";
        break;
      case 18:
        if (a.rar5) e.crcPresent = !e.crcPresent;
        break;
      default: p.append(r.Bytes(r.Range(1, 8), false)); break;
    }
  }
}

// --- the official decoder ----------------------------------------------------

struct Official {
  enum class Status { kOk, kFailed, kTimeout, kBroken } status = Status::kBroken;
  std::string reason;  // the decoder's failure, when it failed
  std::string file;    // the entry it failed on
  std::map<std::string, std::string> files;
};

class Oracle {
 public:
  Oracle(std::string modules, std::string work) : modules_(std::move(modules)), work_(std::move(work)) {}
  ~Oracle() { Stop(); }

  bool Start() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = std::string(EXTRAER_SOURCE_DIR) + "/fuzz/diff/oracle.js";
    std::vector<std::string> args = {"node", script, modules_, work_};
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      pid_ = -1;
      return false;
    }
    to_ = in[1];
    from_ = out[0];
    buf_.clear();
    return true;
  }

  void Stop() {
    if (pid_ <= 0) return;
    close(to_);
    close(from_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  Official Ask(const std::string& archive, int timeoutMs) {
    Official o;
    if (pid_ <= 0 && !Start()) return o;
    std::string frame(4, '\0');
    const uint32_t n = static_cast<uint32_t>(archive.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (8 * i));
    frame += archive;
    if (!WriteAll(frame)) return Restart(o);
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string status, count;
    if (!Line(&status) || !Line(&count)) return Restart(o, true);
    const long files = std::strtol(count.c_str(), nullptr, 10);
    for (long i = 0; i < files; ++i) {
      std::string head, bytes;
      if (!Line(&head)) return Restart(o, true);
      const size_t sp = head.rfind(' ');
      if (sp == std::string::npos) return Restart(o);
      const size_t size = std::strtoull(head.c_str() + sp + 1, nullptr, 10);
      if (!Bytes(size, &bytes)) return Restart(o, true);
      o.files[head.substr(0, sp)] = std::move(bytes);
    }
    if (status == "ok") {
      o.status = Official::Status::kOk;
    } else if (status.rfind("err ", 0) == 0) {
      o.status = Official::Status::kFailed;
      const size_t sp = status.find(' ', 4);
      o.reason = status.substr(4, sp == std::string::npos ? std::string::npos : sp - 4);
      if (sp != std::string::npos) o.file = status.substr(sp + 1);
      if (o.reason == "ORACLE") return Restart(o);
    }
    return o;
  }

 private:
  Official Restart(Official o, bool maybeTimeout = false) {
    o.status = maybeTimeout && timedOut_ ? Official::Status::kTimeout : Official::Status::kBroken;
    timedOut_ = false;
    Stop();
    return o;
  }

  bool WriteAll(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t k = write(to_, s.data() + done, s.size() - done);
      if (k <= 0) return false;
      done += static_cast<size_t>(k);
    }
    return true;
  }

  bool Fill() {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut_ = true;
      return false;
    }
    pollfd p{from_, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc == 0) {
      timedOut_ = true;
      return false;
    }
    if (rc < 0) return false;
    char tmp[1 << 16];
    ssize_t k = read(from_, tmp, sizeof tmp);
    if (k <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(k));
    return true;
  }

  bool Line(std::string* line) {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        *line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        Compact();
        return true;
      }
      if (!Fill()) return false;
    }
  }

  bool Bytes(size_t n, std::string* out) {
    while (buf_.size() - pos_ < n) {
      if (!Fill()) return false;
    }
    *out = buf_.substr(pos_, n);
    pos_ += n;
    Compact();
    return true;
  }

  void Compact() {
    if (pos_ > (1u << 20) || pos_ == buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }

  std::string modules_, work_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  size_t pos_ = 0;
  bool timedOut_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

constexpr int kTimeoutMs = 20000;

// Asks the official decoder, giving each entry it stops on for a checksum
// the CRC of the bytes it wrote, until it accepts the archive or fails for
// another reason. The plan keeps the CRCs that were given.
// fresh: a new node process for every ask, whose decoder has seen no other
// archive (the long-lived one keeps state from archive to archive: a stream
// that reads before its own output start gets bytes of earlier archives).
Official AskWithCrcs(Oracle& oracle, ArchivePlan& a, std::string* archive, bool fresh = false) {
  for (size_t round = 0; round <= a.entries.size() + 1; ++round) {
    *archive = Build(a);
    if (fresh) oracle.Stop();
    Official o = oracle.Ask(*archive, kTimeoutMs);
    if (o.status != Official::Status::kFailed || o.reason != "ERAR_BAD_DATA") return o;
    auto it = std::find_if(a.entries.begin(), a.entries.end(), [&](const EntryPlan& e) { return e.name == o.file; });
    auto written = o.files.find(o.file);
    if (it == a.entries.end() || written == o.files.end()) return o;
    const uint32_t crc = CrcOf(written->second);
    if (!it->crcPresent || it->crc == crc) return o;  // a failure other than the checksum
    it->crc = crc;
  }
  Official o;
  o.status = Official::Status::kFailed;
  o.reason = "ROUNDS";
  return o;
}

// --- extraer, and the comparison ---------------------------------------------

enum class Class {
  kAgree,           // every entry: the official decoder's bytes
  kExtraerFails,    // extraer fails where the official decoder wrote something
  kCutAtSize,       // extraer gives the official bytes up to the declared size, which the official passes
  kOfficialShort,   // the official decoder stops short of the declared size, silently; extraer goes on
  kDivergeSilent,   // extraer finishes an entry with other bytes and reports success
  kDivergeChecksum  // extraer finishes an entry with other bytes, caught only by the entry's CRC
};

const char* ClassName(Class c) {
  switch (c) {
    case Class::kAgree: return "agree";
    case Class::kExtraerFails: return "extraer fails, official writes";
    case Class::kCutAtSize: return "extraer cuts at the declared size";
    case Class::kOfficialShort: return "official stops short of the declared size";
    case Class::kDivergeSilent: return "DIVERGENCE, silent (other bytes, success)";
    case Class::kDivergeChecksum: return "DIVERGENCE, other bytes caught by the CRC";
  }
  return "?";
}

struct Verdict {
  Class cls = Class::kAgree;
  size_t entry = 0;  // the entry that decided it
  std::string failure;
  size_t extraerSize = 0, officialSize = 0, firstDiff = 0;
  std::string extraerBytes, officialBytes;  // of that entry
};

bool IsDivergence(Class c) { return c == Class::kDivergeSilent || c == Class::kDivergeChecksum; }

// declared: the entries' declared sizes when known (empty in replays).
Verdict Compare(const std::string& archive, const Official& off, const std::vector<uint64_t>& declared) {
  Verdict v;
  MemoryStream src(archive, 1 << 16);
  auto created = rar::Reader::Create(&src, "");
  if (!created.Ok()) {
    v.cls = Class::kExtraerFails;
    v.failure = created.GetError().Text();
    return v;
  }
  rar::Reader& reader = *created.Value();
  std::vector<uint8_t> buf(1 << 16);
  for (size_t i = 0;; ++i) {
    v.entry = i;
    rar::Entry entry;
    Result<rar::NextResult> next = reader.Next(&entry);
    if (!next.Ok()) {
      v.cls = Class::kExtraerFails;
      v.failure = next.GetError().Text();
      return v;
    }
    if (next.Value() == rar::NextResult::kEnd) {
      if (i < off.files.size()) {
        v.cls = Class::kDivergeSilent;
        v.failure = "fewer entries than the official decoder wrote";
      }
      return v;
    }
    std::string got;
    ReadResult r;
    do {
      r = reader.Data().Read(std::span<uint8_t>(buf.data(), buf.size()));
      got.append(reinterpret_cast<const char*>(buf.data()), r.count);
      if (got.size() > (uint64_t{64} << 20)) {
        v.cls = Class::kExtraerFails;
        v.failure = "harness: over 64 MiB";
        return v;
      }
    } while (r.state == ReadState::kMore);
    auto it = off.files.find(entry.name);
    const std::string want = it == off.files.end() ? std::string() : it->second;
    v.extraerSize = got.size();
    v.officialSize = want.size();
    v.extraerBytes = got;
    v.officialBytes = want;
    if (got == want && r.state == ReadState::kEnd) continue;
    v.firstDiff = static_cast<size_t>(
        std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin()).first - got.begin());
    const bool prefix = got.size() < want.size() && want.compare(0, got.size(), got) == 0;
    const bool atDeclared = i >= declared.size() || got.size() == declared[i];
    const bool checksum = r.state == ReadState::kError && r.error.Text().find("checksum") != std::string::npos;
    if (r.state == ReadState::kError) v.failure = r.error.Text();
    // The official decoder wrote a part of the entry and reported nothing,
    // where extraer went on: the official decoder met a flaw it does not
    // report (when the entry has no CRC, or was given the CRC of that part).
    const bool officialShort = want.size() < got.size() && got.compare(0, want.size(), want) == 0 &&
                               (i >= declared.size() || want.size() < declared[i]);
    if (officialShort) {
      v.cls = Class::kOfficialShort;
    } else if (prefix && atDeclared && (r.state == ReadState::kEnd || checksum)) {
      v.cls = Class::kCutAtSize;
    } else if (r.state == ReadState::kEnd) {
      v.cls = Class::kDivergeSilent;
    } else if (checksum && (i >= declared.size() || got.size() == declared[i])) {
      v.cls = Class::kDivergeChecksum;
    } else {
      v.cls = Class::kExtraerFails;
    }
    return v;
  }
}

uint64_t DictBytes(const ArchivePlan& a) {
  return a.rar5 ? (uint64_t{128} << 10) << a.dict : (uint64_t{64} << 10) << a.dict;
}

// Where the difference starts in the output of the archive's window: from
// the first entry on in a solid archive, from the entry's start otherwise.
uint64_t WindowOffset(const ArchivePlan& a, const Verdict& v) {
  uint64_t before = 0;
  if (a.solid) {
    for (size_t i = 0; i < v.entry && i < a.entries.size(); ++i) before += a.entries[i].unpSize;
  }
  return before + v.firstDiff;
}

// kind-position[-far]: rar5, rar4-lz or rar4-ppmd (PPMd blocks anywhere in
// the archive); single (not solid), solid-first or solid-next (a later
// entry of a solid archive); far when the difference starts past the
// declared dictionary.
std::string Tag(const ArchivePlan& a, const Verdict& v) {
  std::string t = a.Kind();
  t += a.solid ? (v.entry > 0 ? "-solid-next" : "-solid-first") : "-single";
  if (WindowOffset(a, v) >= DictBytes(a)) t += "-far";
  return t;
}

bool Strict(const std::string& tag) {
  const char* s = std::getenv("EXTRAER_DIFF_STRICT");
  if (s == nullptr || *s == '\0' || std::strcmp(s, "0") == 0) return false;
  if (std::strcmp(s, "1") == 0 || std::strcmp(s, "all") == 0) return true;
  std::string list = s;
  size_t from = 0;
  while (from <= list.size()) {
    size_t comma = list.find(',', from);
    std::string item = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (!item.empty() && tag.rfind(item, 0) == 0) return true;
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return false;
}

void WriteFileOrDie(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "diff_fuzzer: cannot write %s\n", path.c_str());
    std::exit(2);
  }
}

std::string Describe(const ArchivePlan& a, const Verdict& v) {
  char line[512];
  std::snprintf(line, sizeof line,
                "%s; entry %zu of %zu (%s, dictionary %u, header changes: %s); extraer %zu bytes%s%s, official %zu "
                "bytes, first difference at byte %zu\n",
                ClassName(v.cls), v.entry, a.entries.size(), a.solid ? "solid" : "not solid", a.dict,
                a.changed.empty() ? "none" : a.changed.c_str(), v.extraerSize,
                v.failure.empty() ? "" : ", then: ", v.failure.c_str(), v.officialSize, v.firstDiff);
  return line;
}

// Clues to a divergence's cause, for the reader of the findings: how far
// each earlier entry's stream runs past its declared size in the official
// decoder (entry 0 decoded alone; later entries of a solid chain cannot
// be), the dictionary against the output, the entry's own layout.
std::string Hints(Oracle& oracle, const ArchivePlan& a, const Verdict& v) {
  std::string h;
  char line[320];
  if (a.solid && v.entry > 0) {
    ArchivePlan probe = a;
    probe.solid = false;
    probe.entries.resize(1);
    const uint64_t declared = probe.entries[0].unpSize;
    probe.entries[0].unpSize = declared + (uint64_t{4} << 20);
    probe.entries[0].crcPresent = false;
    std::string archive;
    Official off = AskWithCrcs(oracle, probe, &archive);
    auto it = off.files.find(probe.entries[0].name);
    // The official decoder reports a RAR 1.5-4.x entry that ends before its
    // declared size as a data error, having written what the stream gives.
    const bool wrote = off.status == Official::Status::kOk ||
                       (off.status == Official::Status::kFailed && off.reason == "ERAR_BAD_DATA");
    if (!wrote || it == off.files.end()) {
      std::snprintf(line, sizeof line, "hint: entry 0 alone, declared 4 MiB longer: the official decoder fails (%s)\n",
                    off.reason.c_str());
      h += line;
    } else {
      const size_t whole = it->second.size();
      std::snprintf(line, sizeof line,
                    "hint: entry 0 declares %llu bytes; its stream gives %zu in the official decoder\n",
                    static_cast<unsigned long long>(declared), whole);
      h += line;
      if (whole > declared) {
        // Declared whole, the rest is no longer a rest: does the later
        // entry then agree?
        ArchivePlan whole0 = a;
        whole0.entries[0].unpSize = whole;
        Official o2 = AskWithCrcs(oracle, whole0, &archive);
        if (o2.status == Official::Status::kOk) {
          std::vector<uint64_t> declared2;
          for (const EntryPlan& e : whole0.entries) declared2.push_back(e.unpSize);
          Verdict v2 = Compare(archive, o2, declared2);
          h += IsDivergence(v2.cls) && v2.entry == v.entry
                   ? "hint: with entry 0 declared whole the divergence stays\n"
                   : "hint: with entry 0 declared whole the divergence goes: it comes from the rest of entry 0 past "
                     "its declared size\n";
        }
      }
    }
  }
  const uint64_t at = WindowOffset(a, v);
  std::snprintf(line, sizeof line, "hint: dictionary %llu KiB; the difference starts %llu bytes into the %s%s\n",
                static_cast<unsigned long long>(DictBytes(a) >> 10), static_cast<unsigned long long>(at),
                a.solid ? "solid output" : "entry", at >= DictBytes(a) ? " (past the dictionary)" : "");
  h += line;
  return h;
}

// A divergence the long-lived decoder showed, checked by fresh ones: the
// same tag again, or not (the official bytes came from earlier archives).
bool ConfirmFresh(Oracle& fresh, ArchivePlan& a, const std::string& tag, std::string* archive, Verdict* v) {
  Official off = AskWithCrcs(fresh, a, archive, true);
  fresh.Stop();
  if (off.status != Official::Status::kOk) return false;
  std::vector<uint64_t> declared;
  for (const EntryPlan& e : a.entries) declared.push_back(e.unpSize);
  *v = Compare(*archive, off, declared);
  return IsDivergence(v->cls) && Tag(a, *v) == tag;
}

// Shrinks a divergent archive while the same tag holds: later entries, then
// packed bytes from each entry's end and from its middle. Every try is a
// full ask of the official decoder; `budget` caps them.
ArchivePlan Minimize(Oracle& oracle, const ArchivePlan& found, const std::string& tag, int budget,
                     std::chrono::steady_clock::time_point until) {
  ArchivePlan best = found;
  auto holds = [&](ArchivePlan cand) {
    if (std::chrono::steady_clock::now() > until) budget = 0;
    if (budget-- <= 0) return false;
    std::string archive;
    Official off = AskWithCrcs(oracle, cand, &archive);
    if (off.status != Official::Status::kOk) return false;
    std::vector<uint64_t> declared;
    for (const EntryPlan& e : cand.entries) declared.push_back(e.unpSize);
    Verdict v = Compare(archive, off, declared);
    if (!IsDivergence(v.cls) || Tag(cand, v) != tag) return false;
    best = cand;
    return true;
  };
  while (best.entries.size() > 1) {
    ArchivePlan cand = best;
    cand.entries.pop_back();
    if (!holds(cand)) break;
  }
  // Then any other entry, the first ones included.
  for (size_t i = 0; best.entries.size() > 1 && i < best.entries.size();) {
    ArchivePlan cand = best;
    cand.entries.erase(cand.entries.begin() + static_cast<long>(i));
    if (!holds(cand)) ++i;
  }
  for (size_t i = 0; i < best.entries.size() && budget > 0; ++i) {
    for (size_t chunk = best.entries[i].packed.size() / 2; chunk >= 1 && budget > 0; chunk /= 2) {
      for (size_t at = 0; at + chunk <= best.entries[i].packed.size() && budget > 0;) {
        ArchivePlan cand = best;
        cand.entries[i].packed.erase(at, chunk);
        if (!holds(cand)) at += chunk;
      }
    }
  }
  return best;
}

struct Stats {
  uint64_t mutants = 0, officialRejects = 0, officialTimeouts = 0, oracleBroken = 0;
  std::map<Class, uint64_t> classes;
  std::map<std::string, uint64_t> rejectReasons;
  std::map<std::string, uint64_t> tags;       // divergences seen by the long-lived decoder
  std::map<std::string, uint64_t> confirmed;  // ... and again by fresh ones
  std::map<std::string, uint64_t> checked;    // ... of those checked again
  uint64_t unstable = 0;                      // checked, and gone with a fresh decoder
};

int Fuzz(const std::string& modules, double seconds, double shrinkSeconds, uint64_t seed, const std::string& findings) {
  char work[] = "/dev/shm/diff_fuzzer.XXXXXX";
  char workTmp[] = "/tmp/diff_fuzzer.XXXXXX";
  const char* dir = mkdtemp(work);
  if (dir == nullptr) dir = mkdtemp(workTmp);
  if (dir == nullptr) {
    std::perror("diff_fuzzer: mkdtemp");
    return 2;
  }
  Oracle oracle(modules, dir);
  Oracle fresh(modules, dir);
  if (!oracle.Start()) {
    std::fprintf(stderr, "diff_fuzzer: cannot start node\n");
    return 2;
  }
  Rng r(seed);
  Stats st;
  std::vector<ArchivePlan> pool;
  std::map<std::string, std::pair<size_t, ArchivePlan>> smallest;  // tag -> (archive size, plan)
  std::map<std::string, int> saved;
  bool strictHit = false;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  double nextReport = 30;
  while (elapsed() < seconds) {
    ArchivePlan a;
    if (pool.size() < 64 || r.OneIn(8)) {
      // A fresh archive, first tried as written.
      a = Generate(r);
      if (pool.size() < 64) {
        pool.push_back(a);
      } else {
        pool[r.Below(64)] = a;
      }
      if (!r.OneIn(4)) Mutate(a, r);
    } else {
      a = pool[r.Below(static_cast<uint32_t>(pool.size()))];
      Mutate(a, r);
    }
    ++st.mutants;
    std::string archive;
    Official off = AskWithCrcs(oracle, a, &archive);
    if (off.status == Official::Status::kTimeout) {
      ++st.officialTimeouts;
      continue;
    }
    if (off.status == Official::Status::kBroken) {
      if (++st.oracleBroken > 20) {
        std::fprintf(stderr, "diff_fuzzer: the node oracle keeps failing\n");
        return 2;
      }
      continue;
    }
    if (off.status == Official::Status::kFailed) {
      ++st.officialRejects;
      ++st.rejectReasons[off.reason];
      continue;
    }
    std::vector<uint64_t> declared;
    for (const EntryPlan& e : a.entries) declared.push_back(e.unpSize);
    Verdict v = Compare(archive, off, declared);
    ++st.classes[v.cls];
    // An accepted mutant goes back to the pool now and then, so mutations stack.
    if (v.cls == Class::kAgree && r.OneIn(4)) pool[r.Below(static_cast<uint32_t>(pool.size()))] = a;
    if (IsDivergence(v.cls)) {
      const std::string tag = Tag(a, v);
      ++st.tags[tag];
      auto& s = smallest[tag];
      // Checking costs a node start or more: the first few of each tag, and
      // any smaller than the smallest confirmed so far.
      if (st.checked[tag] >= 3 && s.first != 0 && archive.size() >= s.first) continue;
      ++st.checked[tag];
      if (!ConfirmFresh(fresh, a, tag, &archive, &v)) {
        ++st.unstable;
        continue;
      }
      ++st.confirmed[tag];
      if (Strict(tag)) strictHit = true;
      if (s.first == 0 || archive.size() < s.first) s = {archive.size(), a};
      if (!findings.empty() && saved[tag] < 5) {
        const std::string sub = findings + "/" + tag;
        mkdir(findings.c_str(), 0755);
        mkdir(sub.c_str(), 0755);
        const std::string base = sub + "/" + std::to_string(archive.size()) + "-" + std::to_string(CrcOf(archive));
        WriteFileOrDie(base + ".rar", archive);
        WriteFileOrDie(base + ".txt", Describe(a, v) + Hints(oracle, a, v));
        ++saved[tag];
      }
    }
    if (elapsed() > nextReport) {
      std::fprintf(
          stderr, "diff_fuzzer: %.0f s, %llu mutants, %llu accepted, %zu divergence tags\n", elapsed(),
          static_cast<unsigned long long>(st.mutants),
          static_cast<unsigned long long>(st.mutants - st.officialRejects - st.officialTimeouts - st.oracleBroken),
          st.tags.size());
      nextReport += 30;
    }
  }
  const double took = elapsed();
  uint64_t accepted = 0;
  for (auto& [c, n] : st.classes) accepted += n;
  std::printf("diff_fuzzer: %.0f s, seed %llu\n", took, static_cast<unsigned long long>(seed));
  std::printf("mutants:            %llu (%.0f a minute)\n", static_cast<unsigned long long>(st.mutants),
              static_cast<double>(st.mutants) * 60.0 / took);
  std::printf("official rejects:   %llu\n", static_cast<unsigned long long>(st.officialRejects));
  for (auto& [reason, n] : st.rejectReasons)
    std::printf("  %-18s %llu\n", reason.c_str(), static_cast<unsigned long long>(n));
  std::printf("official timeouts:  %llu\n", static_cast<unsigned long long>(st.officialTimeouts));
  std::printf("oracle restarts:    %llu\n", static_cast<unsigned long long>(st.oracleBroken));
  std::printf("official accepts:   %llu\n", static_cast<unsigned long long>(accepted));
  for (Class c : {Class::kAgree, Class::kExtraerFails, Class::kCutAtSize, Class::kOfficialShort, Class::kDivergeSilent,
                  Class::kDivergeChecksum}) {
    std::printf("  %-44s %llu\n", ClassName(c), static_cast<unsigned long long>(st.classes[c]));
  }
  std::printf("divergences gone with a fresh official decoder: %llu\n", static_cast<unsigned long long>(st.unstable));
  for (auto& [tag, n] : st.tags) {
    std::printf("divergence %-40s %6llu seen, %llu of %llu checked confirmed by a fresh decoder%s\n", tag.c_str(),
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(st.confirmed[tag]),
                static_cast<unsigned long long>(st.checked[tag]), Strict(tag) ? " (strict)" : "");
  }
  if (!findings.empty()) {
    // The smallest of each tag, shrunk further, as its reproducer.
    size_t tags = 0;
    for (auto& [tag, s] : smallest) tags += s.first != 0;
    const auto shrinkStart = std::chrono::steady_clock::now();
    size_t done = 0;
    for (auto& [tag, s] : smallest) {
      if (s.first == 0) continue;
      // An equal share of what is left of the time for each tag.
      const auto left = std::chrono::duration<double>(shrinkSeconds) - (std::chrono::steady_clock::now() - shrinkStart);
      const auto share = std::chrono::duration_cast<std::chrono::steady_clock::duration>(left / double(tags - done++));
      ArchivePlan m = Minimize(oracle, s.second, tag, 400, std::chrono::steady_clock::now() + share);
      std::string archive;
      Verdict v;
      if (!ConfirmFresh(fresh, m, tag, &archive, &v)) {
        m = s.second;
        if (!ConfirmFresh(fresh, m, tag, &archive, &v)) continue;
      }
      mkdir(findings.c_str(), 0755);
      const std::string sub = findings + "/" + tag;
      mkdir(sub.c_str(), 0755);
      WriteFileOrDie(sub + "/minimal.rar", archive);
      WriteFileOrDie(sub + "/minimal.txt", Describe(m, v) + Hints(oracle, m, v));
      std::printf("reproducer %s/minimal.rar: %zu bytes\n", sub.c_str(), archive.size());
    }
  }
  oracle.Stop();
  std::string cleanup = std::string("rm -rf '") + dir + "'";
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "diff_fuzzer: could not remove %s\n", dir);
  if (accepted == 0) {
    std::fprintf(stderr, "diff_fuzzer: the official decoder accepted no mutant: the harness is broken\n");
    return 1;
  }
  if (strictHit) {
    std::fprintf(stderr, "diff_fuzzer: divergences under EXTRAER_DIFF_STRICT\n");
    return 1;
  }
  return 0;
}

int Replay(const std::string& modules, const std::vector<std::string>& files) {
  char work[] = "/tmp/diff_fuzzer.XXXXXX";
  if (mkdtemp(work) == nullptr) return 2;
  Oracle oracle(modules, work);
  int diverged = 0;
  for (const std::string& f : files) {
    FILE* in = std::fopen(f.c_str(), "rb");
    if (in == nullptr) {
      std::fprintf(stderr, "diff_fuzzer: cannot read %s\n", f.c_str());
      return 2;
    }
    std::string archive;
    char tmp[1 << 16];
    size_t k;
    while ((k = std::fread(tmp, 1, sizeof tmp, in)) > 0) archive.append(tmp, k);
    std::fclose(in);
    oracle.Stop();  // a fresh decoder for every archive
    Official off = oracle.Ask(archive, kTimeoutMs);
    if (off.status != Official::Status::kOk) {
      std::printf("%s: official decoder fails (%s)\n", f.c_str(), off.reason.c_str());
      continue;
    }
    Verdict v = Compare(archive, off, {});
    if (IsDivergence(v.cls)) ++diverged;
    if (const char* dump = std::getenv("EXTRAER_DIFF_DUMP")) {
      WriteFileOrDie(std::string(dump) + ".extraer", v.extraerBytes);
      WriteFileOrDie(std::string(dump) + ".official", v.officialBytes);
    }
    std::printf("%s: %s; entry %zu, extraer %zu bytes%s%s, official %zu bytes, first difference at %zu\n", f.c_str(),
                ClassName(v.cls), v.entry, v.extraerSize, v.failure.empty() ? "" : ", then: ", v.failure.c_str(),
                v.officialSize, v.firstDiff);
  }
  oracle.Stop();
  std::string cleanup = std::string("rm -rf '") + work + "'";
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "diff_fuzzer: could not remove %s\n", work);
  return diverged ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string modules, findings;
  double seconds = 60, shrinkSeconds = 60;
  uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::vector<std::string> replay;
  bool replaying = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "diff_fuzzer: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--oracle") {
      modules = value();
    } else if (a == "--seconds") {
      seconds = std::strtod(value().c_str(), nullptr);
    } else if (a == "--shrink-seconds") {
      shrinkSeconds = std::strtod(value().c_str(), nullptr);
    } else if (a == "--seed") {
      seed = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--findings") {
      findings = value();
    } else if (a == "--replay") {
      replaying = true;
    } else if (replaying) {
      replay.push_back(a);
    } else {
      std::fprintf(stderr,
                   "usage: diff_fuzzer --oracle NODE_MODULES_DIR [--seconds N] [--seed S] [--findings DIR]\n"
                   "                   [--shrink-seconds N]\n"
                   "       diff_fuzzer --oracle NODE_MODULES_DIR --replay ARCHIVE...\n");
      return 2;
    }
  }
  if (modules.empty()) {
    std::fprintf(stderr, "diff_fuzzer: --oracle NODE_MODULES_DIR is required\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  return replaying ? Replay(modules, replay) : Fuzz(modules, seconds, shrinkSeconds, seed, findings);
}
