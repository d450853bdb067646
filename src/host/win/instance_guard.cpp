/*
 * Lets only one host copy run per logon session and lets a second start wake the first one. A
 * starting copy calls CreateInstanceMutex; when AlreadyExisted is true, it sends the registered
 * activation message through PostActivationToRunningInstance. The running copy calls
 * AllowActivationMessage on its window so that this message gets through the message filter.
 */
#include "host/win/instance_guard.h"

#include <sddl.h>

namespace qx {

TqxInstanceMutex CreateInstanceMutex(const wchar_t* AName) {
  TqxInstanceMutex r;
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // If the descriptor cannot be built, the mutex is created with default security.
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kInstanceMutexSddl, SDDL_REVISION_1, &descriptor, nullptr))
    sa.lpSecurityDescriptor = descriptor;
  r.Handle = CreateMutexW(descriptor ? &sa : nullptr, FALSE, AName);
  // GetLastError is read right after CreateMutexW, before LocalFree can overwrite it.
  r.AlreadyExisted = r.Handle && GetLastError() == ERROR_ALREADY_EXISTS;
  if (descriptor) LocalFree(descriptor);
  return r;
}

UINT ActivationMessage() {
  // The same name gives the same message number in every process, so sender and receiver agree.
  static const UINT message = RegisterWindowMessageW(kActivationMessageName);
  return message;
}

void PostActivationToRunningInstance(bool AAutoRun) {
  AllowSetForegroundWindow(ASFW_ANY);
  // wParam carries the auto-run flag as 1 or 0.
  PostMessageW(HWND_BROADCAST, ActivationMessage(), AAutoRun ? 1 : 0, 0);
}

void AllowActivationMessage(HWND AWindow) {
  ChangeWindowMessageFilterEx(AWindow, ActivationMessage(), MSGFLT_ALLOW, nullptr);
}

void MakeProcessPerMonitorDpiAware() {
  using TSetContext = BOOL(WINAPI*)(HANDLE);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  // The function is looked up at run time, so the program still loads where user32 lacks it.
  auto fn = user32 ? reinterpret_cast<TSetContext>(
                         reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")))
                   : nullptr;
  if (fn) fn(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)));  // per monitor, version 2
}

}  // namespace qx
