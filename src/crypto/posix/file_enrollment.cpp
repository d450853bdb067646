/*
 * Keeps the device identity bytes in one file on POSIX systems, which the stored-enrollment base
 * reads, writes and deletes through the three store overrides. Reading refuses any file that is
 * not a regular file owned by the effective user with no group or other permission bits, and
 * reports it as unreadable. Writing creates missing parent folders with mode 0700, writes a 0600
 * temporary file beside the target and renames it over the old one. The bytes pass through Protect
 * and Unprotect unchanged, so only the file and folder modes keep them private.
 */
#include "crypto/posix/file_enrollment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace qx {

namespace {

// Loops because write may take fewer bytes than asked. An interrupted call is retried, and a zero
// or negative count stops with false.
bool WriteAll(int AFd, const TBytes& AData) {
  size_t done = 0;
  while (done < AData.size()) {
    ssize_t n = ::write(AFd, AData.data() + done, AData.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TqxOwnerFileEnrollmentProvider::TqxOwnerFileEnrollmentProvider(TBytes APinnedGatewayKey, bool APersist,
                                                               const std::string& AStorePath)
    : TqxStoredEnrollmentProvider(std::move(APinnedGatewayKey), APersist,
                                  AStorePath.empty() ? DefaultStorePath() : AStorePath) {}

std::string TqxOwnerFileEnrollmentProvider::DefaultStorePath() {
  std::string base;
  // Only an absolute XDG_DATA_HOME is used. An empty or relative value falls back to HOME, and
  // without HOME to /tmp, with .local/share appended in both cases.
  if (const char* s = std::getenv("XDG_DATA_HOME"); s && *s == '/') {
    base = s;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.local/share";
  }
  return base + "/quandor/Fernwartung/device.identity";
}

bool TqxOwnerFileEnrollmentProvider::ReadStoreFile(TBytes& AData) {
  AData.clear();
  const int fd = ::open(StorePath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // O_NOFOLLOW refuses a symbolic link as the final component. The mode test rejects, for example,
  // 0640 (group read) and accepts 0600.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
  if (ok) {
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      AData.insert(AData.end(), buf, buf + n);
    }
  }
  ::close(fd);
  // Bytes already read before a failed check or read error are wiped before false is returned.
  if (!ok) SecureZero(AData);
  return ok;
}

void TqxOwnerFileEnrollmentProvider::WriteStoreFile(const TBytes& AData) {
  const std::filesystem::path path(StorePath());
  std::error_code ec;
  // Missing folders are made private to the user; existing ones are left as they are.
  std::filesystem::path missing;
  // Walks up from the parent until an existing folder is found. missing ends as the topmost folder
  // that did not exist, and stays empty when the parent already exists.
  for (auto p = path.parent_path(); !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) missing = p;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Sets modes from the parent upward and stops after missing, so only the folders created just
  // now get 0700.
  for (auto p = path.parent_path(); !missing.empty(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0700);
    if (p == missing) break;
  }
  // Written beside the target with 0600 from the start, then renamed over it, so the key is
  // never readable by others and a crash leaves the old file intact.
  const std::string temp = StorePath() + ".tmp";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw EqxRemoteSecurity("Die Geräte-Identität konnte nicht gespeichert werden.");
  const bool ok = WriteAll(fd, AData) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), StorePath().c_str()) != 0) {
    ::unlink(temp.c_str());
    throw EqxRemoteSecurity("Die Geräte-Identität konnte nicht gespeichert werden.");
  }
}

void TqxOwnerFileEnrollmentProvider::DeleteStoreFile() { ::unlink(StorePath().c_str()); }

std::string TqxOwnerFileEnrollmentProvider::CreatedText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[64];
  // strftime returns zero when the text does not fit in 64 bytes, which yields an empty string.
  return std::strftime(text, sizeof text, "%x %X", &local) ? std::string(text) : std::string();
}

}  // namespace qx
