/*
 * Implements the Windows side of the clipboard sync. A hidden message-only window receives
 * clipboard update notices and a 500 ms poll timer, reads what the clipboard holds and reports it
 * through the local-content event, while ApplyRemote writes received content back. Pictures travel
 * as PNG: DibToPng lets GDI render any DIB into 32-bit pixels and encodes them with WIC, and
 * PngToDib decodes under a size limit into a bottom-up 32-bit DIB. FEcho links the two directions,
 * so a written remote content and what it reads back as are not reported as local changes. Events
 * flow only after Start, and the object is found through GWLP_USERDATA.
 */
#include "clipboard/win/clipboard_sync.h"
#include "core/win/com_ptr.h"

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <wincodec.h>

#include <cstring>
#include <vector>

#include "core/types.h"
#include "core/win/win_text.h"
#include "utils/format.h"

namespace qx {

namespace {

constexpr UINT_PTR kPollTimer = 1;
// The timer backs up the listener and calls HandleChange only when the clipboard sequence number
// has moved since the last handled change.
constexpr UINT kPollMs = 500;
constexpr wchar_t kWindowClass[] = L"TqxClipboardSyncWindow";

// COM for the calling thread as long as the scope lasts, whatever the thread had before.
struct TComScope {
  bool Entered = false;
  // S_FALSE, when COM is already there in the same mode, counts as success and is balanced too. A
  // thread in another apartment mode fails here and keeps its COM as it is.
  TComScope() { Entered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)); }
  ~TComScope() {
    if (Entered) CoUninitialize();
  }
};

// Throws through CheckHResult when WIC cannot be created; COM must already be entered on the
// thread.
TqxComPtr<IWICImagingFactory> NewFactory() {
  TqxComPtr<IWICImagingFactory> f;
  CheckHResult(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&f.P)),
               "WIC-Fabrik");
  return f;
}

// Opens the clipboard for the scope; another program holding it gets a few chances to let go.
class TClipboardOpen {
 public:
  // Up to 10 tries 10 ms apart, about 100 ms in all, before it throws; the destructor closes only
  // a clipboard that was opened.
  explicit TClipboardOpen(HWND AOwner) {
    for (int i = 0; i < 10 && !FOpen; ++i) {
      FOpen = OpenClipboard(AOwner) != 0;
      if (!FOpen) Sleep(10);
    }
    if (!FOpen) throw EqxRemote("Die Zwischenablage ist von einem anderen Programm belegt.");
  }
  ~TClipboardOpen() {
    if (FOpen) CloseClipboard();
  }

 private:
  bool FOpen = false;
};

// A null handle or a failed lock gives empty bytes; otherwise the whole block, as GlobalSize
// reports it, is copied.
TBytes GlobalBytes(HANDLE AData) {
  TBytes r;
  if (!AData) return r;
  const SIZE_T size = GlobalSize(AData);
  const void* p = GlobalLock(AData);
  if (!p) return r;
  r.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + size);
  GlobalUnlock(AData);
  return r;
}

// Hands a block to the clipboard, which owns it from then on.
void SetGlobal(UINT AFormat, const void* AData, size_t ASize) {
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, ASize);
  if (!memory) throw EqxRemote("Kein Speicher für die Zwischenablage.");
  void* p = GlobalLock(memory);
  std::memcpy(p, AData, ASize);
  GlobalUnlock(memory);
  // A refused block still belongs to this code, so it is freed before throwing.
  if (!SetClipboardData(AFormat, memory)) {
    GlobalFree(memory);
    throw EqxRemote(Format("Die Zwischenablage nimmt das Format %d nicht an.", static_cast<int64_t>(AFormat)));
  }
}

}  // namespace

