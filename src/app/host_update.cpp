/*
 * Creates the Windows update platform with the signer values built into the program, hands it to
 * an update agent for the host product, and records the program file and whether the auto-run
 * switch was on the command line. Also offers a yes/no message box with captions of its own: for
 * one call, a thread-local pointer and a CBT hook reach the box when it activates, relabel and
 * widen its buttons, and a one-shot timer repeats that once the box has laid itself out.
 */
#include "app/host_update.h"

#include <algorithm>

#include "app/build_defaults.h"
#include "core/win/win_text.h"
#include "host/command_line.h"
#include "update/win/update_platform_win.h"

namespace qx {

// Every call makes a new platform object.
std::shared_ptr<IqxUpdatePlatform> NewHostUpdatePlatform() {
  return std::make_shared<TqxWinUpdatePlatform>(BuiltInSignerRegisterNumber(), BuiltInSignerCountry());
}

// FPlatform is set in the initializer list, before the body hands a shared copy to the agent and
// reads the program file and arguments from it.
TqxHostUpdate::TqxHostUpdate(std::shared_ptr<IqxMainThreadQueue> AQueue) : FPlatform(NewHostUpdatePlatform()) {
  FAgent = std::make_unique<TqxUpdateAgent>(std::string(kUpdateProductHost), true, FPlatform, std::move(AQueue));
  FProgramFile = FPlatform->ProgramFile();
  FStartedWithAutoRun = TqxCommandLine(FPlatform->Arguments()).HasExactSwitch(kSwitchAutoRun);
}

namespace {

struct TButtonCaptions {
  std::wstring Yes;
  std::wstring No;
  HHOOK Hook = nullptr;
};
// Thread-local because the hook and the timer run on the thread that shows the box; it points to a
// stack object and is valid only during ConfirmWithButtons.
thread_local TButtonCaptions* GCaptions = nullptr;

// Message box buttons have a fixed width; longer captions get room and the box grows.
void RelabelButtons(HWND ABox, const TButtonCaptions& ACaptions) {
  HWND yes = GetDlgItem(ABox, IDYES), no = GetDlgItem(ABox, IDNO);
  // Leaves the box untouched when either button is missing.
  if (!yes || !no) return;
  SetWindowTextW(yes, ACaptions.Yes.c_str());
  SetWindowTextW(no, ACaptions.No.c_str());
  // Measures both captions in the button's own font, which is put back in the DC afterwards.
  HDC dc = GetDC(yes);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(yes, WM_GETFONT, 0, 0)));
  SIZE a{}, b{};
  GetTextExtentPoint32W(dc, ACaptions.Yes.c_str(), static_cast<int>(ACaptions.Yes.size()), &a);
  GetTextExtentPoint32W(dc, ACaptions.No.c_str(), static_cast<int>(ACaptions.No.size()), &b);
  SelectObject(dc, old);
  ReleaseDC(yes, dc);
  RECT ry{}, rn{};
  GetWindowRect(yes, &ry);
  GetWindowRect(no, &rn);
  // Screen coordinates to the box's client coordinates.
  MapWindowPoints(nullptr, ABox, reinterpret_cast<POINT*>(&ry), 2);
  MapWindowPoints(nullptr, ABox, reinterpret_cast<POINT*>(&rn), 2);
  const int height = ry.bottom - ry.top;
  const int gap = std::max<int>(6, rn.left - ry.right);
  // Each button becomes as wide as the wider caption plus twice the button height, never narrower
  // than now: height 23 and a caption of 100 px give 146, and the gap is at least 6.
  const int width = std::max<int>(ry.right - ry.left, std::max(a.cx, b.cx) + 2 * height);
  RECT client{};
  GetClientRect(ABox, &client);
  // Two buttons, the gap between them and a margin of one gap on each side: width 146 and gap 6
  // need 310. A narrower box grows by the difference and moves left by half of it to stay centred.
  const int needed = 2 * width + gap + 2 * gap;
  if (needed > client.right) {
    RECT box{};
    GetWindowRect(ABox, &box);
    SetWindowPos(ABox, nullptr, box.left - (needed - client.right) / 2, box.top,
                 box.right - box.left + needed - client.right, box.bottom - box.top, SWP_NOZORDER | SWP_NOACTIVATE);
    GetClientRect(ABox, &client);
  }
  // Both buttons are right-aligned with No at the right, keeping their vertical positions.
  const int right = client.right - gap;
  MoveWindow(no, right - width, rn.top, width, height, TRUE);
  MoveWindow(yes, right - 2 * width - gap, ry.top, width, height, TRUE);
}

// Runs once the box has laid itself out and shows: some systems place the buttons after
// the box is activated.
void CALLBACK RelabelTimer(HWND ABox, UINT, UINT_PTR AId, DWORD) {
  // One-shot: the timer is killed first, and the relabel happens only while the call that set
  // GCaptions is still showing the box.
  KillTimer(ABox, AId);
  if (GCaptions) RelabelButtons(ABox, *GCaptions);
}

LRESULT CALLBACK ButtonHook(int ACode, WPARAM AWParam, LPARAM ALParam) {
  TButtonCaptions* captions = GCaptions;
  if (!captions) return 0;
  // The handle is read before it is cleared, so CallNextHookEx still gets it.
  const HHOOK hook = captions->Hook;
  // Only the first activation relabels; the hook then removes itself, so later windows on this
  // thread pass untouched.
  if (ACode == HCBT_ACTIVATE) {
    HWND box = reinterpret_cast<HWND>(AWParam);
    RelabelButtons(box, *captions);
    SetTimer(box, 1, 1, &RelabelTimer);
    UnhookWindowsHookEx(hook);
    captions->Hook = nullptr;
  }
  return CallNextHookEx(hook, ACode, AWParam, ALParam);
}

}  // namespace

bool ConfirmWithButtons(HWND AOwner, const std::string& ACaption, const std::string& AText, const std::string& AYes,
                        const std::string& ANo) {
  TButtonCaptions captions{WideFromUtf8(AYes), WideFromUtf8(ANo)};
  // The pointer is set before the hook goes in, since the hook can fire inside MessageBoxW.
  GCaptions = &captions;
  captions.Hook = SetWindowsHookExW(WH_CBT, &ButtonHook, nullptr, GetCurrentThreadId());
  const int answer = MessageBoxW(AOwner, WideFromUtf8(AText).c_str(), WideFromUtf8(ACaption).c_str(),
                                 MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1);
  // Removes the hook if the box never activated, then clears the pointer before the stack captions
  // go away; any answer but IDYES, including a failed box returning 0, gives false.
  if (captions.Hook) UnhookWindowsHookEx(captions.Hook);
  GCaptions = nullptr;
  return answer == IDYES;
}

}  // namespace qx
