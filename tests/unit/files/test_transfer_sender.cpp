/*
 * Checks the sending side of file transfers. A send job splits a file into numbered frames, hashes
 * it, and tracks which frames are open, taken or committed; a sender turns jobs into messages.
 * Most tests build the sender without its thread and with a fake clock, so each Pump is one pass
 * run on demand, and the fixture's callbacks count credit and record messages, progress and log
 * lines. The flow checked is offer, accept from the right peer, chunks as credit allows, then
 * done, with stalls, aborts and the queue alongside; the last test runs the sender's own thread.
 */
#include "files/transfer_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "test_support.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/hash.h"

using namespace qx;
using namespace qx::test;

namespace {

// Same position-dependent content as the stream tests, so reassembled data can be compared byte
// for byte.
TBytes Pattern(size_t ASize) {
  TBytes r(ASize);
  for (size_t i = 0; i < ASize; ++i) r[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return r;
}

// Frames are full 262144-byte blocks plus a remainder, for example 262145 bytes give 262144 and 1;
// an empty file has no frames and counts as complete from the start.
TEST(SendJob, FramesCoverTheFileInChunks) {
  TTempDir dir;
  const struct {
    size_t Size;
    std::vector<int32_t> Frames;
  } cases[] = {
      {0, {}}, {1, {1}}, {262144, {262144}}, {262145, {262144, 1}}, {3 * 262144 - 5, {262144, 262144, 262139}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    const std::string file = dir.File("f.bin");
    const TBytes content = Pattern(c.Size);
    ASSERT_TRUE(WriteFileBytes(file, content));
    TqxSendJob job("ID", file, 5);
    job.BuildFrames(262144);
    std::vector<int32_t> sizes;
    for (const auto& f : job.Frames()) sizes.push_back(f.Size);
    EXPECT_EQ(sizes, c.Frames);
    EXPECT_EQ(job.Hash(), HexText(Sha256(content)));
    EXPECT_EQ(job.Name(), "f.bin");
    EXPECT_EQ(job.Size(), static_cast<int64_t>(c.Size));
    EXPECT_EQ(job.IsComplete(), c.Frames.empty());

    TBytes read;
    int64_t index = -1;
    TBytes data;
    // Frames come out in order, so each index times the block size equals the bytes gathered so
    // far; when none is left, TakeFrame returns false and sets index to -1.
    while (job.TakeFrame(index, data)) {
      EXPECT_EQ(index * 262144, static_cast<int64_t>(read.size()));
      read.insert(read.end(), data.begin(), data.end());
    }
    EXPECT_EQ(index, -1);
    EXPECT_EQ(read, content);
    EXPECT_TRUE(job.IsComplete());
  }
}

// 2500 bytes in 1000-byte frames give frames of 1000, 1000 and 500 bytes; ResumeFrom(2) counts the
// first two as sent and leaves only frame 2 open.
TEST(SendJob, ResumeReleaseAndCommitKeepTheCounts) {
  TTempDir dir;
  const std::string file = dir.File("f.bin");
  ASSERT_TRUE(WriteFileBytes(file, Pattern(2500)));
  TqxSendJob job("ID", file, 0);
  EXPECT_THROW(job.BuildFrames(0), EqxFileTransfer);
  job.BuildFrames(1000);
  job.ResumeFrom(2);
  EXPECT_EQ(job.Info().SentBytes, 2000);
  EXPECT_EQ(job.OpenFrameCount(), 1);
  int64_t index = -1;
  TBytes data;
  ASSERT_TRUE(job.TakeFrame(index, data));
  EXPECT_EQ(index, 2);
  EXPECT_EQ(data.size(), 500u);
  // A released frame goes back to the open set; an index the job does not have changes nothing.
  job.ReleaseFrame(index);
  job.ReleaseFrame(99);  // ignored
  EXPECT_EQ(job.OpenFrameCount(), 1);
  ASSERT_TRUE(job.TakeFrame(index, data));
  job.CommitFrame(index);
  EXPECT_EQ(job.Info().SentBytes, 2500);
  // A negative resume point reopens every frame and resets the sent count, while a point past the
  // last frame completes the job.
  job.ResumeFrom(-3);
  EXPECT_EQ(job.OpenFrameCount(), 3);
  EXPECT_EQ(job.Info().SentBytes, 0);
  job.ResumeFrom(100);
  EXPECT_TRUE(job.IsComplete());

  EXPECT_THROW(TqxSendJob("X", dir.File("fehlt.bin"), 0), EqxFileTransfer);
}

// A sender without its thread, a channel whose credit the test sets, and the fake clock:
// every pass runs when the test says so.
class TransferSenderTest : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
  TqxTransferSender Sender{262144, Clock, false};
  // Each recorded send takes one credit, and in the queue test each accepted offer takes one as
  // well.
  int Credit = 64;
  bool Refuse = false;
  int64_t SendCostMs = 0;
  std::vector<PJSON> Sent;
  std::vector<TqxSendJobInfo> Progress;
  std::vector<std::string> Log;

  void SetUp() override {
    // Each send first advances the clock by SendCostMs to model time spent sending; a refused send
    // is neither recorded nor charged. Messages are stored as a copy reparsed from their JSON
    // text.
    Sender.SetOnSend([this](const PJSON& AMessage) {
      Clock->Advance(SendCostMs);
      if (Refuse) return false;
      Sent.push_back(ParseJSONText(AMessage->AsJSON()));
      --Credit;
      return true;
    });
    Sender.SetOnCredit([this] { return Credit; });
    Sender.SetOnProgress([this](const TqxSendJobInfo& AInfo) { Progress.push_back(AInfo); });
    Sender.SetOnLog([this](const std::string& AText) { Log.push_back(AText); });
  }

  std::string AddFile(const std::string& AName, size_t ASize, const TqxPeerID& ATarget = "anna") {
    const std::string file = Dir.File(AName);
    EXPECT_TRUE(WriteFileBytes(file, Pattern(ASize)));
    return Sender.Add(file, nullptr, ATarget).TransferID;
  }

  // Joins the message type with its frame index, so a chunk reads as chunk0 and a done message as
  // done.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> r;
    for (const auto& m : Sent) r.push_back(m->GetSDefault("t", "") + m->GetSDefault("idx", ""));
    return r;
  }
};

TEST_F(TransferSenderTest, ChunksFollowTheCreditAndNeverTakeTheLastOne) {
  const std::string id = AddFile("bericht.pdf", 4 * 262144);
  Sender.Pump();
  EXPECT_TRUE(Sent.empty()) << "nothing before accept";

  EXPECT_TRUE(Sender.MarkAccepted(id, 0, "anna"));
  // Three credits allow only two chunks, because the sender never spends the last credit.
  Credit = 3;
  Sender.Pump();
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"chunk0", "chunk1"}));
  EXPECT_EQ(Credit, 1);

  Credit = 2;  // room for one more chunk; "done" must wait for a later pass
  Sender.Pump();
  Credit = 2;
  Sender.Pump();
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"chunk0", "chunk1", "chunk2", "chunk3"}));
  EXPECT_TRUE(Sender.Contains(id));

  // These two seconds become the elapsed time in the log: 1.0 MiB over 2.0 s gives 0.50 MiB/s.
  Clock->Advance(2000);
  Credit = 2;
  Sender.Pump();
  ASSERT_EQ(Kinds().back(), "done");
  EXPECT_FALSE(Sender.Contains(id));

  TBytes received;
  for (const auto& m : Sent) {
    EXPECT_EQ(m->GetSDefault("id", ""), id);
    EXPECT_EQ(m->GetSDefault("to", ""), "anna");
    const TBytes d = m->GetBytes("d");
    received.insert(received.end(), d.begin(), d.end());
  }
  EXPECT_EQ(received, Pattern(4 * 262144));
  ASSERT_FALSE(Progress.empty());
  EXPECT_EQ(Progress.back().State, tfCompleted);
  EXPECT_EQ(Progress.back().SentBytes, 4 * 262144);
  EXPECT_EQ(Progress[1].SentBytes, 2 * 262144);
  EXPECT_EQ(Log, (std::vector<std::string>{
                     "Datei \"bericht.pdf\" vollständig gesendet: 1.0 MiB in 2.0 s = 0.50 MiB/s (Block 256 KiB, "
                     "Fenster 64)."}));
}