// Rejects a header shorter than BITMAPINFOHEADER and sizes of 0 or above 32768; a negative
// biHeight, top-down, counts by its magnitude.
TBytes DibToPng(const void* ADib, size_t ASize) {
  if (ASize < sizeof(BITMAPINFOHEADER)) throw EqxRemote("Das Bild der Zwischenablage ist unvollständig.");
  const auto* info = static_cast<const BITMAPINFOHEADER*>(ADib);
  const LONG width = info->biWidth, height = info->biHeight < 0 ? -info->biHeight : info->biHeight;
  if (width <= 0 || height <= 0 || width > 32768 || height > 32768)
    throw EqxRemote("Das Bild der Zwischenablage hat keine brauchbare Größe.");
  // Pixels start after the header and the palette: 8 bits with biClrUsed 0 means 256 entries, so
  // the offset is 40 + 1024 = 1064. BI_BITFIELDS with the plain 40-byte header adds three 4-byte
  // masks.
  size_t colours = info->biClrUsed;
  if (colours == 0 && info->biBitCount <= 8) colours = size_t{1} << info->biBitCount;
  size_t offset = info->biSize + colours * sizeof(RGBQUAD);
  if (info->biSize == sizeof(BITMAPINFOHEADER) && info->biCompression == BI_BITFIELDS) offset += 3 * sizeof(DWORD);
  if (offset >= ASize) throw EqxRemote("Das Bild der Zwischenablage ist unvollständig.");
  const size_t stride = static_cast<size_t>(width) * 4;
  if (info->biCompression == BI_RGB || info->biCompression == BI_BITFIELDS) {
    // Rows are padded to 32 bits: width 3 at 24 bits gives (72 + 31) / 32 = 3 words, 12 bytes a
    // row. Compressed formats skip this size check.
    const size_t need = ((static_cast<size_t>(width) * info->biBitCount + 31) / 32) * 4 * height;
    if (offset + need > ASize) throw EqxRemote("Das Bild der Zwischenablage ist unvollständig.");
  }

  // Whatever the depth, palette or masks: GDI draws it into a plain 32-bit picture.
  BITMAPINFO target = {};
  target.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  target.bmiHeader.biWidth = width;
  // A negative height makes the section top-down, the row order later given to
  // CreateBitmapFromMemory.
  target.bmiHeader.biHeight = -height;
  target.bmiHeader.biPlanes = 1;
  target.bmiHeader.biBitCount = 32;
  target.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP section = CreateDIBSection(dc, &target, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!section || !bits) {
    DeleteDC(dc);
    throw EqxRemote("Für das Bild der Zwischenablage fehlt der Speicher.");
  }
  HGDIOBJ old = SelectObject(dc, section);
  const int lines =
      SetDIBitsToDevice(dc, 0, 0, width, height, 0, 0, 0, height, static_cast<const uint8_t*>(ADib) + offset,
                        reinterpret_cast<const BITMAPINFO*>(info), DIB_RGB_COLORS);
  // Makes sure GDI has finished drawing before the section's bits are read.
  GdiFlush();
  // The pixels are copied out before the section is freed, and a zero line count is acted on only
  // after cleanup, so no GDI object stays behind.
  std::vector<uint8_t> pixels(static_cast<const uint8_t*>(bits), static_cast<const uint8_t*>(bits) + stride * height);
  SelectObject(dc, old);
  DeleteObject(section);
  DeleteDC(dc);
  if (lines == 0) throw EqxRemote("Das Bild der Zwischenablage lässt sich nicht lesen.");

  TComScope com;
  auto factory = NewFactory();
  TqxComPtr<IWICBitmap> bitmap;
  CheckHResult(factory->CreateBitmapFromMemory(width, height, GUID_WICPixelFormat32bppBGR, static_cast<UINT>(stride),
                                               static_cast<UINT>(pixels.size()), pixels.data(), &bitmap.P),
               "WIC-Bild");
  TqxComPtr<IStream> stream;
  CheckHResult(CreateStreamOnHGlobal(nullptr, TRUE, &stream.P), "Speicherstrom");
  TqxComPtr<IWICBitmapEncoder> encoder;
  CheckHResult(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder.P), "PNG-Kodierer");
  CheckHResult(encoder->Initialize(stream.P, WICBitmapEncoderNoCache), "PNG-Kodierer");
  TqxComPtr<IWICBitmapFrameEncode> frame;
  CheckHResult(encoder->CreateNewFrame(&frame.P, nullptr), "PNG-Bild");
  CheckHResult(frame->Initialize(nullptr), "PNG-Bild");
  CheckHResult(frame->SetSize(width, height), "PNG-Bild");
  // The frame is requested as 24-bit BGR, without alpha; the fourth byte of the 32bppBGR source is
  // not kept.
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  CheckHResult(frame->SetPixelFormat(&format), "PNG-Bild");
  CheckHResult(frame->WriteSource(bitmap.P, nullptr), "PNG-Bild");
  CheckHResult(frame->Commit(), "PNG-Bild");
  CheckHResult(encoder->Commit(), "PNG-Kodierer");
  HGLOBAL memory = nullptr;
  // The stream owns its HGLOBAL; Stat gives the bytes actually written, and only those are copied.
  CheckHResult(GetHGlobalFromStream(stream.P, &memory), "Speicherstrom");
  STATSTG stat = {};
  CheckHResult(stream->Stat(&stat, STATFLAG_NONAME), "Speicherstrom");
  const auto* p = static_cast<const uint8_t*>(GlobalLock(memory));
  TBytes r(p, p + stat.cbSize.QuadPart);
  GlobalUnlock(memory);
  return r;
}

