// RAR 1.5-4.x and RAR 5.0 archive reader over a forward-only byte stream.
//
//   auto reader = rar::Reader::Create(&stream, password);   // finds the marker
//   while (reader->Next(&entry) is an entry) { read reader->Data() to its end }
//
// The stream is read strictly forward and only once; no other file is opened.
#pragma once

#include <memory>
#include <string>

#include "common/byte_stream.h"
#include "common/error.h"

namespace extraer::rar {

struct Entry {
  std::string name;  // "/" between elements
  bool isDir = false;
};

enum class NextResult { kEntry, kEnd };

class Reader {
 public:
  virtual ~Reader() = default;

  // Scans for the marker; reads no header.
  static Result<std::unique_ptr<Reader>> Create(ByteStream* source, std::string password);

  // The next entry or the end of the archive. Passes over whatever the
  // previous entry's data left unread (decoding it first in a solid archive).
  virtual Result<NextResult> Next(Entry* entry) = 0;

  // The current entry's data; valid until the next call of Next. Reading a
  // directory's data yields its end at once.
  virtual ByteStream& Data() = 0;
};

}  // namespace extraer::rar
