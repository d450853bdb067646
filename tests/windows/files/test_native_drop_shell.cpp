/*
 * Exercises the Windows side of native drops. A TqxVirtualFilesDataObject is handed to an
 * IDropTarget, which pulls the descriptors and then each file's contents stream. The target is
 * either a test target that behaves like a program taking virtual files, or the shell's own folder
 * target. The first test runs the whole TqxNativeDrop path, feeding the transfer service chunk by
 * chunk through the KeepAlive hook, so one file is still arriving while the target reads it. The
 * other tests check how refusals are reported and the real folder target; each test has OLE
 * initialised by the fixture and its own temporary directory.
 */
#include <windows.h>
// After windows.h, which they need.
#include <ole2.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "core/win/win_text.h"
#include "files/native_drop.h"
#include "files/win/shell_ops.h"
#include "files/win/virtual_files_data_object.h"
#include "recording_file_channel.h"
#include "test_support.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/hash.h"
#include "utils/unicode.h"

using namespace qx;
using namespace qx::test;
namespace fs = std::filesystem;

namespace {

// Shared by the offer's meta, the drop list and the staging path under the drop folder; only that
// it is the same in all three places matters.
const std::string kGroup = "{6F2C0B41-5F0E-4B4E-9D3A-9C2F6B6A1D03}";

// A missing file yields a marker that differs from every expected text here, so the comparison
// fails with a readable value.
std::string ReadText(const std::string& APath) {
  TBytes b;
  return ReadFileBytes(APath, b) ? TextOf(b) : std::string("<fehlt>");
}

// A folder's drop target as a program that takes virtual files has it: it reads the
// descriptors, then each file's contents stream, and writes what it read into its folder.
class TWritingDropTarget : public IDropTarget {
 public:
  // With AAccept false, DragEnter reports no effect, so the drop is refused on entry.
  explicit TWritingDropTarget(std::string AFolder, bool AAccept = true) : Folder(std::move(AFolder)), Accept(AAccept) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID AIid, void** AObject) override {
    if (AIid == IID_IUnknown || AIid == IID_IDropTarget) {
      *AObject = this;
      return S_OK;
    }
    *AObject = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed reference counts: the target lives on the test's stack.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // Offers a copy only if the data has file descriptors as an HGLOBAL. When this gives
  // DROPEFFECT_NONE, the refusal test expects DropOnTarget to report DragEnter with effect 0.
  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* AData, DWORD, POINTL, DWORD* AEffect) override {
    FORMATETC f{Descriptor(), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    *AEffect = Accept && AData->QueryGetData(&f) == S_OK ? DROPEFFECT_COPY : DROPEFFECT_NONE;
    return S_OK;
  }
  // Always answers copy, so only DragEnter decides whether the drop is accepted.
  HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL, DWORD* AEffect) override {
    *AEffect = DROPEFFECT_COPY;
    return S_OK;
  }
  // Counted so a test can check that the target was left once after a refusal.
  HRESULT STDMETHODCALLTYPE DragLeave() override {
    ++Left;
    return S_OK;
  }
  // Reads the descriptor block and creates a folder for each directory entry. For each file it
  // asks CFSTR_FILECONTENTS with lindex set to the entry's index and copies the stream to Folder
  // under the entry's relative name. Files whose contents cannot be got are collected in Missing,
  // and the drop still succeeds.
  HRESULT STDMETHODCALLTYPE Drop(IDataObject* AData, DWORD, POINTL APoint, DWORD* AEffect) override {
    DroppedAt = APoint;
    FORMATETC f{Descriptor(), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    if (AData->GetData(&f, &medium) != S_OK) return E_FAIL;
    const auto* group = static_cast<const FILEGROUPDESCRIPTORW*>(GlobalLock(medium.hGlobal));
    for (UINT i = 0; i < group->cItems; ++i) {
      const FILEDESCRIPTORW& d = group->fgd[i];
      const fs::path path = PathFromUtf8(Folder) / fs::path(d.cFileName);
      if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        fs::create_directories(path);
        continue;
      }
      // lindex picks whose contents are wanted and must be the same index as the entry in fgd.
      FORMATETC c{static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CFSTR_FILECONTENTS)), nullptr, DVASPECT_CONTENT,
                  static_cast<LONG>(i), TYMED_ISTREAM};
      STGMEDIUM contents{};
      if (AData->GetData(&c, &contents) != S_OK) {
        Missing.push_back(Utf8FromWide(d.cFileName));
        continue;
      }
      std::string bytes;
      // A five-byte buffer makes reading take many Read calls, so the late file is read while its
      // chunks are still being delivered.
      char buffer[5];
      ULONG got = 0;
      while (SUCCEEDED(contents.pstm->Read(buffer, sizeof buffer, &got)) && got > 0) bytes.append(buffer, got);
      ReleaseStgMedium(&contents);
      // Parent folders are created here too, in case a nested file's folder entry has not been
      // processed before it.
      fs::create_directories(path.parent_path());
      WriteFileBytes(Utf8FromPath(path), BytesOf(bytes));
    }
    GlobalUnlock(medium.hGlobal);
    ReleaseStgMedium(&medium);
    *AEffect = DROPEFFECT_COPY;
    return S_OK;
  }
  static CLIPFORMAT Descriptor() { return static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CFSTR_FILEDESCRIPTORW)); }

  std::string Folder;
  bool Accept;
  int Left = 0;
  // Stays at -1, -1 until Drop runs, so a test can tell whether and where the drop happened.
  POINTL DroppedAt{-1, -1};
  std::vector<std::string> Missing;
};

class NativeDropShellTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr))); }
  void TearDown() override { OleUninitialize(); }
  TTempDir Dir;
};

}  // namespace

// The whole way of a native drop on Windows: the drop list's entries as virtual files, the
// target pulling each through its COM stream while one file is still being received.
TEST_F(NativeDropShellTest, ATargetReadsTheVirtualFilesWhileOneStillArrives) {
  // dropFolder is where received transfers are staged; target is the folder the drop is made on.
  const std::string dropFolder = Dir.File("Ablage"), target = Dir.File("Ziel");
  fs::create_directories(PathFromUtf8(target));
  auto clock = std::make_shared<TFakeClock>();
  auto service =
      std::make_shared<TqxFileTransferService>(std::make_shared<test::TRecordingFileChannel>(), true, clock, false);
  service->SetDropFolder(dropFolder);
  service->SetOnResolveRole([](const TqxPeerID&) { return rrController; });
  const std::string content = "Dieser Inhalt kommt in Stücken an, während Windows schon liest.";
  std::deque<PJSON> arrivals;
  {
    // The offer announces the late file with its size, SHA-256 and drop meta tying it to the group
    // and its relative path; only the offer is delivered now.
    PJSON offer = NewJSONObject();
    offer->PutS("t", "offer").PutS("id", "T1").PutS("name", "spaet.txt");
    offer->PutI("size", static_cast<int64_t>(content.size()));
    offer->PutS("hash", HexText(Sha256(std::string_view(content))));
    PJSON meta = NewJSONObject();
    meta->PutS("purpose", "drop").PutS("group", kGroup).PutS("rel", "Ordner\\spaet.txt");
    offer->PutO("meta", meta);
    service->HandlePayload("anna", offer->AsJSONBytes());
    // Seven-byte chunks with consecutive indices, then a done message, are queued instead of
    // delivered. For a 20-byte content this gives chunks at offsets 0, 7 and 14 with idx 0, 1 and
    // 2.
    for (size_t at = 0, idx = 0; at < content.size(); at += 7, ++idx) {
      PJSON chunk = NewJSONObject();
      chunk->PutS("t", "chunk").PutS("id", "T1").PutI("idx", static_cast<int64_t>(idx));
      chunk->PutBytes("d", BytesOf(content.substr(at, 7)));
      arrivals.push_back(chunk);
    }
    PJSON done = NewJSONObject();
    done->PutS("t", "done").PutS("id", "T1");
    arrivals.push_back(done);
  }
  // Already complete before the drop list came.
  const std::string early = JoinRelative(JoinRelative(dropFolder, kGroup), "Ordner\\frueh.txt");
  fs::create_directories(PathFromUtf8(early).parent_path());
  ASSERT_TRUE(WriteFileBytes(early, BytesOf("schon da")));

  TWritingDropTarget dropTarget(target);
  std::vector<std::string> log;
  TqxNativeDropEnv env;
  // The drop list's relative x and y map to a fixed screen point, which DroppedAt confirms later.
  env.Shell.ScreenPoint = [](double, double, TqxScreenPoint& APoint) {
    APoint = {300, 200};
    return true;
  };
  env.Shell.FolderUnderPoint = [&](TqxScreenPoint) { return target; };
  // The entries and fetch callback are wrapped in a TqxVirtualFilesDataObject and dropped on the
  // test target instead of a shell folder.
  env.DropOnFolder = [&](const std::string&, std::vector<TqxVirtualFile> AEntries, TqxFetchFileProc AFetch,
                         TqxScreenPoint APoint, std::string& AError) {
    auto* data = new TqxVirtualFilesDataObject(std::move(AEntries), std::move(AFetch));
    const bool ok = DropOnTarget(&dropTarget, data, APoint, AError);
    data->Release();
    return ok;
  };
  env.SessionRunning = [] { return true; };
  // Each call delivers one queued message. The test expects the queue to be empty at the end, so
  // the drop must keep calling this until the late file is complete.
  env.KeepAlive = [&] {
    if (arrivals.empty()) return;
    service->HandlePayload("anna", arrivals.front()->AsJSONBytes());
    arrivals.pop_front();
  };
  TqxNativeDrop drop(
      service, dropFolder, Dir.File("Eingang"), env, [&](const std::string& AText) { log.push_back(AText); }, clock);
  // Three entries: the folder, the 8-byte early file and the late file with the offered size. The
  // 0.5 values for x and y are passed to ScreenPoint.
  PJSON list = ParseJSONText(R"({"group":")" + kGroup + R"(","x":0.5,"y":0.5,"entries":[
      {"rel":"Ordner","dir":true},{"rel":"Ordner\\frueh.txt","size":8},
      {"rel":"Ordner\\spaet.txt","size":)" +
                             std::to_string(content.size()) + R"(}]})");
  ASSERT_TRUE(drop.AcceptDropList(list));
  drop.ProcessDropList(list);

  EXPECT_EQ(ReadText(JoinRelative(target, "Ordner\\frueh.txt")), "schon da");
  EXPECT_EQ(ReadText(JoinRelative(target, "Ordner\\spaet.txt")), content);
  EXPECT_TRUE(arrivals.empty());
  EXPECT_TRUE(dropTarget.Missing.empty());
  EXPECT_EQ(dropTarget.DroppedAt.x, 300);
  // The group's staging folder is expected to be gone once the drop has finished.
  EXPECT_FALSE(fs::exists(PathFromUtf8(JoinRelative(dropFolder, kGroup))));
}

