/*
 * Serves a list of virtual files to the Windows shell through COM's IDataObject. GetData answers
 * the FileGroupDescriptorW format with one HGLOBAL block built from FFiles, and it answers the
 * FileContents format with a stream that the fetch callback produces for the requested lindex.
 * QueryGetData and EnumFormatEtc advertise the same two format and medium pairs that GetData
 * accepts, so the shell's probing and its later requests agree. TqxFormatEnumerator walks its own
 * copy of those FORMATETC entries with a cursor. Both classes count references atomically and
 * delete themselves on the last Release, and they refuse setting data and advise sinks.
 */
#include "files/win/virtual_files_data_object.h"

#include <shlobj.h>

#include <cstring>

#include "files/win/stream_adapter.h"

namespace qx {

namespace {

// Splits the 64-bit value into FILETIME's two 32-bit halves without converting it, so
// 0x0000000100000002 gives high 1 and low 2.
FILETIME ToFileTime(uint64_t ATicks) {
  FILETIME r;
  r.dwLowDateTime = static_cast<DWORD>(ATicks);
  r.dwHighDateTime = static_cast<DWORD>(ATicks >> 32);
  return r;
}

// A request matches only when the clipboard format, the content aspect and at least one accepted
// medium bit agree. tymed is a bit set, so a caller that offers TYMED_HGLOBAL | TYMED_ISTREAM
// still matches either medium.
bool Is(const FORMATETC& AFormat, CLIPFORMAT AClip, DWORD AMedium) {
  return AFormat.cfFormat == AClip && (AFormat.tymed & AMedium) != 0 && AFormat.dwAspect == DVASPECT_CONTENT;
}

}  // namespace

// Both format ids are registered by name, and registering the same name again in the session
// returns the same id, so the shell finds these formats under the names it knows.
TqxVirtualFilesDataObject::TqxVirtualFilesDataObject(std::vector<TqxVirtualFile> AFiles, TqxFetchFileProc AFetch)
    : FFiles(std::move(AFiles)),
      FFetch(std::move(AFetch)),
      FDescriptorFormat(static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CFSTR_FILEDESCRIPTORW))),
      FContentsFormat(static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CFSTR_FILECONTENTS))) {}

// Answers only IUnknown and IDataObject, and each success adds a reference that the caller must
// Release.
HRESULT STDMETHODCALLTYPE TqxVirtualFilesDataObject::QueryInterface(REFIID AIid, void** AObject) {
  if (!AObject) return E_POINTER;
  if (IsEqualIID(AIid, IID_IUnknown) || IsEqualIID(AIid, IID_IDataObject)) {
    *AObject = static_cast<IDataObject*>(this);
    AddRef();
    return S_OK;
  }
  *AObject = nullptr;
  return E_NOINTERFACE;
}

// The count starts at 1 through the field's initialiser, so the creator holds the first reference
// without calling AddRef.
ULONG STDMETHODCALLTYPE TqxVirtualFilesDataObject::AddRef() { return ++FRefCount; }

// The decremented value is read once into r so that nothing touches the object after delete when
// the count reaches zero.
ULONG STDMETHODCALLTYPE TqxVirtualFilesDataObject::Release() {
  const ULONG r = --FRefCount;
  if (r == 0) delete this;
  return r;
}

// Builds a fresh movable global block on every call: a UINT count followed by one FILEDESCRIPTORW
// per file, in FFiles order. Entry i here is therefore the file that a FileContents request with
// lindex i fetches. A nullptr result means the allocation or the lock failed, and in the lock case
// the block is freed first.
HGLOBAL TqxVirtualFilesDataObject::BuildDescriptor() const {
  static_assert(sizeof(FILEDESCRIPTORW) == 592, "the shell's layout");
  // For three files the size is 4 + 3 * 592 = 1780 bytes. The block is zero-initialised, so fields
  // that are not set and the units after each name read as zero.
  const SIZE_T bytes = sizeof(UINT) + sizeof(FILEDESCRIPTORW) * FFiles.size();
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  if (!memory) return nullptr;
  auto* group = static_cast<FILEGROUPDESCRIPTORW*>(GlobalLock(memory));
  if (!group) {
    GlobalFree(memory);
    return nullptr;
  }
  group->cItems = static_cast<UINT>(FFiles.size());
  for (size_t i = 0; i < FFiles.size(); ++i) {
    // DescribeVirtualFile supplies the fields already shaped for the shell, including the size
    // split into high and low words.
    const TqxFileDescriptorFields f = DescribeVirtualFile(FFiles[i]);
    FILEDESCRIPTORW& d = group->fgd[i];
    d.dwFlags = f.Flags;
    d.dwFileAttributes = f.Attributes;
    d.ftCreationTime = ToFileTime(f.CreationTime);
    d.ftLastWriteTime = ToFileTime(f.WriteTime);
    d.nFileSizeHigh = f.SizeHigh;
    d.nFileSizeLow = f.SizeLow;
    std::memcpy(d.cFileName, f.Name.data(), f.Name.size() * sizeof(wchar_t));
  }
  // The block is unlocked before it is returned because the receiver of the medium locks the
  // handle itself.
  GlobalUnlock(memory);
  return memory;
}

