#include <fcntl.h>

#include "common/file_io.h"
#include "extract/extract.h"
#include "extract/write_entry.h"
#include "rar/rar_reader.h"

namespace extraer {

Status ExtractRar(const std::string& rarFile, const std::string& outputDir) {
  Result<Fd> file = OpenFile(rarFile, O_RDONLY);
  if (!file.Ok()) return Wrap("error al abrir el archivo .rar", file.GetError());
  // The descriptor closes on every return below.
  FileStream stream(file.Value().Get(), rarFile);

  // There is no way to give a password: encrypted archives fail on their own.
  Result<std::unique_ptr<rar::Reader>> reader = rar::Reader::Create(&stream, std::string());
  if (!reader.Ok()) return Wrap("error al crear el lector de .rar", reader.GetError());

  rar::Entry entry;
  for (;;) {
    Result<rar::NextResult> next = reader.Value()->Next(&entry);
    if (!next.Ok()) return Wrap("error al leer el archivo .rar", next.GetError());
    if (next.Value() == rar::NextResult::kEnd) return {};
    Status s = WriteEntry(outputDir, entry.name, entry.isDir, entry.isDir ? nullptr : &reader.Value()->Data());
    if (!s.Ok()) return s;
  }
}

}  // namespace extraer
