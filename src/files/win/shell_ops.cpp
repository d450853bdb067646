/*
 * Gives drop placement its Windows shell side. It finds the folder shown under a screen point (the
 * desktop or an Explorer window), moves an item with SHFileOperationW, and places dropped items at
 * a point on the desktop's icon view. It also hands a data object to a folder's drop target as a
 * left-button copy drop. Explorer lookups go through the ShellWindows collection to each window's
 * active IShellView and IFolderView. WindowsDropShell bundles these functions with the caller's
 * point mapping into a TqxDropShell.
 */
#include "files/win/shell_ops.h"
#include "core/win/com_ptr.h"

#include <windows.h>
// After windows.h, which they need.
#include <exdisp.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/win/win_text.h"
#include "files/file_platform.h"
#include "utils/file_io.h"
#include "utils/format.h"

namespace qx {

namespace {

// SHFileOperationW reads pFrom and pTo as lists of paths ended by an empty entry, so one path plus
// the extra zero is a one-entry list.
std::wstring DoubleZero(const std::string& APath) {
  std::wstring r = WideFromUtf8(APath);
  r.push_back(L'\0');
  return r;  // the string's own terminator is the second zero
}

}  // namespace

// Returns empty unless the known Desktop folder exists as a directory. The error_code keeps
// is_directory from throwing.
std::string DesktopFolder() {
  const std::string desktop = PlatformUserFolder(ufDesktop);
  std::error_code ec;
  return !desktop.empty() && std::filesystem::is_directory(PathFromUtf8(desktop), ec) ? desktop : std::string();
}

// Returns an empty string if there is no window at the point, no matching Explorer window, or the
// view shows a folder without a file-system path.
std::string FolderUnderPoint(TqxScreenPoint APoint) {
  HWND window = WindowFromPoint(POINT{APoint.X, APoint.Y});
  if (!window) return std::string();
  // Top-level windows are compared, because the point usually lands on a child such as the list
  // view.
  HWND root = GetAncestor(window, GA_ROOT);
  if (!root) root = window;
  wchar_t className[65] = {};
  GetClassNameW(root, className, 65);
  // These are the desktop's window classes. The class name is read into at most 64 characters.
  if (_wcsicmp(className, L"Progman") == 0 || _wcsicmp(className, L"WorkerW") == 0) return DesktopFolder();

  TqxComPtr<IShellWindows> windows;
  if (FAILED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_ALL, IID_IShellWindows,
                              reinterpret_cast<void**>(&windows))))
    return std::string();
  long count = 0;
  if (FAILED(windows->get_Count(&count))) return std::string();
  for (long i = 0; i < count; ++i) {
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I4;
    index.lVal = i;
    TqxComPtr<IDispatch> item;
    if (FAILED(windows->Item(index, &item)) || !item) continue;
    TqxComPtr<IWebBrowserApp> browser;
    if (FAILED(item->QueryInterface(IID_IWebBrowserApp, reinterpret_cast<void**>(&browser)))) continue;
    SHANDLE_PTR handle = 0;
    // Only the Explorer window whose top-level HWND equals root goes on to the view chain.
    if (FAILED(browser->get_HWND(&handle)) || reinterpret_cast<HWND>(handle) != root) continue;
    TqxComPtr<IServiceProvider> provider;
    TqxComPtr<IShellBrowser> shellBrowser;
    TqxComPtr<IShellView> view;
    TqxComPtr<IFolderView> folderView;
    TqxComPtr<IPersistFolder2> folder;
    // Chain: top-level browser → active view → IFolderView → the folder as IPersistFolder2. Any
    // break skips this window.
    if (FAILED(browser->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&provider))) ||
        FAILED(
            provider->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, reinterpret_cast<void**>(&shellBrowser))) ||
        FAILED(shellBrowser->QueryActiveShellView(&view)) ||
        FAILED(view->QueryInterface(IID_IFolderView, reinterpret_cast<void**>(&folderView))) ||
        FAILED(folderView->GetFolder(IID_IPersistFolder2, reinterpret_cast<void**>(&folder))))
      continue;
    PIDLIST_ABSOLUTE pidl = nullptr;
    if (FAILED(folder->GetCurFolder(&pidl)) || !pidl) continue;
    wchar_t path[MAX_PATH] = {};
    // Virtual folders have no path, so they are skipped. The PIDL is freed in either case before
    // the check.
    const bool named = SHGetPathFromIDListW(pidl, path) != FALSE;
    CoTaskMemFree(pidl);
    std::error_code ec;
    if (named && std::filesystem::is_directory(std::filesystem::path(path), ec)) return Utf8FromWide(path);
  }
  return std::string();
}

