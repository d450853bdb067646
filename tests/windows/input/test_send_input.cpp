/*
 * Tests the SendInput injector in two ways. Most tests swap the system call for a recorder that
 * checks the INPUT records built from each event on a fixed two-screen desktop. The last test
 * sends real input to a topmost window of this process and pumps its messages until the click and
 * the typed text arrive. The counters of accepted and refused events are checked alongside the
 * records.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <vector>

#include "input/input_event.h"
#include "input/win/send_input_injector.h"
#include "test_support.h"

using namespace qx;

namespace {

// An injector that records each INPUT instead of sending it.
struct TRecorded {
  // Injector under test; its send hook appends to Inputs and answers with Result.
  TqxSendInputInjector Injector;
  std::vector<INPUT> Inputs;
  // Returned by the send hook; a test sets it to zero to act as a refused send.
  UINT Result = 1;
  TRecorded() {
    Injector.SetSendInput([this](UINT ACount, INPUT* AInputs, int ASize) {
      // Each call must pass the true INPUT size, or the recorder would misread the records.
      EXPECT_EQ(ASize, static_cast<int>(sizeof(INPUT)));
      for (UINT i = 0; i < ACount; i++) Inputs.push_back(AInputs[i]);
      return Result;
    });
    // The virtual desktop is two 1920 x 1080 screens side by side, and the frame covers only the
    // right one.
    Injector.SetDesktopRect([] { return TRect{0, 0, 3840, 1080}; });
    TqxFrameGeometry g = TqxFrameGeometry::Create(1920, 1080);
    g.OriginX = 1920;
    Injector.SetGeometry(g);
  }
};

// Builds an event at fractions of the frame, with the centre as the default.
TqxInputEvent Event(TqxInputAction AAction, double AX = 0.5, double AY = 0.5) {
  TqxInputEvent e;
  e.Action = AAction;
  e.X = AX;
  e.Y = AY;
  return e;
}

// Absolute flags are expected on moves and clicks; the wheel input carries no coordinates and has
// none.
constexpr DWORD kAbs = MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;

}  // namespace

TEST(SendInputInjector, MouseInputsCarryMappedAbsoluteCoordinates) {
  TRecorded r;
  auto down = Event(iaMouseDown);
  down.Button = pbX2;
  // A down is preceded by a move to the same point, so the recorder holds two records.
  ASSERT_TRUE(r.Injector.Inject(down));
  ASSERT_EQ(r.Inputs.size(), 2u);
  EXPECT_EQ(r.Inputs[0].mi.dwFlags, MOUSEEVENTF_MOVE | kAbs);
  EXPECT_EQ(r.Inputs[1].mi.dwFlags, MOUSEEVENTF_XDOWN | kAbs);
  EXPECT_EQ(r.Inputs[1].mi.mouseData, static_cast<DWORD>(XBUTTON2));
  EXPECT_EQ(r.Inputs[1].mi.dx, 49151);
  EXPECT_EQ(r.Inputs[1].mi.dy, 32768);
  r.Inputs.clear();
  auto up = Event(iaMouseUp, 0, 1);
  up.Button = pbRight;
  ASSERT_TRUE(r.Injector.Inject(up));
  ASSERT_EQ(r.Inputs.size(), 1u);  // no move before an up
  EXPECT_EQ(r.Inputs[0].mi.dwFlags, MOUSEEVENTF_RIGHTUP | kAbs);
  // x = 0 is the left edge of the right screen: 1920 / 3840 * 65535 = 32767.5, which becomes
  // 32768. y = 1 reaches 65535.
  EXPECT_EQ(r.Inputs[0].mi.dx, 32768);
  EXPECT_EQ(r.Inputs[0].mi.dy, 65535);
  r.Inputs.clear();
  auto wheel = Event(iaMouseWheel);
  wheel.WheelDelta = -240;
  ASSERT_TRUE(r.Injector.Inject(wheel));
  ASSERT_EQ(r.Inputs.size(), 1u);
  EXPECT_EQ(r.Inputs[0].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_WHEEL));
  EXPECT_EQ(static_cast<int32_t>(r.Inputs[0].mi.mouseData), -240);
  // Counts events, not records: the down, the up and the wheel make three.
  EXPECT_EQ(r.Injector.Injected(), 3);
}

TEST(SendInputInjector, KeysTextAndRefusals) {
  TRecorded r;
  auto left = Event(iaKeyDown);
  left.KeyCode = VK_LEFT;
  ASSERT_TRUE(r.Injector.Inject(left));
  EXPECT_EQ(r.Inputs.back().ki.wVk, VK_LEFT);
  // With no scan code given, the arrow key is sent as an extended key.
  EXPECT_EQ(r.Inputs.back().ki.dwFlags, static_cast<DWORD>(KEYEVENTF_EXTENDEDKEY));
  left.ScanCode = 75;
  left.Action = iaKeyUp;
  ASSERT_TRUE(r.Injector.Inject(left));
  EXPECT_EQ(r.Inputs.back().ki.wScan, 75);
  // Once a scan code is set, the key-up carries it and the extended flag is gone.
  EXPECT_EQ(r.Inputs.back().ki.dwFlags, static_cast<DWORD>(KEYEVENTF_KEYUP));
  r.Inputs.clear();
  auto text = Event(iaText);
  text.Text = "Ä";
  ASSERT_TRUE(r.Injector.Inject(text));
  ASSERT_EQ(r.Inputs.size(), 2u);
  EXPECT_EQ(r.Inputs[0].ki.wVk, 0);
  // A non-key character goes as a Unicode down/up pair, with the UTF-16 unit in wScan and no
  // virtual key.
  EXPECT_EQ(r.Inputs[0].ki.wScan, 0xC4);
  EXPECT_EQ(r.Inputs[0].ki.dwFlags, static_cast<DWORD>(KEYEVENTF_UNICODE));
  EXPECT_EQ(r.Inputs[1].ki.dwFlags, static_cast<DWORD>(KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
  r.Inputs.clear();
  text.Text = "";
  // Empty text is refused. The refusals that follow are: no frame geometry, a disabled injector,
  // and a zero result from the send.
  EXPECT_FALSE(r.Injector.Inject(text));
  r.Injector.SetGeometry(TqxFrameGeometry());
  EXPECT_FALSE(r.Injector.Inject(Event(iaMouseMove)));
  r.Injector.SetEnabled(false);
  EXPECT_FALSE(r.Injector.Inject(left));
  // None of those refusals reached the send hook.
  EXPECT_TRUE(r.Inputs.empty());
  r.Injector.SetEnabled(true);
  r.Result = 0;  // the system refused the input
  EXPECT_FALSE(r.Injector.Inject(left));
  // The three accepted events are the two arrow events and the text. The four refusals are the
  // cases above.
  EXPECT_EQ(r.Injector.Injected(), 3);
  EXPECT_EQ(r.Injector.Rejected(), 4);
}

// Secure attention depends on sas.dll. A missing library and a library without SendSAS give
// different messages.
TEST(SendInputInjector, SecureAttentionNeedsTheSystemLibraryAndItsFunction) {
  TqxSendInputInjector injector;
  EXPECT_FALSE(injector.SupportsSecureDesktop());
  auto message = [&](const wchar_t* ALibrary) {
    injector.SetSasLibrary(ALibrary);
    try {
      injector.SendSecureAttentionSequence();
    } catch (const EqxRemote& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  EXPECT_EQ(message(L"qx_no_such_library.dll"), "Strg+Alt+Entf: sas.dll steht auf diesem System nicht zur Verfügung.");
  EXPECT_EQ(message(L"version.dll"), "Strg+Alt+Entf: SendSAS wurde in sas.dll nicht gefunden.");
  // The layout name is expected to be eight characters long.
  EXPECT_EQ(CurrentKeyboardLayout().size(), 8u);
}

namespace {

bool GClicked = false;

LRESULT CALLBACK TestWindowProc(HWND AWnd, UINT AMsg, WPARAM AW, LPARAM AL) {
  // Only a click on the button with id 1 sets the flag.
  if (AMsg == WM_COMMAND && LOWORD(AW) == 1 && HIWORD(AW) == BN_CLICKED) GClicked = true;
  return DefWindowProcW(AWnd, AMsg, AW, AL);
}

// Runs the message loop until the condition holds or ten seconds pass.
template <class F>
bool PumpUntil(F ACondition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Wakes at least every 50 ms, so the deadline is checked even when no message arrives.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return true;
}

}  // namespace

TEST(SendInputInjector, ClickAndTextReachAWindowOfThisProcess) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = TestWindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"qxInputTestWindow";
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  RegisterClassW(&wc);
  HWND wnd = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"Eingabetest", WS_POPUP | WS_VISIBLE, 40, 40, 320, 200,
                             nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(wnd, nullptr);
  HWND button = CreateWindowExW(0, L"BUTTON", L"OK", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 20, 20, 120, 40, wnd,
                                reinterpret_cast<HMENU>(1), wc.hInstance, nullptr);
  HWND edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, 20, 100, 260, 28,
                              wnd, reinterpret_cast<HMENU>(2), wc.hInstance, nullptr);
  ShowWindow(wnd, SW_SHOW);
  SetForegroundWindow(wnd);
  UpdateWindow(wnd);
  // Input goes to the foreground window, so the test waits until this window holds the focus.
  PumpUntil([&] { return GetForegroundWindow() == wnd; });

  TqxSendInputInjector injector;
  const TRect desktop = VirtualDesktopRect();
  // The frame spans the whole virtual desktop, so the fractions below map back to screen pixels.
  TqxFrameGeometry g = TqxFrameGeometry::Create(desktop.Width(), desktop.Height());
  g.OriginX = desktop.Left;
  g.OriginY = desktop.Top;
  injector.SetGeometry(g);
  auto at = [&](HWND AControl, TqxInputAction AAction) {
    RECT r;
    GetWindowRect(AControl, &r);
    // Converts the control's centre on screen into fractions of the desktop, for example (centre −
    // Left) / Width.
    return Event(AAction, (((r.left + r.right) / 2.0) - desktop.Left) / desktop.Width(),
                 (((r.top + r.bottom) / 2.0) - desktop.Top) / desktop.Height());
  };
  GClicked = false;
  ASSERT_TRUE(injector.Inject(at(button, iaMouseDown)));
  ASSERT_TRUE(injector.Inject(at(button, iaMouseUp)));
  // The click is only seen once the button's WM_COMMAND has been dispatched.
  EXPECT_TRUE(PumpUntil([] { return GClicked; })) << "the click did not reach the button";
  // The diagnosis describes the window under the pointer and where the pointer stands.
  const TqxInputDiagnosis d = injector.Diagnose(at(button, iaMouseUp), g, true);
  EXPECT_EQ(d.WindowText, "Fenster: Klasse Button, Programm test_send_input.exe, erreichbar (gleiche Rechte)");
  EXPECT_EQ(d.PointerText.rfind("Zeiger steht bei (", 0), 0u) << d.PointerText;
  EXPECT_NE(d.PointerText.find("nicht eingesperrt"), std::string::npos) << d.PointerText;

  ASSERT_TRUE(injector.Inject(at(edit, iaMouseDown)));
  ASSERT_TRUE(injector.Inject(at(edit, iaMouseUp)));
  // The typed text needs the edit field to hold the focus first.
  EXPECT_TRUE(PumpUntil([&] { return GetFocus() == edit; }));
  auto text = Event(iaText);
  text.Text = "Grüße ÄÖÜ";
  ASSERT_TRUE(injector.Inject(text));
  std::wstring got;
  EXPECT_TRUE(PumpUntil([&] {
    wchar_t buf[64] = {};
    GetWindowTextW(edit, buf, 64);
    got = buf;
    // Expects the UTF-8 text, umlauts and ß included, to arrive as the same UTF-16 characters.
    return got == L"Gr\u00FC\u00DFe \u00C4\u00D6\u00DC";
  })) << "edit holds "
      << got.size() << " characters";
  DestroyWindow(wnd);
}
