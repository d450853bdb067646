/*
 * Keeps a resume ticket on disk for the current user and manages the RunOnce autostart entry of
 * the resume. SaveResumeTicket turns the ticket into JSON, seals it with DPAPI and a fixed extra
 * entropy, and writes it below LOCALAPPDATA. LoadResumeTicket reads the file, deletes it, then
 * unseals, parses and validates the content, so a stored ticket can be loaded only once. Plain
 * copies of the ticket are zeroed as soon as they are no longer needed.
 */
#include "host/win/resume_store.h"

#include <windows.h>
// after windows.h
#include <dpapi.h>

#include <filesystem>
#include <system_error>

#include "core/win/win_text.h"
#include "host/win/brand_resource.h"
#include "utils/file_io.h"
#include "utils/format.h"

namespace qx {

namespace {

constexpr const wchar_t* kRunOnceKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

std::string EnvironmentValue(const wchar_t* AName) {
  wchar_t buffer[32768];
  // When the buffer is too small, GetEnvironmentVariableW returns the needed size, so a result of
  // 32768 or more gives an empty string, just like an unset variable.
  const DWORD n = GetEnvironmentVariableW(AName, buffer, 32768);
  return n == 0 || n >= 32768 ? std::string() : Utf8FromWide(std::wstring_view(buffer, n));
}

// An empty path argument stands for the default location.
std::string PathOrDefault(const std::string& APath) { return APath.empty() ? DefaultResumeTicketPath() : APath; }

DATA_BLOB Blob(const void* AData, size_t ASize) {
  // Wraps existing memory without copying it; the blob borrows AData, which must stay alive while
  // the blob is used.
  return DATA_BLOB{static_cast<DWORD>(ASize), static_cast<BYTE*>(const_cast<void*>(AData))};
}

// Copies a blob the system allocated, zeroes and frees it.
TBytes TakeBlob(DATA_BLOB& ABlob) {
  TBytes r(ABlob.pbData, ABlob.pbData + ABlob.cbData);
  SecureZeroMemory(ABlob.pbData, ABlob.cbData);
  LocalFree(ABlob.pbData);
  ABlob = {};
  return r;
}

void Wipe(TBytes& ABytes) {
  if (!ABytes.empty()) SecureZeroMemory(ABytes.data(), ABytes.size());
  ABytes.clear();
}

}  // namespace

std::string DefaultResumeTicketPath() {
  const std::string base = EnvironmentValue(L"LOCALAPPDATA");
  // An unset LOCALAPPDATA gives an empty path, which SaveResumeTicket and LoadResumeTicket report
  // as an error.
  if (base.empty()) return {};
  return Utf8FromPath(PathFromUtf8(base) / L"quandor" / L"Fernwartung" / WideFromUtf8(kResumeFileName));
}

// A process started by the shell may lack the variable; the system's own name is the same.
std::string ResumeMachineName() {
  std::string name = EnvironmentValue(L"COMPUTERNAME");
  if (!name.empty()) return name;
  wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  return GetComputerNameW(buffer, &size) ? Utf8FromWide(std::wstring_view(buffer, size)) : std::string();
}

bool SaveResumeTicket(const TqxResumeTicket& ATicket, std::string& AError, const std::string& APath) {
  AError.clear();
  const std::string path = PathOrDefault(APath);
  std::string plain = ResumeTicketToJSON(ATicket);
  const std::string entropyText = kResumeEntropy;
  DATA_BLOB in = Blob(plain.data(), plain.size()), entropy = Blob(entropyText.data(), entropyText.size()), out{};
  // CRYPTPROTECT_UI_FORBIDDEN makes the call fail instead of showing a prompt; without the
  // local-machine flag, the data can be unsealed only by the same user.
  const BOOL protectedOk =
      CryptProtectData(&in, L"Fernwartung", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  // The plain text is wiped right after sealing, before any check can return early.
  WipeSecret(plain);
  TBytes sealed;
  if (protectedOk) sealed = TakeBlob(out);
  // A failed seal and an empty result are reported the same way.
  if (sealed.empty()) {
    AError = "Die Wiederaufnahme konnte nicht geschützt werden (DPAPI).";
    return false;
  }
  if (path.empty()) {
    AError = "Der Ordner für lokale Anwendungsdaten (LOCALAPPDATA) ist nicht bekannt.";
    return false;
  }
  std::error_code ec;
  // The parent folders are created when missing; a folder that already exists is not an error.
  std::filesystem::create_directories(PathFromUtf8(path).parent_path(), ec);
  if (ec) {
    AError = ec.message();
    return false;
  }
  if (!WriteFileBytes(path, sealed)) {
    AError = Format("Die Datei %s ließ sich nicht schreiben: %s", path, SystemErrorText(GetLastError()));
    return false;
  }
  return true;
}

bool LoadResumeTicket(TqxResumeTicket& ATicket, std::string& AError, const std::string& APath) {
  ATicket = {};
  AError.clear();
  const std::string path = PathOrDefault(APath);
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(PathFromUtf8(path), ec)) {
    AError = "Es liegt keine Wiederaufnahme vor.";
    return false;
  }
  TBytes sealed;
  const bool read = ReadFileBytes(path, sealed);
  // The file is deleted right after reading, before its content is checked, so even a damaged
  // ticket is gone and a second load finds nothing.
  DeleteResumeTicket(path);
  if (!read) {
    AError = Format("Die Datei %s ließ sich nicht lesen.", path);
    return false;
  }
  const std::string entropyText = kResumeEntropy;
  DATA_BLOB in = Blob(sealed.data(), sealed.size()), entropy = Blob(entropyText.data(), entropyText.size()), out{};
  TBytes plain;
  // An empty file skips the DPAPI call and gets the same error as data that cannot be unsealed.
  if (!sealed.empty() && CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    plain = TakeBlob(out);
  if (plain.empty()) {
    AError = "Die abgelegte Wiederaufnahme ist nicht lesbar (anderer Benutzer oder beschädigt).";
    return false;
  }
  std::string text(plain.begin(), plain.end());
  Wipe(plain);
  const bool parsed = ResumeTicketFromJSON(text, ATicket);
  WipeSecret(text);
  if (!parsed) {
    AError = "Die abgelegte Wiederaufnahme ist beschädigt.";
    return false;
  }
  // A ticket that fails validation is wiped before returning; AError then holds the validator's
  // reason.
  if (!ValidateResumeTicket(ATicket, NowUtcDateTime(), ResumeMachineName(), AError)) {
    WipeResumeTicket(ATicket);
    return false;
  }
  return true;
}

void DeleteResumeTicket(const std::string& APath) {
  const std::string path = PathOrDefault(APath);
  if (path.empty()) return;
  std::error_code ignored;
  // Errors, including a missing file, are ignored.
  std::filesystem::remove(PathFromUtf8(path), ignored);
}

bool WriteResumeAutostart(const std::string& ACommandLine, std::string& AError) {
  AError.clear();
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kRunOnceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    AError = "Der Autostart-Eintrag für die Wiederaufnahme konnte nicht angelegt werden.";
    return false;
  }
  const std::wstring name = WideFromUtf8(kResumeAutostartValue), value = WideFromUtf8(ACommandLine);
  // The size in bytes includes the terminating wide null; a 10-character command line is stored as
  // 22 bytes.
  const LONG rc = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    AError = SystemErrorText(static_cast<DWORD>(rc));
    return false;
  }
  return true;
}

void RemoveResumeAutostart() {
  HKEY key = nullptr;
  // If the key cannot be opened, there is nothing to remove.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunOnceKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, WideFromUtf8(kResumeAutostartValue).c_str());
  RegCloseKey(key);
}

bool ReadResumeAutostart(std::string& ACommandLine) {
  ACommandLine.clear();
  wchar_t buffer[4096];
  // size is given in bytes, 8192 for 4096 wide characters; a longer value makes the call fail, and
  // the entry counts as absent.
  DWORD size = sizeof buffer;
  // RRF_RT_REG_SZ accepts only string values, and RegGetValueW terminates the string it returns.
  if (RegGetValueW(HKEY_CURRENT_USER, kRunOnceKey, WideFromUtf8(kResumeAutostartValue).c_str(), RRF_RT_REG_SZ, nullptr,
                   buffer, &size) != ERROR_SUCCESS)
    return false;
  ACommandLine = Utf8FromWide(buffer);
  return true;
}

}  // namespace qx
