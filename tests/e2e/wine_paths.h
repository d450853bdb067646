// Files and programs the end-to-end tests and the latency benchmark look for: without gtest,
// so that programs outside the tests can use them.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "utils/file_io.h"

namespace qx::test {

inline bool FileExists(const std::string& APath) {
  struct stat s {};
  return ::stat(APath.c_str(), &s) == 0;
}

inline std::string FindProgram(const std::string& AName) {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string candidate = list.substr(start, end - start) + "/" + AName;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "/usr/bin/" + AName;
}

// Why the browser console's end-to-end tests cannot run here; empty when they can.
inline std::string ConsoleTestBlocker(const std::string& AChromium, const std::string& AConsoleSource,
                                      const std::string& AConsoleDir, const std::string& AHostExe) {
  if (!FileExists(AChromium)) return "Debian's chromium is not installed (scripts/setup installs it)";
  if (!FileExists(AConsoleSource + "/node_modules/playwright-core/package.json"))
    return "console/node_modules is missing (scripts/setup runs npm ci there)";
  if (!FileExists(AConsoleDir + "/app.js")) return "the console is not built (target console)";
  if (!FileExists(AHostExe)) return "the windows preset is not built";
  return {};
}

// A file's text; empty when it cannot be read (not written yet).
inline std::string ReadText(const std::string& APath) {
  TBytes b;
  return ReadFileBytes(APath, b) ? TextOf(b) : std::string();
}

inline std::string WinePath(std::string APath) {
  for (char& c : APath)
    if (c == '/') c = '\\';
  return "Z:" + APath;
}

}  // namespace qx::test
