#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

#include "clipboard/clipboard_bridge.h"

namespace qx {

// The Windows clipboard: a hidden message-only window that hears of every change through
// the format listener and, where a listener is not delivered, through a 500 ms poll of
// the sequence number. Main thread only.
class TqxClipboardSync : public IqxClipboardSync {
 public:
  TqxClipboardSync();
  ~TqxClipboardSync() override;
  TqxClipboardSync(const TqxClipboardSync&) = delete;
  TqxClipboardSync& operator=(const TqxClipboardSync&) = delete;

  void Start() override;
  void Stop() override;
  // Raises EqxRemote when the clipboard cannot be opened or its content not be read.
  TqxClipboardContent ReadLocal();
  void ApplyRemote(const TqxClipboardContent& AContent) override;
  void SetOnLocalContent(TqxClipboardContentEvent AEvent) override { FOnLocalContent = std::move(AEvent); }
  void SetPictureLimit(int64_t AValue) override { FPictureLimit = AValue; }
  HWND Window() const { return FWindow; }

 private:
  static LRESULT CALLBACK WindowProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam);
  void HandleChange();
  void WriteClipboard(const TqxClipboardContent& AContent, const TBytes& ADib);

  HWND FWindow = nullptr;
  bool FListening = false;
  bool FPolling = false;
  DWORD FLastSequence = 0;
  TqxClipboardEcho FEcho;
  TqxClipboardContentEvent FOnLocalContent;
  UINT FRtfFormat = 0;
  UINT FHtmlFormat = 0;
  int64_t FPictureLimit = TqxClipboardBridge::kDefaultMaxBytes;
};

// Pictures between the clipboard's device-independent bitmaps and PNG files (WIC).
TBytes DibToPng(const void* ADib, size_t ASize);
// A packed CF_DIB block: 32 bits per pixel, bottom-up. A picture that would take more than
// AMaxBytes unpacked is refused before it is decoded.
TBytes PngToDib(const TBytes& APng, int64_t AMaxBytes);

}  // namespace qx
