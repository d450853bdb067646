#include "files/native_drop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>

#include "files/file_platform.h"
#include "recording_file_channel.h"
#include "test_support.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/hash.h"

using namespace qx;
using namespace qx::test;
namespace fs = std::filesystem;

namespace {

const std::string kGroup = "{6F2C0B41-5F0E-4B4E-9D3A-9C2F6B6A1D01}";
const std::string kOther = "{6F2C0B41-5F0E-4B4E-9D3A-9C2F6B6A1D02}";

std::string ReadText(const std::string& APath) {
  TBytes b;
  return ReadFileBytes(APath, b) ? TextOf(b) : std::string("<fehlt>");
}

void MakeFile(const std::string& APath, const std::string& AContent) {
  fs::create_directories(PathFromUtf8(APath).parent_path());
  ASSERT_TRUE(WriteFileBytes(APath, BytesOf(AContent)));
}

// What the shell does with the virtual files: folders made, each file pulled through its
// stream into the target. StopAfter cuts the copy of one entry after so many bytes, as a
// user's cancel does, leaving what was written; Skip leaves entries untouched.
struct TFakeShell {
  int32_t StopEntry = -1;
  int64_t StopAfter = 0;
  std::vector<int32_t> Skip;
  std::vector<std::string> Folders;
  std::vector<std::string> Names;  // every entry the shell was handed
  std::vector<TqxScreenPoint> Points;
  bool Accept = true;
  // Replaces this target path by a folder, so nothing can be written back there.
  std::string BlockWithFolder;

  bool Drop(const std::string& AFolder, const std::vector<TqxVirtualFile>& AEntries, const TqxFetchFileProc& AFetch,
            TqxScreenPoint APoint, std::string& AError) {
    Folders.push_back(AFolder);
    for (const auto& e : AEntries) Names.push_back(e.Name);
    Points.push_back(APoint);
    if (!Accept) {
      AError = "DragEnter: $80004005, Wirkung 0";
      return false;
    }
    for (int32_t i = 0; i < static_cast<int32_t>(AEntries.size()); ++i) {
      const auto& e = AEntries[i];
      const std::string path = JoinRelative(AFolder, e.Name);
      if (std::find(Skip.begin(), Skip.end(), i) != Skip.end()) continue;
      if (e.IsFolder) {
        fs::create_directories(PathFromUtf8(path));
        continue;
      }
      std::unique_ptr<TqxStream> stream;
      if (!AFetch(i, stream) || !stream) continue;
      std::string content;
      char buffer[3];
      try {
        for (int64_t got; (got = stream->Read(buffer, sizeof buffer)) > 0;) {
          content.append(buffer, static_cast<size_t>(got));
          if (i == StopEntry && static_cast<int64_t>(content.size()) >= StopAfter) break;
        }
      } catch (const std::exception&) {
        continue;
      }
      fs::create_directories(PathFromUtf8(path).parent_path());
      WriteFileBytes(path, BytesOf(content));
      if (path == BlockWithFolder) {
        fs::remove(PathFromUtf8(path));
        fs::create_directories(PathFromUtf8(path));
      }
      if (i == StopEntry) return true;  // the shell reports its own dialog's cancel as a finished drop
    }
    return true;
  }
};

// A host's service with a drop folder, the user's folder under the drop point and the
// technician's files arriving in small pieces whenever the shell waits.
class NativeDropTest : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::string DropFolder = JoinRelative(Dir.Path(), "Ablage");
  std::string Target = JoinRelative(Dir.Path(), "Explorer");
  std::string Desktop = JoinRelative(Dir.Path(), "Desktop");
  std::string Incoming = JoinRelative(Dir.Path(), "Eingang");
  std::shared_ptr<test::TRecordingFileChannel> Channel = std::make_shared<test::TRecordingFileChannel>();
  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
  std::shared_ptr<TqxFileTransferService> Service =
      std::make_shared<TqxFileTransferService>(Channel, true, Clock, false);
  TFakeShell Shell;
  std::string UnderPoint;
  std::vector<std::string> Log;
  std::vector<std::string> Batches;
  std::vector<std::vector<std::string>> Positioned;
  bool PositionWorks = true;
  bool Running = true;
  std::deque<std::function<void()>> Arrivals;  // one per keep-alive
  std::function<void()> OnKeepAlive;
  std::unique_ptr<TqxNativeDrop> Drop;

