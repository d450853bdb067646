/*
 * Checks TqxStreamAdapter, the COM IStream that wraps a TqxPartialFileStream. TSource writes a
 * known file and opens adapters on it. Each adapter's progress callback reports the whole file
 * present, with a status the test can change. OnRelease records when the stream was let go and
 * whether it was complete. The tests cover CopyTo, seeking and reading, what a read-only stream
 * refuses, and that the file stays movable and deletable while open.
 */
#include "files/win/stream_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/win/win_text.h"
#include "test_support.h"
#include "utils/file_io.h"
#include "utils/unicode.h"

using namespace qx;
using namespace qx::test;

namespace {

struct TSource {
  TTempDir Dir;
  std::string Name = Utf8FromPath(PathFromUtf8(Dir.Path()) / "inhalt.qxpart");
  TBytes Content;
  // Read by the progress callback on each query: in these tests 1 leads to a complete release, and
  // 2 to a read fault.
  std::atomic<int> Status{1};
  int Released = 0;
  bool Complete = false;

  explicit TSource(size_t ASize) : Content(ASize) {
    // A pattern with a period of 253 makes bytes differ by position, so a misplaced block fails
    // the comparison.
    for (size_t i = 0; i < ASize; ++i) Content[i] = static_cast<uint8_t>(i % 253);
    WriteFileBytes(Name, Content);
  }
  // The caller owns the returned reference.
  IStream* Open() {
    auto s = std::make_unique<TqxPartialFileStream>(
        Name, static_cast<int64_t>(Content.size()), 0,
        [this](int64_t& AAvailable, uint8_t& AStatus) {
          AAvailable = static_cast<int64_t>(Content.size());
          AStatus = static_cast<uint8_t>(Status.load());
          return true;
        },
        nullptr);
    s->OnRelease = [this](bool AComplete, TqxPartialFileStream&) {
      ++Released;
      Complete = AComplete;
    };
    return new TqxStreamAdapter(std::move(s));
  }
};

}  // namespace

// The shell copies a virtual file with CopyTo or Read loops; both must yield every byte,
// and the stream must let go (with its completeness) exactly when the last reference goes.
TEST(StreamAdapter, TheShellGetsTheWholeFile) {
  TSource src(200000);
  IStream* stream = src.Open();
  ISequentialStream* sequential = nullptr;
  ASSERT_EQ(stream->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&sequential)), S_OK);
  sequential->Release();
  STATSTG stat{};
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, src.Content.size());
  EXPECT_EQ(stat.type, static_cast<DWORD>(STGTY_STREAM));

  IStream* memory = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &memory), S_OK);
  ULARGE_INTEGER all, read, written;
  // All bits set asks CopyTo for everything up to the end of the stream.
  all.QuadPart = ~0ULL;
  ASSERT_EQ(stream->CopyTo(memory, all, &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, src.Content.size());
  EXPECT_EQ(written.QuadPart, src.Content.size());
  HGLOBAL global = nullptr;
  ASSERT_EQ(GetHGlobalFromStream(memory, &global), S_OK);
  const auto* bytes = static_cast<const uint8_t*>(GlobalLock(global));
  EXPECT_TRUE(TBytes(bytes, bytes + src.Content.size()) == src.Content);
  GlobalUnlock(global);
  memory->Release();

  LARGE_INTEGER back;
  // Ten bytes before the end: the read after it asks for 64 bytes but gets only those 10.
  back.QuadPart = -10;
  ULARGE_INTEGER pos;
  ASSERT_EQ(stream->Seek(back, STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, src.Content.size() - 10);
  uint8_t tail[64];
  // n starts at 99 so the test can see Read overwrite it.
  ULONG n = 99;
  EXPECT_EQ(stream->Read(tail, sizeof(tail), &n), S_OK);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(tail[9], src.Content.back());

  EXPECT_EQ(src.Released, 0);
  // Release returns the remaining count; reaching 0 triggers OnRelease, and it reports complete
  // because Status is 1.
  EXPECT_EQ(stream->Release(), 0u);
  EXPECT_EQ(src.Released, 1);
  EXPECT_TRUE(src.Complete);
}

TEST(StreamAdapter, RefusesWhatAReadOnlyStreamCannotDo) {
  TSource src(100);
  IStream* stream = src.Open();
  ULONG n = 99;
  // A null buffer is refused, and the count is set to 0 rather than left at 99.
  EXPECT_EQ(stream->Read(nullptr, 10, &n), STG_E_INVALIDPOINTER);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(stream->Write("x", 1, &n), STG_E_ACCESSDENIED);
  EXPECT_EQ(n, 0u);
  // Status 2 makes the next read fail as a read fault, and the later release reports an incomplete
  // stream.
  src.Status = 2;
  uint8_t buf[10];
  n = 99;
  EXPECT_EQ(stream->Read(buf, sizeof(buf), &n), STG_E_READFAULT) << "a failed transfer is a read fault";
  EXPECT_EQ(n, 0u);
  stream->Release();
  EXPECT_EQ(src.Released, 1);
  EXPECT_FALSE(src.Complete);
}

// While the shell reads, the receiver must still be able to move the finished file into
// place and a cancel must be able to delete it.
TEST(StreamAdapter, FileStaysMovableAndDeletableWhileOpen) {
  TSource src(1000);
  src.Status = 0;
  IStream* stream = src.Open();
  const std::string moved = src.Name + ".fertig";
  // The rename happens while the adapter has the file open, and the read afterwards still gets all
  // 1000 bytes.
  EXPECT_TRUE(MoveFileExW(WideFromUtf8(src.Name).c_str(), WideFromUtf8(moved).c_str(), MOVEFILE_REPLACE_EXISTING))
      << GetLastError();
  uint8_t buf[1000];
  ULONG n = 0;
  EXPECT_EQ(stream->Read(buf, sizeof(buf), &n), S_OK);
  EXPECT_EQ(n, 1000u);
  // Deleting also has to succeed while the adapter is open; after Release the file is expected to
  // be gone.
  EXPECT_TRUE(DeleteFileW(WideFromUtf8(moved).c_str())) << GetLastError();
  stream->Release();
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(moved)));
}