// FOF_NOCONFIRMMKDIR creates a missing target folder without asking. Success needs result 0 and no
// user abort. ACode and AAborted are filled in either case.
bool ShellMoveItem(const std::string& ASource, const std::string& ATargetFolder, int32_t& ACode, bool& AAborted) {
  const std::wstring from = DoubleZero(ASource), to = DoubleZero(ATargetFolder);
  SHFILEOPSTRUCTW op{};
  op.wFunc = FO_MOVE;
  op.pFrom = from.c_str();
  op.pTo = to.c_str();
  op.fFlags = FOF_NOCONFIRMMKDIR;
  ACode = SHFileOperationW(&op);
  AAborted = op.fAnyOperationsAborted != FALSE;
  return ACode == 0 && !AAborted;
}

bool PositionOnDesktop(const std::vector<std::string>& APaths, TqxScreenPoint APoint) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& p : APaths)
    if (std::filesystem::exists(PathFromUtf8(p), ec)) paths.push_back(p);
  if (paths.empty()) return false;

  TqxComPtr<IShellWindows> windows;
  if (FAILED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_ALL, IID_IShellWindows,
                              reinterpret_cast<void**>(&windows))))
    return false;
  VARIANT empty;
  VariantInit(&empty);
  empty.vt = VT_I4;
  empty.lVal = CSIDL_DESKTOP;
  VARIANT none;
  VariantInit(&none);
  long desktopHandle = 0;
  TqxComPtr<IDispatch> dispatch;
  TqxComPtr<IServiceProvider> provider;
  TqxComPtr<IShellBrowser> browser;
  TqxComPtr<IShellView> view;
  TqxComPtr<IFolderView> folderView;
  HWND browserWindow = nullptr;
  // Reaches the desktop's view by the same chain as FolderUnderPoint. It also gets the browser
  // window, which is used to convert the point.
  if (windows->FindWindowSW(&empty, &none, SWC_DESKTOP, &desktopHandle, SWFO_NEEDDISPATCH, &dispatch) != S_OK ||
      !dispatch || FAILED(dispatch->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&provider))) ||
      FAILED(provider->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, reinterpret_cast<void**>(&browser))) ||
      FAILED(browser->QueryActiveShellView(&view)) || FAILED(browser->GetWindow(&browserWindow)) ||
      FAILED(view->QueryInterface(IID_IFolderView, reinterpret_cast<void**>(&folderView))))
    return false;
  // While auto-arrange is on, the view orders its icons itself, so nothing is positioned.
  if (folderView->GetAutoArrange() == S_OK) return false;

  std::vector<PIDLIST_ABSOLUTE> absolute;
  std::vector<PCUITEMID_CHILD> items;
  for (const auto& p : paths) {
    PIDLIST_ABSOLUTE pidl = nullptr;
    // Paths that do not parse are left out. ILFindLastID points into the absolute PIDL, which must
    // live until freeAll. SHChangeNotify with flush tells the view about each item now.
    if (FAILED(SHParseDisplayName(WideFromUtf8(p).c_str(), nullptr, &pidl, 0, nullptr)) || !pidl) continue;
    absolute.push_back(pidl);
    items.push_back(ILFindLastID(pidl));
    const bool folder = std::filesystem::is_directory(PathFromUtf8(p), ec);
    SHChangeNotify(folder ? SHCNE_MKDIR : SHCNE_CREATE, SHCNF_PATHW | SHCNF_FLUSH, WideFromUtf8(p).c_str(), nullptr);
  }
  const auto freeAll = [&] {
    for (auto pidl : absolute) CoTaskMemFree(pidl);
  };
  // The view lists new items a little later.
  for (int round = 0; round < 60; ++round) {
    bool all = true;
    for (auto item : items) {
      POINT pt;
      if (FAILED(folderView->GetItemPosition(item, &pt))) all = false;
    }
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The polling above stops after 60 × 50 ms = 3 s. Items the view still lacks are left out, and
  // the rest keep their order.
  std::vector<PCUITEMID_CHILD> placed;
  for (auto item : items) {
    POINT pt;
    if (SUCCEEDED(folderView->GetItemPosition(item, &pt))) placed.push_back(item);
  }
  if (placed.empty()) {
    freeAll();
    return false;
  }
  // Uses the current spacing, else the default, else 76 × 100. Any value below 1 counts as
  // unusable.
  POINT spacing{0, 0};
  if (FAILED(folderView->GetSpacing(&spacing)) || spacing.x < 1 || spacing.y < 1)
    if (FAILED(folderView->GetDefaultSpacing(&spacing)) || spacing.x < 1 || spacing.y < 1) spacing = {76, 100};
  POINT start{APoint.X, APoint.Y};
  LONG bottom = 2147483647;
  RECT client{};
  // If converting to client coordinates fails, bottom stays at the LONG maximum and the layout
  // never wraps.
  if (browserWindow && ScreenToClient(browserWindow, &start) && GetClientRect(browserWindow, &client))
    bottom = client.bottom;
  std::vector<POINT> positions;
  POINT at = start;
  // Lays items out in columns downwards from the drop point, moving one spacing.x to the right
  // when the next item would pass bottom. With start.y 500, spacing.y 100 and bottom 700, items go
  // at 500 and 600, and the third at 500 in the next column.
  for (size_t i = 0; i < placed.size(); ++i) {
    if (i > 0 && at.y + spacing.y > bottom) {
      at.y = start.y;
      at.x += spacing.x;
    }
    positions.push_back(at);
    at.y += spacing.y;
  }
  const HRESULT hr =
      folderView->SelectAndPositionItems(static_cast<UINT>(placed.size()), placed.data(), positions.data(), 157);
  // PIDLs are freed only after the call, because placed points into them.
  freeAll();
  return SUCCEEDED(hr);
}