  void SetUp() override {
    fs::create_directories(PathFromUtf8(Target));
    fs::create_directories(PathFromUtf8(Desktop));
    UnderPoint = Target;
    Service->SetDropFolder(DropFolder);
    Service->SetOwnPeerID("host");
    Service->SetOnResolveRole([](const TqxPeerID&) { return rrController; });
    TqxNativeDropEnv env;
    env.Shell.ScreenPoint = [](double AX, double AY, TqxScreenPoint& APoint) {
      APoint.X = static_cast<int32_t>(AX * 1000);
      APoint.Y = static_cast<int32_t>(AY * 1000);
      return true;
    };
    env.Shell.FolderUnderPoint = [this](TqxScreenPoint) { return UnderPoint; };
    env.Shell.DesktopFolder = [this] { return Desktop; };
    env.Shell.PositionOnDesktop = [this](const std::vector<std::string>& APaths, TqxScreenPoint) {
      Positioned.push_back(APaths);
      return PositionWorks;
    };
    env.DropOnFolder = [this](const std::string& AFolder, std::vector<TqxVirtualFile> AEntries, TqxFetchFileProc AFetch,
                              TqxScreenPoint APoint,
                              std::string& AError) { return Shell.Drop(AFolder, AEntries, AFetch, APoint, AError); };
    env.PlanBatch = [this](int32_t AFiles, int64_t ABytes) { Batches.push_back(Format("plan %d %d", AFiles, ABytes)); };
    env.EndBatch = [this] { Batches.push_back("end"); };
    env.SessionRunning = [this] { return Running; };
    env.KeepAlive = [this] {
      if (OnKeepAlive) OnKeepAlive();
      if (Arrivals.empty()) return;
      auto next = Arrivals.front();
      Arrivals.pop_front();
      next();
    };
    Drop = std::make_unique<TqxNativeDrop>(
        Service, DropFolder, Incoming, env, [this](const std::string& AText) { Log.push_back(AText); }, Clock);
  }

  void Receive(const PJSON& AMessage) { Service->HandlePayload("anna", AMessage->AsJSONBytes()); }

  // Offers the file at once and lets its bytes arrive 4 at a time, one piece per keep-alive.
  void Send(const std::string& AID, const std::string& ARel, const std::string& AContent, bool AFinish = true) {
    PJSON offer = NewJSONObject();
    offer->PutS("t", "offer").PutS("id", AID).PutS("name", ARel.substr(ARel.rfind('\\') + 1));
    offer->PutI("size", static_cast<int64_t>(AContent.size()));
    offer->PutS("hash", HexText(Sha256(std::string_view(AContent))));
    PJSON meta = NewJSONObject();
    meta->PutS("purpose", "drop").PutS("group", kGroup).PutS("rel", ARel);
    offer->PutO("meta", meta);
    Receive(offer);
    for (size_t at = 0, idx = 0; at < AContent.size(); at += 4, ++idx) {
      PJSON chunk = NewJSONObject();
      chunk->PutS("t", "chunk").PutS("id", AID).PutI("idx", static_cast<int64_t>(idx));
      chunk->PutBytes("d", BytesOf(AContent.substr(at, 4)));
      Arrivals.push_back([this, chunk] { Receive(chunk); });
    }
    if (!AFinish) return;
    PJSON done = NewJSONObject();
    done->PutS("t", "done").PutS("id", AID);
    Arrivals.push_back([this, done] { Receive(done); });
  }

