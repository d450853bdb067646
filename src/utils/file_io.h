#pragma once
#include <cstdio>
#include <filesystem>
#include <string>

#include "utils/bytes.h"

namespace qx {

// Paths are UTF-8 texts in the core; these helpers turn them into the platform's form.
std::filesystem::path PathFromUtf8(const std::string& APath);
std::string Utf8FromPath(const std::filesystem::path& APath);
// fopen with a UTF-8 path (wide API on Windows; other programs may read the file).
std::FILE* OpenFileUtf8(const std::string& APath, const char* AMode);
bool ReadFileBytes(const std::string& APath, TBytes& AData);
bool WriteFileBytes(const std::string& APath, const TBytes& AData);

}  // namespace qx
