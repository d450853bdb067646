/*
 * Implements the Windows side of the self-update. Signature checks run through the WinVerifyTrust
 * trust provider. The signer's organisation, serial number and country are read from the first
 * certificate of the first signer's chain. They are then compared by CheckSignerSubject against
 * the register number and country given at construction. Version reads, the brand check and the
 * program path are passed on to shared helpers, and the remaining methods wrap the temp folder,
 * the command-line arguments, process start and waiting. ReadAuthenticodeSigner opens provider
 * state with a verify call and must release it with a second, closing call.
 */
#include "update/win/update_platform_win.h"

#include <windows.h>

#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "core/platform.h"
#include "core/win/win_text.h"
#include "host/win/brand_resource.h"
#include "update/update_agent.h"
#include "utils/file_io.h"

namespace qx {

namespace {

std::string SubjectAttribute(PCCERT_CONTEXT ACert, const char* AOid) {
  // Two-call pattern: a null buffer returns the needed length in characters, including the
  // terminating null.
  const DWORD n = CertGetNameStringW(ACert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(AOid), nullptr, 0);
  // A length of 1 is only the null, so an absent attribute gives an empty string.
  if (n <= 1) return {};
  std::wstring text(n, L'\0');
  CertGetNameStringW(ACert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(AOid), text.data(), n);
  // Drops the terminating null so it does not end up inside the UTF-8 text.
  text.resize(n - 1);
  return Utf8FromWide(text);
}

}  // namespace

uint32_t ReadAuthenticodeSigner(const std::string& AFile, bool& AHasSigner, std::string& AOrganisation,
                                std::string& ASerialNumber, std::string& ACountry) {
  AHasSigner = false;
  const std::wstring path = WideFromUtf8(AFile);
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // The status is kept but not checked here, so the signer is still read from the state when
  // verification fails; the caller judges the code.
  const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData)) {
    // Signer index 0 with FALSE selects the primary signer rather than a countersigner;
    // certificate 0 of its chain is the signing certificate itself.
    if (CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0)) {
      CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(signer, 0);
      if (cert && cert->pCert) {
        AHasSigner = true;
        AOrganisation = SubjectAttribute(cert->pCert, szOID_ORGANIZATION_NAME);
        ASerialNumber = SubjectAttribute(cert->pCert, szOID_DEVICE_SERIAL_NUMBER);
        ACountry = SubjectAttribute(cert->pCert, szOID_COUNTRY_NAME);
      }
    }
  }
  // The state is released whatever the verdict.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // This is the result of the verify call; the result of the closing call is discarded.
  return static_cast<uint32_t>(status);
}

TqxWinUpdatePlatform::TqxWinUpdatePlatform(std::string ARegisterNumber, std::string ACountry)
    : FRegisterNumber(std::move(ARegisterNumber)), FCountry(std::move(ACountry)) {}

std::string TqxWinUpdatePlatform::ProgramFile() { return ProgramFilePath(); }
std::string TqxWinUpdatePlatform::RunningVersion() { return AppVersion("0.0.0.0"); }
std::string TqxWinUpdatePlatform::FileVersion(const std::string& AFile) { return FileVersionText(AFile, "0.0.0.0"); }

bool TqxWinUpdatePlatform::VerifySignature(const std::string& AFile, std::string& AError, std::string& ANotice) {
  bool hasSigner = false;
  std::string organisation, serial, country;
  const uint32_t result = ReadAuthenticodeSigner(AFile, hasSigner, organisation, serial, country);
  // The trust verdict is judged first, so an unsigned or tampered file fails with the provider's
  // message before any subject is compared. ANotice is passed only to this call.
  if (!JudgeTrustResult(result, AError, ANotice)) return false;
  if (!hasSigner) {
    AError = "Der Unterzeichner der Datei ließ sich nicht ermitteln.";
    return false;
  }
  // Passing the verdict is not enough: the signer's subject must also match the register number
  // and country given at construction.
  return CheckSignerSubject(organisation, serial, country, FRegisterNumber, FCountry, AError);
}

bool TqxWinUpdatePlatform::CheckBrandCompatible(const std::string& ANewFile, const std::string& AInstalledFile,
                                                std::string& AError) {
  return qx::CheckBrandCompatible(ANewFile, AInstalledFile, AError);
}

std::string TqxWinUpdatePlatform::DownloadFolder() {
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  // GetTempPathW returns 0 on failure, or a size above the buffer when the path does not fit; both
  // fall back to the current folder.
  const std::wstring folder = (n == 0 || n > MAX_PATH) ? std::wstring(L".\\") : std::wstring(temp, n);
  // The temp path ends in a backslash, so the folder name is appended directly: ".\\" becomes
  // ".\\qxRemoteUpdate".
  return Utf8FromWide(folder) + "qxRemoteUpdate";
}

uint32_t TqxWinUpdatePlatform::ProcessId() { return GetCurrentProcessId(); }

std::vector<std::string> TqxWinUpdatePlatform::Arguments() {
  std::vector<std::string> arguments;
  int count = 0;
  if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count)) {
    // Element 0 is the program itself and is skipped; the array is one allocation, released by the
    // single LocalFree.
    for (int i = 1; i < count; ++i) arguments.push_back(Utf8FromWide(argv[i]));
    LocalFree(argv);
  }
  return arguments;
}

bool TqxWinUpdatePlatform::StartProgram(const std::string& AProgram, const std::string& AArguments,
                                        std::string& AError) {
  // A path with blanks is quoted so the command line's first token is the whole path. The working
  // folder is the program's own folder, or the caller's when the path has no folder part.
  const std::string program = AProgram.find(' ') != std::string::npos ? "\"" + AProgram + "\"" : AProgram;
  std::wstring commandLine = WideFromUtf8(program + " " + AArguments);
  const std::wstring folder = PathFromUtf8(AProgram).parent_path().wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(WideFromUtf8(AProgram).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &startup, &process)) {
    AError = SystemErrorText(GetLastError());
    return false;
  }
  // The started process is not tracked; closing both handles does not end it.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// A process that cannot be opened, such as one that has already ended, returns at once. Otherwise
// this waits until the process ends or the timeout passes, without telling which. A timeout of -1
// cast to DWORD is INFINITE.
void TqxWinUpdatePlatform::WaitForProcessEnd(uint32_t AProcessId, int ATimeoutMs) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, AProcessId);
  if (!process) return;
  WaitForSingleObject(process, static_cast<DWORD>(ATimeoutMs));
  CloseHandle(process);
}

}  // namespace qx