// A target that will not copy is left as it was entered, with the step and effect named.
TEST_F(NativeDropShellTest, ATargetThatRefusesIsLeftAndNamed) {
  TWritingDropTarget refusing(Dir.Path(), false);
  // The fetch callback only reports failure; DragEnter refuses before any contents are asked for.
  auto* data = new TqxVirtualFilesDataObject({{"a.txt", 1, {}, {}, 0, false}},
                                             [](int32_t, std::unique_ptr<TqxStream>&) { return false; });
  std::string error;
  EXPECT_FALSE(DropOnTarget(&refusing, data, TqxScreenPoint(), error));
  data->Release();
  // The error names the step, its HRESULT in hex and the effect DragEnter returned.
  EXPECT_EQ(error, "DragEnter: $00000000, Wirkung 0");
  // Refusing still ends with exactly one DragLeave.
  EXPECT_EQ(refusing.Left, 1);
  std::string missing;
  // rfind at position 0 is a prefix test: only the step name and the leading 8 of a failing
  // HRESULT's hex form are fixed.
  EXPECT_FALSE(DropOnShellFolder(Dir.File("gibt es nicht"), nullptr, TqxScreenPoint(), missing));
  EXPECT_EQ(missing.rfind("SHParseDisplayName: $8", 0), 0u) << missing;
}

// The folder's own drop target, as the shell gives it.
TEST_F(NativeDropShellTest, TheShellsFolderTargetCopiesVirtualFiles) {
  const std::string source = Dir.File("quelle.txt"), target = Dir.File("Ordner");
  fs::create_directories(PathFromUtf8(target));
  ASSERT_TRUE(WriteFileBytes(source, BytesOf("vom Techniker")));
  // One 13-byte file whose contents come from a local file through a TqxPartialFileStream. Its
  // progress callback reports all 13 bytes present with status 1, the value the stream tests use
  // for a finished transfer.
  auto* data = new TqxVirtualFilesDataObject({{"neu.txt", 13, {}, {}, 0, false}},
                                             [&](int32_t, std::unique_ptr<TqxStream>& AStream) {
                                               AStream = std::make_unique<TqxPartialFileStream>(
                                                   source, 13, 0,
                                                   [](int64_t& AAvailable, uint8_t& AStatus) {
                                                     AAvailable = 13;
                                                     AStatus = 1;
                                                     return true;
                                                   },
                                                   nullptr);
                                               return true;
                                             });
  std::string error;
  const bool ok = DropOnShellFolder(target, data, TqxScreenPoint(), error);
  data->Release();
  // A refusal at DragEnter means the folder target will not take virtual files, so the test is
  // skipped; any other failure fails it.
  if (!ok && error.rfind("DragEnter: ", 0) == 0)
    GTEST_SKIP() << "wine's folder drop target takes only dropped file names, no virtual files (" << error << ")";
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(ReadText(JoinRelative(target, "neu.txt")), "vom Techniker");
}