namespace {
// Gives eight hex digits after a $, e.g. "Drop: $00000001" for 0x1.
std::string HresultText(const char* AWhat, HRESULT AResult) {
  return Format("%s: $%.8X", AWhat, static_cast<uint32_t>(AResult));
}
}  // namespace

// Plays a left-button drag: enter, over, drop. COPY is offered anew before each step because the
// target overwrites effect. An unknown point becomes (0,0). A refusal at enter calls DragLeave,
// which ends the target's drag state.
bool DropOnTarget(IDropTarget* ATarget, IDataObject* AData, TqxScreenPoint APoint, std::string& AError) {
  const POINTL at = APoint.Known() ? POINTL{APoint.X, APoint.Y} : POINTL{0, 0};
  DWORD effect = DROPEFFECT_COPY;
  HRESULT hr = ATarget->DragEnter(AData, MK_LBUTTON, at, &effect);
  if (FAILED(hr) || !(effect & DROPEFFECT_COPY)) {
    ATarget->DragLeave();
    AError = Format("DragEnter: $%.8X, Wirkung %d", static_cast<uint32_t>(hr), effect);
    return false;
  }
  effect = DROPEFFECT_COPY;
  ATarget->DragOver(MK_LBUTTON, at, &effect);
  effect = DROPEFFECT_COPY;
  // Key state 0 means the button has been released. The result of DragOver is ignored.
  hr = ATarget->Drop(AData, 0, at, &effect);
  if (FAILED(hr)) {
    AError = HresultText("Drop", hr);
    return false;
  }
  return true;
}

// Resolves the folder to a PIDL, binds to its parent and asks the parent for the child's
// IDropTarget. A call that succeeds but returns null is reported as E_FAIL.
bool DropOnShellFolder(const std::string& AFolder, IDataObject* AData, TqxScreenPoint APoint, std::string& AError) {
  PIDLIST_ABSOLUTE pidl = nullptr;
  HRESULT hr = SHParseDisplayName(WideFromUtf8(AFolder).c_str(), nullptr, &pidl, 0, nullptr);
  if (FAILED(hr) || !pidl) {
    AError = HresultText("SHParseDisplayName", FAILED(hr) ? hr : E_FAIL);
    return false;
  }
  struct TFree {
    PIDLIST_ABSOLUTE Pidl;
    ~TFree() { CoTaskMemFree(Pidl); }
  } freePidl{pidl};
  TqxComPtr<IShellFolder> parent;
  PCUITEMID_CHILD child = nullptr;
  hr = SHBindToParent(pidl, IID_IShellFolder, reinterpret_cast<void**>(&parent), &child);
  if (FAILED(hr) || !parent) {
    AError = HresultText("SHBindToParent", FAILED(hr) ? hr : E_FAIL);
    return false;
  }
  TqxComPtr<IDropTarget> target;
  hr = parent->GetUIObjectOf(nullptr, 1, &child, IID_IDropTarget, nullptr, reinterpret_cast<void**>(&target));
  if (FAILED(hr) || !target) {
    AError = HresultText("GetUIObjectOf(IDropTarget)", FAILED(hr) ? hr : E_FAIL);
    return false;
  }
  return DropOnTarget(target.P, AData, APoint, AError);
}

// The four operations are plain functions, and only ScreenPoint carries state from the caller.
TqxDropShell WindowsDropShell(std::function<bool(double, double, TqxScreenPoint&)> AScreenPoint) {
  TqxDropShell shell;
  shell.Move = &ShellMoveItem;
  shell.FolderUnderPoint = &FolderUnderPoint;
  shell.DesktopFolder = &DesktopFolder;
  shell.PositionOnDesktop = &PositionOnDesktop;
  shell.ScreenPoint = std::move(AScreenPoint);
  return shell;
}

}  // namespace qx
