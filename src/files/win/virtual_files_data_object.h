/*
 * Declares the drag data handed to the shell. TqxVirtualFilesDataObject keeps the file list and
 * the fetch callback given at construction and answers IDataObject requests for a descriptor block
 * and for per-file streams. TqxFormatEnumerator lists the two formats that object offers. Both are
 * heap objects that free themselves on the last Release and start with one reference for their
 * creator, so they must be created with new and ended through Release.
 */
#pragma once
#include <objidl.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "files/partial_file_stream.h"
#include "files/virtual_files.h"

namespace qx {

// The drop's files as the shell reads them: one FileGroupDescriptorW block, and FileContents
// per entry as a stream that is fetched only when the shell asks, so copying can start while
// the files still arrive.
class TqxVirtualFilesDataObject : public IDataObject {
 public:
  TqxVirtualFilesDataObject(std::vector<TqxVirtualFile> AFiles, TqxFetchFileProc AFetch);
  virtual ~TqxVirtualFilesDataObject() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID AIid, void** AObject) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* AFormat, STGMEDIUM* AMedium) override;
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override;
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* AFormat) override;
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC* AIn, FORMATETC* AOut) override;
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override;
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD ADirection, IEnumFORMATETC** AEnum) override;
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override;
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override;
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override;

  // These expose the registered ids, so the code that starts a drag can name the same formats that
  // GetData accepts.
  CLIPFORMAT DescriptorFormat() const { return FDescriptorFormat; }
  CLIPFORMAT ContentsFormat() const { return FContentsFormat; }

 private:
  HGLOBAL BuildDescriptor() const;

  // Starts at 1 for the creator's reference. It is atomic, so AddRef and Release from different
  // threads do not lose counts.
  std::atomic<ULONG> FRefCount{1};
  // The order is significant, because a file's index here is its lindex for FileContents.
  std::vector<TqxVirtualFile> FFiles;
  // Called once per FileContents request with the file's index. It reports success and fills the
  // stream it is given.
  TqxFetchFileProc FFetch;
  CLIPFORMAT FDescriptorFormat;
  CLIPFORMAT FContentsFormat;
};

class TqxFormatEnumerator : public IEnumFORMATETC {
 public:
  TqxFormatEnumerator(std::vector<FORMATETC> AFormats, int32_t AIndex);
  virtual ~TqxFormatEnumerator() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID AIid, void** AObject) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE Next(ULONG ACount, FORMATETC* AFormats, ULONG* AFetched) override;
  HRESULT STDMETHODCALLTYPE Skip(ULONG ACount) override;
  HRESULT STDMETHODCALLTYPE Reset() override;
  HRESULT STDMETHODCALLTYPE Clone(IEnumFORMATETC** AClone) override;

 private:
  std::atomic<ULONG> FRefCount{1};
  // The object's own copy of the offered formats.
  std::vector<FORMATETC> FFormats;
  // Cursor into FFormats, kept between 0 and its size by Next and Skip.
  int32_t FIndex;
};

}  // namespace qx
