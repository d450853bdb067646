/*
 * Runs the modal window in which the user picks diagnostic areas, follows their collection and
 * reviews the result before agreeing to pass the package on. Execute creates the dialog, disables
 * the owner and runs its own message loop until Finish sets FDone. The TqxDiagConsent model holds
 * stage, texts and progress; each OnChanged reruns ShowModel, which shows that stage's controls
 * and lays them out again. The collector list is owner-drawn with variable heights, its check
 * marks live in FTicked in catalog order, and a list subclass toggles them on click and Space.
 * Only a confirmation in the review stage counts; otherwise the zip produced is deleted once the
 * dialog is gone.
 */
#include "app/frm_diag_consent.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/host_window_ids.h"
#include "app/window_class.h"
#include "core/win/win_text.h"
#include "host/win/brand_resource.h"
#include "utils/file_io.h"
#include "utils/format.h"

namespace qx {

namespace {

// Sizes are 96-DPI pixels, passed through Scale with the screen's DPI.
constexpr int kWidth = 640, kHeight = 480, kPad = 10, kButtonWidth = 130, kButtonHeight = 28;
constexpr int kProgressHeight = 56, kCheckArea = 26;

void SetText(HWND AControl, const std::string& AText) { SetWindowTextW(AControl, WideFromUtf8(AText).c_str()); }

}  // namespace

TfrmDiagConsent::TfrmDiagConsent(HINSTANCE AInstance, const std::string& ARequester, const TqxDiagCatalog& ACatalog,
                                 const std::string& AFolder, const std::string& AHostName,
                                 const TqxDiagPlaceholders& APlaceholders, TqxDiagConsentProgress AOnProgress,
                                 std::shared_ptr<IqxMainThreadQueue> AQueue)
    : FInstance(AInstance),
      FModel(ARequester, ACatalog, AFolder, AHostName, APlaceholders, std::move(AOnProgress), std::move(AQueue)) {
  // The callback captures this, so the destructor clears it before anything else.
  FModel.OnChanged = [this] { ShowModel(); };
}

TfrmDiagConsent::~TfrmDiagConsent() {
  // Cleared first so no change reported during teardown can call ShowModel on a half-destroyed
  // dialog.
  FModel.OnChanged = nullptr;
  if (FHandle) {
    // With the userdata zeroed, WindowProc sends the destroy messages to DefWindowProcW instead of
    // this object.
    SetWindowLongPtrW(FHandle, GWLP_USERDATA, 0);
    DestroyWindow(FHandle);
  }
  for (HFONT f : {FFont, FBoldFont})
    if (f) DeleteObject(f);
}

bool TfrmDiagConsent::Execute(HINSTANCE AInstance, HWND AOwner, const std::string& ARequester,
                              const TqxDiagCatalog& ACatalog, const std::string& AFolder, const std::string& AHostName,
                              const TqxDiagPlaceholders& APlaceholders, const TqxDiagConsentProgress& AOnProgress,
                              std::shared_ptr<IqxMainThreadQueue> AQueue, TqxDiagRunResult& AResult) {
  bool confirmed = false;
  {
    // The scope ends the dialog and its window after its result has been copied out and before the
    // zip is touched.
    TfrmDiagConsent dialog(AInstance, ARequester, ACatalog, AFolder, AHostName, APlaceholders, AOnProgress,
                           std::move(AQueue));
    dialog.CreateWindowAndControls(AOwner);
    // The owner is re-enabled only if it was enabled before, so an owner disabled by its caller
    // stays so.
    const bool ownerWasEnabled = AOwner && IsWindowEnabled(AOwner);
    if (ownerWasEnabled) EnableWindow(AOwner, FALSE);
    ShowWindow(dialog.FHandle, SW_SHOWNORMAL);
    SetForegroundWindow(dialog.FHandle);
    MSG msg;
    bool quit = false;
    int quitCode = 0;
    // Own loop instead of a dialog box: it ends when Finish sets FDone, from a button, Esc or
    // WM_CLOSE.
    while (!dialog.FDone) {
      const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      // WM_QUIT is taken from the queue here, so it is posted again after the loop for the
      // caller's loop to end with the same code.
      if (got == 0) {
        quit = true;
        quitCode = static_cast<int>(msg.wParam);
        break;
      }
      // A GetMessage error ends the loop; without Finish the dialog counts as not confirmed.
      if (got < 0) break;
      // Gives Tab navigation between controls and turns Esc into an IDCANCEL command.
      if (IsDialogMessageW(dialog.FHandle, &msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (ownerWasEnabled) EnableWindow(AOwner, TRUE);
    if (quit) PostQuitMessage(quitCode);
    // A confirmation counts only while the model is still in the review stage.
    confirmed = dialog.FConfirmed && dialog.FModel.Stage() == TqxDiagConsent::stReview;
    AResult = dialog.FModel.Result();
  }
  // A zip from a cancelled or closed dialog is removed; a failed removal is ignored.
  if (!confirmed && !AResult.ZipFile.empty()) {
    std::error_code ignored;
    std::filesystem::remove(PathFromUtf8(AResult.ZipFile), ignored);
  }
  return confirmed;
}

void TfrmDiagConsent::CreateWindowAndControls(HWND AOwner) {
  RegisterPlainWindowClass(FInstance, kDiagConsentClass, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1),
                           LoadIconW(FInstance, MAKEINTRESOURCEW(1)));
  HDC screen = GetDC(nullptr);
  // Logical DPI of the screen, 96 without a screen DC or for a value of zero or below.
  FDpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  if (FDpi <= 0) FDpi = 96;
  const DWORD style = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_CLIPCHILDREN;
  const DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_TOPMOST | WS_EX_CONTROLPARENT;
  RECT r{0, 0, Scale(kWidth), Scale(kHeight)};
  AdjustWindowRectEx(&r, style, FALSE, exStyle);
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // Clamped to the work area and centred in it, so on a small screen the window still fits.
  const int w = std::min<int>(r.right - r.left, work.right - work.left);
  const int h = std::min<int>(r.bottom - r.top, work.bottom - work.top);
  const int x = work.left + (work.right - work.left - w) / 2, y = work.top + (work.bottom - work.top - h) / 2;
  FHandle = CreateWindowExW(exStyle, kDiagConsentClass,
                            WideFromUtf8(Format("%s - Diagnosepaket", BrandProductName())).c_str(), style, x, y, w, h,
                            AOwner, nullptr, FInstance, nullptr);
  if (!FHandle) throw EqxRemote("Das Fenster für das Diagnosepaket konnte nicht geöffnet werden.");
  // The userdata is set before the procedure is swapped, so WindowProc finds this object from the
  // first message it sees; messages sent during CreateWindowExW never reach HandleMessage.
  SetWindowLongPtrW(FHandle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(FHandle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WindowProc));

  // A negative height asks for a character height of 9 points: 12 pixels at 96 DPI, 18 at 144 DPI.
  FFont = CreateFontW(-MulDiv(9, FDpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                      OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
  FBoldFont = CreateFontW(-MulDiv(9, FDpi, 72), 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
  auto make = [&](DWORD AExStyle, const wchar_t* AClass, DWORD AStyle, int AId, const std::string& AText = "") {
    HWND c = CreateWindowExW(AExStyle, AClass, WideFromUtf8(AText).c_str(), WS_CHILD | AStyle, 0, 0, 10, 10, FHandle,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(AId)), FInstance, nullptr);
    SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
    return c;
  };
  FText = make(0, L"STATIC", WS_VISIBLE | SS_LEFT | SS_NOPREFIX, idDiagText);
  // Variable owner-draw: WM_MEASUREITEM arrives for each item as it is added; no integral height
  // lets the last item show partly.
  FCollectors =
      make(WS_EX_CLIENTEDGE, L"LISTBOX",
           WS_TABSTOP | WS_VSCROLL | LBS_OWNERDRAWVARIABLE | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT, idDiagCollectors);
  // Subclass id 1 with this as reference data; ListProc removes it again on WM_NCDESTROY.
  SetWindowSubclass(FCollectors, ListProc, 1, reinterpret_cast<DWORD_PTR>(this));
  FProgressText = make(0, L"STATIC", SS_LEFT | SS_NOPREFIX, idDiagProgressText);
  FProgress = make(0, PROGRESS_CLASSW, 0, idDiagProgress);
  FReview = make(WS_EX_CLIENTEDGE, WC_LISTVIEWW,
                 WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER, idDiagReview);
  ListView_SetExtendedListViewStyle(FReview, LVS_EX_FULLROWSELECT);
  // Widths in 96-DPI pixels; Layout later stretches the third column to the list and ShowModel
  // widens the first to its titles.
  const struct {
    const char* Caption;
    int Width;
  } columns[] = {{"Bereich", 170}, {"Stand", 90}, {"Ergebnis", 300}};
  for (int i = 0; i < 3; ++i) {
    std::wstring caption = WideFromUtf8(columns[i].Caption);
    LVCOLUMNW col{};
    col.mask = LVCF_TEXT | LVCF_WIDTH;
    col.pszText = caption.data();
    col.cx = Scale(columns[i].Width);
    ListView_InsertColumn(FReview, i, &col);
  }
  FView = make(0, L"BUTTON", WS_TABSTOP | BS_PUSHBUTTON, idDiagView, "Inhalt ansehen");
  FPrimary = make(0, L"BUTTON", WS_TABSTOP | WS_VISIBLE | BS_DEFPUSHBUTTON, idDiagPrimary, "Sammeln");
  FSecondary = make(0, L"BUTTON", WS_TABSTOP | WS_VISIBLE | BS_PUSHBUTTON, idDiagSecondary, "Abbrechen");
  Layout();
  // Items are measured as they are added: the list has its width by now.
  for (const TqxDiagEntry& e : FModel.Catalog().Entries) {
    // The item text stays empty: MeasureItem and DrawItem read title and description from the
    // catalog by index, so the list order must match the catalog order.
    const LRESULT index = SendMessageW(FCollectors, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L""));
    SendMessageW(FCollectors, LB_SETITEMDATA, index, 1);
    // Every area starts ticked.
    FTicked.push_back(true);
    (void)e;
  }
  if (!FModel.Catalog().Entries.empty()) SendMessageW(FCollectors, LB_SETCURSEL, 0, 0);
  ShowModel();
}

// Height of AText wrapped at AWidth; empty text is measured as one space so it still takes a line,
// and the width is at least 1.
int TfrmDiagConsent::TextHeight(const std::string& AText, HFONT AFont, int AWidth) const {
  HDC dc = GetDC(FHandle);
  HGDIOBJ old = SelectObject(dc, AFont);
  RECT r{0, 0, std::max(AWidth, 1), 0};
  std::wstring text = WideFromUtf8(AText.empty() ? std::string(" ") : AText);
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(FHandle, dc);
  return r.bottom - r.top;
}

void TfrmDiagConsent::Layout() {
  if (!FHandle) return;
  RECT client{};
  GetClientRect(FHandle, &client);
  const int pad = Scale(kPad), width = client.right - 2 * pad;
  std::string text;
  {
    // The text is read back from the static control, so Layout, also run on WM_SIZE, sizes it to
    // what is actually shown.
    const int n = GetWindowTextLengthW(FText);
    std::wstring w(n + 1, L'\0');
    GetWindowTextW(FText, w.data(), n + 1);
    w.resize(n);
    text = Utf8FromWide(w);
  }
  const int textHeight = TextHeight(text, FFont, width);
  MoveWindow(FText, pad, pad, width, textHeight, TRUE);
  const int top = pad + textHeight + pad;
  const int rowHeight = Scale(kButtonHeight) + 2 * pad;
  const int rowTop = client.bottom - rowHeight;
  const int buttonTop = rowTop + pad;
  int right = client.right - pad;
  // Placed right to left: Secondary at the right edge, then Primary, then View, each a button
  // width plus pad further left.
  for (HWND b : {FSecondary, FPrimary, FView}) {
    MoveWindow(b, right - Scale(kButtonWidth), buttonTop, Scale(kButtonWidth), Scale(kButtonHeight), TRUE);
    right -= Scale(kButtonWidth) + pad;
  }
  // The body fills the space between text and button row, at least 20 scaled pixels in a small
  // window.
  const int bodyHeight = std::max(rowTop - top, Scale(20));
  MoveWindow(FCollectors, pad, top, width, bodyHeight, TRUE);
  MoveWindow(FReview, pad, top, width, bodyHeight, TRUE);
  MoveWindow(FProgressText, pad, top, width, Scale(22), TRUE);
  // The bar starts 26 pixels below its 22-pixel text and is 26 pixels high (56 − 30).
  MoveWindow(FProgress, pad, top + Scale(26), width, Scale(kProgressHeight - 30), TRUE);
  RECT list{};
  GetClientRect(FReview, &list);
  const int fixed = ListView_GetColumnWidth(FReview, 0) + ListView_GetColumnWidth(FReview, 1);
  // The third column takes what the first two leave, at least 60 scaled pixels: a 600-pixel list
  // with columns of 170 and 90 gives it 340.
  ListView_SetColumnWidth(FReview, 2, std::max<int>(list.right - fixed, Scale(60)));
}

void TfrmDiagConsent::ShowModel() {
  if (!FHandle) return;
  const TqxDiagConsent::TView v = TqxDiagConsent::ViewOf(FModel.Stage());
  SetText(FText, FModel.Text());
  ShowWindow(FCollectors, v.CollectorsVisible ? SW_SHOW : SW_HIDE);
  ShowWindow(FProgressText, v.ProgressVisible ? SW_SHOW : SW_HIDE);
  ShowWindow(FProgress, v.ProgressVisible ? SW_SHOW : SW_HIDE);
  ShowWindow(FReview, v.ReviewVisible ? SW_SHOW : SW_HIDE);
  ShowWindow(FView, v.ViewVisible ? SW_SHOW : SW_HIDE);
  ShowWindow(FPrimary, v.PrimaryVisible ? SW_SHOW : SW_HIDE);
  SetText(FPrimary, v.Primary);
  SetText(FSecondary, v.Secondary);
  SetText(FProgressText, FModel.ProgressText());
  // The range is at least 1, so a maximum of 0 still gives the bar a valid range.
  SendMessageW(FProgress, PBM_SETRANGE32, 0, std::max(FModel.ProgressMax(), 1));
  SendMessageW(FProgress, PBM_SETPOS, FModel.ProgressPosition(), 0);
  if (v.ReviewVisible) {
    // Rows are rebuilt from scratch on every change while the review is shown.
    ListView_DeleteAllItems(FReview);
    // A German area title is often longer than the column's 170: the column grows to it.
    int titleWidth = Scale(170);
    for (const auto& r : FModel.ReviewRows())
      titleWidth =
          std::max<int>(titleWidth, ListView_GetStringWidth(FReview, WideFromUtf8(r.Title).c_str()) + Scale(16));
    ListView_SetColumnWidth(FReview, 0, titleWidth);
    int row = 0;
    for (const auto& r : FModel.ReviewRows()) {
      std::wstring cells[3] = {WideFromUtf8(r.Title), WideFromUtf8(r.Level), WideFromUtf8(r.Summary)};
      LVITEMW item{};
      item.mask = LVIF_TEXT;
      item.iItem = row;
      item.pszText = cells[0].data();
      ListView_InsertItem(FReview, &item);
      ListView_SetItemText(FReview, row, 1, cells[1].data());
      ListView_SetItemText(FReview, row, 2, cells[2].data());
      ++row;
    }
  }
  Layout();
  InvalidateRect(FHandle, nullptr, TRUE);
}

void TfrmDiagConsent::MeasureItem(MEASUREITEMSTRUCT& AItem) {
  const auto& entries = FModel.Catalog().Entries;
  // An index beyond the catalog keeps the list's default height.
  if (AItem.itemID >= entries.size()) return;
  RECT list{};
  GetClientRect(FCollectors, &list);
  const int textWidth = list.right - Scale(kCheckArea) - Scale(4);
  const int bold = TextHeight(entries[AItem.itemID].Title, FBoldFont, textWidth);
  const int description = TextHeight(entries[AItem.itemID].Description, FFont, textWidth);
  // Title, description and three 4-pixel gaps, capped at 255 because a list box item's height
  // cannot exceed that.
  AItem.itemHeight = static_cast<UINT>(std::min(bold + description + 3 * Scale(4), 255));
}

void TfrmDiagConsent::DrawItem(const DRAWITEMSTRUCT& AItem) {
  const auto& entries = FModel.Catalog().Entries;
  if (AItem.itemID >= entries.size()) return;
  const bool selected = (AItem.itemState & ODS_SELECTED) != 0;
  HDC dc = AItem.hDC;
  RECT r = AItem.rcItem;
  FillRect(dc, &r, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
  const int box = Scale(14);
  RECT check{r.left + Scale(6), r.top + Scale(4), r.left + Scale(6) + box, r.top + Scale(4) + box};
  // FTicked is checked against its size before it is read.
  DrawFrameControl(dc, &check, DFC_BUTTON,
                   DFCS_BUTTONCHECK | (AItem.itemID < FTicked.size() && FTicked[AItem.itemID] ? DFCS_CHECKED : 0));
  SetBkMode(dc, TRANSPARENT);
  RECT text{r.left + Scale(kCheckArea), r.top + Scale(4), r.right - Scale(4), r.bottom};
  const std::wstring title = WideFromUtf8(entries[AItem.itemID].Title);
  const std::wstring description = WideFromUtf8(entries[AItem.itemID].Description);
  SetTextColor(dc, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
  HGDIOBJ old = SelectObject(dc, FBoldFont);
  RECT measured = text;
  // The title is measured first so the description starts under its wrapped height plus a 4-pixel
  // gap.
  DrawTextW(dc, title.c_str(), static_cast<int>(title.size()), &measured, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  DrawTextW(dc, title.c_str(), static_cast<int>(title.size()), &text, DT_WORDBREAK | DT_NOPREFIX);
  text.top += measured.bottom - measured.top + Scale(4);
  SelectObject(dc, FFont);
  SetTextColor(dc, selected ? GetSysColor(COLOR_HIGHLIGHTTEXT) : RGB(110, 110, 110));
  DrawTextW(dc, description.c_str(), static_cast<int>(description.size()), &text, DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, old);
  if (AItem.itemState & ODS_FOCUS) DrawFocusRect(dc, &r);
}

void TfrmDiagConsent::ToggleItem(int AIndex) {
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FTicked.size()) return;
  FTicked[AIndex] = !FTicked[AIndex];
  // Item data follows FTicked; only that item's rectangle is repainted.
  SendMessageW(FCollectors, LB_SETITEMDATA, AIndex, FTicked[AIndex] ? 1 : 0);
  RECT r{};
  if (SendMessageW(FCollectors, LB_GETITEMRECT, AIndex, reinterpret_cast<LPARAM>(&r)) != LB_ERR)
    InvalidateRect(FCollectors, &r, TRUE);
}

void TfrmDiagConsent::PrimaryClicked() {
  // Review confirms, select starts collecting with the ticked IDs in catalog order, and any other
  // stage ignores the button.
  if (FModel.Stage() == TqxDiagConsent::stReview) return Finish(true);
  if (FModel.Stage() != TqxDiagConsent::stSelect) return;
  std::vector<std::string> ticked;
  const auto& entries = FModel.Catalog().Entries;
  for (size_t i = 0; i < entries.size() && i < FTicked.size(); ++i)
    if (FTicked[i]) ticked.push_back(entries[i].ID);
  std::string info;
  // A refusal with a reason is shown to the user; one without text stays silent.
  if (!FModel.StartCollecting(ticked, info) && !info.empty())
    MessageBoxW(FHandle, WideFromUtf8(info).c_str(), WideFromUtf8(BrandProductName()).c_str(),
                MB_OK | MB_ICONINFORMATION);
}

void TfrmDiagConsent::SecondaryClicked() {
  // The model is cancelled first; the dialog then ends unconfirmed, and Execute deletes any zip.
  FModel.Cancel();
  Finish(false);
}

void TfrmDiagConsent::ViewClicked() {
  const std::string zip = FModel.ZipToShow();
  if (zip.empty()) return;
  // /select opens Explorer with the zip marked; the quotes keep a path with spaces together.
  const std::wstring parameters = L"/select,\"" + WideFromUtf8(zip) + L"\"";
  ShellExecuteW(FHandle, L"open", L"explorer.exe", parameters.c_str(), nullptr, SW_SHOWNORMAL);
}

void TfrmDiagConsent::Finish(bool AConfirmed) {
  FConfirmed = AConfirmed;
  FDone = true;
  // Hidden rather than destroyed: the loop in Execute sees FDone, and the destructor destroys the
  // window.
  ShowWindow(FHandle, SW_HIDE);
}

LRESULT CALLBACK TfrmDiagConsent::WindowProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  auto* self = reinterpret_cast<TfrmDiagConsent*>(GetWindowLongPtrW(AWnd, GWLP_USERDATA));
  // Before the userdata is set and after the destructor clears it, messages go to DefWindowProcW.
  return self ? self->HandleMessage(AMsg, AWParam, ALParam) : DefWindowProcW(AWnd, AMsg, AWParam, ALParam);
}

LRESULT CALLBACK TfrmDiagConsent::ListProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam, UINT_PTR,
                                           DWORD_PTR ARef) {
  auto* self = reinterpret_cast<TfrmDiagConsent*>(ARef);
  if (AMsg == WM_LBUTTONDOWN || AMsg == WM_LBUTTONDBLCLK) {
    // The high word is 1 when the point is outside every item, so only clicks on an item toggle;
    // each press, the second of a double click included, toggles once and still reaches the list.
    const LRESULT hit = SendMessageW(AWnd, LB_ITEMFROMPOINT, 0, ALParam);
    if (HIWORD(hit) == 0) self->ToggleItem(LOWORD(hit));
  } else if (AMsg == WM_KEYDOWN && AWParam == VK_SPACE) {
    // Space toggles the selected item and is swallowed; LB_ERR without a selection fails
    // ToggleItem's range check.
    self->ToggleItem(static_cast<int>(SendMessageW(AWnd, LB_GETCURSEL, 0, 0)));
    return 0;
  } else if (AMsg == WM_NCDESTROY) {
    RemoveWindowSubclass(AWnd, ListProc, 1);
  }
  return DefSubclassProc(AWnd, AMsg, AWParam, ALParam);
}

LRESULT TfrmDiagConsent::HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  switch (AMsg) {
    case WM_COMMAND:
      switch (LOWORD(AWParam)) {
        case idDiagPrimary: PrimaryClicked(); return 0;
        case idDiagSecondary:
        // Esc arrives as IDCANCEL through IsDialogMessageW and cancels like the second button.
        case IDCANCEL: SecondaryClicked(); return 0;
        case idDiagView: ViewClicked(); return 0;
      }
      break;
    case WM_MEASUREITEM:
      if (AWParam == idDiagCollectors) {
        MeasureItem(*reinterpret_cast<MEASUREITEMSTRUCT*>(ALParam));
        return TRUE;
      }
      break;
    case WM_DRAWITEM:
      if (AWParam == idDiagCollectors) {
        DrawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(ALParam));
        return TRUE;
      }
      break;
    // Static texts are drawn transparent on the button-face brush, the class background.
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(AWParam);
      SetBkMode(dc, TRANSPARENT);
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(ALParam);
      // Minimum size of 480×320 scaled pixels, so the layout keeps room for text, body and
      // buttons.
      info->ptMinTrackSize.x = Scale(480);
      info->ptMinTrackSize.y = Scale(320);
      return 0;
    }
    case WM_SIZE: Layout(); return 0;
    case WM_CLOSE:
      // Closing is always allowed; a running collection ends without result.
      SecondaryClicked();
      return 0;
  }
  return DefWindowProcW(FHandle, AMsg, AWParam, ALParam);
}

}  // namespace qx
