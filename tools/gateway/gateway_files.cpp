/*
 * Reads and writes the gateway's files: JSON objects holding API keys, operator secret hashes and
 * the gateway's own private key, owner-only files, and the log. Private files are written to a
 * ".tmp" sibling, synced and renamed over the target, so the target holds either the old or the
 * new content. LoadOrCreateGatewayIdentity reads the key file when it exists and otherwise creates
 * an identity and stores it through WritePrivateFile. Log lines get a local-time stamp and go to
 * standard error and, when a file is named, to that file.
 */
#include "gateway_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "gateway_auth.h"
#include "gateway_core.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/json.h"

namespace qx {

namespace {
// Key material may pass through here, so the raw bytes are wiped once parsed, whether parsing
// succeeded or not.
bool ReadJSONFile(const std::string& APath, PJSON& AValue, std::string& AError) {
  TBytes data;
  if (!ReadFileBytes(APath, data)) {
    AError = Format("Die Datei %s lässt sich nicht lesen.", APath);
    return false;
  }
  bool ok = false;
  AValue = ParseJSONText(TextOf(data), ok);
  SecureZero(data);
  if (!ok || !AValue || !AValue->IsObject()) {
    AError = Format("Die Datei %s enthält kein JSON-Objekt.", APath);
    return false;
  }
  return true;
}

// Every entry must map a non-empty name to a non-empty string; at the first that does not, false
// is returned with AMap holding only the entries before it.
bool ReadTextMap(const std::string& APath, std::string_view AMember, std::map<std::string, std::string>& AMap,
                 std::string& AError) {
  PJSON root;
  if (!ReadJSONFile(APath, root, AError)) return false;
  PJSON map = root->GetN(AMember);
  if (!map || !map->IsObject()) {
    AError = Format("Die Datei %s enthält kein Objekt \"%s\".", APath, AMember);
    return false;
  }
  AMap.clear();
  for (size_t i = 0; i < map->MemberCount(); ++i) {
    const auto& [name, value] = map->Member(i);
    if (name.empty() || !value || !value->IsString() || value->AsText().empty()) {
      AError = Format("Die Datei %s enthält einen leeren oder ungültigen Eintrag.", APath);
      return false;
    }
    AMap[name] = value->AsText();
  }
  return true;
}
}  // namespace

bool WritePrivateFile(const std::string& APath, const TBytes& AData, std::string& AError) {
  std::string temp = APath + ".tmp";
  // The mode only applies when the file is created, hence the fchmod below.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    AError = Format("%s lässt sich nicht schreiben: %s", temp, std::strerror(errno));
    return false;
  }
  ::fchmod(fd, 0600);  // an older temporary file may have had other rights
  size_t done = 0;
  // Partial writes and EINTR are retried; a zero or failed write stops the loop and the size check
  // below then fails.
  while (done < AData.size()) {
    ssize_t n = ::write(fd, AData.data() + done, AData.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The data is synced before the rename so the renamed file is not left empty or short.
  bool ok = done == AData.size() && ::fsync(fd) == 0;
  ::close(fd);
  // On any failure the temporary file is removed and the target stays as it was.
  if (!ok || ::rename(temp.c_str(), APath.c_str()) != 0) {
    AError = Format("%s lässt sich nicht schreiben: %s", APath, std::strerror(errno));
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Private means no permission bit for group or others; a file that cannot be stat'ed counts as not
// private.
bool IsPrivateFile(const std::string& APath) {
  struct stat st {};
  return ::stat(APath.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

bool LoadApiKeys(const std::string& APath, std::map<std::string, std::string>& AKeys, std::string& AError) {
  return ReadTextMap(APath, "apiKeys", AKeys, AError);
}

bool LoadOperators(const std::string& APath, std::map<std::string, std::string>& AOperators, std::string& AError) {
  // A single entry that is not a secret hash rejects the whole file, and the map is emptied so no
  // partial operator list remains.
  if (!ReadTextMap(APath, "operators", AOperators, AError)) return false;
  for (const auto& [user, stored] : AOperators)
    if (!IsOperatorSecretHash(stored)) {
      AError = Format(
          "Das Kennwort von %s in %s ist kein Hash. Bitte mit \"qxgateway --hash-secret\" erzeugen und eintragen.",
          user, APath);
      AOperators.clear();
      return false;
    }
  return true;
}

// An existing file that cannot be read or holds no usable "prv" key yields nullptr, never a fresh
// identity, so that file is not overwritten.
PqxDeviceIdentity LoadOrCreateGatewayIdentity(const PqxRemoteCrypto& ACrypto, const std::string& APath, bool& ACreated,
                                              std::string& AError) {
  ACreated = false;
  std::error_code ec;
  if (std::filesystem::exists(PathFromUtf8(APath), ec)) {
    PJSON root;
    if (!ReadJSONFile(APath, root, AError)) return nullptr;
    TBytes privateKey = root->GetBytes("prv");
    PqxDeviceIdentity identity;
    try {
      if (!privateKey.empty()) identity = ACrypto->CreateIdentity(std::string(GatewayPeerID), privateKey, true);
    } catch (const std::exception&) {
      identity = nullptr;
    }
    SecureZero(privateKey);
    if (!identity) AError = Format("Die Schlüsseldatei %s enthält keinen gültigen privaten Schlüssel.", APath);
    return identity;
  }
  // The new identity is returned only after its key reached disk.
  PqxDeviceIdentity identity = ACrypto->CreateIdentity(std::string(GatewayPeerID), TBytes(), true);
  PJSON root = NewJSONObject();
  TBytes privateKey = identity->ExportPrivateKey();
  root->PutS("peer", std::string(GatewayPeerID)).PutBytes("pub", identity->GetPublicKey()).PutBytes("prv", privateKey);
  SecureZero(privateKey);
  TBytes text = root->AsJSONBytes();
  bool ok = WritePrivateFile(APath, text, AError);
  SecureZero(text);
  if (!ok) return nullptr;
  ACreated = true;
  return identity;
}

// Example: UTC 12:00 with an offset of +120 minutes gives the 14:00 stamp followed by " +02:00";
// -90 minutes gives " -01:30".
std::string GatewayLogStamp(TDateTime AUtc) {
  const int64_t offsetMinutes = LocalUtcOffsetMs(AUtc) / 60000;
  const int64_t magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  return FormatLogStamp(TDateTime::FromUnixMs(AUtc.ToUnixMs() + offsetMinutes * 60000)) +
         Format(" %s%.2d:%.2d", offsetMinutes < 0 ? "-" : "+", magnitude / 60, magnitude % 60);
}

// Creates the file up front so its rights are narrowed to the owner even when it already existed.
TqxGatewayLog::TqxGatewayLog(std::string AFile) : FFile(std::move(AFile)) {
  if (FFile.empty()) return;
  const int fd = ::open(FFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
}

// Opening per line recreates a log file that was moved or deleted; a failed open or short write
// loses the line without notice.
void AppendPrivateLine(const std::string& APath, const std::string& ALine) {
  const int fd = ::open(APath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = ALine + "\n";
  const ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

void TqxGatewayLog::Write(const std::string& AText) {
  // Stamping and cleaning happen before the lock; the lock keeps concurrent lines whole and in one
  // order on stderr and in the file.
  const std::string line = GatewayLogStamp(NowUtcDateTime()) + "  " + LogSafeText(AText);
  std::lock_guard<std::mutex> lock(FLock);
  std::fprintf(stderr, "%s\n", line.c_str());
  if (!FFile.empty()) AppendPrivateLine(FFile, line);
}

}  // namespace qx
