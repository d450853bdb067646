#pragma once
#include <windows.h>

#include <cstdint>
#include <utility>

#include "core/types.h"
#include "utils/format.h"

namespace qx {

// Releases a COM interface when the scope ends; &p hands out its slot to a call that fills it.
template <class T>
struct TqxComPtr {
  T* P = nullptr;
  TqxComPtr() = default;
  TqxComPtr(const TqxComPtr&) = delete;
  TqxComPtr& operator=(const TqxComPtr&) = delete;
  TqxComPtr(TqxComPtr&& AOther) noexcept : P(std::exchange(AOther.P, nullptr)) {}
  ~TqxComPtr() {
    if (P) P->Release();
  }
  T** operator&() { return &P; }
  T* operator->() const { return P; }
  explicit operator bool() const { return P != nullptr; }
};

// Raises "step: HRESULT" for a failed COM call.
inline void CheckHResult(HRESULT AStatus, const char* AStep) {
  if (FAILED(AStatus)) throw EqxRemote(Format("%s: %.8X", AStep, static_cast<uint32_t>(AStatus)));
}

}  // namespace qx
