// The extractors of the archive-kind table: (archive path, output directory)
// to success or one error whose text the batch run logs.
#pragma once

#include <string>

#include "common/error.h"

namespace extraer {

Status ExtractRar(const std::string& rarFile, const std::string& outputDir);
Status ExtractZip(const std::string& zipFile, const std::string& outputDir);

}  // namespace extraer
