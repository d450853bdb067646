/*
 * Protects bytes for the current Windows user with DPAPI and keeps the protected device identity
 * in a file, supplying the storage and protection hooks that TqxStoredEnrollmentProvider calls.
 * ProtectForUser and UnprotectForUser wrap TBytes as DATA_BLOBs, call DPAPI with the no-UI flag,
 * and copy the result back into TBytes, wiping and freeing the system buffer. The read, write and
 * delete hooks all work on StorePath, which falls back to DefaultStorePath when none is given.
 */
#include "crypto/win/dpapi_enrollment.h"

#include <windows.h>
// windows.h first: the others need its types.
#include <dpapi.h>
#include <shlobj.h>

#include <filesystem>

#include "core/win/win_text.h"
#include "utils/file_io.h"

namespace qx {

namespace {

// No copy is made: the blob points into ABytes, so it is valid only while ABytes lives unchanged;
// the const_cast exists because DATA_BLOB holds a non-const pointer.
DATA_BLOB BlobOf(const TBytes& ABytes) {
  return DATA_BLOB{static_cast<DWORD>(ABytes.size()), const_cast<BYTE*>(ABytes.data())};
}

// The system-allocated output is copied, then zeroed before LocalFree so unprotected bytes do not
// linger in freed memory; the pointer is nulled so the blob cannot be freed twice.
TBytes TakeBlob(DATA_BLOB& ABlob) {
  TBytes r(ABlob.pbData, ABlob.pbData + ABlob.cbData);
  SecureZeroMemory(ABlob.pbData, ABlob.cbData);
  LocalFree(ABlob.pbData);
  ABlob.pbData = nullptr;
  return r;
}

}  // namespace

TBytes ProtectForUser(const TBytes& AData, const std::string& ADescription, const TBytes& AEntropy) {
  // Empty input returns empty without calling DPAPI, so an empty value round-trips as empty.
  if (AData.empty()) return {};
  DATA_BLOB in = BlobOf(AData), entropy = BlobOf(AEntropy), out{};
  const std::wstring description = WideFromUtf8(ADescription);
  // Entropy is passed only when non-empty; UnprotectForUser must be given the same entropy or it
  // returns empty.
  if (!CryptProtectData(&in, description.c_str(), AEntropy.empty() ? nullptr : &entropy, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &out))
    throw EqxRemoteSecurity("Die Geräte-Identitaet konnte nicht geschuetzt werden.");
  return TakeBlob(out);
}

TBytes UnprotectForUser(const TBytes& AData, const TBytes& AEntropy) {
  if (AData.empty()) return {};
  DATA_BLOB in = BlobOf(AData), entropy = BlobOf(AEntropy), out{};
  // A failure returns empty rather than raising, so callers cannot tell failure from empty input.
  if (!CryptUnprotectData(&in, nullptr, AEntropy.empty() ? nullptr : &entropy, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out))
    return {};
  return TakeBlob(out);
}

TqxDpapiEnrollmentProvider::TqxDpapiEnrollmentProvider(TBytes APinnedGatewayKey, bool APersist,
                                                       const std::string& AStorePath)
    : TqxStoredEnrollmentProvider(std::move(APinnedGatewayKey), APersist,
                                  AStorePath.empty() ? DefaultStorePath() : AStorePath) {}

std::string TqxDpapiEnrollmentProvider::DefaultStorePath() {
  PWSTR roaming = nullptr;
  std::filesystem::path base;
  // If the folder lookup fails, base stays empty and the result is a relative path. CoTaskMemFree
  // runs either way, and freeing a null pointer is harmless.
  if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming) == S_OK) base = roaming;
  CoTaskMemFree(roaming);
  return Utf8FromPath(base / L"quandor" / L"Fernwartung" / L"device.identity");
}

bool TqxDpapiEnrollmentProvider::ReadStoreFile(TBytes& AData) {
  std::error_code ec;
  // The error_code overload keeps a missing or inaccessible path from throwing; anything but a
  // regular file counts as no stored identity.
  if (!std::filesystem::is_regular_file(PathFromUtf8(StorePath()), ec)) return false;
  return ReadFileBytes(StorePath(), AData);
}

void TqxDpapiEnrollmentProvider::WriteStoreFile(const TBytes& AData) {
  const std::filesystem::path path = PathFromUtf8(StorePath());
  std::error_code ec;
  // Errors creating directories are ignored here; they surface as the WriteFileBytes failure
  // below.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (!WriteFileBytes(StorePath(), AData))
    throw EqxRemoteSecurity("Die Geräte-Identität konnte nicht gespeichert werden.");
}

void TqxDpapiEnrollmentProvider::DeleteStoreFile() {
  std::error_code ec;
  // Removal errors, including a file that is already gone, are swallowed.
  std::filesystem::remove(PathFromUtf8(StorePath()), ec);
}

TBytes TqxDpapiEnrollmentProvider::Protect(const TBytes& APlain) {
  return ProtectForUser(APlain, std::string(kDescription));
}

TBytes TqxDpapiEnrollmentProvider::Unprotect(const TBytes& AProtected) { return UnprotectForUser(AProtected); }

std::string TqxDpapiEnrollmentProvider::CreatedText() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  // Both buffers start empty, so a failed format call leaves that half blank instead of garbage.
  wchar_t date[128] = L"", time[128] = L"";
  GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, DATE_SHORTDATE, &now, nullptr, date, 128, nullptr);
  GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &now, nullptr, time, 128);
  return Utf8FromWide(date) + " " + Utf8FromWide(time);
}

}  // namespace qx
