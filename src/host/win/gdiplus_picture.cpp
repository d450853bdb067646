/*
 * Turns image bytes into GDI+ bitmaps that stand on their own, and loads the module's built-in
 * agent pictures into an image collection. DecodeGdiPlusPicture calls EnsureGdiPlus before it
 * makes any Bitmap. It then redraws the decoded image into a fresh 32-bit ARGB bitmap, so the
 * memory stream can be released. LoadBuiltInAgents lists the string-named resources of the agent
 * type, reads each one and passes it to the collection under its lower-cased name.
 */
#include "host/win/gdiplus_picture.h"

#include <shlwapi.h>

#include "core/win/gdiplus_include.h"

#include <vector>

#include "core/win/win_text.h"
#include "host/win/brand_resource.h"
#include "utils/format.h"
#include "utils/unicode.h"

namespace qx {

// Takes ownership of the bitmap; Width and Height dereference it without a null check, so it must
// not be null.
TqxGdiPlusPicture::TqxGdiPlusPicture(std::unique_ptr<Gdiplus::Bitmap> ABitmap) : FBitmap(std::move(ABitmap)) {}
TqxGdiPlusPicture::~TqxGdiPlusPicture() = default;
int TqxGdiPlusPicture::Width() const { return static_cast<int>(FBitmap->GetWidth()); }
int TqxGdiPlusPicture::Height() const { return static_cast<int>(FBitmap->GetHeight()); }

bool EnsureGdiPlus() {
  // Kept for the life of the process: windows may paint pictures until the very end.
  static const bool started = [] {
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    return Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok;
  }();
  return started;
}

std::shared_ptr<IqxPicture> DecodeGdiPlusPicture(const TBytes& ABytes, std::string& AError) {
  AError.clear();
  if (!EnsureGdiPlus()) {
    AError = "GDI+ steht nicht zur Verfügung.";
    return nullptr;
  }
  if (ABytes.empty()) {
    AError = "Das Bild ist leer.";
    return nullptr;
  }
  // SHCreateMemStream copies the bytes into the stream, so ABytes does not have to outlive it.
  IStream* stream = SHCreateMemStream(ABytes.data(), static_cast<UINT>(ABytes.size()));
  if (!stream) {
    AError = "Kein Speicher für das Bild.";
    return nullptr;
  }
  std::unique_ptr<Gdiplus::Bitmap> source(Gdiplus::Bitmap::FromStream(stream));
  // A null pointer from FromStream is counted as OutOfMemory, so one status check covers both a
  // null result and a failed decode.
  Gdiplus::Status status = source ? source->GetLastStatus() : Gdiplus::OutOfMemory;
  std::unique_ptr<Gdiplus::Bitmap> copy;
  if (status == Gdiplus::Ok && source->GetWidth() > 0 && source->GetHeight() > 0) {
    // A copy that owns its pixels, so the stream can go now.
    copy = std::make_unique<Gdiplus::Bitmap>(source->GetWidth(), source->GetHeight(), PixelFormat32bppARGB);
    Gdiplus::Graphics g(copy.get());
    status = g.DrawImage(source.get(), 0, 0, source->GetWidth(), source->GetHeight());
  } else if (status == Gdiplus::Ok) {
    status = Gdiplus::InvalidParameter;
  }
  source.reset();
  stream->Release();
  // The status in the message is the drawing status when a copy was drawn, otherwise the decode
  // status.
  if (status != Gdiplus::Ok || !copy || copy->GetLastStatus() != Gdiplus::Ok) {
    AError = Format("Das Bild lässt sich nicht lesen (GDI+-Status %d).", static_cast<int>(status));
    return nullptr;
  }
  return std::make_shared<TqxGdiPlusPicture>(std::move(copy));
}

namespace {
BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR AName, LONG_PTR AParam) {
  // Resources identified by a number (IS_INTRESOURCE) are skipped; only string names are
  // collected, converted to UTF-8; returning TRUE continues the enumeration.
  if (!IS_INTRESOURCE(AName)) reinterpret_cast<std::vector<std::string>*>(AParam)->push_back(Utf8FromWide(AName));
  return TRUE;
}
}  // namespace

int LoadBuiltInAgents(HMODULE AModule, TmodHostImagesModule& AImages) {
  std::vector<std::string> names;
  // All names are gathered before any resource is read; if the enumeration fails, the list stays
  // empty and the function returns zero.
  EnumResourceNamesW(AModule, kAgentResourceType, CollectName, reinterpret_cast<LONG_PTR>(&names));
  int added = 0;
  for (const auto& name : names) {
    bool found;
    TBytes bytes = ReadModuleResource(AModule, kAgentResourceType, name, found);
    std::string error;
    // Missing resources and pictures the collection rejects are skipped without a message; only
    // accepted pictures are counted.
    if (found && AImages.AddAgent(AsciiLower(name), bytes, error)) ++added;
  }
  return added;
}

}  // namespace qx
