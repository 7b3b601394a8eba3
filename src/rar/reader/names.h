// Entry-name rules of the RAR 1.5-4.x format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace extraer::rar::detail {

// The name field as the file header stores it, turned into the entry name:
// Unicode form decoded when unicodeFlag, "\" to "/", ";N" version suffix cut
// when versionFlag.
std::string Rar4EntryName(std::string_view field, bool unicodeFlag, bool versionFlag);

}  // namespace extraer::rar::detail