  static PJSON Entry(const std::string& ARel, int64_t ASize, bool ADir = false) {
    PJSON e = NewJSONObject();
    e->PutS("rel", ARel);
    if (ADir)
      e->PutB("dir", true);
    else
      e->PutI("size", ASize);
    return e;
  }
  static PJSON List(const std::string& AGroup, std::vector<PJSON> AEntries, double AX = 0.5, double AY = 0.5) {
    PJSON m = NewJSONObject();
    m->PutS("t", "droplist").PutS("group", AGroup).PutD("x", AX).PutD("y", AY);
    PJSON entries = NewJSONArray();
    for (auto& e : AEntries) entries->Add(e);
    m->PutO("entries", entries);
    return m;
  }
  bool Logged(const std::string& ALine) const { return std::find(Log.begin(), Log.end(), ALine) != Log.end(); }
  std::string In(const std::string& ARel) const { return JoinRelative(Target, ARel); }
};

}  // namespace

// The shell starts copying before the files are complete; each read waits for the bytes.
TEST_F(NativeDropTest, AFolderIsCopiedWhileItsFilesStillArrive) {
  const std::string a = "Inhalt der Datei a, etwas länger als ein Stück";
  Send("T1", "Ordner\\a.txt", a);
  Send("T2", "Ordner\\Unter\\b.txt", "bb");
  PJSON list = List(kGroup, {Entry("Ordner", 0, true), Entry("Ordner\\a.txt", static_cast<int64_t>(a.size())),
                             Entry("Ordner\\Leer", 0, true), Entry("Ordner\\Unter\\b.txt", 2)});
  ASSERT_TRUE(Drop->AcceptDropList(list));
  Drop->RunNativeDrop(list);

  EXPECT_EQ(ReadText(In("Ordner\\a.txt")), a);
  EXPECT_EQ(ReadText(In("Ordner\\Unter\\b.txt")), "bb");
  EXPECT_TRUE(fs::is_directory(PathFromUtf8(In("Ordner\\Leer"))));
  ASSERT_EQ(Shell.Points.size(), 1u);
  EXPECT_EQ(Shell.Points[0].X, 500);
  EXPECT_EQ(Batches, (std::vector<std::string>{Format("plan 2 %d", a.size() + 2), "end"}));
  EXPECT_TRUE(Logged(Format("Ablage vom Service nach %s beendet.", Target)));
  EXPECT_TRUE(
      Logged(Format("Ablage vom Service: 4 Eintrag/Einträge nach %s - Windows kopiert mit eigenem Dialog.", Target)));
  // Nothing of the drop stays in the drop folder, and the group is closed.
  EXPECT_FALSE(fs::exists(PathFromUtf8(JoinRelative(DropFolder, kGroup))));
  bool finished = false;
  EXPECT_TRUE(Drop->Groups().IsNativeDropGroup(kGroup, finished));
  EXPECT_TRUE(finished);
  EXPECT_FALSE(Service->HasIncomingInGroup(kGroup));
}

// Entries that could escape the target or that the policy refuses are left out; the rest goes.
TEST_F(NativeDropTest, UnsafeOrRefusedEntriesAreLeftOutAndTheRestArrives) {
  Service->Policy().SetMaxFileSize(100);
  Send("T1", "ok.txt", "gut");
  const std::string longName(260, 'x');
  struct TCase {
    std::string Rel;
    int64_t Size;
    std::string Line;
  };
  const std::vector<TCase> cases{
      {"..\\boese.txt", 1,
       "Ablage vom Service: \"..\\boese.txt\" ausgelassen (Der Pfad einer Datei im gezogenen Ordner ist nicht "
       "zulässig.)."},
      {"C:\\Windows\\x.dll", 1,
       "Ablage vom Service: \"C:\\Windows\\x.dll\" ausgelassen (Der Pfad einer Datei im gezogenen Ordner ist nicht "
       "zulässig.)."},
      {longName, 1,
       "Ablage vom Service: \"" + longName +
           "\" ausgelassen (Der Pfad einer Datei im gezogenen Ordner ist nicht zulässig.)."},
      {"gross.bin", 101, "Ablage vom Service: \"gross.bin\" ausgelassen (Die Datei ist mit 101 Byte zu groß.)."},
  };
  std::vector<PJSON> entries;
  for (const auto& c : cases) entries.push_back(Entry(c.Rel, c.Size));
  entries.push_back(Entry("ok.txt", 3));
  Drop->RunNativeDrop(List(kGroup, entries));
  for (const auto& c : cases) EXPECT_TRUE(Logged(c.Line)) << c.Rel;
  EXPECT_EQ(ReadText(In("ok.txt")), "gut");
  EXPECT_EQ(Batches.front(), "plan 1 3");
  EXPECT_FALSE(fs::exists(PathFromUtf8(JoinRelative(Dir.Path(), "boese.txt"))));
}

