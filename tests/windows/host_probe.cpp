// qxhostprobe: looks at and operates the running host's main window from outside, the
// way a user would, for the end-to-end tests that drive the host under wine.
//   qxhostprobe state            one JSON line: the window, its controls, an open message box
//   qxhostprobe click NAME       the control's click, through its window message
//   qxhostprobe command ID       a menu command (WM_COMMAND) to the main window
//   qxhostprobe transfer-status  one JSON line: the file transfer progress window
//   qxhostprobe transfer-cancel  its cancel button
//   qxhostprobe keys ctrl+shift+d    the key chord, typed into the foreground window
//   qxhostprobe minimize         the system's minimise command (as from the task bar)
//   qxhostprobe close-message-box    answers an open message box with OK
//   qxhostprobe answer-message-box yes|no   answers an open question with its first or second button
//   qxhostprobe share-view       one JSON line: the share view, its picture area, bar and status
//   qxhostprobe share-click laser|draw|clear   a click on a button of the share view's bar
//   qxhostprobe close-share-view     closes the share view as its close box does
//   qxhostprobe overlays         one JSON line: the drawing overlay's windows
//   qxhostprobe prompt           one JSON line: the restart prompt, its texts and place
//   qxhostprobe prompt-click yes|no  the prompt's own button
//   qxhostprobe pointer move X Y | pointer drag X Y TOX TOY   the mouse, as the user moves it
//   qxhostprobe diag-state       one JSON line: the diagnostics consent dialog and its controls
//   qxhostprobe diag-click primary|secondary|view   a click on one of the dialog's buttons
//   qxhostprobe diag-toggle N    ticks or unticks area N (from 0) as the space key does
//   qxhostprobe diag-close       closes the dialog as its close box does
//   qxhostprobe copy-files PATH...   the files on the clipboard, as Explorer's "Kopieren" puts them
#include <windows.h>
// After windows.h, which they build on.
#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/host_window_ids.h"
#include "core/win/win_text.h"
#include "utils/format.h"
#include "utils/json.h"

using namespace qx;

namespace {

struct TControl {
  const char* Name;
  int Id;
};

const TControl kControls[] = {
    {"primary", idPrimaryAction},
    {"minimize", idMinimize},
    {"close", idClose},
    {"details", idDetails},
    {"autoReconnect", idAutoReconnect},
    {"sites", idGatewaySite},
    {"log", idLog},
    {"title", idWelcomeTitle},
    {"subtitle", idWelcomeSubtitle},
    {"version", idVersion},
    {"session", idSession},
    {"copy", idCopySession},
    {"state", idState},
    {"lease", idLease},
    {"technicians", idTechnicians},
    {"allowInput", idAllowInput},
    {"allowDrawing", idAllowDrawing},
    {"logFile", idLogFile},
    {"trayTip", idTrayTip},
    {"trayBalloon", idTrayBalloon},
};

std::string TextOf(HWND AWnd) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(AWnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 3000, &length)) return std::string();
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(AWnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, 3000,
                           &copied))
    return std::string();
  text.resize(copied);
  return Utf8FromWide(text);
}

// Whether and where a window shows, in screen pixels.
void PutPlace(IJSONObject& AObject, HWND AWindow) {
  RECT rect{};
  GetWindowRect(AWindow, &rect);
  AObject.PutB("visible", IsWindowVisible(AWindow) != FALSE);
  AObject.PutI("left", rect.left).PutI("top", rect.top).PutI("width", rect.right - rect.left);
  AObject.PutI("height", rect.bottom - rect.top);
}

HWND MainWindow() { return FindWindowW(kMainWindowClass, nullptr); }

