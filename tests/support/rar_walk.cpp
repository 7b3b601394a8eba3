/*
 * Drives the reader over an in-memory archive: an outer loop takes entries, an inner one drains
 * each entry's data through a small buffer, and every outcome becomes a text line. The first error
 * adds its line and ends the walk. The solid walk is the same loop with options that stop early on
 * two entries.
 */
#include "support/rar_walk.h"

#include <cstdint>

#include "rar/rar_reader.h"
#include "support/memory_stream.h"

namespace extraer::testing {

std::vector<std::string> WalkRar(const std::string& archive, const WalkOptions& o) {
  std::vector<std::string> out;
  MemoryStream src(archive, o.inPiece);
  auto reader = rar::Reader::Create(&src, o.password);
  if (!reader.Ok()) return {"create: " + reader.GetError().Text()};
  rar::Entry e;
  std::vector<uint8_t> buf(o.outPiece);
  for (;;) {
    auto next = reader.Value()->Next(&e);
    if (!next.Ok()) {
      out.push_back("next: " + next.GetError().Text());
      return out;
    }
    if (next.Value() == rar::NextResult::kEnd) {
      out.push_back("end");
      return out;
    }
    if (e.isDir) {
      out.push_back("d " + e.name);
      continue;
    }
    const size_t limit = o.readAtMost ? o.readAtMost(e.name) : SIZE_MAX;
    std::string data;
    for (;;) {
      // Checked before each read, so a limit of 0 never touches the data, and an entry that ends
      // exactly at its limit still counts as partial.
      if (data.size() >= limit) {
        out.push_back("f " + e.name + " =" + (o.show ? o.show(data) : data) + " (part)");
        break;
      }
      ReadResult r = reader.Value()->Data().Read(buf);
      // Appended before the state is looked at, so bytes delivered together with the end or an
      // error still show.
      data.append(reinterpret_cast<const char*>(buf.data()), r.count);
      if (r.state == ReadState::kMore) continue;
      out.push_back("f " + e.name + " =" + (o.show ? o.show(data) : data));
      if (r.state == ReadState::kError) {
        out.push_back("read: " + r.error.Text());
        return out;
      }
      break;
    }
  }
}

std::vector<std::string> WalkSolidSkipping(const std::string& archive, const std::string& second,
                                           const std::string& third) {
  WalkOptions o;
  o.inPiece = 333;
  o.outPiece = 100;
  o.readAtMost = [](const std::string& name) { return name == "one" ? 0 : name == "two" ? 100 : SIZE_MAX; };
  o.show = [&](const std::string& data) {
    if (data.empty()) return std::string("<none>");
    // The empty case must come first, since an empty string also equals a start of `second`.
    if (data == second.substr(0, data.size())) return std::string("<two's start>");
    return data == third ? std::string("<three>") : std::to_string(data.size());
  };
  return WalkRar(archive, o);
}

}  // namespace extraer::testing
