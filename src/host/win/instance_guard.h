#pragma once
#include <windows.h>

namespace qx {

inline constexpr wchar_t kInstanceMutexName[] = L"Local\\quandor.Fernwartung.Host";
// Full access for SYSTEM, administrators and the interactive user, so that an elevated
// and a standard copy of the same logon session see the same mutex.
inline constexpr wchar_t kInstanceMutexSddl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)";
inline constexpr wchar_t kActivationMessageName[] = L"quandor.Fernwartung.Host.Activate";

struct TqxInstanceMutex {
  HANDLE Handle = nullptr;
  bool AlreadyExisted = false;
};

// Creates (not owned) or opens the one-per-logon-session mutex.
TqxInstanceMutex CreateInstanceMutex(const wchar_t* AName = kInstanceMutexName);
// The registered activation message (registered once).
UINT ActivationMessage();
// Lets the running copy take the foreground and tells it that it was started again.
void PostActivationToRunningInstance(bool AAutoRun);
// Admits the activation message from processes of lower integrity.
void AllowActivationMessage(HWND AWindow);
// Per-monitor DPI awareness where the system offers it; nothing elsewhere.
void MakeProcessPerMonitorDpiAware();

}  // namespace qx