// The user cancels the shell's copy in the middle of a file that overwrote his own: the
// transfer is aborted, his file comes back as it was, and the group takes no more files.
TEST_F(NativeDropTest, ACancelledCopyPutsTheUsersFileBackAndEndsTheTransfer) {
  MakeFile(In("bericht.txt"), "Original des Benutzers");
  const TDateTime mtime = TDateTime::FromUnixMs(1600000000000);
  ASSERT_TRUE(PlatformWriteFileTimes(In("bericht.txt"), TDateTime(), mtime));
  Send("T1", "bericht.txt", "neuer Bericht vom Techniker", false);
  Shell.StopEntry = 0;
  Shell.StopAfter = 6;
  Drop->RunNativeDrop(List(kGroup, {Entry("bericht.txt", 27)}));

  EXPECT_EQ(ReadText(In("bericht.txt")), "Original des Benutzers");
  TDateTime created, modified;
  ASSERT_TRUE(PlatformReadFileTimes(In("bericht.txt"), created, modified));
  EXPECT_EQ(modified, mtime);
  EXPECT_TRUE(
      Logged(Format("Ablage vom Service: Kopieren nicht abgeschlossen - vorhandene Datei \"%s\" wiederhergestellt.",
                    In("bericht.txt"))));
  EXPECT_TRUE(Logged("Kopieren von \"bericht.txt\" beim Kunden abgebrochen - die Übertragung wird beendet."));
  EXPECT_TRUE(Channel->SentFor("abort", "T1"));
  EXPECT_FALSE(fs::exists(PathFromUtf8(Drop->BackupRoot(kGroup))));
  // A later file of the finished group is refused.
  Channel->Clear();
  Send("T9", "spaet.txt", "x");
  EXPECT_TRUE(Channel->SentFor("abort", "T9"));
}

// Which overwritten files come back: a completed new file stays, an untouched one is left
// alone, a half-written one is replaced; one that cannot be written back lies beside it.
TEST_F(NativeDropTest, OnlyFilesTheCopyLeftUnfinishedAreRestored) {
  for (const char* name : {"fertig.txt", "uebersprungen.txt", "halb.txt", "gesperrt.txt"})
    MakeFile(In(name), std::string("alt ") + name);
  Send("T1", "fertig.txt", "neu und ganz fertig");
  Send("T2", "uebersprungen.txt", "nicht genommen");
  Send("T3", "gesperrt.txt", "wird zum Ordner");
  Send("T4", "halb.txt", "halb geschrieben", false);
  Shell.Skip = {1};
  Shell.StopEntry = 3;
  Shell.StopAfter = 3;
  Shell.BlockWithFolder = In("gesperrt.txt");
  Drop->RunNativeDrop(List(kGroup, {Entry("fertig.txt", 19), Entry("uebersprungen.txt", 14), Entry("gesperrt.txt", 15),
                                    Entry("halb.txt", 16)}));

  EXPECT_EQ(ReadText(In("fertig.txt")), "neu und ganz fertig");
  EXPECT_EQ(ReadText(In("uebersprungen.txt")), "alt uebersprungen.txt");
  EXPECT_EQ(ReadText(In("halb.txt")), "alt halb.txt");
  EXPECT_EQ(ReadText(In("gesperrt (Original).txt")), "alt gesperrt.txt");
  for (const auto& line : Log) EXPECT_EQ(line.find("uebersprungen.txt\" wiederhergestellt"), std::string::npos);
  EXPECT_TRUE(std::any_of(Log.begin(), Log.end(), [](const std::string& L) {
    return L.find("gesperrt.txt\" konnte nicht wiederhergestellt werden (") != std::string::npos &&
           L.find("gesperrt (Original).txt\" daneben.") != std::string::npos;
  }));
}

