#pragma once
#include <windows.h>

#include <utility>

namespace qx {

// Owns one Win32 handle and gives it back with the call its traits name; no code path
// releases by hand.
template <class TTraits>
class TqxScopedHandle {
 public:
  using THandle = typename TTraits::THandle;
  TqxScopedHandle() = default;
  explicit TqxScopedHandle(THandle AHandle) : FHandle(AHandle) {}
  ~TqxScopedHandle() { Reset(); }
  TqxScopedHandle(const TqxScopedHandle&) = delete;
  TqxScopedHandle& operator=(const TqxScopedHandle&) = delete;
  TqxScopedHandle(TqxScopedHandle&& AOther) noexcept : FHandle(AOther.Release()) {}
  TqxScopedHandle& operator=(TqxScopedHandle&& AOther) noexcept {
    if (this != &AOther) Reset(AOther.Release());
    return *this;
  }

  THandle Get() const { return FHandle; }
  explicit operator bool() const { return FHandle != THandle(); }
  void Reset(THandle AHandle = THandle()) {
    if (FHandle != THandle()) TTraits::Close(FHandle);
    FHandle = AHandle;
  }
  THandle Release() { return std::exchange(FHandle, THandle()); }

 private:
  THandle FHandle = THandle();
};

struct TqxGdiObjectTraits {
  using THandle = HGDIOBJ;
  static void Close(HGDIOBJ AHandle) { DeleteObject(AHandle); }
};
struct TqxMemoryDCTraits {
  using THandle = HDC;
  static void Close(HDC AHandle) { DeleteDC(AHandle); }
};
struct TqxWindowTraits {
  using THandle = HWND;
  static void Close(HWND AHandle) { DestroyWindow(AHandle); }
};

using TqxScopedGdiObject = TqxScopedHandle<TqxGdiObjectTraits>;
using TqxScopedMemoryDC = TqxScopedHandle<TqxMemoryDCTraits>;
using TqxScopedWindow = TqxScopedHandle<TqxWindowTraits>;

// A screen DC for the length of a scope.
class TqxScreenDC {
 public:
  TqxScreenDC() : FDC(GetDC(nullptr)) {}
  ~TqxScreenDC() {
    if (FDC) ReleaseDC(nullptr, FDC);
  }
  TqxScreenDC(const TqxScreenDC&) = delete;
  TqxScreenDC& operator=(const TqxScreenDC&) = delete;
  HDC Get() const { return FDC; }

 private:
  HDC FDC;
};

}  // namespace qx
