/*
 * Windows helpers for the handovers: test whether this process is elevated, start a program
 * elevated through the "runas" verb, and restart the computer. Others read the user SIDs of this
 * process and of the desktop shell, and start a program as the desktop user through the Explorer
 * desktop's shell automation. Failures come back as a false or empty result, with error text where
 * an out parameter exists. Token and process handles are closed before each function returns.
 */
#include "host/win/elevation.h"
#include "core/win/com_ptr.h"

#include <windows.h>
// after windows.h
#include <exdisp.h>
#include <sddl.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <filesystem>

#include "core/win/win_text.h"
#include "host/win/brand_resource.h"
#include "utils/file_io.h"
#include "utils/unicode.h"

namespace qx {

namespace {

std::string TokenUserSid(HANDLE AToken) {
  DWORD size = 0;
  // The first call only asks for the needed size; a size of zero means the query itself failed.
  GetTokenInformation(AToken, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::string buffer(size, '\0');
  if (!GetTokenInformation(AToken, TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  // The SID is converted to its "S-1-..." text form; the system-allocated text is released with
  // LocalFree.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  std::string r = Utf8FromWide(text);
  LocalFree(text);
  return r;
}

// The HRESULT is passed as a DWORD so SystemErrorText can look up its text or fall back to the
// number.
std::string HResultText(HRESULT AResult) { return SystemErrorText(static_cast<DWORD>(AResult)); }

}  // namespace

bool IsProcessElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

bool StartElevatedProcess(const std::string& AProgram, const std::string& AArguments, bool& AUserCancelled,
                          std::string& AError) {
  AUserCancelled = false;
  AError.clear();
  const std::wstring program = WideFromUtf8(AProgram), arguments = WideFromUtf8(AArguments);
  const std::wstring folder = PathFromUtf8(AProgram).parent_path().wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // SEE_MASK_NOASYNC makes ShellExecuteExW finish launching before it returns; the working
  // directory is the program's folder.
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = program.c_str();
  info.lpParameters = arguments.c_str();
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&info)) return true;
  const DWORD error = GetLastError();
  // ERROR_CANCELLED, which is what a declined elevation prompt reports, sets AUserCancelled and
  // leaves AError empty, so callers can tell a refusal from a failure.
  AUserCancelled = error == ERROR_CANCELLED;
  if (!AUserCancelled) AError = SystemErrorText(error);
  return false;
}

bool RestartComputer(const std::string& AReason, std::string& AError) {
  AError.clear();
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    AError = SystemErrorText(GetLastError());
    return false;
  }
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool ok = LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &privileges.Privileges[0].Luid) &&
            AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  // AdjustTokenPrivileges succeeds without the privilege; only the error tells.
  DWORD error = GetLastError();
  CloseHandle(token);
  // After success only ERROR_NOT_ALL_ASSIGNED matters; after a failure the failing call's own
  // error is reported.
  if (!ok || error == ERROR_NOT_ALL_ASSIGNED) {
    AError = SystemErrorText(ok ? ERROR_NOT_ALL_ASSIGNED : error);
    return false;
  }
  std::wstring reason = WideFromUtf8(AReason);
  // A timeout of 0 starts the restart at once; the reason flags mark a planned maintenance restart
  // by an application.
  error =
      InitiateShutdownW(nullptr, reason.data(), 0, SHUTDOWN_RESTART,
                        SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_APPLICATION | SHTDN_REASON_MINOR_MAINTENANCE);
  if (error != ERROR_SUCCESS) {
    AError = SystemErrorText(error);
    return false;
  }
  return true;
}

std::string ProcessUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::string sid = TokenUserSid(token);
  CloseHandle(token);
  return sid;
}

std::string ShellUserSid() {
  HWND shell = GetShellWindow();
  DWORD pid = 0;
  // Without a shell window or its process id, the SID is unknown and empty.
  if (!shell || !GetWindowThreadProcessId(shell, &pid) || pid == 0) return {};
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  HANDLE token = nullptr;
  std::string sid;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    sid = TokenUserSid(token);
    CloseHandle(token);
  }
  CloseHandle(process);
  return sid;
}