TEST_F(TransferSenderTest, ThroughputNamesReadingAndSendingTime) {
  const std::string id = AddFile("a.bin", 300000, "");
  // The three sends cost 200 ms each, 0.6 s in all; the logged sending time of 0.4 s matches the
  // two chunk sends, and reading costs nothing on the fake clock. 300000 bytes are about 0.29 MiB,
  // logged as 0.3, and 0.29 / 0.6 gives 0.48 MiB/s.
  SendCostMs = 200;
  ASSERT_TRUE(Sender.MarkAccepted(id, 0, "irgendwer"));  // unaddressed: anyone may accept
  Sender.Pump();
  ASSERT_EQ(Kinds(), (std::vector<std::string>{"chunk0", "chunk1", "done"}));
  // An empty target leaves out the to field.
  EXPECT_FALSE(Sent[0]->Has("to"));
  EXPECT_EQ(Log, (std::vector<std::string>{"Datei \"a.bin\" vollständig gesendet: 0.3 MiB in 0.6 s = 0.48 MiB/s "
                                           "(Block 256 KiB, Fenster 64), davon Block lesen/Base64 0.0 s, Senden "
                                           "0.4 s."}));
}

TEST_F(TransferSenderTest, OnlyTheTargetMayAccept) {
  const std::string id = AddFile("a.bin", 10);
  EXPECT_FALSE(Sender.MarkAccepted(id, 0, "bernd"));
  EXPECT_FALSE(Sender.MarkAccepted("unbekannt", 0, "anna"));
  Sender.Pump();
  EXPECT_TRUE(Sent.empty());
  EXPECT_TRUE(Sender.MarkAccepted(id, 0, ""));  // a payload without sender is not another peer
  Sender.Pump();
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"chunk0", "done"}));
}