// Dispatches on the requested format. A descriptor request gets a new HGLOBAL built now, a
// contents request gets a stream fetched now for one file, and any other request gets
// DV_E_FORMATETC. The medium is zeroed first, so a failed call leaves no stale handle or
// pUnkForRelease for the caller to release.
HRESULT STDMETHODCALLTYPE TqxVirtualFilesDataObject::GetData(FORMATETC* AFormat, STGMEDIUM* AMedium) {
  if (!AFormat || !AMedium) return E_INVALIDARG;
  ZeroMemory(AMedium, sizeof(*AMedium));
  if (Is(*AFormat, FDescriptorFormat, TYMED_HGLOBAL)) {
    HGLOBAL memory = BuildDescriptor();
    if (!memory) return E_OUTOFMEMORY;
    AMedium->tymed = TYMED_HGLOBAL;
    AMedium->hGlobal = memory;
    return S_OK;
  }
  if (Is(*AFormat, FContentsFormat, TYMED_ISTREAM)) {
    // lindex selects a file by its position in the descriptor. Negative values such as -1, indexes
    // past the end and folders, which have no contents, are all rejected with DV_E_LINDEX.
    const LONG index = AFormat->lindex;
    if (index < 0 || static_cast<size_t>(index) >= FFiles.size() || FFiles[index].IsFolder) return DV_E_LINDEX;
    std::unique_ptr<TqxStream> stream;
    bool fetched = false;
    // An exception from the callback must not cross the COM boundary, so it becomes E_FAIL.
    // Success needs both a true return and a filled stream.
    try {
      fetched = FFetch && FFetch(index, stream) && stream;
    } catch (...) {
      fetched = false;
    }
    if (!fetched) return E_FAIL;
    AMedium->tymed = TYMED_ISTREAM;
    // The stream's ownership moves into the adapter. The receiver of the medium releases the
    // adapter through pstm, because pUnkForRelease stays null from the ZeroMemory.
    AMedium->pstm = new TqxStreamAdapter(std::move(stream));
    return S_OK;
  }
  return DV_E_FORMATETC;
}

// Not supported, so callers must use GetData, which allocates the medium itself.
HRESULT STDMETHODCALLTYPE TqxVirtualFilesDataObject::GetDataHere(FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }

// Uses the same Is checks as GetData, so any format reported here is one that GetData serves.
// lindex is not examined here.
HRESULT STDMETHODCALLTYPE TqxVirtualFilesDataObject::QueryGetData(FORMATETC* AFormat) {
  if (!AFormat) return E_INVALIDARG;
  return Is(*AFormat, FDescriptorFormat, TYMED_HGLOBAL) || Is(*AFormat, FContentsFormat, TYMED_ISTREAM)
             ? S_OK
             : DV_E_FORMATETC;
}

// Returns the input unchanged except for a null target device. DATA_S_SAMEFORMATETC tells the
// caller that no other canonical form exists.
HRESULT STDMETHODCALLTYPE TqxVirtualFilesDataObject::GetCanonicalFormatEtc(FORMATETC* AIn, FORMATETC* AOut) {
  if (!AIn || !AOut) return E_INVALIDARG;
  *AOut = *AIn;
  AOut->ptd = nullptr;
  return DATA_S_SAMEFORMATETC;
}

