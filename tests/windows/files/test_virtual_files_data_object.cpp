/*
 * Tests TqxVirtualFilesDataObject, the IDataObject that offers virtual files to the shell. TDrop
 * builds one with a folder, a file its fetch callback can open and a file it cannot, and records
 * each index fetched. One test reads the descriptor block and one contents stream, then checks
 * what GetData refuses and which fetches happened. The other walks the format enumerator and its
 * clone, and calls GetCanonicalFormatEtc.
 */
#include "files/win/virtual_files_data_object.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include "test_support.h"
#include "utils/file_io.h"
#include "utils/unicode.h"

using namespace qx;
using namespace qx::test;

namespace {

struct TDrop {
  TTempDir Dir;
  std::vector<int32_t> Fetched;
  // An owned reference, released in the destructor.
  IDataObject* Object;

  TDrop() {
    WriteFileBytes(Dir.File("b.txt"), BytesOf("Inhalt von b"));
    // Index 0 is a directory, 1 is a 12-byte file with a write time, and 2 is a file the fetch
    // callback refuses.
    std::vector<TqxVirtualFile> files{{"Ordner", 0, {}, {}, 0, true},
                                      {"Ordner\\b.txt", 12, {}, TDateTime::FromUnixMs(1710000000000), 0, false},
                                      {"Ordner\\fehlt.txt", 3, {}, {}, 0, false}};
    Object =
        new TqxVirtualFilesDataObject(std::move(files), [this](int32_t AIndex, std::unique_ptr<TqxStream>& AStream) {
          Fetched.push_back(AIndex);
          if (AIndex != 1) return false;
          AStream = std::make_unique<TqxPartialFileStream>(
              Dir.File("b.txt"), 12, 0,
              [](int64_t& AAvailable, uint8_t& AStatus) {
                AAvailable = 12;
                AStatus = 1;
                return true;
              },
              nullptr);
          return true;
        });
  }
  ~TDrop() { Object->Release(); }
  // lindex -1 asks for the whole data; any other value picks one descriptor entry.
  FORMATETC Format(const wchar_t* AName, DWORD AMedium, LONG AIndex = -1) {
    return {static_cast<CLIPFORMAT>(RegisterClipboardFormatW(AName)), nullptr, DVASPECT_CONTENT, AIndex, AMedium};
  }
};

}  // namespace