// The empty file sends only done and no chunk. While Refuse is set nothing is recorded and both
// jobs stay, and the next pass sends everything. The kinds are sorted because the order between
// the two jobs is not checked.
TEST_F(TransferSenderTest, AnEmptyFileIsDoneAtOnceAndARefusedMessageIsSentAgain) {
  const std::string empty = AddFile("leer.txt", 0);
  const std::string one = AddFile("eins.txt", 5);
  ASSERT_TRUE(Sender.MarkAccepted(empty, 0, "anna"));
  ASSERT_TRUE(Sender.MarkAccepted(one, 0, "anna"));
  Refuse = true;
  Sender.Pump();
  EXPECT_TRUE(Sent.empty());
  EXPECT_TRUE(Sender.Contains(empty));
  Refuse = false;
  Sender.Pump();
  std::vector<std::string> kinds = Kinds();
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"chunk0", "done", "done"}));
  EXPECT_TRUE(Sender.All().empty());
}

TEST_F(TransferSenderTest, AStallIsReportedOnceAfterThirtySecondsAndItsEnd) {
  const std::string waiting = AddFile("wartet.bin", 10);  // never accepted: no stall of its own
  const std::string id = AddFile("klemmt.bin", 4 * 262144);
  ASSERT_TRUE(Sender.MarkAccepted(id, 0, "anna"));
  // With one credit nothing can be sent, since the last credit is never used, so the job stalls
  // from this first pass.
  Credit = 1;
  Sender.Pump();  // the clock starts here
  Clock->Advance(29999);
  Sender.Pump();
  EXPECT_TRUE(Log.empty());
  // At exactly 30000 ms the stall is logged; the pass 10 s later adds no second line.
  Clock->Advance(1);
  Sender.Pump();
  Clock->Advance(10000);
  Sender.Pump();
  EXPECT_EQ(Log,
            (std::vector<std::string>{"Der Dateiversand steht seit 30 s (\"klemmt.bin\", 4 Rahmen offen, Kredit 1)."}));
  EXPECT_TRUE(Sent.empty());

  // Two credits allow one chunk, and that pass logs that sending runs again.
  Credit = 2;
  Sender.Pump();
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"chunk0"}));
  EXPECT_EQ(Log.back(), "Der Dateiversand läuft wieder.");
  EXPECT_TRUE(Sender.Contains(waiting));
}

// A file that can no longer be read ends its own transfer with a German reason; the others go.
TEST_F(TransferSenderTest, AnUnreadableFileAbortsOnlyItsOwnTransfer) {
#ifdef _WIN32
  GTEST_SKIP() << "a job keeps its file open deny-write: Windows lets nobody shorten it, so the read cannot fail here";
#endif
  const std::string broken = AddFile("kaputt.bin", 3 * 262144);
  const std::string good = AddFile("gut.bin", 10);
  ASSERT_TRUE(Sender.MarkAccepted(broken, 0, "anna"));
  ASSERT_TRUE(Sender.MarkAccepted(good, 0, "anna"));
  // Shrinking the file after the offer makes the first 262144-byte read fail; both passes must go
  // on, so the good file still finishes.
  std::filesystem::resize_file(PathFromUtf8(Dir.File("kaputt.bin")), 1000);
  EXPECT_NO_THROW(Sender.Pump());
  EXPECT_NO_THROW(Sender.Pump());

  const std::string reason = "Die Datei \"kaputt.bin\" ist kürzer geworden, als sie angeboten wurde.";
  std::vector<PJSON> forBroken, forGood;
  for (const auto& m : Sent) (m->GetSDefault("id", "") == broken ? forBroken : forGood).push_back(m);
  // The broken job sends only its abort, addressed to its target, and never a chunk.
  ASSERT_EQ(forBroken.size(), 1u);
  EXPECT_EQ(forBroken[0]->GetSDefault("t", ""), "abort");
  EXPECT_EQ(forBroken[0]->GetSDefault("reason", ""), reason);
  EXPECT_EQ(forBroken[0]->GetSDefault("to", ""), "anna");
  ASSERT_EQ(forGood.size(), 2u);
  EXPECT_EQ(forGood[1]->GetSDefault("t", ""), "done");
  EXPECT_FALSE(Sender.Contains(broken));
  EXPECT_FALSE(Sender.Contains(good));
  ASSERT_FALSE(Progress.empty());
  const auto aborted =
      std::find_if(Progress.begin(), Progress.end(), [&](const TqxSendJobInfo& I) { return I.TransferID == broken; });
  ASSERT_NE(aborted, Progress.end());
  EXPECT_EQ(aborted->State, tfAborted);
  EXPECT_NE(std::find(Log.begin(), Log.end(), "Der Versand von \"kaputt.bin\" ist gescheitert: " + reason), Log.end());
}