// Only the first frame is decoded.
TBytes PngToDib(const TBytes& APng, int64_t AMaxBytes) {
  if (APng.empty()) throw EqxRemote("Das Bild ist leer.");
  TComScope com;
  auto factory = NewFactory();
  TqxComPtr<IWICStream> stream;
  CheckHResult(factory->CreateStream(&stream.P), "WIC-Strom");
  CheckHResult(stream->InitializeFromMemory(const_cast<BYTE*>(APng.data()), static_cast<DWORD>(APng.size())),
               "WIC-Strom");
  TqxComPtr<IWICBitmapDecoder> decoder;
  CheckHResult(factory->CreateDecoderFromStream(stream.P, nullptr, WICDecodeMetadataCacheOnDemand, &decoder.P),
               "Das Bild ist kein lesbares PNG");
  TqxComPtr<IWICBitmapFrameDecode> frame;
  CheckHResult(decoder->GetFrame(0, &frame.P), "PNG-Bild");
  // The size from the header, before any pixel is decoded.
  UINT width = 0, height = 0;
  CheckHResult(frame->GetSize(&width, &height), "PNG-Bild");
  if (width == 0 || height == 0) throw EqxRemote("Das Bild hat keine brauchbare Größe.");
  // Checked before any pixel is decoded: 5000 x 4000 gives 80,000,000 bytes, over the 64 MiB
  // default, so it throws. Anything above 0x7FFFFFFF bytes is refused whatever AMaxBytes says,
  // which keeps the UINT sizes below in range.
  const uint64_t bytes = uint64_t(width) * height * 4;
  if (bytes > uint64_t(AMaxBytes) || bytes > 0x7FFFFFFFu)
    throw EqxRemote(Format("Das Bild mit %u x %u Bildpunkten wäre entpackt zu groß.", width, height));
  TqxComPtr<IWICBitmapSource> converted;
  CheckHResult(WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.P, &converted.P), "PNG-Umwandlung");
  const UINT stride = width * 4;
  std::vector<uint8_t> pixels(static_cast<size_t>(bytes));
  CheckHResult(converted->CopyPixels(nullptr, stride, static_cast<UINT>(pixels.size()), pixels.data()), "PNG-Bild");

  BITMAPINFOHEADER header = {};
  header.biSize = sizeof(header);
  header.biWidth = static_cast<LONG>(width);
  header.biHeight = static_cast<LONG>(height);  // bottom-up: what every program reads
  header.biPlanes = 1;
  header.biBitCount = 32;
  header.biCompression = BI_RGB;
  header.biSizeImage = static_cast<DWORD>(pixels.size());
  TBytes r(sizeof(header) + pixels.size());
  std::memcpy(r.data(), &header, sizeof(header));
  // Rows are mirrored while copying: decoded row 0, the top, lands in the last row of the
  // bottom-up DIB.
  for (UINT y = 0; y < height; ++y)
    std::memcpy(r.data() + sizeof(header) + static_cast<size_t>(height - 1 - y) * stride,
                pixels.data() + static_cast<size_t>(y) * stride, stride);
  return r;
}

