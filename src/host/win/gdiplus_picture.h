#pragma once
#include <windows.h>

#include <memory>
#include <string>

#include "host/host_images.h"
#include "utils/bytes.h"

namespace Gdiplus {
class Bitmap;
}

namespace qx {

// A decoded picture held as a 32-bit GDI+ bitmap that no longer needs its source bytes.
class TqxGdiPlusPicture : public IqxPicture {
 public:
  explicit TqxGdiPlusPicture(std::unique_ptr<Gdiplus::Bitmap> ABitmap);
  ~TqxGdiPlusPicture() override;
  int Width() const override;
  int Height() const override;
  Gdiplus::Bitmap* Bitmap() const { return FBitmap.get(); }

 private:
  std::unique_ptr<Gdiplus::Bitmap> FBitmap;
};

// Starts GDI+ for the process on first use; false when it cannot start.
bool EnsureGdiPlus();
// Any format GDI+ reads (PNG, JPEG, BMP, GIF, TIFF).
std::shared_ptr<IqxPicture> DecodeGdiPlusPicture(const TBytes& ABytes, std::string& AError);

// Resource type of the built-in agent pictures; each resource is named like its picture.
inline constexpr wchar_t kAgentResourceType[] = L"QXAGENTPNG";
// Adds every built-in agent picture of the module to the collection; returns how many.
int LoadBuiltInAgents(HMODULE AModule, TmodHostImagesModule& AImages);

}  // namespace qx