// The shell refused the drop: the user's files stay as they were and the files are stopped.
TEST_F(NativeDropTest, ARefusedDropLeavesTheFolderAsItWas) {
  MakeFile(In("a.txt"), "alt");
  Send("T1", "a.txt", "neu", false);
  Shell.Accept = false;
  Drop->RunNativeDrop(List(kGroup, {Entry("a.txt", 3)}));
  EXPECT_EQ(ReadText(In("a.txt")), "alt");
  EXPECT_TRUE(Logged(Format("Ablage über Windows nach %s nicht möglich: DragEnter: $80004005, Wirkung 0", Target)));
  EXPECT_TRUE(Channel->SentFor("abort", "T1"));
  EXPECT_EQ(Batches.back(), "end");
}

// Without a point, or with nothing under it, the drop goes into the incoming folder; on the
// desktop the new top-level items are put at the point.
TEST_F(NativeDropTest, TheTargetFollowsTheDropPointAndNewDesktopIconsArePlaced) {
  Send("T1", "a.txt", "a");
  Drop->RunNativeDrop(List(kGroup, {Entry("a.txt", 1)}, -1, -1));
  EXPECT_EQ(Shell.Folders.back(), Incoming);
  EXPECT_FALSE(Shell.Points.back().Known());

  UnderPoint = Desktop;
  MakeFile(JoinRelative(Desktop, "alt.txt"), "alt");
  PositionWorks = false;
  const std::string g2 = kOther;
  PJSON list = List(g2, {Entry("alt.txt", 0), Entry("neu", 0, true), Entry("neu\\x.txt", 0)}, 0.25, 0.75);
  Drop->RunNativeDrop(list);
  EXPECT_EQ(Shell.Folders.back(), Desktop);
  ASSERT_EQ(Positioned.size(), 1u);
  EXPECT_EQ(Positioned[0], std::vector<std::string>{JoinRelative(Desktop, "neu")});
  EXPECT_TRUE(
      Logged("Die Symbole konnten nicht an die Ablagestelle gesetzt werden (auf dem Desktop ist womöglich "
             "\"Symbole automatisch anordnen\" eingeschaltet)."));
}

// A file that never starts arriving is given up after two minutes; without a running
// session the shell gets nothing at once.
TEST_F(NativeDropTest, AFileThatNeverArrivesIsGivenUp) {
  std::unique_ptr<TqxStream> stream;
  EXPECT_FALSE(Drop->FetchNativeDropFile(kGroup, "nie.txt", stream, nullptr));
  EXPECT_GE(Clock->ElapsedMs(), TqxNativeDrop::kArrivalTimeoutMs);
  EXPECT_TRUE(Logged("Ablage vom Service: \"nie.txt\" kam nicht an."));

  const int64_t before = Clock->ElapsedMs();
  Running = false;
  EXPECT_FALSE(Drop->FetchNativeDropFile(kGroup, "nie.txt", stream, nullptr));
  EXPECT_EQ(Clock->ElapsedMs(), before);

  // A file already complete is read as it is; it counts as done once the shell read it to
  // its end, not when it opened it.
  Running = true;
  MakeFile(JoinRelative(Drop->GroupFolder(kGroup), "da.txt"), "schon da");
  bool done = false;
  ASSERT_TRUE(Drop->FetchNativeDropFile(kGroup, "da.txt", stream, [&] { done = true; }));
  EXPECT_FALSE(done);
  char buffer[32];
  EXPECT_EQ(stream->Read(buffer, 5), 5);
  EXPECT_EQ(stream->Read(buffer, sizeof buffer), 3);
  stream.reset();
  EXPECT_TRUE(done);
}