// Queued files are opened and offered on the pumping thread, in order, as credit allows (one
// credit stays free) and never more open at once than the window; a refused offer keeps its
// place, and a file that went missing meanwhile is reported while the rest go on.
TEST_F(TransferSenderTest, QueuedFilesAreOfferedAsRoomAllows) {
  std::vector<std::string> offered, failed;
  bool refuse = false;
  Sender.SetOnOffer([&](const TqxSendJobInfo& AInfo, const PJSON&, const TqxPeerID& ATarget) {
    EXPECT_EQ(ATarget, "anna");
    if (refuse) return false;
    offered.push_back(AInfo.TransferID);
    --Credit;
    return true;
  });
  Sender.SetOnFailed(
      [&](const std::string& AID, const std::string& AReason) { failed.push_back(AID + " " + AReason); });
  std::vector<std::string> ids;
  // Queuing a missing file still returns an id; the failure is reported through OnFailed during
  // the next pass, with the path and a system error code.
  const std::string gone = Sender.Queue(Dir.File("fehlt.bin"), nullptr, "anna");
  for (int i = 0; i < 70; ++i) {
    const std::string file = Dir.File(Format("d%02d.bin", i));
    ASSERT_TRUE(WriteFileBytes(file, Pattern(10)));
    ids.push_back(Sender.Queue(file, nullptr, "anna"));
  }
  Credit = 3;
  Sender.Pump();
  EXPECT_EQ(offered, (std::vector<std::string>{ids[0], ids[1]}));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with(gone + " " + Dir.File("fehlt.bin") + ": Nicht gefunden (Fehler ")) << failed[0];
  // A refused offer takes no credit and keeps its place; once offers are accepted again, the
  // number open at once stops at kMaxOpenJobs even with 1000 credits.
  refuse = true;
  Credit = 1000;
  Sender.Pump();
  EXPECT_EQ(offered.size(), 2u);
  refuse = false;
  Sender.Pump();
  ASSERT_EQ(offered.size(), TqxTransferSender::kMaxOpenJobs);
  EXPECT_EQ(offered, std::vector<std::string>(ids.begin(), ids.begin() + TqxTransferSender::kMaxOpenJobs));
  // Jobs that end make room for the rest.
  for (int i = 0; i < 10; ++i) Sender.Remove(ids[i]);
  Sender.Pump();
  EXPECT_EQ(offered, ids);
  EXPECT_TRUE(Sender.Contains(ids.back()));
}

// A job that has not been accepted after 120 s is not logged as a stall.
TEST_F(TransferSenderTest, JobsWaitingForAcceptAreNoStall) {
  AddFile("wartet.bin", 10);
  Sender.Pump();
  Clock->Advance(120000);
  Sender.Pump();
  EXPECT_TRUE(Log.empty());
}

// Uses the sender's own thread: MarkAccepted must wake it to send the single chunk and then done.
// Messages arrive on that thread, so the list is guarded by the mutex, and the test waits up to 30
// s on the condition variable.
TEST(TransferSenderThread, AnAcceptWakesTheThread) {
  TTempDir dir;
  const std::string file = dir.File("a.bin");
  ASSERT_TRUE(WriteFileBytes(file, Pattern(1000)));
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> kinds;
  TqxTransferSender sender(262144);
  sender.SetOnSend([&](const PJSON& AMessage) {
    std::lock_guard<std::mutex> l(lock);
    kinds.push_back(AMessage->GetSDefault("t", ""));
    changed.notify_all();
    return true;
  });
  sender.SetOnCredit([] { return 64; });
  const std::string id = sender.Add(file, nullptr, "").TransferID;
  ASSERT_TRUE(sender.MarkAccepted(id, 0, "anna"));
  std::unique_lock<std::mutex> l(lock);
  EXPECT_TRUE(changed.wait_for(l, std::chrono::seconds(30), [&] { return kinds.size() >= 2; }));
  EXPECT_EQ(kinds, (std::vector<std::string>{"chunk", "done"}));
}

}  // namespace
