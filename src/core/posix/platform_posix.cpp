#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/platform.h"

namespace qx {

std::string ProgramFilePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string LocalAppDataFolder() {
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s) return s;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/state";
}

uint32_t CurrentThreadNumber() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

void SetCurrentThreadName(const char* AName) {
  pthread_setname_np(pthread_self(), std::string(AName).substr(0, 15).c_str());
}

}  // namespace qx