bool AdminIsOtherAccount() {
  const std::string shell = ShellUserSid();
  // True only when the shell's SID is known and differs, case-insensitively, from this process's
  // SID, e.g. when elevation ran under another account than the desktop user. An unknown shell
  // gives false.
  return !shell.empty() && !SameTextAscii(shell, ProcessUserSid());
}

// The desktop's own shell view starts the program, so it runs with the shell's (the desktop
// user's, unelevated) token.
bool StartAsShellUser(const std::string& AProgram, const std::string& AArguments, std::string& AError) {
  AError.clear();
  // COM is uninitialised only if this call succeeded, which includes S_FALSE when it was already
  // initialised on this thread.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  struct TUninit {
    bool Do;
    ~TUninit() {
      if (Do) CoUninitialize();
    }
  } uninit{SUCCEEDED(init)};
  TqxComPtr<IShellWindows> windows;
  // CLSCTX_LOCAL_SERVER reaches the shell windows object served by Explorer.
  HRESULT hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&windows));
  if (FAILED(hr)) {
    AError = HResultText(hr);
    return false;
  }
  VARIANT location{}, empty{};
  VariantInit(&location);
  VariantInit(&empty);
  location.vt = VT_I4;
  location.lVal = CSIDL_DESKTOP;
  long hwnd = 0;
  TqxComPtr<IDispatch> desktop;
  hr = windows->FindWindowSW(&location, &empty, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, &desktop);
  // Only S_OK counts; S_FALSE means no desktop window was found.
  if (hr != S_OK || !desktop) {
    AError = "Der Desktop des Explorers wurde nicht gefunden.";
    return false;
  }
  TqxComPtr<IServiceProvider> provider;
  TqxComPtr<IShellBrowser> browser;
  TqxComPtr<IShellView> view;
  TqxComPtr<IDispatch> background;
  TqxComPtr<IShellFolderViewDual> folderView;
  TqxComPtr<IDispatch> application;
  TqxComPtr<IShellDispatch2> shell;
  // The || chain stops at the first failing step, so no later step runs on a null pointer.
  if (FAILED(desktop->QueryInterface(IID_PPV_ARGS(&provider))) ||
      FAILED(provider->QueryService(SID_STopLevelBrowser, IID_PPV_ARGS(&browser))) ||
      FAILED(browser->QueryActiveShellView(&view)) ||
      FAILED(view->GetItemObject(SVGIO_BACKGROUND, IID_PPV_ARGS(&background))) ||
      FAILED(background->QueryInterface(IID_PPV_ARGS(&folderView))) ||
      FAILED(folderView->get_Application(&application)) || FAILED(application->QueryInterface(IID_PPV_ARGS(&shell)))) {
    AError = "Der Desktop des Explorers bietet keinen Zugang an.";
    return false;
  }
  BSTR file = SysAllocString(WideFromUtf8(AProgram).c_str());
  VARIANT args{}, dir{}, verb{}, show{};
  args.vt = VT_BSTR;
  args.bstrVal = SysAllocString(WideFromUtf8(AArguments).c_str());
  dir.vt = VT_BSTR;
  dir.bstrVal = SysAllocString(PathFromUtf8(AProgram).parent_path().wstring().c_str());
  verb.vt = VT_BSTR;
  verb.bstrVal = SysAllocString(L"open");
  show.vt = VT_I4;
  show.lVal = SW_SHOWNORMAL;
  // ShellExecute runs inside Explorer, so the started program gets Explorer's token, not this
  // process's.
  hr = shell->ShellExecute(file, args, dir, verb, show);
  // The BSTRs are released, and VariantClear frees the string variants; show holds an integer and
  // needs no freeing.
  SysFreeString(file);
  VariantClear(&args);
  VariantClear(&dir);
  VariantClear(&verb);
  if (FAILED(hr)) {
    AError = HResultText(hr);
    return false;
  }
  return true;
}

}  // namespace qx
