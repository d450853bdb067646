// The main window's look: fonts, controls and their places, the welcome picture, the
// painted labels and the owner-drawn buttons.
// windows.h first: the others need its types.
#include <windows.h>

#include <commctrl.h>

#include "app/frm_remote_host.h"
#include "app/frm_remote_host_look.h"
#include "app/host_art.h"
#include "app/host_window_ids.h"
#include "core/win/gdiplus_include.h"
#include "core/win/win_text.h"
#include "host/win/brand_resource.h"
#include "host/win/gdiplus_picture.h"

namespace qx {

using namespace host_look;

namespace {

// Always fully opaque: COLORREF carries no alpha.
Gdiplus::Color ArgbOf(COLORREF AColor) {
  return Gdiplus::Color(255, GetRValue(AColor), GetGValue(AColor), GetBValue(AColor));
}

// Builds a rounded rectangle from four quarter arcs, each of diameter 2 × radius, going clockwise
// from the top-left corner, fills it, and optionally traces the same path with a 1-pixel pen.
void FillRounded(Gdiplus::Graphics& G, const Gdiplus::RectF& R, float ARadius, COLORREF AFill, COLORREF ABorder,
                 bool AWithBorder) {
  Gdiplus::GraphicsPath path;
  const float d = 2 * ARadius;
  path.AddArc(R.X, R.Y, d, d, 180, 90);
  path.AddArc(R.X + R.Width - d, R.Y, d, d, 270, 90);
  path.AddArc(R.X + R.Width - d, R.Y + R.Height - d, d, d, 0, 90);
  path.AddArc(R.X, R.Y + R.Height - d, d, d, 90, 90);
  path.CloseFigure();
  Gdiplus::SolidBrush brush(ArgbOf(AFill));
  G.FillPath(&brush, &path);
  if (AWithBorder) {
    Gdiplus::Pen pen(ArgbOf(ABorder), 1.0f);
    G.DrawPath(&pen, &path);
  }
}

}  // namespace

// Converts a 96-dpi design value to device pixels, with MulDiv rounding: at 120 dpi, 13 becomes
// 16.25, rounded to 16; at 144 dpi, 24 becomes 36.
int TfrmCustomRemoteHostForm::Scale(int AValue) const { return MulDiv(AValue, FDpi, 96); }

int TfrmCustomRemoteHostForm::ClientHeightForDetails(bool AVisible) const {
  return Scale(AVisible ? kDetailsHeight : kWelcomeHeight);
}

// The width is always the scaled design width; only the height varies. It is fitted into the
// nearest monitor's work area when that can be queried, and otherwise used unchanged.
void TfrmCustomRemoteHostForm::PlaceWindow(int ALeft, int ATop, int AHeight) {
  MONITORINFO monitor{sizeof monitor};
  TqxWindowBox placed{ALeft, ATop, Scale(kClientWidth), AHeight};
  if (GetMonitorInfoW(MonitorFromWindow(FHandle, MONITOR_DEFAULTTONEAREST), &monitor)) {
    const RECT& w = monitor.rcWork;
    placed = FitIntoWorkArea(placed, {w.left, w.top, w.right - w.left, w.bottom - w.top});
  }
  // The fitted height is stored before Layout runs, because Layout sizes the log from it.
  FWindowHeight = placed.Height;
  SetWindowPos(FHandle, nullptr, placed.Left, placed.Top, placed.Width, placed.Height, SWP_NOZORDER | SWP_NOACTIVATE);
  Layout();
}

// Existing fonts are deleted first, so building the fonts again after a DPI change does not leak
// GDI objects.
void TfrmCustomRemoteHostForm::CreateFonts() {
  for (HFONT* f : {&FFont, &FTitleFont, &FSubtitleFont, &FSmallFont, &FButtonFont, &FSessionFont})
    if (*f) DeleteObject(*f), *f = nullptr;
  auto font = [&](int APixels, int AWeight) {
    // A negative height asks for that character height in pixels: at 120 dpi, the 19-pixel title
    // becomes -24.
    return CreateFontW(-Scale(APixels), 0, 0, 0, AWeight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
  };
  FFont = font(13, FW_NORMAL);
  FTitleFont = font(19, FW_BOLD);
  FSubtitleFont = font(15, FW_NORMAL);
  FSmallFont = font(12, FW_NORMAL);
  FButtonFont = font(15, FW_SEMIBOLD);
  FSessionFont = font(15, FW_BOLD);
}

void TfrmCustomRemoteHostForm::CreateControls() {
  // Every child starts with zero size at 0,0; Layout gives it its place and font.
  auto child = [&](const wchar_t* AClass, const wchar_t* AText, DWORD AStyle, int AId, DWORD AExStyle = 0) {
    return CreateWindowExW(AExStyle, AClass, AText, WS_CHILD | AStyle, 0, 0, 0, 0, FHandle,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(AId)), FInstance, nullptr);
  };
  auto label = [&](const wchar_t* AText, int AId, HFONT* AFont, COLORREF AColor, UINT AFlags, bool ACenter) {
    HWND h = child(kLabelClass, AText, WS_VISIBLE, AId);
    // Labels register their style by a pointer to the font member, so PaintLabel always uses the
    // current font even after CreateFonts replaces it.
    FLabelStyles[h] = TLabelStyle{AFont, AColor, AFlags, ACenter};
    return h;
  };
  // Welcome panel
  lblWelcomeTitle = label(L"Willkommen zur velmora Fernwartung!", idWelcomeTitle, &FTitleFont, kWhite,
                          DT_WORDBREAK | DT_NOPREFIX, true);
  lblWelcomeSubtitle = label(L"", idWelcomeSubtitle, &FSubtitleFont, kWhite, DT_WORDBREAK | DT_NOPREFIX, false);
  lblVersion = label(L"", idVersion, &FSmallFont, kSilver, DT_RIGHT | DT_SINGLELINE | DT_NOPREFIX, false);
  btnPrimaryAction =
      child(L"BUTTON", L"Verbindung herstellen", WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, idPrimaryAction);
  chkAutoReconnect =
      child(L"BUTTON", L"Automatisch wieder verbinden", WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, idAutoReconnect);
  // The combo box and the details button have no WS_VISIBLE; they are shown only when needed. The
  // details panel controls below start hidden as well.
  cboGatewaySite = child(L"COMBOBOX", L"", WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, idGatewaySite);
  btnMinimize = child(L"BUTTON", L"Minimieren", WS_VISIBLE | BS_OWNERDRAW, idMinimize);
  btnClose = child(L"BUTTON", L"Schließen", WS_VISIBLE | BS_OWNERDRAW, idClose);
  btnDetails = child(L"BUTTON", L"Details anzeigen", BS_OWNERDRAW, idDetails);
  // Details panel (hidden at start)
  lblSessionCaption = child(L"STATIC", L"Sitzungsnummer:", SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX, idSessionCaption);
  edtSession = child(L"EDIT", L"", WS_TABSTOP | ES_READONLY | ES_CENTER | ES_AUTOHSCROLL, idSession, WS_EX_CLIENTEDGE);
  btnCopySession = child(L"BUTTON", L"Kopieren", WS_TABSTOP | BS_OWNERDRAW, idCopySession);
  lblState = child(L"STATIC", L"Status: bereit", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, idState);
  lblLease = child(L"STATIC", L"", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, idLease);
  lblTechnicians =
      child(L"STATIC", L"Verbundene Servicemitarbeiter: keine", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, idTechnicians);
  chkAllowInput = child(L"BUTTON", L"Steuerung durch den Service erlauben", WS_TABSTOP | BS_AUTOCHECKBOX, idAllowInput);
  chkAllowDrawing =
      child(L"BUTTON", L"Zeichnen und Zeigen durch den Service erlauben", WS_TABSTOP | BS_AUTOCHECKBOX, idAllowDrawing);
  chkLogFile = child(L"BUTTON", L"Protokoll zusätzlich in eine Datei schreiben (für die Fehlersuche)",
                     WS_TABSTOP | BS_AUTOCHECKBOX, idLogFile);
  memLog = child(L"EDIT", L"", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL, idLog, WS_EX_CLIENTEDGE);
  // A zero limit lifts the edit control's default text limit, so a long log is not cut off.
  SendMessageW(memLog, EM_SETLIMITTEXT, 0, 0);
  lblTrayTip = child(L"STATIC", L"", SS_NOPREFIX, idTrayTip);
  lblTrayBalloon = child(L"STATIC", L"", SS_NOPREFIX, idTrayBalloon);

  // The tooltip window that ApplyLogSwitchToFileLog attaches the log-file hint to.
  FToolTip =
      CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, FHandle, nullptr, FInstance, nullptr);
  Layout();
}