// The user cancels the shell's copy of a file that had fully arrived before the shell opened
// it: the half-written copy does not stay where his own file was.
TEST_F(NativeDropTest, ACancelledCopyOfAFileThatHadArrivedPutsTheUsersFileBack) {
  MakeFile(In("bericht.txt"), "Original des Benutzers");
  Send("T1", "bericht.txt", "neuer Bericht vom Techniker");
  while (!Arrivals.empty()) {
    Arrivals.front()();
    Arrivals.pop_front();
  }
  ASSERT_EQ(ReadText(JoinRelative(Drop->GroupFolder(kGroup), "bericht.txt")), "neuer Bericht vom Techniker");
  Shell.StopEntry = 0;
  Shell.StopAfter = 6;
  Drop->RunNativeDrop(List(kGroup, {Entry("bericht.txt", 27)}));
  EXPECT_EQ(ReadText(In("bericht.txt")), "Original des Benutzers");
  EXPECT_TRUE(
      Logged(Format("Ablage vom Service: Kopieren nicht abgeschlossen - vorhandene Datei \"%s\" wiederhergestellt.",
                    In("bericht.txt"))));
}

// The length limit of a drop entry counts characters as Windows does, not UTF-8 bytes.
TEST_F(NativeDropTest, EntryLengthsCountCharactersNotBytes) {
  const auto repeat = [](const std::string& APart, int ACount) {
    std::string r;
    for (int i = 0; i < ACount; ++i) r += APart;
    return r;
  };
  // 259 characters in segments a file system takes (at most 255 bytes each).
  const std::string fits = repeat("ä", 85) + "\\" + repeat("ö", 85) + "\\" + repeat("ü", 87);
  const std::string tooLong = fits + "x";
  Drop->RunNativeDrop(List(kGroup, {Entry(fits, 0, true), Entry(tooLong, 0, true)}));
  EXPECT_EQ(Shell.Names, std::vector<std::string>{fits});
  EXPECT_TRUE(Logged("Ablage vom Service: \"" + tooLong +
                     "\" ausgelassen (Der Pfad einer Datei im gezogenen Ordner ist nicht zulässig.)."));
  for (const auto& line : Log) EXPECT_EQ(line.find("\"" + fits + "\" ausgelassen"), std::string::npos);
}

// Drops run one after another: a list that comes while one runs waits, a repeated list is
// ignored, and the group names compare without regard to letter case.
TEST_F(NativeDropTest, DropListsRunOneAfterAnotherAndOnce) {
  PJSON first = List(kGroup, {Entry("a.txt", 1)});
  PJSON second = List(kOther, {Entry("b.txt", 1)});
  EXPECT_TRUE(Drop->AcceptDropList(first));
  EXPECT_FALSE(Drop->AcceptDropList(List(kGroup.substr(0, 1) + "6f2c0b41" + kGroup.substr(9), {})));
  EXPECT_FALSE(Drop->AcceptDropList(List("kein/gueltiger\\name", {})));
  EXPECT_TRUE(Drop->AcceptDropList(second));
  bool finished = true;
  EXPECT_TRUE(Drop->Groups().IsNativeDropGroup(kOther, finished));
  EXPECT_FALSE(finished);
  EXPECT_FALSE(Drop->Groups().IsNativeDropGroup("", finished));

  Send("T1", "a.txt", "a");
  bool queued = false;
  OnKeepAlive = [&] {
    if (queued) return;
    queued = true;
    Drop->ProcessDropList(second);  // arrives while the first copy waits
    EXPECT_EQ(Shell.Folders.size(), 1u) << "the second drop started inside the first";
  };
  Drop->ProcessDropList(first);
  EXPECT_TRUE(queued);
  EXPECT_EQ(Shell.Folders.size(), 2u);
  EXPECT_EQ(Batches, (std::vector<std::string>{"plan 1 1", "end", "plan 1 1", "end"}));
}
