/*
 * RAII ownership for Win32 handles. One template holds a handle and takes its invalid value,
 * validity test and close call from a traits struct, and aliases bind it to kernel handles,
 * registry keys, service handles, GDI objects, memory DCs and windows. Ownership can be moved but
 * not copied. Release hands the handle out without closing it. Screen DCs need ReleaseDC instead
 * of a close call, so TqxScreenDC handles them separately.
 */
#pragma once
#include <windows.h>

#include <utility>

namespace qx {

// Owns one handle of the kind its traits describe and closes it when it goes; no code
// path closes by hand.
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
  // Takes the other's handle first, then closes the one held here and stores it.
  TqxScopedHandle& operator=(TqxScopedHandle&& AOther) noexcept {
    if (this != &AOther) Reset(AOther.Release());
    return *this;
  }

  THandle Get() const { return FHandle; }
  bool Valid() const { return TTraits::IsValid(FHandle); }
  explicit operator bool() const { return Valid(); }
  // Closes the held handle before storing the new one. With no argument it only closes the handle
  // and leaves the invalid value.
  void Reset(THandle AHandle = TTraits::Invalid()) {
    if (TTraits::IsValid(FHandle)) TTraits::Close(FHandle);
    FHandle = AHandle;
  }
  THandle Release() { return std::exchange(FHandle, TTraits::Invalid()); }
  // For calls that hand out a handle through a pointer.
  THandle* Receive() {
    // Closes whatever is held first, so a call that writes a new handle through the pointer cannot
    // leak the old one.
    Reset();
    return &FHandle;
  }

 private:
  THandle FHandle = TTraits::Invalid();
};

struct TqxKernelHandleTraits {
  using THandle = HANDLE;
  static HANDLE Invalid() { return nullptr; }
  // Kernel calls report failure as either null or INVALID_HANDLE_VALUE, depending on the call, so
  // both count as invalid and neither is passed to CloseHandle. An emptied holder stores null.
  static bool IsValid(HANDLE AHandle) { return AHandle != nullptr && AHandle != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE AHandle) { CloseHandle(AHandle); }
};
using TqxScopedKernelHandle = TqxScopedHandle<TqxKernelHandleTraits>;

struct TqxRegKeyTraits {
  using THandle = HKEY;
  static HKEY Invalid() { return nullptr; }
  static bool IsValid(HKEY AKey) { return AKey != nullptr; }
  static void Close(HKEY AKey) { RegCloseKey(AKey); }
};
using TqxScopedRegKey = TqxScopedHandle<TqxRegKeyTraits>;

struct TqxServiceHandleTraits {
  using THandle = SC_HANDLE;
  static SC_HANDLE Invalid() { return nullptr; }
  static bool IsValid(SC_HANDLE AHandle) { return AHandle != nullptr; }
  static void Close(SC_HANDLE AHandle) { CloseServiceHandle(AHandle); }
};
using TqxScopedServiceHandle = TqxScopedHandle<TqxServiceHandleTraits>;

struct TqxGdiObjectTraits {
  using THandle = HGDIOBJ;
  static HGDIOBJ Invalid() { return nullptr; }
  static bool IsValid(HGDIOBJ AHandle) { return AHandle != nullptr; }
  static void Close(HGDIOBJ AHandle) { DeleteObject(AHandle); }
};
using TqxScopedGdiObject = TqxScopedHandle<TqxGdiObjectTraits>;

struct TqxMemoryDCTraits {
  using THandle = HDC;
  static HDC Invalid() { return nullptr; }
  static bool IsValid(HDC AHandle) { return AHandle != nullptr; }
  static void Close(HDC AHandle) { DeleteDC(AHandle); }
};
using TqxScopedMemoryDC = TqxScopedHandle<TqxMemoryDCTraits>;

struct TqxWindowTraits {
  using THandle = HWND;
  static HWND Invalid() { return nullptr; }
  static bool IsValid(HWND AHandle) { return AHandle != nullptr; }
  static void Close(HWND AHandle) { DestroyWindow(AHandle); }
};
using TqxScopedWindow = TqxScopedHandle<TqxWindowTraits>;

// A screen DC for the length of a scope.
class TqxScreenDC {
 public:
  // A null window asks for the DC of the whole screen. If that call fails, FDC is null and the
  // destructor releases nothing.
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
