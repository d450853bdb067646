/*
 * Exposes a TqxStream to COM as an IStream, for the shell to pull data from. Read, Write, Seek and
 * the size in Stat go to the wrapped stream, and any exception becomes an STG_E code, since
 * exceptions must not cross a COM call. SetSize, region locks and Clone are refused, while Commit
 * and Revert do nothing. The count starts at one, and the last Release deletes the object and the
 * stream with it.
 */
#include "files/win/stream_adapter.h"

#include <algorithm>
#include <vector>

namespace qx {

TqxStreamAdapter::TqxStreamAdapter(std::unique_ptr<TqxStream> AStream) : FStream(std::move(AStream)) {}

HRESULT STDMETHODCALLTYPE TqxStreamAdapter::QueryInterface(REFIID AIid, void** AObject) {
  if (!AObject) return E_POINTER;
  // IStream derives from ISequentialStream and IUnknown, so one pointer serves all three.
  if (IsEqualIID(AIid, IID_IUnknown) || IsEqualIID(AIid, IID_ISequentialStream) || IsEqualIID(AIid, IID_IStream)) {
    *AObject = static_cast<IStream*>(this);
    AddRef();
    return S_OK;
  }
  *AObject = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE TqxStreamAdapter::AddRef() { return ++FRefCount; }

ULONG STDMETHODCALLTYPE TqxStreamAdapter::Release() {
  const ULONG r = --FRefCount;
  // The count is kept in a local because this object may already be deleted.
  if (r == 0) delete this;
  return r;
}

HRESULT STDMETHODCALLTYPE TqxStreamAdapter::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  // The count is zeroed first so every failure reports zero bytes. A short read, e.g. at the end
  // of the stream, still returns S_OK with the smaller count.
  if (pcbRead) *pcbRead = 0;
  if (!pv) return STG_E_INVALIDPOINTER;
  try {
    const int64_t n = FStream->Read(pv, cb);
    if (pcbRead) *pcbRead = static_cast<ULONG>(n);
    return S_OK;
  } catch (...) {
    return STG_E_READFAULT;
  }
}

HRESULT STDMETHODCALLTYPE TqxStreamAdapter::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  if (pcbWritten) *pcbWritten = 0;
  try {
    const int64_t n = FStream->Write(pv, cb);
    if (pcbWritten) *pcbWritten = static_cast<ULONG>(n);
    return S_OK;
  } catch (...) {
    return STG_E_ACCESSDENIED;
  }
}

HRESULT STDMETHODCALLTYPE TqxStreamAdapter::Seek(LARGE_INTEGER AMove, DWORD AOrigin, ULARGE_INTEGER* ANewPosition) {
  TqxSeekOrigin origin;
  // An unknown origin returns an error before the stream is touched.
  switch (AOrigin) {
    case STREAM_SEEK_SET: origin = soBeginning; break;
    case STREAM_SEEK_CUR: origin = soCurrent; break;
    case STREAM_SEEK_END: origin = soEnd; break;
    default: return STG_E_INVALIDFUNCTION;
  }
  try {
    const int64_t p = FStream->Seek(AMove.QuadPart, origin);
    if (ANewPosition) ANewPosition->QuadPart = static_cast<ULONGLONG>(p);
    return S_OK;
  } catch (...) {
    return STG_E_INVALIDFUNCTION;
  }
}

HRESULT STDMETHODCALLTYPE TqxStreamAdapter::SetSize(ULARGE_INTEGER) { return STG_E_ACCESSDENIED; }

HRESULT STDMETHODCALLTYPE TqxStreamAdapter::CopyTo(IStream* ATarget, ULARGE_INTEGER ACount, ULARGE_INTEGER* ARead,
                                                   ULARGE_INTEGER* AWritten) {
  if (ARead) ARead->QuadPart = 0;
  if (AWritten) AWritten->QuadPart = 0;
  if (!ATarget) return STG_E_INVALIDPOINTER;
  // Copies in 64 KiB blocks, so ACount 100000 gives 65536, then 34464. A source that returns 0
  // bytes stops the copy with S_OK. A short write to the target gives STG_E_MEDIUMFULL. Both
  // counts are reported on every exit.
  std::vector<uint8_t> block(65536);
  ULONGLONG left = ACount.QuadPart, read = 0, written = 0;
  HRESULT hr = S_OK;
  while (left > 0) {
    ULONG got = 0;
    hr = Read(block.data(), static_cast<ULONG>(std::min<ULONGLONG>(left, block.size())), &got);
    if (FAILED(hr) || got == 0) break;
    read += got;
    left -= got;
    ULONG put = 0;
    hr = ATarget->Write(block.data(), got, &put);
    written += put;
    if (FAILED(hr)) break;
    if (put != got) {
      hr = STG_E_MEDIUMFULL;
      break;
    }
  }
  if (ARead) ARead->QuadPart = read;
  if (AWritten) AWritten->QuadPart = written;
  return hr;
}

HRESULT STDMETHODCALLTYPE TqxStreamAdapter::Commit(DWORD) { return S_OK; }
HRESULT STDMETHODCALLTYPE TqxStreamAdapter::Revert() { return S_OK; }
HRESULT STDMETHODCALLTYPE TqxStreamAdapter::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
  return STG_E_INVALIDFUNCTION;
}
HRESULT STDMETHODCALLTYPE TqxStreamAdapter::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
  return STG_E_INVALIDFUNCTION;
}

HRESULT STDMETHODCALLTYPE TqxStreamAdapter::Stat(STATSTG* AStat, DWORD) {
  if (!AStat) return STG_E_INVALIDPOINTER;
  // Zeroing leaves pwcsName null, so the caller has no name to free whatever the flags ask.
  ZeroMemory(AStat, sizeof(*AStat));
  AStat->type = STGTY_STREAM;
  AStat->grfMode = STGM_READ;
  try {
    AStat->cbSize.QuadPart = static_cast<ULONGLONG>(FStream->GetSize());
  } catch (...) {
    return STG_E_ACCESSDENIED;
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TqxStreamAdapter::Clone(IStream** AClone) {
  if (AClone) *AClone = nullptr;
  return E_NOTIMPL;
}

}  // namespace qx
