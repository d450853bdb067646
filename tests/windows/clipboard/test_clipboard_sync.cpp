#include "clipboard/win/clipboard_sync.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <cstring>
#include <vector>

#include "core/win/win_text.h"
#include "test_support.h"
#include "utils/file_io.h"

using namespace qx;
using namespace qx::test;

namespace {

// 3 x 2 pixels, written by a separate tool: red, green, blue / white, black, #123456.
const TBytes kPng = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
                     0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0x12, 0x16, 0xf1,
                     0x4d, 0x00, 0x00, 0x00, 0x15, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xc0,
                     0x00, 0xc1, 0xff, 0xff, 0x83, 0x68, 0x21, 0x93, 0x30, 0x00, 0x45, 0xc3, 0x06, 0x97, 0xe1, 0x56,
                     0xa5, 0xbc, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
const uint32_t kPixels[2][3] = {{0xFF0000, 0x00FF00, 0x0000FF}, {0xFFFFFF, 0x000000, 0x123456}};

// Another program's view of the clipboard: plain Win32 calls, own window.
class TOtherProgram {
 public:
  TOtherProgram() {
    FWindow = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  }
  ~TOtherProgram() { DestroyWindow(FWindow); }
  void Put(UINT AFormat, const void* AData, size_t ASize) {
    ASSERT_TRUE(OpenClipboard(FWindow));
    EmptyClipboard();
    HGLOBAL m = GlobalAlloc(GMEM_MOVEABLE, ASize);
    std::memcpy(GlobalLock(m), AData, ASize);
    GlobalUnlock(m);
    SetClipboardData(AFormat, m);
    CloseClipboard();
  }
  void PutText(const std::wstring& AText) { Put(CF_UNICODETEXT, AText.c_str(), (AText.size() + 1) * 2); }
  TBytes Get(UINT AFormat) {
    TBytes r;
    if (!OpenClipboard(FWindow)) return r;
    if (HANDLE h = GetClipboardData(AFormat)) {
      const auto* p = static_cast<const uint8_t*>(GlobalLock(h));
      r.assign(p, p + GlobalSize(h));
      GlobalUnlock(h);
    }
    CloseClipboard();
    return r;
  }

 private:
  HWND FWindow = nullptr;
};

// Runs the thread's messages until ADone or a generous limit.
void PumpUntil(const std::function<bool()>& ADone, int AMaxMs = 5000) {
  for (int waited = 0; !ADone() && waited < AMaxMs; waited += 20) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(20);
  }
}

TqxClipboardContent TextContent(const std::string& AText, const std::string& ARtf = "", const std::string& AHtml = "") {
  TqxClipboardContent c;
  c.Kind = ckText;
  c.Text = AText;
  c.Rtf = BytesOf(ARtf);
  c.Html = BytesOf(AHtml);
  return c;
}

TEST(ClipboardSync, TextWithRichFormsRoundTripsThroughTheSystemClipboard) {
  TqxClipboardSync sync;
  TOtherProgram other;
  sync.ApplyRemote(TextContent("Grüße 😀 aus der Ferne", "{\\rtf1 Gr\\'fc\\'dfe}", "Version:0.9\r\n<b>G</b>"));
  const TBytes raw = other.Get(CF_UNICODETEXT);
  ASSERT_GE(raw.size(), 2u);
  EXPECT_EQ(Utf8FromWide(reinterpret_cast<const wchar_t*>(raw.data())), "Grüße 😀 aus der Ferne");
  EXPECT_EQ(TextOf(other.Get(RegisterClipboardFormatW(L"Rich Text Format"))), "{\\rtf1 Gr\\'fc\\'dfe}");
  const TqxClipboardContent back = sync.ReadLocal();
  EXPECT_EQ(back.Kind, ckText);
  EXPECT_EQ(back.Text, "Grüße 😀 aus der Ferne");
  EXPECT_EQ(TextOf(back.Html), "Version:0.9\r\n<b>G</b>");
  // An empty text is nothing.
  other.PutText(L"");
  EXPECT_EQ(sync.ReadLocal().Kind, ckNone);
}

TEST(ClipboardSync, PictureBecomesABitmapWithThePngsPixelsAndComesBackAsPng) {
  TqxClipboardSync sync;
  TOtherProgram other;
  TqxClipboardContent image;
  image.Kind = ckImage;
  image.Png = kPng;
  sync.ApplyRemote(image);
  const TBytes dib = other.Get(CF_DIB);
  ASSERT_GE(dib.size(), sizeof(BITMAPINFOHEADER) + 24);
  BITMAPINFOHEADER h;
  std::memcpy(&h, dib.data(), sizeof(h));
  ASSERT_EQ(h.biWidth, 3);
  ASSERT_EQ(h.biHeight, 2);
  ASSERT_EQ(h.biBitCount, 32);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      const uint8_t* p = dib.data() + h.biSize + ((1 - y) * 3 + x) * 4;  // bottom-up BGRA
      EXPECT_EQ(static_cast<uint32_t>(p[2] << 16 | p[1] << 8 | p[0]), kPixels[y][x]) << x << "," << y;
    }
  // Read back as PNG, then placed again: the same pixels.
  const TqxClipboardContent back = sync.ReadLocal();
  ASSERT_EQ(back.Kind, ckImage);
  ASSERT_GT(back.Png.size(), 8u);
  EXPECT_EQ(std::memcmp(back.Png.data(), "\x89PNG", 4), 0);
  const TBytes again = PngToDib(back.Png, TqxClipboardBridge::kDefaultMaxBytes);
  ASSERT_EQ(again.size(), dib.size());
  EXPECT_EQ(std::memcmp(again.data() + 40, dib.data() + 40, 24), 0);
  // A PNG that is none leaves the user's clipboard alone.
  other.PutText(L"bleibt");
  TqxClipboardContent broken;
  broken.Kind = ckImage;
  broken.Png = BytesOf("kein Bild");
  EXPECT_THROW(sync.ApplyRemote(broken), EqxRemote);
  EXPECT_EQ(sync.ReadLocal().Text, "bleibt");
}

