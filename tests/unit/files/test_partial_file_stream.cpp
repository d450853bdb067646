/*
 * Checks a read-only stream over a file that is still being written. Reads wait on a probe
 * callback for the writer's byte count and status, call a keep-alive while they wait, and report
 * end of file only once the status says complete. A fixture file with fixed content and a scripted
 * probe drives most cases, while one test follows a real incoming transfer fed from another
 * thread. Errors are matched by message prefix, and the release callback must fire once, reporting
 * whether every byte was read.
 */
#include "files/partial_file_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "files/incoming_transfer.h"
#include "test_support.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/hash.h"
#include "utils/unicode.h"

using namespace qx;
using namespace qx::test;
namespace fs = std::filesystem;

namespace {

// Builds content where each byte depends on its position; adding i / 251 keeps the i * 7 sequence
// from repeating every 256 bytes, so a misplaced block shows as a mismatch. For i = 2 the byte is
// 14.
TBytes Pattern(size_t ASize) {
  TBytes r(ASize);
  for (size_t i = 0; i < ASize; ++i) r[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return r;
}

// Appends only the n bytes each call delivered, so a short read adds no stale block contents; the
// loop ends on the first Read that returns 0.
TBytes ReadAll(TqxStream& AStream, size_t ABlock) {
  TBytes r, block(ABlock);
  for (;;) {
    const int64_t n = AStream.Read(block.data(), static_cast<int64_t>(block.size()));
    if (n == 0) return r;
    r.insert(r.end(), block.begin(), block.begin() + n);
  }
}

// A file with fixed content whose probe answers from a script the test sets.
struct TProbed {
  TTempDir Dir;
  std::string Name = Utf8FromPath(PathFromUtf8(Dir.Path()) / "teil.qxpart");
  // Atomic because a reader thread polls these while the test thread changes them.
  std::atomic<int64_t> Available{0};
  std::atomic<int> Status{0};
  std::atomic<bool> Answers{true};
  std::atomic<int> KeepAlives{0};
  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();

  explicit TProbed(const TBytes& AContent) { WriteFileBytes(Name, AContent); }
  // The probe hands out the scripted count and status and returns Answers as whether the transfer
  // still exists; each keep-alive bumps KeepAlives, so tests can tell that the reader is waiting.
  std::unique_ptr<TqxPartialFileStream> Open(int64_t ASize, uint64_t ATimeoutMs = 0) {
    return std::make_unique<TqxPartialFileStream>(
        Name, ASize, ATimeoutMs,
        [this](int64_t& AAvailable, uint8_t& AStatus) {
          AAvailable = Available;
          AStatus = static_cast<uint8_t>(Status.load());
          return Answers.load();
        },
        [this] { ++KeepAlives; }, Clock);
  }
};

// Returns the message of an EqxPartialFile thrown by AAction, or an empty string when nothing is
// thrown; other exception types reach the test unchanged.
std::string ErrorOf(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const EqxPartialFile& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// The consumer of a drop reads the file while it still arrives; it must get every byte in
// order, even after the finished file was moved to its place under the open handle.
TEST(PartialFileStream, FollowsAnIncomingTransferToItsEnd) {
  const TBytes content = Pattern(3 * kTransferChunkSize + 1234);
  TTempDir dir;
  const std::string target = Utf8FromPath(PathFromUtf8(dir.Path()) / "Eingang" / "gross.bin");
  TqxIncomingTransfer in("ID", target, static_cast<int64_t>(content.size()), HexText(Sha256(content)), 0);
  std::atomic<int> status{0};
  // The probe reports the transfer's received byte count and the status the writer sets at the
  // end; no keep-alive is given, and 10000 ms bounds each pause between chunks.
  TqxPartialFileStream reader(
      in.GetTempName(), in.GetExpectedSize(), 10000,
      [&](int64_t& AAvailable, uint8_t& AStatus) {
        AAvailable = in.GetReceivedBytes();
        AStatus = static_cast<uint8_t>(status.load());
        return true;
      },
      nullptr);
  EXPECT_EQ(reader.GetSize(), static_cast<int64_t>(content.size())) << "the size to come, not what is there";
  // Delivers four chunks, the last one 1234 bytes long, with 20 ms pauses so the reader runs dry
  // and must wait; status becomes 1 when Finish succeeds and 2 when it fails.
  std::thread writer([&] {
    int64_t index = 0;
    for (size_t at = 0; at < content.size(); at += kTransferChunkSize) {
      const size_t end = std::min(content.size(), at + kTransferChunkSize);
      in.AcceptChunk(index++, TBytes(content.begin() + at, content.begin() + end));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string error;
    status = in.Finish(error) ? 1 : 2;
  });
  // Odd block size: reads straddle the chunk borders.
  const TBytes got = ReadAll(reader, 100001);
  writer.join();
  EXPECT_EQ(status.load(), 1);
  EXPECT_EQ(got.size(), content.size());
  EXPECT_TRUE(got == content);
  EXPECT_TRUE(fs::exists(PathFromUtf8(target))) << "the open reader did not keep the file from its place";
}

TEST(PartialFileStream, EndsOnlyWhenTheTransferSaysComplete) {
  TProbed p(Pattern(10));
  auto s = p.Open(10);
  p.Available = 10;
  EXPECT_EQ(s->Seek(0, soEnd), 10);
  std::atomic<int64_t> result{-1};
  std::thread reader([&] {
    uint8_t b[4];
    result = s->Read(b, 4);
  });
  // The fake clock's sleeps return at once: the reader polls until the status changes.
  while (p.KeepAlives < 5) std::this_thread::yield();
  EXPECT_EQ(result.load(), -1) << "end of file before the transfer was complete";
  p.Status = 1;
  reader.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(PartialFileStream, WaitsForDataThenReadsOnlyWhatIsThere) {
  TProbed p(Pattern(100));
  auto s = p.Open(100);
  std::thread writer([&] {
    while (p.KeepAlives < 3) std::this_thread::yield();
    p.Available = 40;
  });
  uint8_t buf[100] = {};
  // Once some data is reported, the read returns it instead of waiting to fill the whole buffer.
  EXPECT_EQ(s->Read(buf, 100), 40) << "no more than the writer reported";
  writer.join();
  EXPECT_GE(p.KeepAlives.load(), 3) << "the caller's message loop was kept alive while waiting";
  EXPECT_EQ(buf[39], Pattern(100)[39]);
  EXPECT_EQ(s->Position(), 40);
  // A zero-length request returns 0 although 60 bytes are still to come, so 0 alone does not mean
  // end of file here.
  EXPECT_EQ(s->Read(buf, 0), 0);
}

TEST(PartialFileStream, Errors) {
  const struct {
    const char* Name;
    std::function<void(TProbed&)> Setup;
    uint64_t TimeoutMs;
    const char* Error;
  } cases[] = {
      {"transfer gone", [](TProbed& p) { p.Answers = false; }, 0,
       "Die Übertragung wurde beendet, bevor die Datei vollständig war."},
      {"transfer failed while data is there",
       [](TProbed& p) {
         p.Available = 10;
         p.Status = 2;
       },
       0, "Die Übertragung ist fehlgeschlagen."},
      {"no data within the deadline", [](TProbed&) {}, 500, "Die Übertragung liefert keine Daten mehr."},
      {"writer reports more than the file has", [](TProbed& p) { p.Available = 50; }, 0,
       "Die Zwischendatei lässt sich nicht lesen (Fehler"},
  };
  // Each case opens a 10-byte file announced as 50 bytes and asks for 64; rfind(..., 0) == 0
  // checks only the start of the message, since some messages end with a system error code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TProbed p(Pattern(10));
    c.Setup(p);
    auto s = p.Open(50, c.TimeoutMs);
    uint8_t buf[64];
    EXPECT_EQ(ErrorOf([&] { s->Read(buf, 64); }).rfind(c.Error, 0), 0u);
  }
  TProbed p(Pattern(10));
  auto s = p.Open(10);
  EXPECT_EQ(ErrorOf([&] { s->Write("x", 1); }), "Dieser Strom ist nur zum Lesen da.");
  const std::string missing = p.Name + ".fehlt";
  const std::string error = ErrorOf([&] { TqxPartialFileStream(missing, 1, 0, nullptr, nullptr); });
  EXPECT_EQ(error.rfind(Format("Die Zwischendatei \"%s\" konnte nicht geöffnet werden (Fehler ", missing), 0), 0u)
      << error;
  EXPECT_EQ(error.find("(Fehler 0)"), std::string::npos) << "the system's code is named";
}

TEST(PartialFileStream, SeekClampsAndReleaseReportsCompleteness) {
  TProbed p(Pattern(10));
  p.Available = 10;
  p.Status = 1;
  const struct {
    int64_t Offset;
    TqxSeekOrigin Origin;
    int64_t Expected;
  } seeks[] = {{4, soBeginning, 4}, {3, soCurrent, 7}, {-20, soCurrent, 0}, {-2, soEnd, 8}, {5, soEnd, 15}};
  auto s = p.Open(10);
  for (const auto& c : seeks) EXPECT_EQ(s->Seek(c.Offset, c.Origin), c.Expected);

  // OnRelease must fire exactly once, when the stream is destroyed at the end of the inner block,
  // and the exception it throws must not escape. complete starts opposite to the expected value,
  // so a flag that was never set fails.
  for (const bool readAll : {false, true}) {
    SCOPED_TRACE(readAll);
    int calls = 0;
    bool complete = !readAll;
    {
      auto r = p.Open(10);
      r->OnRelease = [&](bool AComplete, TqxPartialFileStream&) {
        ++calls;
        complete = AComplete;
        throw EqxFileTransfer("swallowed");
      };
      if (readAll) {
        EXPECT_EQ(ReadAll(*r, 3), Pattern(10));
      }
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(complete, readAll);
  }
  // Seeking to the end is not reading to it.
  bool complete = true;
  {
    auto r = p.Open(10);
    r->OnRelease = [&](bool AComplete, TqxPartialFileStream&) { complete = AComplete; };
    EXPECT_EQ(r->Seek(0, soEnd), 10);
  }
  EXPECT_FALSE(complete);
}
