// The test window program the end-to-end tests and the capture benchmark rely on.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

#include "core/win/win_text.h"
#include "pattern_app_layout.h"
#include "pattern_app_process.h"
#include "test_support.h"
#include "utils/format.h"

using namespace qx;
using namespace qx::pattern_app;

namespace {

// Tests the condition before checking the time, so it is evaluated at least once even with a zero
// timeout; it then polls every 20 ms.
bool WaitUntil(const std::function<bool()>& ACondition, DWORD ATimeoutMs = 20000) {
  const ULONGLONG end = GetTickCount64() + ATimeoutMs;
  for (;;) {
    if (ACondition()) return true;
    if (GetTickCount64() >= end) return false;
    Sleep(20);
  }
}

uint32_t ScreenRgb(int AX, int AY) {
  HDC screen = GetDC(nullptr);
  COLORREF c = GetPixel(screen, AX, AY);
  ReleaseDC(nullptr, screen);
  // GetPixel's COLORREF holds red in the low byte, so the channels are moved into 0xRRGGBB order.
  return (uint32_t(GetRValue(c)) << 16) | (uint32_t(GetGValue(c)) << 8) | GetBValue(c);
}

// Screen pixels of one client rectangle as 0xRRGGBB.
std::vector<uint32_t> ScreenPixels(int AX, int AY, int AW, int AH) {
  std::vector<uint32_t> pixels(size_t(AW) * AH);
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  // A negative height makes the DIB top-down, so row 0 is the top row of the captured rectangle.
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), AW, -AH, 1, 32, BI_RGB};
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, AW, AH, screen, AX, AY, SRCCOPY);
  // Finishes the BitBlt before the bits are read directly.
  GdiFlush();
  std::copy_n(static_cast<const uint32_t*>(bits), pixels.size(), pixels.begin());
  // Only the low three bytes are colour, so the fourth is cleared before comparing.
  for (uint32_t& p : pixels) p &= 0xFFFFFF;
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return pixels;
}

std::string Text(HWND AWnd) {
  wchar_t buffer[256] = {};
  GetWindowTextW(AWnd, buffer, 256);
  return Utf8FromWide(buffer);
}

TRectI ClientRectOf(HWND AChild, HWND AParent) {
  RECT r;
  GetWindowRect(AChild, &r);
  // With a count of 2, the RECT is mapped as its two corner points from screen to parent client
  // coordinates.
  MapWindowPoints(nullptr, AParent, reinterpret_cast<POINT*>(&r), 2);
  return {r.left, r.top, r.right, r.bottom};
}

class PatternApp : public ::testing::Test {
 protected:
  std::string OutFile() const { return FDir.File("ereignisse.txt"); }

 private:
  test::TTempDir FDir;
};

TEST_F(PatternApp, ShowsTheLayoutAndReportsClicksFocusAndText) {
  const int x = 60, y = 50;
  TPatternAppProcess app(QX_PATTERN_APP, OutFile(), Format("--x %d --y %d --seconds 60", x, y));
  ASSERT_TRUE(app.Started());
  HWND wnd = app.WaitForReady();
  ASSERT_NE(wnd, nullptr) << "no ready line";
  ASSERT_TRUE(IsWindow(wnd));
  std::string line;
  // A timeout of 0 requires the focus line to be there already.
  EXPECT_TRUE(app.WaitForLine("focus", line, 0)) << "the edit field has the focus before ready";

  RECT window;
  GetWindowRect(wnd, &window);
  EXPECT_EQ(window.left, x);
  EXPECT_EQ(window.top, y);
  RECT client;
  GetClientRect(wnd, &client);
  EXPECT_EQ(client.right, kWidth);
  EXPECT_EQ(client.bottom, kHeight);

  struct TProbe {
    int X, Y;
    uint32_t Rgb;
  };
  std::vector<TProbe> probes;
  for (int i = 0; i < kBlockCount; ++i) {
    const TRectI b = BlockRect(i);
    // Each block is probed 2 pixels inside its top-left corner, at its centre, and 3 pixels inside
    // its bottom-right corner.
    probes.push_back({b.Left + 2, b.Top + 2, kBlockColours[i]});
    probes.push_back({b.CenterX(), b.CenterY(), kBlockColours[i]});
    probes.push_back({b.Right - 3, b.Bottom - 3, kBlockColours[i]});
  }
  probes.push_back({kLowerRect.Left + 5, kLowerRect.Bottom - 5, kLowerColour});
  probes.push_back({kLowerRect.Left + 5, kLowerRect.Top + 5, kLowerColour});
  auto matches = [&] {
    return std::all_of(probes.begin(), probes.end(),
                       [&](const TProbe& p) { return ScreenRgb(x + p.X, y + p.Y) == p.Rgb; });
  };
  // The per-probe expectations run only after the wait times out, so a failure names each wrong
  // probe.
  if (!WaitUntil(matches)) {
    for (const TProbe& p : probes) {
      EXPECT_EQ(ScreenRgb(x + p.X, y + p.Y), p.Rgb) << "at client " << p.X << "," << p.Y;
    }
  }

  HWND button = GetDlgItem(wnd, kButtonId);
  HWND edit = GetDlgItem(wnd, kEditId);
  ASSERT_TRUE(button && edit);
  EXPECT_EQ(Text(button), kButtonText);
  for (auto [child, rect] : {std::pair{button, kButtonRect}, std::pair{edit, kEditRect}}) {
    const TRectI r = ClientRectOf(child, wnd);
    EXPECT_TRUE(r.Left == rect.Left && r.Top == rect.Top && r.Right == rect.Right && r.Bottom == rect.Bottom)
        << r.Left << "," << r.Top << "," << r.Right << "," << r.Bottom;
  }

  SendMessageW(button, BM_CLICK, 0, 0);
  EXPECT_TRUE(app.WaitForLine("click", line));
  const std::string typed = "Grüße aus Köln – ½ €";
  // Text outside ASCII checks that the app reports it back in UTF-8 unchanged.
  SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(WideFromUtf8(typed).c_str()));
  EXPECT_TRUE(app.WaitForLine("text", line));
  EXPECT_EQ(line, "text " + typed);

  PostMessageW(wnd, WM_CLOSE, 0, 0);
  // Closing the window must end the app with exit code 0.
  EXPECT_EQ(app.WaitForExit(20000), 0);
}

