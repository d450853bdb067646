/*
 * Reads the pointer's position, visibility and handle, and turns a cursor handle into a snapshot
 * of its size, hotspot and pixels. CaptureCursorShape sizes the cursor from its icon bitmaps, then
 * draws it twice with Render, once over opaque black and once over opaque white. It hands both
 * renderings on to build the pixels and the shape ID.
 */
#include "screen/win/win_cursor.h"

#include <windows.h>

#include <cstring>

namespace qx {

bool TqxWinCursorReader::ReadCursor(bool& AShowing, uintptr_t& AHandle, int32_t& AX, int32_t& AY) {
  CURSORINFO ci{};
  ci.cbSize = sizeof(ci);
  if (!GetCursorInfo(&ci)) return false;
  AShowing = (ci.flags & CURSOR_SHOWING) != 0;
  AHandle = reinterpret_cast<uintptr_t>(ci.hCursor);
  AX = ci.ptScreenPos.x;
  AY = ci.ptScreenPos.y;
  return true;
}

namespace {

// Draws the cursor on an opaque background of the given colour and returns the pixels.
bool Render(HCURSOR ACursor, int32_t AW, int32_t AH, uint32_t ABackground, TBytes& APixels) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = AW;
  bi.bmiHeader.biHeight = -AH;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  // The screen DC is only needed to create a compatible memory DC, so it is released at once.
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  ReleaseDC(nullptr, screen);
  if (!dc) return false;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (bmp && bits) {
    HGDIOBJ old = SelectObject(dc, bmp);
    auto* p = static_cast<uint32_t*>(bits);
    // Every pixel is pre-filled with the background colour, so pixels the cursor leaves
    // transparent keep it.
    for (size_t i = 0; i < static_cast<size_t>(AW) * AH; i++) p[i] = ABackground;
    ok = DrawIconEx(dc, 0, 0, ACursor, AW, AH, 0, nullptr, DI_NORMAL) != FALSE;
    // GdiFlush makes sure queued drawing has reached the DIB bits before they are copied out.
    GdiFlush();
    APixels.assign(static_cast<uint8_t*>(bits), static_cast<uint8_t*>(bits) + static_cast<size_t>(AW) * AH * 4);
    SelectObject(dc, old);
  }
  if (bmp) DeleteObject(bmp);
  DeleteDC(dc);
  return ok;
}

}  // namespace

bool TqxWinCursorReader::CaptureCursorShape(uintptr_t AHandle, TqxCursorSnapshot& ASnapshot) {
  HCURSOR cursor = reinterpret_cast<HCURSOR>(AHandle);
  ICONINFO ii{};
  // GetIconInfo hands over new bitmaps; they are deleted below on every path once the size has
  // been read.
  if (!GetIconInfo(cursor, &ii)) return false;
  BITMAP bm{};
  int32_t w = 0;
  int32_t h = 0;
  if (ii.hbmColor && GetObjectW(ii.hbmColor, sizeof(bm), &bm)) {
    w = bm.bmWidth;
    h = bm.bmHeight;
  } else if (ii.hbmMask && GetObjectW(ii.hbmMask, sizeof(bm), &bm)) {
    w = bm.bmWidth;
    // A monochrome cursor keeps its AND and XOR masks stacked in one bitmap, so a 32x64 mask gives
    // a 32x32 cursor.
    h = bm.bmHeight / 2;  // AND and XOR halves
  }
  if (ii.hbmColor) DeleteObject(ii.hbmColor);
  if (ii.hbmMask) DeleteObject(ii.hbmMask);
  if (w <= 0 || h <= 0) return false;
  TBytes black;
  TBytes white;
  // Over black and over white, opaque pixels come out the same while transparent and inverting
  // pixels differ. Those differences are what the two renderings carry into
  // CursorPixelsFromRenderings.
  if (!Render(cursor, w, h, 0xFF000000u, black) || !Render(cursor, w, h, 0xFFFFFFFFu, white)) return false;
  ASnapshot = TqxCursorSnapshot();
  ASnapshot.Width = w;
  ASnapshot.Height = h;
  ASnapshot.HotX = static_cast<int32_t>(ii.xHotspot);
  ASnapshot.HotY = static_cast<int32_t>(ii.yHotspot);
  ASnapshot.Pixels = CursorPixelsFromRenderings(black, white);
  ASnapshot.ShapeID = CursorShapeID(ASnapshot.Pixels);
  ASnapshot.Visible = true;
  return true;
}

}  // namespace qx
