// Puts one archive entry on disk under the output directory.
#pragma once

#include <string>
#include <string_view>

#include "common/byte_stream.h"
#include "common/error.h"

namespace extraer {

// Creates the directory (isDir) or creates/truncates the file and copies
// data into it in 32 KiB pieces. Errors are already worded for the log:
// "error al crear el directorio %s: %v", "error al crear el archivo %s: %v",
// "error al extraer el archivo %s: %v", or the outside-the-output refusal.
// data is not used for a directory and may be null then; it is never closed.
Status WriteEntry(std::string_view outputDir, std::string_view entryName, bool isDir, ByteStream* data);

}  // namespace extraer
