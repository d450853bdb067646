/*
 * Injects remote input on Windows through SendInput and gathers what a click met, for the
 * diagnostics lines. Inject checks the enabled switch and maps mouse positions with MapToAbsolute
 * against the geometry from SetGeometry and the current virtual desktop. It sends each INPUT
 * singly through SendOne, which records the last error, and Inject counts the outcome. The
 * geometry is guarded by FLock because SetGeometry and Inject may run on different threads, while
 * the switch and the last error are atomics read without it. Diagnose reads FLastError and looks
 * up the window under the wanted point and the pointer's clip.
 */
#include "input/win/send_input_injector.h"

#include <cstdio>

#include "core/win/win_text.h"
#include "utils/unicode.h"

namespace qx {

TRect VirtualDesktopRect() {
  TRect r;
  r.Left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  r.Top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  // Right and Bottom are exclusive: a desktop starting at -1920 with width 3840 ends at 1920.
  r.Right = r.Left + GetSystemMetrics(SM_CXVIRTUALSCREEN);
  r.Bottom = r.Top + GetSystemMetrics(SM_CYVIRTUALSCREEN);
  return r;
}

std::string CurrentKeyboardLayout() {
  HWND foreground = GetForegroundWindow();
  // Typing goes to the foreground window's thread, so its layout is reported; without a foreground
  // window this thread's layout is used.
  const DWORD thread = foreground ? GetWindowThreadProcessId(foreground, nullptr) : GetCurrentThreadId();
  const auto layout = reinterpret_cast<uintptr_t>(GetKeyboardLayout(thread));
  char text[16];
  // Only the low 32 bits are printed, as eight upper-case hex digits.
  std::snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(layout & 0xFFFFFFFFu));
  return text;
}

TqxSendInputInjector::TqxSendInputInjector()
    : FSendInput([](UINT ACount, INPUT* AInputs, int ASize) { return ::SendInput(ACount, AInputs, ASize); }),
      FDesktopRect(VirtualDesktopRect) {}

void TqxSendInputInjector::SetGeometry(const TqxFrameGeometry& AGeometry) {
  std::lock_guard<std::mutex> lock(FLock);
  FGeometry = AGeometry;
}

TqxFrameGeometry TqxSendInputInjector::Geometry() {
  std::lock_guard<std::mutex> lock(FLock);
  return FGeometry;
}

bool TqxSendInputInjector::SendOne(INPUT& AInput) {
  // Clearing the last error first keeps a stale code from being recorded; success stores 0, so
  // FLastError always describes the most recent send.
  SetLastError(0);
  const bool ok = FSendInput(1, &AInput, sizeof(INPUT)) == 1;
  FLastError.store(ok ? 0 : GetLastError());
  return ok;
}

bool TqxSendInputInjector::SendMouse(DWORD AFlags, int32_t AX, int32_t AY, DWORD AData) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = AX;
  in.mi.dy = AY;
  in.mi.mouseData = AData;
  // MOUSEEVENTF_ABSOLUTE with MOUSEEVENTF_VIRTUALDESK makes 0..65535 span all monitors, the scale
  // MapToAbsolute produces.
  in.mi.dwFlags = AFlags | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
  return SendOne(in);
}

bool TqxSendInputInjector::SendKey(uint16_t ACode, uint16_t AScan, bool AExtended, bool AUp) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = ACode;
  // Without a scan code one is derived from the key code, and only then does the implicit extended
  // list apply; a given scan code takes the flag from AExtended alone.
  in.ki.wScan = AScan != 0 ? AScan : static_cast<WORD>(MapVirtualKeyW(ACode, MAPVK_VK_TO_VSC));
  if (AExtended || (AScan == 0 && IsImplicitExtendedKey(ACode))) in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
  if (AUp) in.ki.dwFlags |= KEYEVENTF_KEYUP;
  return SendOne(in);
}

bool TqxSendInputInjector::SendText(const std::string& AText) {
  if (AText.empty()) return false;
  bool ok = true;
  // Each UTF-16 unit becomes its own down and up event, so a character outside the basic plane
  // goes out as two surrogate units; a failed unit does not stop the rest but makes the result
  // false.
  for (char16_t unit : Utf8ToUtf16(AText)) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wScan = static_cast<WORD>(unit);
    in.ki.dwFlags = KEYEVENTF_UNICODE;
    if (!SendOne(in)) ok = false;
    in.ki.dwFlags = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
    if (!SendOne(in)) ok = false;
  }
  return ok;
}