// The class is registered only once per process; later instances find it through GetClassInfoExW.
TqxClipboardSync::TqxClipboardSync() {
  FRtfFormat = RegisterClipboardFormatW(L"Rich Text Format");
  FHtmlFormat = RegisterClipboardFormatW(L"HTML Format");
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  if (!GetClassInfoExW(instance, kWindowClass, &wc)) {
    wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &TqxClipboardSync::WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);
  }
  // HWND_MESSAGE makes a message-only window: it is never shown and only receives messages.
  FWindow = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (!FWindow) throw EqxRemote("Das Fenster für die Zwischenablage ließ sich nicht anlegen.");
  // WindowProc finds the object here; messages that come before this line, or after the destructor
  // clears it, go to DefWindowProcW.
  SetWindowLongPtrW(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

TqxClipboardSync::~TqxClipboardSync() {
  Stop();
  if (FWindow) {
    SetWindowLongPtrW(FWindow, GWLP_USERDATA, 0);
    DestroyWindow(FWindow);
  }
}

// Each part starts only when it is not already running, so Start may be called again. The message
// filter lets WM_CLIPBOARDUPDATE through to the window.
void TqxClipboardSync::Start() {
  if (!FListening) {
    ChangeWindowMessageFilterEx(FWindow, WM_CLIPBOARDUPDATE, MSGFLT_ALLOW, nullptr);
    FListening = AddClipboardFormatListener(FWindow) != 0;
  }
  if (!FPolling) {
    FLastSequence = GetClipboardSequenceNumber();
    FPolling = SetTimer(FWindow, kPollTimer, kPollMs, nullptr) != 0;
  }
}

// The flags are cleared in any case, so a later Start sets both up again.
void TqxClipboardSync::Stop() {
  if (FPolling) KillTimer(FWindow, kPollTimer);
  FPolling = false;
  if (FListening) RemoveClipboardFormatListener(FWindow);
  FListening = false;
}

LRESULT CALLBACK TqxClipboardSync::WindowProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  auto* self = reinterpret_cast<TqxClipboardSync*>(GetWindowLongPtrW(AWnd, GWLP_USERDATA));
  if (self && AMsg == WM_CLIPBOARDUPDATE) {
    self->HandleChange();
    return 0;
  }
  if (self && AMsg == WM_TIMER && AWParam == kPollTimer) {
    // The timer acts only while at least one of the two is on and the sequence number has moved
    // since the last handled change.
    if ((self->FListening || self->FPolling) && GetClipboardSequenceNumber() != self->FLastSequence)
      self->HandleChange();
    return 0;
  }
  return DefWindowProcW(AWnd, AMsg, AWParam, ALParam);
}

void TqxClipboardSync::HandleChange() {
  // Taken before reading, so a change made during the read still differs for the next poll.
  // FLastSequence moves only after a read that did not throw.
  const DWORD sequence = GetClipboardSequenceNumber();
  try {
    if (FOnLocalContent) {
      const TqxClipboardContent content = ReadLocal();
      // Only what went out counts as sent: what did not is news when copied again.
      if (content.Kind != ckNone && FEcho.IsNews(content) && FOnLocalContent(content)) FEcho.NoteSent(content);
    }
    FLastSequence = sequence;
  } catch (...) {
    // Held open by another program or half written: the next tick tries again.
  }
}