// A picture that would unpack beyond the limit is refused before it is decoded, and the
// user's clipboard stays as it was.
TEST(ClipboardSync, APictureTooLargeUnpackedIsRefusedBeforeDecoding) {
  EXPECT_THROW(PngToDib(kPng, 3 * 2 * 4 - 1), EqxRemote);
  EXPECT_EQ(PngToDib(kPng, 3 * 2 * 4).size(), sizeof(BITMAPINFOHEADER) + 3 * 2 * 4);
  TqxClipboardSync sync;
  TOtherProgram other;
  other.PutText(L"bleibt");
  sync.SetPictureLimit(23);
  TqxClipboardContent image;
  image.Kind = ckImage;
  image.Png = kPng;
  EXPECT_THROW(sync.ApplyRemote(image), EqxRemote);
  EXPECT_EQ(sync.ReadLocal().Text, "bleibt");
}

TEST(ClipboardSync, AFileListIsReadAndWrittenAsDropFiles) {
  TTempDir dir;
  TqxClipboardSync sync;
  TOtherProgram other;
  const std::vector<std::string> files = {dir.File("erste Datei.txt"), dir.File("zweite-ä.bin")};
  // As Explorer puts it: DROPFILES with wide names.
  std::vector<uint8_t> block(sizeof(DROPFILES));
  DROPFILES header = {};
  header.pFiles = sizeof(DROPFILES);
  header.fWide = TRUE;
  std::memcpy(block.data(), &header, sizeof(header));
  for (const auto& f : files) {
    const std::wstring w = WideFromUtf8(f);
    const auto* b = reinterpret_cast<const uint8_t*>(w.c_str());
    block.insert(block.end(), b, b + (w.size() + 1) * 2);
  }
  block.insert(block.end(), 2, 0);
  other.Put(CF_HDROP, block.data(), block.size());
  const TqxClipboardContent read = sync.ReadLocal();
  ASSERT_EQ(read.Kind, ckFiles);
  EXPECT_EQ(read.Files, files);

  TqxClipboardContent remote;
  remote.Kind = ckFiles;
  remote.Files = {dir.File("c.txt")};
  sync.ApplyRemote(remote);
  const TBytes written = other.Get(CF_HDROP);
  const std::wstring name = WideFromUtf8(dir.File("c.txt"));
  ASSERT_EQ(written.size(), 20 + (name.size() + 2) * 2);
  EXPECT_EQ(written[0], 20);
  EXPECT_EQ(written[16], 1);  // wide names
  EXPECT_EQ(std::memcmp(written.data() + 20, name.c_str(), name.size() * 2), 0);
  EXPECT_EQ(sync.ReadLocal().Files, remote.Files);
}

TEST(ClipboardSync, ReportsAnotherProgramsCopyOnceAndNeverWhatItAppliedItself) {
  TqxClipboardSync sync;
  TOtherProgram other;
  std::vector<std::string> reported;
  sync.SetOnLocalContent([&](const TqxClipboardContent& AContent) {
    reported.push_back(AContent.Text);
    return true;
  });
  sync.Start();
  other.PutText(L"vom Benutzer");
  PumpUntil([&] { return !reported.empty(); });
  ASSERT_EQ(reported, std::vector<std::string>{"vom Benutzer"});
  other.PutText(L"vom Benutzer");  // the same again: nothing new
  sync.ApplyRemote(TextContent("vom Techniker"));
  PumpUntil([] { return false; }, 1200);  // the listener and two poll ticks
  EXPECT_EQ(reported.size(), 1u);
  // Once the technician's text replaced it, the user's text is news again.
  other.PutText(L"vom Benutzer");
  PumpUntil([&] { return reported.size() >= 2; });
  EXPECT_EQ(reported, (std::vector<std::string>{"vom Benutzer", "vom Benutzer"}));
  // A picture comes back from the clipboard as other PNG bytes: still not reported.
  TqxClipboardContent image;
  image.Kind = ckImage;
  image.Png = kPng;
  sync.ApplyRemote(image);
  PumpUntil([] { return false; }, 1200);
  EXPECT_EQ(reported.size(), 2u);
  sync.Stop();
  other.PutText(L"gestoppt");
  PumpUntil([] { return false; }, 700);
  EXPECT_EQ(reported.size(), 2u);
}

// A copy the bridge did not send (no technician yet) is reported again when the user copies
// the same once more; one that went out is not.
TEST(ClipboardSync, OnlyWhatWentOutCountsAsSent) {
  TqxClipboardSync sync;
  TOtherProgram other;
  std::vector<std::string> reported;
  bool sends = false;
  sync.SetOnLocalContent([&](const TqxClipboardContent& AContent) {
    reported.push_back(AContent.Text);
    return sends;
  });
  sync.Start();
  other.PutText(L"vor dem Beitritt");
  PumpUntil([&] { return reported.size() >= 1; });
  sends = true;
  other.PutText(L"vor dem Beitritt");
  PumpUntil([&] { return reported.size() >= 2; });
  other.PutText(L"vor dem Beitritt");
  PumpUntil([] { return false; }, 1200);  // the listener and two poll ticks
  EXPECT_EQ(reported, (std::vector<std::string>{"vor dem Beitritt", "vor dem Beitritt"}));
  sync.Stop();
}

}  // namespace
