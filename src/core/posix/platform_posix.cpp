/*
 * POSIX versions of the platform services: the program path from /proc, folders from environment
 * variables, Linux thread ids and names, a plain fopen for shared reads, and a table-driven
 * Windows-1252 to UTF-8 conversion.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/platform.h"
#include "utils/unicode.h"

namespace qx {

std::string ProgramFilePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Empty on failure, for example where /proc is not mounted.
  return ec ? std::string() : p.string();
}

std::string LocalAppDataFolder() {
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s) return s;
  const char* home = std::getenv("HOME");
  // A missing or empty HOME falls back to /tmp, giving /tmp/.local/state.
  return std::string(home && *home ? home : "/tmp") + "/.local/state";
}

// The kernel thread id, which differs per thread, unlike the process id.
uint32_t CurrentThreadNumber() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

void SetCurrentThreadName(const char* AName) {
  // Linux allows 15 characters plus the terminator and refuses longer names, so the name is cut to
  // fit.
  pthread_setname_np(pthread_self(), std::string(AName).substr(0, 15).c_str());
}

std::FILE* OpenSharedReadFile(const std::string& APath, std::string& AError) {
  std::FILE* f = std::fopen(APath.c_str(), "rb");
  if (!f) AError = std::strerror(errno);
  return f;
}

std::string AnsiToUtf8(std::string_view AText) {
  // Windows-1252: Latin-1 with printable characters in 0x80..0x9F (unassigned ones as is).
  static const char16_t k80[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  std::string out;
  out.reserve(AText.size());
  for (char c : AText) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes 0x80..0x9F are looked up in the table; every other byte is its own code point, as in
    // Latin-1.
    AppendUtf8(out, b >= 0x80 && b < 0xA0 ? k80[b - 0x80] : b);
  }
  return out;
}

}  // namespace qx