TEST_F(PatternApp, ScrollModeKeepsChangingItsPicture) {
  TPatternAppProcess app(QX_PATTERN_APP, OutFile(), "--x 20 --y 20 --scroll --seconds 60");
  HWND wnd = app.WaitForReady();
  ASSERT_NE(wnd, nullptr) << "no ready line";
  // Scroll mode has no button.
  EXPECT_EQ(GetDlgItem(wnd, kButtonId), nullptr);
  std::vector<uint32_t> first = ScreenPixels(20, 20, kWidth, kHeight);
  // Text on white: some pixels differ from the background.
  EXPECT_TRUE(WaitUntil([&] {
    first = ScreenPixels(20, 20, kWidth, kHeight);
    // Done once at least one pixel differs from white, i.e. text has been drawn.
    return std::count(first.begin(), first.end(), 0xFFFFFFu) < std::ptrdiff_t(first.size());
  }));
  EXPECT_TRUE(WaitUntil([&] { return ScreenPixels(20, 20, kWidth, kHeight) != first; }));
  PostMessageW(wnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(app.WaitForExit(20000), 0);
}

// The latency benchmark compares these stamps with the clock of native programs and pairs
// each flip line with the colour the screen shows.
TEST_F(PatternApp, StampsItsLinesAndFlipsTheFirstBlock) {
  auto unixMs = [] {
    // Milliseconds since the epoch, with microsecond precision kept in the fraction.
    return double(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count()) /
           1000.0;
  };
  const double started = unixMs();
  TPatternAppProcess app(QX_PATTERN_APP, OutFile(), "--x 20 --y 20 --stamp --flip 150 --seconds 60");
  const TRectI block = BlockRect(kFlipBlock);
  const int bx = 20 + block.CenterX(), by = 20 + block.CenterY();
  // The block must first show the flip colour, then go back to its own colour.
  EXPECT_TRUE(WaitUntil([&] { return ScreenRgb(bx, by) == kFlipColour; }));
  EXPECT_TRUE(WaitUntil([&] { return ScreenRgb(bx, by) == kBlockColours[kFlipBlock]; }));

  struct TLine {
    double Wall;
    std::string Text;
  };
  std::vector<TLine> lines;
  std::vector<std::string> raw, flips;
  ASSERT_TRUE(WaitUntil([&] {
    // Each poll re-parses every line from the start, so nothing is counted twice.
    lines.clear(), flips.clear();
    raw = app.Lines();
    for (const std::string& l : raw) {
      char* end = nullptr;
      const double wall = std::strtod(l.c_str(), &end);
      // Each line must start with a number followed by a space; an unstamped line makes the poll
      // fail and retry.
      if (end == l.c_str() || *end != ' ') return false;
      lines.push_back({wall, end + 1});
      // rfind with position 0 matches only at the start, so this is a prefix test for "flip".
      if (lines.back().Text.rfind("flip", 0) == 0) flips.push_back(lines.back().Text);
    }
    return flips.size() >= 3;
  })) << "unstamped lines or too few flips: "
      << raw.size() << " lines";
  const double ended = unixMs();
  for (size_t i = 0; i < lines.size(); ++i) {
    // Every stamp must lie between the times taken around the run and must never go backwards.
    EXPECT_TRUE(lines[i].Wall >= started && lines[i].Wall <= ended)
        << Format("%.3f not within %.3f..%.3f", lines[i].Wall, started, ended);
    if (i > 0) {
      EXPECT_GE(lines[i].Wall, lines[i - 1].Wall);
    }
  }
  EXPECT_EQ(flips[0], "flip 00FFFF");
  EXPECT_EQ(flips[1], "flip FF0000");
  EXPECT_EQ(flips[2], "flip 00FFFF");
}

TEST_F(PatternApp, RefusesBadArguments) {
  // Each bad argument line must make the app exit with code 2.
  for (const char* args : {"--x", "--y zwei", "--seconds 0", "--flip 0", "--flip", "--unbekannt"}) {
    SCOPED_TRACE(args);
    TPatternAppProcess app(QX_PATTERN_APP, OutFile(), args);
    EXPECT_EQ(app.WaitForExit(20000), 2);
  }
}

}  // namespace