HRESULT STDMETHODCALLTYPE TqxVirtualFilesDataObject::SetData(FORMATETC*, STGMEDIUM*, BOOL) { return E_NOTIMPL; }

// Lists the get direction only: the descriptor first, then the contents, both with lindex -1. The
// enumerator takes the vector by move and starts its cursor at 0.
HRESULT STDMETHODCALLTYPE TqxVirtualFilesDataObject::EnumFormatEtc(DWORD ADirection, IEnumFORMATETC** AEnum) {
  if (!AEnum) return E_INVALIDARG;
  *AEnum = nullptr;
  if (ADirection != DATADIR_GET) return E_NOTIMPL;
  std::vector<FORMATETC> formats{{FDescriptorFormat, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL},
                                 {FContentsFormat, nullptr, DVASPECT_CONTENT, -1, TYMED_ISTREAM}};
  *AEnum = new TqxFormatEnumerator(std::move(formats), 0);
  return S_OK;
}

// No change notifications are offered. SetData is refused as well, so the constructor fixes the
// data served for the object's whole life.
HRESULT STDMETHODCALLTYPE TqxVirtualFilesDataObject::DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) {
  return OLE_E_ADVISENOTSUPPORTED;
}
HRESULT STDMETHODCALLTYPE TqxVirtualFilesDataObject::DUnadvise(DWORD) { return OLE_E_ADVISENOTSUPPORTED; }
HRESULT STDMETHODCALLTYPE TqxVirtualFilesDataObject::EnumDAdvise(IEnumSTATDATA**) { return OLE_E_ADVISENOTSUPPORTED; }

// AIndex is where the cursor starts. Clone passes its own position, so a copy continues from where
// the original stands.
TqxFormatEnumerator::TqxFormatEnumerator(std::vector<FORMATETC> AFormats, int32_t AIndex)
    : FFormats(std::move(AFormats)), FIndex(AIndex) {}

HRESULT STDMETHODCALLTYPE TqxFormatEnumerator::QueryInterface(REFIID AIid, void** AObject) {
  if (!AObject) return E_POINTER;
  if (IsEqualIID(AIid, IID_IUnknown) || IsEqualIID(AIid, IID_IEnumFORMATETC)) {
    *AObject = static_cast<IEnumFORMATETC*>(this);
    AddRef();
    return S_OK;
  }
  *AObject = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE TqxFormatEnumerator::AddRef() { return ++FRefCount; }

ULONG STDMETHODCALLTYPE TqxFormatEnumerator::Release() {
  const ULONG r = --FRefCount;
  if (r == 0) delete this;
  return r;
}

// Copies up to ACount entries from the cursor onward and advances the cursor. S_FALSE means the
// list ran out first: with two formats, the cursor at 1 and ACount 2, one entry is copied,
// *AFetched becomes 1 and the result is S_FALSE.
HRESULT STDMETHODCALLTYPE TqxFormatEnumerator::Next(ULONG ACount, FORMATETC* AFormats, ULONG* AFetched) {
  if (AFetched) *AFetched = 0;
  if (!AFormats) return E_INVALIDARG;
  ULONG n = 0;
  while (n < ACount && static_cast<size_t>(FIndex) < FFormats.size()) AFormats[n++] = FFormats[FIndex++];
  if (AFetched) *AFetched = n;
  return n == ACount ? S_OK : S_FALSE;
}

// Clamps at the end of the list. With two formats and the cursor at 0, Skip(5) leaves the cursor
// at 2 and returns S_FALSE.
HRESULT STDMETHODCALLTYPE TqxFormatEnumerator::Skip(ULONG ACount) {
  const size_t target = static_cast<size_t>(FIndex) + ACount;
  if (target > FFormats.size()) {
    FIndex = static_cast<int32_t>(FFormats.size());
    return S_FALSE;
  }
  FIndex = static_cast<int32_t>(target);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TqxFormatEnumerator::Reset() {
  FIndex = 0;
  return S_OK;
}

// The clone gets a copy of the vector and the cursor, so afterwards the two enumerators move
// independently.
HRESULT STDMETHODCALLTYPE TqxFormatEnumerator::Clone(IEnumFORMATETC** AClone) {
  if (!AClone) return E_INVALIDARG;
  *AClone = new TqxFormatEnumerator(FFormats, FIndex);
  return S_OK;
}

}  // namespace qx