bool TqxSendInputInjector::Inject(const TqxInputEvent& AEvent) {
  if (!FEnabled.load()) {
    FRejected += 1;
    return false;
  }
  int32_t x = 0;
  int32_t y = 0;
  // Keyboard, text and attention events skip the mapping and keep x and y at 0.
  if (AEvent.IsMouse() && !MapToAbsolute(AEvent.X, AEvent.Y, Geometry(), FDesktopRect(), x, y)) {
    FRejected += 1;
    return false;
  }
  bool ok = false;
  auto downUp = [&](bool ADown) {
    switch (AEvent.Button) {
      case pbRight: return SendMouse(ADown ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP, x, y, 0);
      case pbMiddle: return SendMouse(ADown ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP, x, y, 0);
      case pbX1: return SendMouse(ADown ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP, x, y, XBUTTON1);
      case pbX2: return SendMouse(ADown ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP, x, y, XBUTTON2);
      default: return SendMouse(ADown ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP, x, y, 0);
    }
  };
  switch (AEvent.Action) {
    case iaMouseMove: ok = SendMouse(MOUSEEVENTF_MOVE, x, y, 0); break;
    case iaMouseDown:
      // The pointer is moved first so the press lands at the event's position; the move's own
      // result is not counted.
      SendMouse(MOUSEEVENTF_MOVE, x, y, 0);
      ok = downUp(true);
      break;
    case iaMouseUp: ok = downUp(false); break;
    case iaMouseWheel: {
      INPUT in{};
      in.type = INPUT_MOUSE;
      // Without MOUSEEVENTF_ABSOLUTE and coordinates the wheel acts at the current pointer; a
      // negative delta keeps its bits through the DWORD cast.
      in.mi.dwFlags = MOUSEEVENTF_WHEEL;
      in.mi.mouseData = static_cast<DWORD>(AEvent.WheelDelta);
      ok = SendOne(in);
      break;
    }
    case iaKeyDown:
    case iaKeyUp: ok = SendKey(AEvent.KeyCode, AEvent.ScanCode, AEvent.Extended, AEvent.Action == iaKeyUp); break;
    case iaText: ok = SendText(AEvent.Text); break;
    case iaSecureAttention:
      // A failure here throws instead of returning false, so neither counter changes and the
      // exception reaches the caller.
      SendSecureAttentionSequence();
      ok = true;
      break;
  }
  if (ok)
    FInjected += 1;
  else
    FRejected += 1;
  return ok;
}

void TqxSendInputInjector::SendSecureAttentionSequence() {
  // Only from the system folder: a sas.dll beside the program must never be loaded.
  HMODULE lib = LoadLibraryExW(FSasLibrary.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib) throw EqxRemote("Strg+Alt+Entf: sas.dll steht auf diesem System nicht zur Verfügung.");
  using TSendSAS = VOID(WINAPI*)(BOOL);
  auto proc = reinterpret_cast<TSendSAS>(reinterpret_cast<void*>(GetProcAddress(lib, "SendSAS")));
  if (!proc) {
    FreeLibrary(lib);
    throw EqxRemote("Strg+Alt+Entf: SendSAS wurde in sas.dll nicht gefunden.");
  }
  proc(FALSE);
  FreeLibrary(lib);
}

namespace {

TqxReachability Reachability(DWORD AProcessID, std::string& AProgram) {
  AProgram = "?";
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, AProcessID);
  // Access denied on opening the process is taken as higher rights; any other failure as unknown.
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED ? rbHigherRights : rbUnknown;
  wchar_t path[MAX_PATH];
  DWORD size = MAX_PATH;
  if (QueryFullProcessImageNameW(process, 0, path, &size)) {
    std::wstring full(path, size);
    const size_t slash = full.find_last_of(L"\\/");
    AProgram = Utf8FromWide(slash == std::wstring::npos ? full : full.substr(slash + 1));
  }
  TqxReachability result = rbUnknown;
  HANDLE token = nullptr;
  // Being allowed to query the token counts as same rights; access denied there counts as higher
  // rights.
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    result = rbSameRights;
    CloseHandle(token);
  } else if (GetLastError() == ERROR_ACCESS_DENIED) {
    result = rbHigherRights;
  }
  CloseHandle(process);
  return result;
}

}  // namespace

TqxInputDiagnosis TqxSendInputInjector::Diagnose(const TqxInputEvent& AEvent, const TqxFrameGeometry& AGeometry,
                                                 bool AAccepted) {
  TqxInputDiagnosis d;
  d.Desktop = FDesktopRect();
  MapToAbsolute(AEvent.X, AEvent.Y, AGeometry, d.Desktop, d.AbsX, d.AbsY);
  d.Accepted = AAccepted;
  d.LastError = FLastError.load();
  int32_t wx = 0, wy = 0;
  WantedPoint(AEvent, AGeometry, wx, wy);
  // The window is looked up at the desktop point the event aimed at, not where the pointer now is.
  HWND window = WindowFromPoint(POINT{wx, wy});
  if (!window) {
    d.WindowText = WindowDescriptionText(false, "", "", rbUnknown);
  } else {
    wchar_t cls[129] = {};
    const int len = GetClassNameW(window, cls, 128);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    std::string program;
    const TqxReachability reach = Reachability(pid, program);
    // GetClassNameW returns 0 on failure, which gives an empty class name.
    d.WindowText = WindowDescriptionText(true, Utf8FromWide(std::wstring(cls, len > 0 ? len : 0)), program, reach);
  }
  POINT pointer{};
  GetCursorPos(&pointer);
  RECT clip{};
  GetClipCursor(&clip);
  d.PointerText =
      PointerCheckText(pointer.x, pointer.y, wx, wy, TRect{clip.left, clip.top, clip.right, clip.bottom}, d.Desktop);
  return d;
}

}  // namespace qx
