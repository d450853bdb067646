/*
 * Declares the COM IStream that wraps one TqxStream, owns it and destroys it with its last
 * reference.
 */
#pragma once
#include <objidl.h>
#include <windows.h>

#include <atomic>
#include <memory>

#include "files/partial_file_stream.h"

namespace qx {

// A COM IStream over one of our streams, read-only: what the shell pulls a virtual
// file's contents from. Owns the stream; it goes with the last reference.
class TqxStreamAdapter : public IStream {
 public:
  explicit TqxStreamAdapter(std::unique_ptr<TqxStream> AStream);
  // Release ends with delete this through this class, which runs the destructor and frees FStream.
  virtual ~TqxStreamAdapter() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID AIid, void** AObject) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override;
  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER AMove, DWORD AOrigin, ULARGE_INTEGER* ANewPosition) override;
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override;
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* ATarget, ULARGE_INTEGER ACount, ULARGE_INTEGER* ARead,
                                   ULARGE_INTEGER* AWritten) override;
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override;
  HRESULT STDMETHODCALLTYPE Revert() override;
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override;
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override;
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* AStat, DWORD AFlags) override;
  HRESULT STDMETHODCALLTYPE Clone(IStream** AClone) override;

 private:
  // Starts at one: the creator holds the first reference and passes it on without AddRef. It is
  // atomic so AddRef and Release may come from different threads.
  std::atomic<ULONG> FRefCount{1};
  // Destroyed together with the adapter when the count reaches zero.
  std::unique_ptr<TqxStream> FStream;
};

}  // namespace qx