HWND MessageBoxOf(HWND AMain) {
  struct TSearch {
    DWORD Pid;
    HWND Found;
  } search{0, nullptr};
  GetWindowThreadProcessId(AMain, &search.Pid);
  EnumWindows(
      [](HWND AWnd, LPARAM AParam) -> BOOL {
        auto* s = reinterpret_cast<TSearch*>(AParam);
        wchar_t cls[16] = {};
        GetClassNameW(AWnd, cls, 16);
        DWORD pid = 0;
        GetWindowThreadProcessId(AWnd, &pid);
        if (pid == s->Pid && lstrcmpW(cls, L"#32770") == 0 && IsWindowVisible(AWnd)) {
          s->Found = AWnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.Found;
}

int ControlId(const char* AName) {
  for (const TControl& c : kControls)
    if (std::strcmp(c.Name, AName) == 0) return c.Id;
  return 0;
}

void Print(const PJSON& AValue) {
  std::string text = AValue->AsJSON();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// What runs and which top-level windows exist, for a test that cannot find the host's window.
void PutWhatRuns(IJSONObject& AObject) {
  PJSON processes = NewJSONArray();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = snapshot != INVALID_HANDLE_VALUE && Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry))
    processes->Add(IJSONObject::String(Format("%u %s", static_cast<unsigned>(entry.th32ProcessID),
                                              Utf8FromWide(entry.szExeFile))));
  if (snapshot != INVALID_HANDLE_VALUE) CloseHandle(snapshot);
  AObject.PutO("processes", processes);
  PJSON windows = NewJSONArray();
  EnumWindows(
      [](HWND AWnd, LPARAM AParam) -> BOOL {
        wchar_t cls[64] = {};
        GetClassNameW(AWnd, cls, 64);
        DWORD pid = 0;
        GetWindowThreadProcessId(AWnd, &pid);
        reinterpret_cast<IJSONObject*>(AParam)->Add(IJSONObject::String(
            Format("%u %s%s", static_cast<unsigned>(pid), Utf8FromWide(cls), IsWindowVisible(AWnd) ? " visible" : "")));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(windows.get()));
  AObject.PutO("windows", windows);
}

int State() {
  PJSON r = NewJSONObject();
  HWND main = MainWindow();
  r->PutB("found", main != nullptr);
  if (!main) {
    PutWhatRuns(*r);
    Print(r);
    return 0;
  }
  PutPlace(*r, main);
  r->PutS("caption", TextOf(main));
  PJSON controls = NewJSONObject();
  for (const TControl& c : kControls) {
    HWND h = GetDlgItem(main, c.Id);
    if (!h) continue;
    PJSON o = NewJSONObject();
    o->PutS("text", TextOf(h))
        .PutB("visible", IsWindowVisible(h) != FALSE)
        .PutB("enabled", IsWindowEnabled(h) != FALSE);
    DWORD_PTR checked = 0;
    if (SendMessageTimeoutW(h, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 3000, &checked))
      o->PutB("checked", checked == BST_CHECKED);
    controls->PutO(c.Name, o);
  }
  r->PutO("controls", controls);
  if (HWND box = MessageBoxOf(main)) {
    PJSON o = NewJSONObject();
    o->PutS("caption", TextOf(box)).PutS("text", TextOf(GetDlgItem(box, 0xFFFF)));
    r->PutO("messageBox", o);
  }
  Print(r);
  return 0;
}

int Click(const char* AName) {
  HWND main = MainWindow();
  const int id = ControlId(AName);
  if (!main || id == 0) return 1;
  HWND control = GetDlgItem(main, id);
  // A user's click flips a check box before its parent hears of it.
  if (control && (GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK) == BS_AUTOCHECKBOX)
    SendMessageW(control, BM_SETCHECK,
                 SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED, 0);
  return PostMessageW(main, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control)) ? 0 : 1;
}

int Command(int AId) {
  HWND main = MainWindow();
  return main && PostMessageW(main, WM_COMMAND, MAKEWPARAM(AId, 0), 0) ? 0 : 1;
}

int CtrlShiftD() {
  HWND main = MainWindow();
  if (!main) return 1;
  SetForegroundWindow(main);
  INPUT keys[6] = {};
  const WORD codes[3] = {VK_CONTROL, VK_SHIFT, 'D'};
  for (int i = 0; i < 3; ++i) {
    keys[i].type = keys[5 - i].type = INPUT_KEYBOARD;
    keys[i].ki.wVk = keys[5 - i].ki.wVk = codes[i];
    keys[5 - i].ki.dwFlags = KEYEVENTF_KEYUP;
  }
  return SendInput(6, keys, sizeof(INPUT)) == 6 ? 0 : 1;
}

int Minimize() {
  HWND main = MainWindow();
  return main && PostMessageW(main, WM_SYSCOMMAND, SC_MINIMIZE, 0) ? 0 : 1;
}

int CloseMessageBox() {
  HWND main = MainWindow();
  HWND box = main ? MessageBoxOf(main) : nullptr;
  return box && PostMessageW(box, WM_COMMAND, IDOK, 0) ? 0 : 1;
}

int AnswerMessageBox(bool AYes) {
  HWND main = MainWindow();
  HWND box = main ? MessageBoxOf(main) : nullptr;
  return box && PostMessageW(box, WM_COMMAND, AYes ? IDYES : IDNO, 0) ? 0 : 1;
}

HWND ShareView() { return FindWindowW(kShareViewClass, nullptr); }

int ShareViewState() {
  PJSON r = NewJSONObject();
  HWND view = ShareView();
  r->PutB("found", view != nullptr);
  if (view) {
    PutPlace(*r, view);
    r->PutS("caption", TextOf(view));
    r->PutS("status", TextOf(GetDlgItem(view, idShareStatus)));
    // Where the picture is drawn, in screen pixels.
    HWND screen = GetDlgItem(view, idShareScreen);
    RECT client{};
    GetClientRect(screen, &client);
    POINT origin{0, 0};
    ClientToScreen(screen, &origin);
    r->PutI("screenLeft", origin.x).PutI("screenTop", origin.y).PutI("screenWidth", client.right);
    r->PutI("screenHeight", client.bottom);
    for (auto [name, id] : {std::pair{"laser", idShareLaser}, {"draw", idShareDraw}, {"clear", idShareClear}}) {
      HWND b = GetDlgItem(view, id);
      PJSON o = NewJSONObject();
      o->PutS("text", TextOf(b)).PutB("visible", IsWindowVisible(b) != FALSE);
      o->PutB("checked", SendMessageW(b, BM_GETCHECK, 0, 0) == BST_CHECKED);
      r->PutO(name, o);
    }
  }
  Print(r);
  return 0;
}

int ShareClick(const char* AName) {
  HWND view = ShareView();
  const int id = std::strcmp(AName, "laser") == 0   ? idShareLaser
                 : std::strcmp(AName, "draw") == 0  ? idShareDraw
                 : std::strcmp(AName, "clear") == 0 ? idShareClear
                                                    : 0;
  if (!view || id == 0) return 1;
  HWND button = GetDlgItem(view, id);
  if (id != idShareClear)
    SendMessageW(button, BM_SETCHECK,
                 SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED, 0);
  return PostMessageW(view, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button)) ? 0 : 1;
}

// The progress window of file transfers: where it is and what it says.
int TransferStatus() {
  PJSON r = NewJSONObject();
  HWND w = FindWindowW(kTransferStatusClass, nullptr);
  r->PutB("found", w != nullptr);
  if (w) {
    PutPlace(*r, w);
    r->PutS("text", TextOf(GetDlgItem(w, idTransferText)));
    r->PutI("percent", static_cast<int64_t>(SendMessageW(GetDlgItem(w, idTransferProgress), PBM_GETPOS, 0, 0)));
    r->PutB("topmost", (GetWindowLongW(w, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0);
    r->PutB("border", (GetWindowLongW(w, GWL_STYLE) & WS_BORDER) != 0);
    r->PutB("cancel", IsWindowVisible(GetDlgItem(w, idTransferCancel)) != FALSE);
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    r->PutI("workRight", work.right).PutI("workBottom", work.bottom);
  }
  Print(r);
  return 0;
}

int TransferCancel() {
  HWND w = FindWindowW(kTransferStatusClass, nullptr);
  HWND button = w ? GetDlgItem(w, idTransferCancel) : nullptr;
  return button &&
                 PostMessageW(w, WM_COMMAND, MAKEWPARAM(idTransferCancel, BN_CLICKED), reinterpret_cast<LPARAM>(button))
             ? 0
             : 1;
}

int CloseShareView() {
  HWND view = ShareView();
  return view && PostMessageW(view, WM_CLOSE, 0, 0) ? 0 : 1;
}

int Overlays() {
  struct TCount {
    int Count = 0, Visible = 0;
  } count;
  EnumWindows(
      [](HWND AWnd, LPARAM AParam) -> BOOL {
        wchar_t cls[64] = {};
        GetClassNameW(AWnd, cls, 64);
        if (lstrcmpW(cls, L"qxAnnotationOverlay") == 0) {
          auto* c = reinterpret_cast<TCount*>(AParam);
          ++c->Count;
          c->Visible += IsWindowVisible(AWnd) ? 1 : 0;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  PJSON r = NewJSONObject();
  r->PutI("count", count.Count).PutI("visible", count.Visible);
  Print(r);
  return 0;
}

// Screen pixels as SendInput's absolute coordinates (0..65535 over the primary screen).
INPUT MouseInput(int AX, int AY, DWORD AFlags) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = MulDiv(AX, 65535, std::max(1, GetSystemMetrics(SM_CXSCREEN) - 1));
  in.mi.dy = MulDiv(AY, 65535, std::max(1, GetSystemMetrics(SM_CYSCREEN) - 1));
  in.mi.dwFlags = AFlags | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_MOVE;
  return in;
}

HWND RestartPrompt() {
  HWND w = FindWindowW(L"TfrmResumePrompt", nullptr);
  return w && IsWindowVisible(w) ? w : nullptr;
}

int PromptState() {
  HWND w = RestartPrompt();
  PJSON o = NewJSONObject();
  o->PutB("found", w != nullptr);
  if (w) {
    RECT r{};
    GetWindowRect(w, &r);
    auto text = [](HWND AWnd) {
      wchar_t buffer[2048] = {};
      GetWindowTextW(AWnd, buffer, 2048);
      return Utf8FromWide(buffer);
    };
    o->PutS("caption", text(w))
        .PutI("left", r.left)
        .PutI("top", r.top)
        .PutI("width", r.right - r.left)
        .PutI("height", r.bottom - r.top)
        .PutS("text", text(FindWindowExW(w, nullptr, L"STATIC", nullptr)))
        .PutS("yes", text(GetDlgItem(w, IDYES)))
        .PutS("no", text(GetDlgItem(w, IDNO)));
  }
  Print(o);
  return 0;
}

int PromptClick(const char* AButton) {
  HWND w = RestartPrompt();
  if (!w) return 1;
  PostMessageW(GetDlgItem(w, std::strcmp(AButton, "yes") == 0 ? IDYES : IDNO), BM_CLICK, 0, 0);
  return 0;
}

int Pointer(int argc, char** argv) {
  std::vector<INPUT> inputs;
  if (argc == 5 && std::strcmp(argv[2], "move") == 0) {
    inputs.push_back(MouseInput(std::atoi(argv[3]), std::atoi(argv[4]), 0));
  } else if (argc == 7 && std::strcmp(argv[2], "drag") == 0) {
    const int x = std::atoi(argv[3]), y = std::atoi(argv[4]), tx = std::atoi(argv[5]), ty = std::atoi(argv[6]);
    inputs.push_back(MouseInput(x, y, 0));
    inputs.push_back(MouseInput(x, y, MOUSEEVENTF_LEFTDOWN));
    for (int i = 1; i <= 10; ++i) inputs.push_back(MouseInput(x + (tx - x) * i / 10, y + (ty - y) * i / 10, 0));
    inputs.push_back(MouseInput(tx, ty, MOUSEEVENTF_LEFTUP));
  } else {
    return 2;
  }
  // One event at a time with a pause: the window sees every step as a user's hand makes it.
  for (INPUT& in : inputs) {
    if (SendInput(1, &in, sizeof(INPUT)) != 1) return 1;
    Sleep(40);
  }
  return 0;
}

HWND DiagDialog() { return FindWindowW(kDiagConsentClass, nullptr); }

int DiagState() {
  PJSON r = NewJSONObject();
  HWND dialog = DiagDialog();
  r->PutB("found", dialog != nullptr);
  if (dialog) {
    PutPlace(*r, dialog);
    r->PutS("caption", TextOf(dialog));
    r->PutB("topmost", (GetWindowLongW(dialog, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0);
    for (auto [name, id] : {std::pair{"text", idDiagText},
                            {"progressText", idDiagProgressText},
                            {"primary", idDiagPrimary},
                            {"secondary", idDiagSecondary},
                            {"view", idDiagView},
                            {"collectors", idDiagCollectors},
                            {"review", idDiagReview},
                            {"progress", idDiagProgress}}) {
      HWND c = GetDlgItem(dialog, id);
      PJSON o = NewJSONObject();
      o->PutS("text", TextOf(c)).PutB("visible", c && IsWindowVisible(c) != FALSE);
      r->PutO(name, o);
    }
    HWND list = GetDlgItem(dialog, idDiagCollectors);
    PJSON items = NewJSONArray();
    const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) items->Add(IJSONObject::Bool(SendMessageW(list, LB_GETITEMDATA, i, 0) == 1));
    r->PutO("ticked", items);
    r->PutI("reviewRows", static_cast<int64_t>(SendMessageW(GetDlgItem(dialog, idDiagReview), LVM_GETITEMCOUNT, 0, 0)));
  }
  if (HWND main = MainWindow())
    if (HWND box = MessageBoxOf(main)) {
      PJSON o = NewJSONObject();
      o->PutS("caption", TextOf(box)).PutS("text", TextOf(GetDlgItem(box, 0xFFFF)));
      r->PutO("messageBox", o);
    }
  Print(r);
  return 0;
}

int DiagClick(const char* AName) {
  HWND dialog = DiagDialog();
  const int id = std::strcmp(AName, "primary") == 0     ? idDiagPrimary
                 : std::strcmp(AName, "secondary") == 0 ? idDiagSecondary
                 : std::strcmp(AName, "view") == 0      ? idDiagView
                                                        : 0;
  if (!dialog || id == 0) return 1;
  HWND button = GetDlgItem(dialog, id);
  return PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button)) ? 0 : 1;
}

int DiagToggle(int AIndex) {
  HWND dialog = DiagDialog();
  HWND list = dialog ? GetDlgItem(dialog, idDiagCollectors) : nullptr;
  if (!list || SendMessageW(list, LB_SETCURSEL, AIndex, 0) == LB_ERR) return 1;
  return PostMessageW(list, WM_KEYDOWN, VK_SPACE, 0) ? 0 : 1;
}

int DiagClose() {
  HWND dialog = DiagDialog();
  return dialog && PostMessageW(dialog, WM_CLOSE, 0, 0) ? 0 : 1;
}

// CF_HDROP: a DROPFILES header and the wide names, each ended by a zero, one more at the end.
int CopyFiles(int argc) {
  std::vector<uint8_t> block(sizeof(DROPFILES));
  DROPFILES header = {};
  header.pFiles = sizeof(DROPFILES);
  header.fWide = TRUE;
  std::memcpy(block.data(), &header, sizeof(header));
  // The wide command line: the narrow one is in the ANSI code page, not UTF-8.
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide || count != argc) return 1;
  for (int i = 2; i < argc; ++i) {
    const std::wstring name = wide[i];
    const auto* b = reinterpret_cast<const uint8_t*>(name.c_str());
    block.insert(block.end(), b, b + (name.size() + 1) * sizeof(wchar_t));
  }
  LocalFree(wide);
  block.insert(block.end(), sizeof(wchar_t), 0);
  if (!OpenClipboard(nullptr)) return 1;
  EmptyClipboard();
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, block.size());
  std::memcpy(GlobalLock(memory), block.data(), block.size());
  GlobalUnlock(memory);
  const bool ok = SetClipboardData(CF_HDROP, memory) != nullptr;
  CloseClipboard();
  // Wine may drop what a process put on the clipboard when it ends: stay while the host reads.
  Sleep(3000);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "copy-files") == 0) return CopyFiles(argc);
  if (argc >= 3 && std::strcmp(argv[1], "pointer") == 0) return Pointer(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "share-view") == 0) return ShareViewState();
  if (argc >= 3 && std::strcmp(argv[1], "share-click") == 0) return ShareClick(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "close-share-view") == 0) return CloseShareView();
  if (argc >= 2 && std::strcmp(argv[1], "transfer-status") == 0) return TransferStatus();
  if (argc >= 2 && std::strcmp(argv[1], "transfer-cancel") == 0) return TransferCancel();
  if (argc >= 2 && std::strcmp(argv[1], "overlays") == 0) return Overlays();
  if (argc >= 2 && std::strcmp(argv[1], "diag-state") == 0) return DiagState();
  if (argc >= 3 && std::strcmp(argv[1], "diag-click") == 0) return DiagClick(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "diag-toggle") == 0) return DiagToggle(std::atoi(argv[2]));
  if (argc >= 2 && std::strcmp(argv[1], "diag-close") == 0) return DiagClose();
  if (argc >= 2 && std::strcmp(argv[1], "state") == 0) return State();
  if (argc >= 2 && std::strcmp(argv[1], "prompt") == 0) return PromptState();
  if (argc >= 3 && std::strcmp(argv[1], "prompt-click") == 0) return PromptClick(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "click") == 0) return Click(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "command") == 0) return Command(std::atoi(argv[2]));
  if (argc >= 3 && std::strcmp(argv[1], "keys") == 0 && std::strcmp(argv[2], "ctrl+shift+d") == 0) return CtrlShiftD();
  if (argc >= 2 && std::strcmp(argv[1], "close-message-box") == 0) return CloseMessageBox();
  if (argc >= 3 && std::strcmp(argv[1], "answer-message-box") == 0)
    return AnswerMessageBox(std::strcmp(argv[2], "yes") == 0);
  if (argc >= 2 && std::strcmp(argv[1], "minimize") == 0) return Minimize();
  std::fprintf(stderr,
               "qxhostprobe state | click NAME | command ID | keys ctrl+shift+d | minimize | close-message-box | "
               "share-view | share-click laser|draw|clear | close-share-view | overlays | pointer move X Y | "
               "pointer drag X Y TOX TOY\n");
  return 2;
}