void TfrmCustomRemoteHostForm::Layout() {
  struct TPlace {
    HWND Control;
    int X, Y, W, H;
    HFONT Font;
  };
  // The extra title height grows the title, and the subtitle is moved down and shrunk by the same
  // amount, so the two together keep the same height: with an extra of 10, the subtitle starts at
  // 116.
  const int extra = TitleExtraHeight();
  // All coordinates are 96-dpi design units; place() scales each one when it applies it.
  const TPlace places[] = {
      {btnDetails, 488, 8, 114, 24, FSmallFont},
      {btnMinimize, 606, 8, 96, 24, FSmallFont},
      {btnClose, 706, 8, 96, 24, FSmallFont},
      {lblWelcomeTitle, 250, 40, kTitleWidth, kTitleHeight + extra, FTitleFont},
      {lblWelcomeSubtitle, 250, 106 + extra, kTitleWidth, kTitleHeight - extra, FSubtitleFont},
      {btnPrimaryAction, 250, 176, 300, 44, FButtonFont},
      {chkAutoReconnect, 568, 188, 226, 20, FFont},
      {cboGatewaySite, 250, 232, 300, 200, FFont},
      {lblVersion, 500, 274, 298, 18, FSmallFont},
      {lblSessionCaption, 24, 316, 120, 28, FFont},
      {edtSession, 148, 316, 180, 28, FSessionFont},
      {btnCopySession, 338, 316, 110, 28, FFont},
  };
  auto place = [&](const TPlace& p) {
    SetWindowPos(p.Control, nullptr, Scale(p.X), Scale(p.Y), Scale(p.W), Scale(p.H), SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessageW(p.Control, WM_SETFONT, reinterpret_cast<WPARAM>(p.Font), FALSE);
  };
  for (const TPlace& p : places) place(p);
  // The rows of the details panel stack up; the lease line takes room only while shown,
  // and the log takes what is left.
  int y = 354;
  for (HWND row : {lblState, lblLease, lblTechnicians}) {
    if (row == lblLease && !FLeaseShown) continue;
    place({row, 24, y, 765, 18, FFont});
    y += 20;
  }
  y += 4;
  for (HWND box : {chkAllowInput, chkAllowDrawing, chkLogFile}) {
    place({box, 24, y, 765, 20, FFont});
    y += 20;
  }
  // The log takes the rest of the window, which a small screen may have made shorter.
  const int height = FWindowHeight > 0 ? FWindowHeight : Scale(kDetailsHeight);
  // The first call sets the log's position and font with zero height; the next call sets its
  // height alone.
  place({memLog, 24, y + 8, 765, 0, FFont});
  // The height is the window's pixel height minus a 12-unit margin and the log's scaled top, and
  // never less than 40 scaled units.
  SetWindowPos(memLog, nullptr, 0, 0, Scale(765), std::max(Scale(40), height - Scale(12) - Scale(y + 8)),
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TfrmCustomRemoteHostForm::RebuildWelcomeCache() {
  RECT client;
  GetClientRect(FHandle, &client);
  // The cache is at least the scaled design width wide and exactly the welcome height tall. The
  // negative biHeight makes it a top-down bitmap, so row 0 is at the top as in window coordinates.
  const int w = std::max<int>(client.right, Scale(kClientWidth)), h = Scale(kWelcomeHeight);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  // If the bitmap cannot be made, the previous cache and brush stay in use.
  if (!bitmap) return;
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, bitmap);
  {
    Gdiplus::Graphics g(dc);
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    // A branded background is stretched to the cache size; otherwise the built-in background is
    // drawn at the current scale.
    if (auto* picture = dynamic_cast<TqxGdiPlusPicture*>(FBackground.get()))
      g.DrawImage(picture->Bitmap(), 0, 0, w, h);
    else
      DrawWelcomeBackground(g, w, h, static_cast<float>(FDpi) / 96.0f);
  }
  SelectObject(dc, old);
  DeleteDC(dc);
  // The old cache and brush are released only after the new bitmap exists. The pattern brush is
  // built from the new cache for WelcomeBrushFor.
  if (FWelcomeCache) DeleteObject(FWelcomeCache);
  if (FWelcomeBrush) DeleteObject(FWelcomeBrush);
  FWelcomeCache = bitmap;
  FWelcomeBrush = CreatePatternBrush(bitmap);
  // The solid brushes do not depend on size or DPI, so they are made once and kept.
  if (!FDetailsBrush) FDetailsBrush = CreateSolidBrush(kDetailsGrey);
  if (!FWhiteBrush) FWhiteBrush = CreateSolidBrush(kWhite);
  // The whole window is invalidated, because every painted label and button copies its background
  // from the cache.
  InvalidateRect(FHandle, nullptr, TRUE);
}

void TfrmCustomRemoteHostForm::ApplyBranding() {
  FCaption = BrandProductName();
  SetWindowTextW(FHandle, WideFromUtf8(FCaption).c_str());
  // An empty resource means no branded background, and the built-in one is used; a picture that
  // fails to decode is logged and likewise leaves the built-in look.
  TBytes background = ReadBrandResource("QXBACKGROUND");
  if (!background.empty()) {
    std::string error;
    FBackground = DecodeGdiPlusPicture(background, error);
    if (!FBackground) Log("Das Hintergrundbild der Kundenkonfiguration lässt sich nicht laden: " + error);
  }
  TBytes agent = ReadBrandResource("QXAGENT");
  // Failure is logged both when there is no image module and when the module rejects the data.
  if (!agent.empty() && !(FImages && FImages->UseBrandAgent(agent)))
    Log("Die Begrüßungsfigur der Kundenkonfiguration lässt sich nicht laden.");
}

// Only the agent's rectangle is invalidated, without erasing, and nothing happens when the name
// has not changed.
void TfrmCustomRemoteHostForm::SetAgent(const std::string& AName) {
  if (AName == FAgentName) return;
  FAgentName = AName;
  RECT r{Scale(kAgentX), Scale(kAgentY), Scale(kAgentX + kAgentWidth), Scale(kAgentY + kAgentHeight)};
  InvalidateRect(FHandle, &r, FALSE);
}

void TfrmCustomRemoteHostForm::SetControlText(HWND AControl, const std::string& AText) {
  // A null control or unchanged text is skipped, which avoids needless repaints.
  if (!AControl || WindowTextOf(AControl) == AText) return;
  SetWindowTextW(AControl, WideFromUtf8(AText).c_str());
  InvalidateRect(AControl, nullptr, TRUE);
  // A long greeting takes a third line from the subtitle's room.
  if (AControl == lblWelcomeTitle) Layout();
}

// Measures the greeting word-wrapped at the scaled title width and converts the height back to 96
// dpi. For example, a measured height of kTitleHeight + 8 gives 8, which is then clamped to
// between 0 and half of kTitleHeight.
int TfrmCustomRemoteHostForm::TitleExtraHeight() {
  const std::wstring text = WideFromUtf8(WindowTextOf(lblWelcomeTitle));
  // Before the text or the title font exists there is nothing to measure, so the title keeps its
  // base height.
  if (text.empty() || !FTitleFont) return 0;
  HDC dc = GetDC(FHandle);
  HGDIOBJ old = SelectObject(dc, FTitleFont);
  RECT need{0, 0, Scale(kTitleWidth), 0};
  DrawTextW(dc, text.c_str(), -1, &need, DT_WORDBREAK | DT_CALCRECT | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(FHandle, dc);
  return std::clamp(MulDiv(need.bottom, 96, FDpi) - kTitleHeight, 0, kTitleHeight / 2);
}

// ---------------------------------------------------------------------------------------
// Painting

void TfrmCustomRemoteHostForm::Paint(HDC ADC) {
  RECT client;
  GetClientRect(FHandle, &client);
  const int w = client.right, h = client.bottom, welcome = Scale(kWelcomeHeight);
  // Painting goes into a memory bitmap, which is then copied to the screen in one step to avoid
  // flicker.
  HDC memory = CreateCompatibleDC(ADC);
  HBITMAP bitmap = CreateCompatibleBitmap(ADC, w, h);
  HGDIOBJ old = SelectObject(memory, bitmap);
  if (FWelcomeCache) {
    HDC source = CreateCompatibleDC(ADC);
    HGDIOBJ previous = SelectObject(source, FWelcomeCache);
    // Only the welcome band comes from the cache, and no more than the client height.
    BitBlt(memory, 0, 0, w, std::min(h, welcome), source, 0, 0, SRCCOPY);
    SelectObject(source, previous);
    DeleteDC(source);
  }
  // Below the welcome band, the details panel is filled grey with a divider line at least one
  // pixel tall.
  if (h > welcome) {
    RECT details{0, welcome, w, h};
    FillRect(memory, &details, FDetailsBrush);
    RECT line{0, welcome, w, welcome + std::max(1, Scale(1))};
    HBRUSH lineBrush = CreateSolidBrush(kDetailsLine);
    FillRect(memory, &line, lineBrush);
    DeleteObject(lineBrush);
  }
  // The agent is drawn only when the image module returns a GDI+ picture for the current name;
  // otherwise the background shows through.
  if (auto* agent = FImages ? dynamic_cast<TqxGdiPlusPicture*>(FImages->Agent(FAgentName).get()) : nullptr) {
    Gdiplus::Graphics g(memory);
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    g.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHighQuality);
    g.DrawImage(agent->Bitmap(), Scale(kAgentX), Scale(kAgentY), Scale(kAgentWidth), Scale(kAgentHeight));
  }
  BitBlt(ADC, 0, 0, w, h, memory, 0, 0, SRCCOPY);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
}

void TfrmCustomRemoteHostForm::PaintLabel(HWND ALabel, HDC ADC) {
  RECT r;
  GetClientRect(ALabel, &r);
  // The label's top-left corner in window coordinates selects the part of the welcome cache that
  // lies behind it, so its text appears drawn onto the picture.
  POINT at{0, 0};
  MapWindowPoints(ALabel, FHandle, &at, 1);
  HDC memory = CreateCompatibleDC(ADC);
  HBITMAP bitmap = CreateCompatibleBitmap(ADC, r.right, r.bottom);
  HGDIOBJ old = SelectObject(memory, bitmap);
  if (FWelcomeCache) {
    HDC source = CreateCompatibleDC(ADC);
    HGDIOBJ previous = SelectObject(source, FWelcomeCache);
    BitBlt(memory, 0, 0, r.right, r.bottom, source, at.x, at.y, SRCCOPY);
    SelectObject(source, previous);
    DeleteDC(source);
  }
  auto style = FLabelStyles.find(ALabel);
  // A label with no registered style gets only the background.
  if (style != FLabelStyles.end()) {
    const TLabelStyle& s = style->second;
    std::wstring text = WideFromUtf8(WindowTextOf(ALabel));
    HGDIOBJ font = SelectObject(memory, *s.Font);
    SetBkMode(memory, TRANSPARENT);
    SetTextColor(memory, s.Color);
    RECT box = r;
    if (s.CenterVertically) {
      RECT need = r;
      DrawTextW(memory, text.c_str(), -1, &need, s.Flags | DT_CALCRECT);
      const int height = need.bottom - need.top;
      // The text height is measured with DT_CALCRECT and the box is moved down by half the spare
      // room: a 40-pixel text in a 60-pixel label starts at 10. Text taller than the label stays
      // at the top.
      if (height < r.bottom) box.top = (r.bottom - height) / 2;
    }
    DrawTextW(memory, text.c_str(), -1, &box, s.Flags);
    SelectObject(memory, font);
  }
  BitBlt(ADC, 0, 0, r.right, r.bottom, memory, 0, 0, SRCCOPY);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
}

// The brush origin is shifted by the child's offset in the window, so the pattern brush lines up
// with the parent's picture instead of starting at the child's corner.
HBRUSH TfrmCustomRemoteHostForm::WelcomeBrushFor(HWND AChild, HDC ADC) {
  POINT at{0, 0};
  MapWindowPoints(AChild, FHandle, &at, 1);
  SetBrushOrgEx(ADC, -at.x, -at.y, nullptr);
  return FWelcomeBrush;
}

void TfrmCustomRemoteHostForm::DrawButton(const DRAWITEMSTRUCT& AItem) {
  const RECT& r = AItem.rcItem;
  const int w = r.right - r.left, h = r.bottom - r.top;
  const bool pressed = (AItem.itemState & ODS_SELECTED) != 0;
  const bool disabled = (AItem.itemState & ODS_DISABLED) != 0;
  const float scale = static_cast<float>(FDpi) / 96.0f;
  HDC memory = CreateCompatibleDC(AItem.hDC);
  HBITMAP bitmap = CreateCompatibleBitmap(AItem.hDC, w, h);
  HGDIOBJ old = SelectObject(memory, bitmap);
  // The copy button sits on the details panel and gets the grey fill; every other owner-drawn
  // button copies its part of the welcome picture.
  const bool onWelcome = AItem.hwndItem != btnCopySession;
  if (onWelcome && FWelcomeCache) {
    POINT at{0, 0};
    MapWindowPoints(AItem.hwndItem, FHandle, &at, 1);
    HDC source = CreateCompatibleDC(AItem.hDC);
    HGDIOBJ previous = SelectObject(source, FWelcomeCache);
    BitBlt(memory, 0, 0, w, h, source, at.x, at.y, SRCCOPY);
    SelectObject(source, previous);
    DeleteDC(source);
  } else {
    RECT all{0, 0, w, h};
    FillRect(memory, &all, FDetailsBrush);
  }
  std::wstring text = WideFromUtf8(WindowTextOf(AItem.hwndItem));
  SetBkMode(memory, TRANSPARENT);
  {
    Gdiplus::Graphics g(memory);
    g.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    // The half-pixel inset puts 1-pixel edges on pixel centres, so borders stay sharp with
    // antialiasing on.
    const Gdiplus::RectF box(0.5f, 0.5f, static_cast<float>(w) - 1.0f, static_cast<float>(h) - 1.0f);
    if (AItem.hwndItem == btnPrimaryAction) {
      // The primary button is red while a session is active, green otherwise, with darker shades
      // while pressed, and grey when disabled.
      const bool disconnect = IsActive();
      COLORREF fill =
          disconnect ? (pressed ? kDisconnectRedDown : kDisconnectRed) : (pressed ? kConnectGreenDown : kConnectGreen);
      if (disabled) fill = kDisabledGrey;
      FillRounded(g, box, 6.0f * scale, fill, fill, false);
      // Caption and glyph are centred together, the glyph to the right of the text.
      HGDIOBJ font = SelectObject(memory, FButtonFont);
      SIZE extent{};
      GetTextExtentPoint32W(memory, text.c_str(), static_cast<int>(text.size()), &extent);
      const int glyph = Scale(22), gap = Scale(12);
      // Text and glyph are centred as one block: with w = 300, a text width of 150, gap 12 and
      // glyph 22 at 96 dpi, left is (300 − 184) / 2 = 58, so the text spans 58 to 208 and the
      // glyph starts at 220.
      const int left = (w - (extent.cx + gap + glyph)) / 2;
      RECT caption{left, 0, left + extent.cx, h};
      SetTextColor(memory, kWhite);
      // GDI+ output is flushed before GDI text is drawn into the same DC, so the text lands on top
      // of the fill.
      g.Flush();
      DrawTextW(memory, text.c_str(), -1, &caption, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
      SelectObject(memory, font);
      DrawGlyph(g, disconnect ? glDisconnect : glConnect,
                Gdiplus::RectF(static_cast<float>(left + extent.cx + gap), static_cast<float>(h - glyph) / 2,
                               static_cast<float>(glyph), static_cast<float>(glyph)),
                kWhite, scale);
    } else if (AItem.hwndItem == btnCopySession) {
      FillRounded(g, box, 4.0f * scale, pressed ? RGB(0xe3, 0xe8, 0xef) : kWhite, RGB(0xb8, 0xc2, 0xd0), true);
      g.Flush();
      HGDIOBJ font = SelectObject(memory, FFont);
      RECT caption{0, 0, w, h};
      SetTextColor(memory, disabled ? kDisabledGrey : kNavyText);
      DrawTextW(memory, text.c_str(), -1, &caption, DT_SINGLELINE | DT_VCENTER | DT_CENTER | DT_NOPREFIX);
      SelectObject(memory, font);
    } else {
      // The small flat buttons of the top bar.
      if (pressed) {
        // A translucent white (alpha 40) over the copied background marks a pressed top-bar
        // button.
        Gdiplus::SolidBrush shade(Gdiplus::Color(40, 255, 255, 255));
        g.FillRectangle(&shade, box);
      }
      g.Flush();
      HGDIOBJ font = SelectObject(memory, FSmallFont);
      SetTextColor(memory, pressed ? kWhite : kSilver);
      RECT caption{0, 0, w, h};
      DrawTextW(memory, text.c_str(), -1, &caption, DT_SINGLELINE | DT_VCENTER | DT_CENTER | DT_NOPREFIX);
      SelectObject(memory, font);
    }
  }
  // The finished button is copied to rcItem's position in the DC that Windows supplied.
  BitBlt(AItem.hDC, r.left, r.top, w, h, memory, 0, 0, SRCCOPY);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
}

}  // namespace qx