// Takes one kind, in this order: file list, then picture, then text. A clipboard holding none of
// them gives empty content of kind ckNone.
TqxClipboardContent TqxClipboardSync::ReadLocal() {
  TqxClipboardContent r;
  TClipboardOpen open(FWindow);
  if (HANDLE drop = GetClipboardData(CF_HDROP)) {
    const auto hdrop = static_cast<HDROP>(drop);
    // 0xFFFFFFFF asks for the number of files; each name's length is asked first, and room for the
    // terminator is added.
    const UINT count = DragQueryFileW(hdrop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
      const UINT length = DragQueryFileW(hdrop, i, nullptr, 0);
      std::wstring name(length + 1, L'\0');
      DragQueryFileW(hdrop, i, name.data(), length + 1);
      name.resize(length);
      if (!name.empty()) r.Files.push_back(Utf8FromWide(name));
    }
    if (!r.Files.empty()) {
      r.Kind = ckFiles;
      return r;
    }
  }
  // CF_BITMAP alone is accepted because Windows makes CF_DIB from it on request.
  if (IsClipboardFormatAvailable(CF_DIB) || IsClipboardFormatAvailable(CF_BITMAP)) {
    if (HANDLE dib = GetClipboardData(CF_DIB)) {
      const void* p = GlobalLock(dib);
      const SIZE_T size = GlobalSize(dib);
      if (p && size >= sizeof(BITMAPINFOHEADER)) {
        const auto* header = static_cast<const BITMAPINFOHEADER*>(p);
        // Only a positive width and a non-zero height go to DibToPng, with the lock released on
        // every path; other DIBs fall through to text.
        if (header->biWidth > 0 && header->biHeight != 0) {
          try {
            r.Png = DibToPng(p, size);
          } catch (...) {
            GlobalUnlock(dib);
            throw;
          }
          GlobalUnlock(dib);
          r.Kind = ckImage;
          return r;
        }
      }
      if (p) GlobalUnlock(dib);
    }
  }
  if (HANDLE text = GetClipboardData(CF_UNICODETEXT)) {
    const auto* p = static_cast<const wchar_t*>(GlobalLock(text));
    if (p) {
      // The length is bounded by the block size, so a block without a terminator is not read past
      // its end.
      const size_t limit = GlobalSize(text) / sizeof(wchar_t);
      size_t length = 0;
      while (length < limit && p[length]) ++length;
      r.Text = Utf8FromWide(std::wstring_view(p, length));
      GlobalUnlock(text);
    }
    // Empty text counts as nothing; RTF and HTML are taken only together with non-empty text.
    if (!r.Text.empty()) {
      r.Kind = ckText;
      if (FRtfFormat) r.Rtf = GlobalBytes(GetClipboardData(FRtfFormat));
      if (FHtmlFormat) r.Html = GlobalBytes(GetClipboardData(FHtmlFormat));
      return r;
    }
    r.Text.clear();
  }
  return TqxClipboardContent();
}

void TqxClipboardSync::ApplyRemote(const TqxClipboardContent& AContent) {
  if (AContent.Kind == ckNone) return;
  // The echo is told before the write, so the update notice the write causes finds this content
  // not news.
  FEcho.NoteApplied(AContent);
  // Prepared before the clipboard is emptied, so a bad picture leaves the user's content.
  TBytes dib;
  if (AContent.Kind == ckImage) dib = PngToDib(AContent.Png, FPictureLimit);
  WriteClipboard(AContent, dib);
  // A picture reads back as a newly encoded PNG with other bytes; the user's next
  // change must still tell it apart from this one.
  if (AContent.Kind == ckImage) {
    try {
      FEcho.NoteReadBack(ReadLocal());
    } catch (...) {
      // Not readable now: then the next change is taken as the user's.
    }
  }
}

// Gets the DIB already prepared. EmptyClipboard also makes the window that opened the clipboard
// its owner.
void TqxClipboardSync::WriteClipboard(const TqxClipboardContent& AContent, const TBytes& ADib) {
  TClipboardOpen open(FWindow);
  EmptyClipboard();
  switch (AContent.Kind) {
    case ckText: {
      const std::wstring text = WideFromUtf8(AContent.Text);
      // The size includes the terminator.
      SetGlobal(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
      if (!AContent.Rtf.empty() && FRtfFormat) SetGlobal(FRtfFormat, AContent.Rtf.data(), AContent.Rtf.size());
      if (!AContent.Html.empty() && FHtmlFormat) SetGlobal(FHtmlFormat, AContent.Html.data(), AContent.Html.size());
      break;
    }
    case ckImage: SetGlobal(CF_DIB, ADib.data(), ADib.size()); break;
    case ckFiles: {
      // CF_HDROP layout: a DROPFILES header whose pFiles is the offset of the first path, then
      // each path as a wide string with its terminator.
      std::vector<uint8_t> block(sizeof(DROPFILES));
      DROPFILES header = {};
      header.pFiles = sizeof(DROPFILES);
      header.fWide = TRUE;
      std::memcpy(block.data(), &header, sizeof(header));
      for (const auto& f : AContent.Files) {
        const std::wstring name = WideFromUtf8(f);
        const auto* b = reinterpret_cast<const uint8_t*>(name.c_str());
        block.insert(block.end(), b, b + (name.size() + 1) * sizeof(wchar_t));
      }
      // One more wide NUL, an empty string, ends the list.
      block.insert(block.end(), sizeof(wchar_t), 0);
      SetGlobal(CF_HDROP, block.data(), block.size());
      break;
    }
    case ckNone: break;
  }
}

}  // namespace qx
