#include <memory>

#include "extract/extract.h"
#include "extract/write_entry.h"
#include "zip/zip_reader.h"

namespace extraer {

Status ExtractZip(const std::string& zipFile, const std::string& outputDir) {
  auto opened = zip::Archive::Open(zipFile);
  if (!opened.Ok()) return Wrap("error al abrir el archivo .zip", opened.GetError());
  // The archive closes its file when it goes out of scope, on every return.
  std::unique_ptr<zip::Archive> archive = std::move(opened).Value();

  for (;;) {
    // The directory was checked whole when it was opened; it is read again
    // here one entry at a time.
    auto next = archive->NextEntry();
    if (!next.Ok()) return Wrap("error al abrir el archivo .zip", next.GetError());
    if (next.Value() == nullptr) return {};
    const zip::Entry& entry = *next.Value();
    if (entry.isDir) {
      // A directory's data, if any, is never read.
      Status written = WriteEntry(outputDir, entry.name, true, nullptr);
      if (!written.Ok()) return written;
      continue;
    }
    auto srcFile = archive->OpenEntry(entry);
    if (!srcFile.Ok()) return Wrap("error al abrir el archivo dentro del .zip", srcFile.GetError());
    // Released right after its entry is written.
    std::unique_ptr<ByteStream> data = std::move(srcFile).Value();
    Status written = WriteEntry(outputDir, entry.name, false, data.get());
    if (!written.Ok()) return written;
  }
}

}  // namespace extraer