// The shell first reads the descriptor block, then pulls each file's contents by index.
TEST(VirtualFilesDataObject, GivesTheShellDescriptorsAndContents) {
  TDrop d;
  FORMATETC descriptor = d.Format(CFSTR_FILEDESCRIPTORW, TYMED_HGLOBAL);
  ASSERT_EQ(d.Object->QueryGetData(&descriptor), S_OK);
  STGMEDIUM medium{};
  ASSERT_EQ(d.Object->GetData(&descriptor, &medium), S_OK);
  ASSERT_EQ(medium.tymed, static_cast<DWORD>(TYMED_HGLOBAL));
  // A four-byte item count followed by one 592-byte FILEDESCRIPTORW per entry: 4 + 3 × 592 = 1780
  // bytes.
  EXPECT_EQ(GlobalSize(medium.hGlobal), 4u + 3 * 592u);
  const auto* group = static_cast<const FILEGROUPDESCRIPTORW*>(GlobalLock(medium.hGlobal));
  ASSERT_EQ(group->cItems, 3u);
  EXPECT_EQ(std::wstring(group->fgd[0].cFileName), L"Ordner");
  EXPECT_EQ(group->fgd[0].dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(std::wstring(group->fgd[1].cFileName), L"Ordner\\b.txt");
  EXPECT_EQ(group->fgd[1].nFileSizeLow, 12u);
  // Entry 1 has a write time, so FD_WRITESTIME is set along with the attribute, size and progress
  // flags.
  EXPECT_EQ(group->fgd[1].dwFlags, static_cast<DWORD>(FD_ATTRIBUTES | FD_FILESIZE | FD_PROGRESSUI | FD_WRITESTIME));
  GlobalUnlock(medium.hGlobal);
  ReleaseStgMedium(&medium);

  FORMATETC contents = d.Format(CFSTR_FILECONTENTS, TYMED_ISTREAM, 1);
  ASSERT_EQ(d.Object->QueryGetData(&contents), S_OK);
  ASSERT_EQ(d.Object->GetData(&contents, &medium), S_OK);
  ASSERT_EQ(medium.tymed, static_cast<DWORD>(TYMED_ISTREAM));
  char text[32] = {};
  ULONG n = 0;
  // The 32-byte buffer is larger than the 12-byte file, so one Read returns all of it.
  EXPECT_EQ(medium.pstm->Read(text, sizeof(text), &n), S_OK);
  EXPECT_EQ(std::string(text, n), "Inhalt von b");
  ReleaseStgMedium(&medium);

  const struct {
    const char* Name;
    FORMATETC Format;
    HRESULT Result;
  } refusals[] = {
      {"a folder has no contents", d.Format(CFSTR_FILECONTENTS, TYMED_ISTREAM, 0), DV_E_LINDEX},
      {"past the last entry", d.Format(CFSTR_FILECONTENTS, TYMED_ISTREAM, 3), DV_E_LINDEX},
      {"the file cannot be fetched", d.Format(CFSTR_FILECONTENTS, TYMED_ISTREAM, 2), E_FAIL},
      {"contents only as a stream", d.Format(CFSTR_FILECONTENTS, TYMED_HGLOBAL, 1), DV_E_FORMATETC},
      {"another format", {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, DV_E_FORMATETC},
  };
  for (auto c : refusals) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(d.Object->GetData(&c.Format, &medium), c.Result);
  }
  // Indices 0 and 3 and the HGLOBAL request are refused before the callback, leaving only the two
  // stream requests for files.
  EXPECT_EQ(d.Fetched, (std::vector<int32_t>{1, 2})) << "fetched only for real files, when asked";
}

TEST(VirtualFilesDataObject, EnumeratesItsTwoFormats) {
  TDrop d;
  IEnumFORMATETC* e = nullptr;
  // Only the formats for reading can be enumerated.
  EXPECT_EQ(d.Object->EnumFormatEtc(DATADIR_SET, &e), E_NOTIMPL);
  ASSERT_EQ(d.Object->EnumFormatEtc(DATADIR_GET, &e), S_OK);
  FORMATETC got[4] = {};
  ULONG n = 0;
  EXPECT_EQ(e->Next(1, got, &n), S_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(got[0].cfFormat, RegisterClipboardFormatW(CFSTR_FILEDESCRIPTORW));
  IEnumFORMATETC* clone = nullptr;
  ASSERT_EQ(e->Clone(&clone), S_OK);
  // Asking for four formats when one is left returns S_FALSE, with n set to the one delivered.
  EXPECT_EQ(e->Next(4, got, &n), S_FALSE) << "fewer than asked";
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(got[0].cfFormat, RegisterClipboardFormatW(CFSTR_FILECONTENTS));
  EXPECT_EQ(got[0].tymed, static_cast<DWORD>(TYMED_ISTREAM));
  EXPECT_EQ(clone->Next(1, got, &n), S_OK) << "the clone kept its own position";
  EXPECT_EQ(got[0].cfFormat, RegisterClipboardFormatW(CFSTR_FILECONTENTS));
  // The clone was taken after the first format, so after its own Next it is at the end and Skip(1)
  // fails; after Reset, skipping both formats succeeds.
  EXPECT_EQ(clone->Skip(1), S_FALSE);
  EXPECT_EQ(clone->Reset(), S_OK);
  EXPECT_EQ(clone->Skip(2), S_OK);
  clone->Release();
  e->Release();
  FORMATETC in = d.Format(CFSTR_FILECONTENTS, TYMED_ISTREAM, 1), out{};
  // The object reports its formats as already canonical and copies the input format to the output.
  EXPECT_EQ(d.Object->GetCanonicalFormatEtc(&in, &out), DATA_S_SAMEFORMATETC);
  EXPECT_EQ(out.cfFormat, in.cfFormat);
}
