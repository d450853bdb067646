/*
 * Exercises TqxFileTransferService on both sides of one protocol over a recording channel. The
 * host lists shared folders, offers files on request and receives uploads; the peer asks for and
 * receives files. Messages are JSON objects with a type "t", an optional "to" naming the addressed
 * peer, and ids that tie offer, accept, chunk, done and abort together. Each payload goes in
 * through HandlePayload, and answers are read back from the channel with Take. On the host, a role
 * callback lets only controllers touch files, the file policy judges paths, and the "purpose" in
 * an offer's metadata picks the target folder. An upload is written to a ".qxpart" file and moved
 * into place under a free name only after its size and hash check out.
 */
#include "files/file_transfer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "files/file_platform.h"
#include "recording_file_channel.h"
#include "test_support.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/hash.h"

using namespace qx;
using namespace qx::test;
namespace fs = std::filesystem;

namespace {

// The exact refusal text for anyone but a controlling technician, compared verbatim in answers and
// logs.
const std::string kOnlyController = "Der Dateizugriff ist nur für den steuernden Techniker freigegeben.";
// The reason sent when a drop file's group or rel is refused.
const std::string kBadDropPath = "Der Pfad einer Datei im gezogenen Ordner ist nicht zulässig.";

std::string Join(const std::string& A, const std::string& B) { return Utf8FromPath(PathFromUtf8(A) / PathFromUtf8(B)); }

void MakeFile(const std::string& APath, const std::string& AContent) {
  fs::create_directories(PathFromUtf8(APath).parent_path());
  ASSERT_TRUE(WriteFileBytes(APath, BytesOf(AContent)));
}

// Lists regular files below a folder, relative and sorted. The error_code ends the walk quietly,
// so a folder that does not exist gives an empty list.
std::vector<std::string> FilesIn(const std::string& AFolder) {
  std::vector<std::string> r;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(PathFromUtf8(AFolder), ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) r.push_back(Utf8FromPath(fs::relative(it->path(), PathFromUtf8(AFolder))));
  std::sort(r.begin(), r.end());
  return r;
}

using TFakeFileChannel = test::TRecordingFileChannel;

// Builds an offer the way a sender would. The size defaults to the content's length, and ASize can
// claim another. The hash is always the hex SHA-256 of the content, so a later size or checksum
// failure can be provoked.
std::string Offer(const std::string& AID, const std::string& AName, const std::string& AContent,
                  const std::string& AMetaJSON = "", int64_t ASize = -1) {
  PJSON m = NewJSONObject();
  m->PutS("t", "offer").PutS("id", AID).PutS("name", AName);
  m->PutI("size", ASize >= 0 ? ASize : static_cast<int64_t>(AContent.size()));
  m->PutS("hash", HexText(Sha256(std::string_view(AContent))));
  if (!AMetaJSON.empty()) m->PutO("meta", ParseJSONText(AMetaJSON));
  return m->AsJSON();
}

// Builds chunk number AIndex, carrying AData as bytes under "d".
std::string Chunk(const std::string& AID, int64_t AIndex, const std::string& AData) {
  PJSON m = NewJSONObject();
  m->PutS("t", "chunk").PutS("id", AID).PutI("idx", AIndex).PutBytes("d", BytesOf(AData));
  return m->AsJSON();
}

// A host's service on a fake channel, with a shared folder, an incoming and a drop folder,
// and the roles anna (controller), bernd (controller) and viktor (viewer).
class HostFileServiceTest : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::string Root = Join(Dir.Path(), "Freigabe");
  std::string Secret = Join(Dir.Path(), "geheim.txt");
  std::string Incoming = Join(Dir.Path(), "Eingang");
  std::string DropFolder = Join(Dir.Path(), "Ablage");
  // Sent messages are recorded rather than delivered. Its Refuse and Credit fields let tests
  // simulate a full channel.
  std::shared_ptr<TFakeFileChannel> Channel = std::make_shared<TFakeFileChannel>();
  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
  std::map<TqxPeerID, TqxRemoteRole> Roles{{"anna", rrController}, {"bernd", rrController}, {"viktor", rrViewer}};
  // true makes this the host side; the technician's side below passes false.
  TqxFileTransferService Service{Channel, true, Clock, false};
  std::vector<std::string> Log;
  std::vector<std::string> Failed;
  std::vector<std::string> Completed;
  std::vector<std::string> CompletedPaths;
  std::vector<std::string> Progress;
  std::vector<std::string> DropLists;

  void SetUp() override {
    MakeFile(Join(Root, "a.txt"), "Inhalt A");
    MakeFile(Join(Join(Root, "unter"), "b.txt"), "B");
    MakeFile(Secret, "geheim");
    // The second root does not exist, so "roots" reports only the first.
    Service.SetRoots({Root, Join(Dir.Path(), "fehlt")});
    Service.SetDownloadFolder(Incoming);
    Service.SetDropFolder(DropFolder);
    Service.SetOwnPeerID("host");
    // A peer missing from the map resolves to rrUnknown and is refused like a viewer.
    Service.SetOnResolveRole([this](const TqxPeerID& APeer) {
      auto it = Roles.find(APeer);
      return it == Roles.end() ? rrUnknown : it->second;
    });
    Service.SetOnLog([this](const std::string& AText) { Log.push_back(AText); });
    Service.SetOnFailed(
        [this](const std::string& AID, const std::string& AReason) { Failed.push_back(AID + ": " + AReason); });
    Service.SetOnCompleted([this](const std::string& AID, const std::string& APath, const PJSON& AMeta) {
      Completed.push_back(AID + " " + APath + " " + (AMeta ? AMeta->AsJSON() : "-"));
      CompletedPaths.push_back(APath);
    });
    Service.SetOnProgress([this](const std::string& AID, const std::string& AName, int64_t ABytes, int64_t ATotal,
                                 TqxTransferState AState) {
      Progress.push_back(Format("%s %s %d/%d %d", AID, AName, ABytes, ATotal, AState));
    });
    Service.SetOnDropList([this](const TqxPeerID& ASender, const PJSON& AMessage) {
      DropLists.push_back(ASender + " " + AMessage->GetSDefault("group", ""));
    });
  }

  void Receive(const TqxPeerID& ASender, const std::string& AJSON) { Service.HandlePayload(ASender, BytesOf(AJSON)); }

  // The one message the service answered with.
  PJSON Answer() {
    auto sent = Channel->Take();
    EXPECT_EQ(sent.size(), 1u);
    // When nothing was sent, the count failure is recorded and an empty object keeps the following
    // lookups off a null pointer.
    return sent.empty() ? NewJSONObject() : sent.back();
  }

  bool Logged(const std::string& ALine) const { return std::find(Log.begin(), Log.end(), ALine) != Log.end(); }

  static std::string Request(const std::string& AFile) {
    PJSON m = NewJSONObject();
    m->PutS("t", "request").PutS("file", AFile);
    return m->AsJSON();
  }
  static std::string List(const std::string& APath) {
    PJSON m = NewJSONObject();
    m->PutS("t", "list").PutS("path", APath);
    return m->AsJSON();
  }
};

// Constructing the service without a channel throws at once.
TEST(FileTransferService, NeedsAChannel) {
  try {
    TqxFileTransferService s(nullptr, true);
    FAIL() << "no error";
  } catch (const EqxFileTransfer& e) {
    EXPECT_STREQ(e.what(), "Der Dateitransfer benötigt einen zuverlässigen Kanal.");
  }
}

TEST_F(HostFileServiceTest, OnlyTheControllingTechnicianTouchesFiles) {
  // A viewer, an unknown peer and an empty sender all get the same refusal.
  for (const TqxPeerID sender : {"viktor", "fremd", ""}) {
    SCOPED_TRACE(sender);
    // A refused listing is still a "listing" answer. It carries the error but no entries and is
    // addressed back to the sender.
    Receive(sender, List(Root));
    PJSON a = Answer();
    EXPECT_EQ(a->GetSDefault("t", ""), "listing");
    EXPECT_EQ(a->GetSDefault("path", ""), Root);
    EXPECT_EQ(a->GetSDefault("error", ""), kOnlyController);
    EXPECT_FALSE(a->Has("entries"));
    EXPECT_EQ(a->GetSDefault("to", ""), sender);
    EXPECT_TRUE(Logged(Format("Dateizugriff von %s abgewiesen (list): %s", sender, kOnlyController)));

    for (const std::string& json : {Request(Join(Root, "a.txt")), std::string(R"({"t":"roots"})")}) {
      Receive(sender, json);
      a = Answer();
      // Requests and roots are refused with an abort whose id is empty. The "to" key is left out
      // when the sender is empty.
      EXPECT_EQ(a->AsJSON(), Format(R"({"t":"abort","id":"","reason":"%s"%s})", kOnlyController,
                                    sender.empty() ? "" : Format(R"(,"to":"%s")", sender)));
    }

    // A refused offer's abort carries the offer's own id, so the sender can end that transfer.
    Receive(sender, Offer("T1", "x.txt", "abc"));
    a = Answer();
    EXPECT_EQ(a->GetSDefault("t", ""), "abort");
    EXPECT_EQ(a->GetSDefault("id", ""), "T1");
    EXPECT_EQ(a->GetSDefault("reason", ""), kOnlyController);
    EXPECT_TRUE(Logged(Format("Upload \"x.txt\" von %s abgewiesen: %s", sender, kOnlyController)));

    // A refused drop list gets no answer at all, only a log line.
    Receive(sender, R"({"t":"droplist","group":"G","x":0.5,"y":0.5,"entries":[]})");
    EXPECT_TRUE(Channel->Take().empty());
    EXPECT_TRUE(Logged(Format("Ablage von %s abgewiesen: %s", sender, kOnlyController)));
  }
  EXPECT_TRUE(DropLists.empty());
  EXPECT_TRUE(FilesIn(Incoming).empty());

  // A controller's drop list reaches OnDropList with its sender and group.
  Receive("anna", R"({"t":"droplist","group":"G","x":0.5,"y":0.5,"entries":[]})");
  EXPECT_EQ(DropLists, std::vector<std::string>{"anna G"});

  // Without a way to ask for roles, nobody is a controller.
  Service.SetOnResolveRole(nullptr);
  Receive("anna", R"({"t":"roots"})");
  EXPECT_EQ(Answer()->GetSDefault("reason", ""), kOnlyController);
}

TEST_F(HostFileServiceTest, ListingShowsFoldersFirstAndStaysInsideTheRoots) {
  // An extra file, so the listing holds one folder and two files.
  MakeFile(Join(Root, "z.txt"), "zz");
  Receive("anna", List(Root));
  PJSON a = Answer();
  EXPECT_EQ(a->GetSDefault("to", ""), "anna");
  EXPECT_FALSE(a->Has("error"));
  PJSON entries = a->GetN("entries");
  ASSERT_TRUE(entries && entries->Length() == 3);
  // The folder comes first and carries only its name and the dir flag, with no size or time.
  EXPECT_EQ(entries->Item(0)->AsJSON(), R"({"name":"unter","dir":true})");
  // Modification times are ISO 8601 with milliseconds and either Z or an offset.
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))");
  std::map<std::string, int64_t> sizes;
  for (size_t i = 1; i < 3; ++i) {
    PJSON e = entries->Item(i);
    EXPECT_FALSE(e->GetBDefault("dir", true));
    EXPECT_TRUE(std::regex_match(e->GetSDefault("modified", ""), stamp)) << e->AsJSON();
    sizes[e->GetSDefault("name", "")] = e->GetIDefault("size", -1);
  }
  // "Inhalt A" is 8 bytes and "zz" is 2.
  EXPECT_EQ(sizes, (std::map<std::string, int64_t>{{"a.txt", 8}, {"z.txt", 2}}));

  // The parent of the root lies outside it and is refused without entries.
  Receive("anna", List(Join(Root, "..")));
  a = Answer();
  EXPECT_EQ(a->GetSDefault("error", ""), "Dieses Verzeichnis ist nicht freigegeben.");
  EXPECT_FALSE(a->Has("entries"));

  const std::string missing = Join(Root, "fehlt");
  Receive("anna", List(missing));
  a = Answer();
  // A missing folder inside the root is still listed: the system error is prefixed by its path and
  // the entries array is empty.
  EXPECT_EQ(a->GetSDefault("error", "").rfind(missing + ": ", 0), 0u) << a->AsJSON();
  EXPECT_EQ(a->GetN("entries")->Length(), 0u);

  // A path no Windows path can be goes unanswered.
  Receive("anna", List(Join(Root, "a?")));
  EXPECT_TRUE(Channel->Take().empty());
  EXPECT_TRUE(
      Logged(Format("Dateizugriff von anna abgewiesen (list): Der Pfad \"%s\" ist nicht zulässig.", Join(Root, "a?"))));

  Receive("anna", R"({"t":"roots"})");
  a = Answer();
  ASSERT_EQ(a->GetN("roots")->Length(), 1u) << "a shared folder that does not exist is left out";
  PJSON root = a->GetN("roots")->Item(0);
  EXPECT_EQ(root->GetSDefault("name", ""), "Freigabe");
  // The root path is the policy's stored form, ending in a separator, not the string passed to
  // SetRoots.
  EXPECT_EQ(root->GetSDefault("path", ""), Service.Policy().Roots()[0]);
}

TEST_F(HostFileServiceTest, RequestsPassThePolicyBeforeAFileIsOffered) {
  const struct {
    std::string File;
    std::string Reason;  // empty: unanswered
  } refused[] = {
      {Secret, "Dieses Verzeichnis ist nicht freigegeben."},
      {Join(Join(Root, ".."), "geheim.txt"), "Dieses Verzeichnis ist nicht freigegeben."},
      {Join(Root, "unter"), "Die Datei wurde nicht gefunden."},
      {Join(Root, "fehlt.txt"), "Die Datei wurde nicht gefunden."},
      {Join(Root, "a.txt:strom"), ""},
      {Join(Root, "CON"), ""},
      {Join(Root, "aux.txt"), ""},
      {"", ""},
  };
  // A policy refusal is answered with an abort with an empty id. Paths that PeerFullPath rejects
  // get no answer at all.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.File);
    Receive("anna", Request(c.File));
    auto sent = Channel->Take();
    if (c.Reason.empty()) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->AsJSON(), Format(R"({"t":"abort","id":"","reason":"%s","to":"anna"})", c.Reason));
    EXPECT_TRUE(Logged(Format("Anforderung für \"%s\" abgelehnt: %s", c.File, c.Reason)));
  }

  // "unter/../a.txt" resolves to a.txt inside the root, so the request passes.
  const std::string file = Join(Join(Root, "unter"), "../a.txt");
  // Built, not pasted: a Windows path's backslashes need escaping in JSON.
  PJSON request = ParseJSONText(Request(file));
  // The request's metadata is echoed in the offer unchanged.
  request->PutO("meta", ParseJSONText(R"({"purpose":"x","k":1})"));
  Receive("anna", request->AsJSON());
  auto sent = Channel->Take();
  ASSERT_EQ(sent.size(), 1u);
  PJSON offer = sent[0];
  EXPECT_EQ(offer->GetSDefault("t", ""), "offer");
  EXPECT_EQ(offer->GetSDefault("to", ""), "anna");
  EXPECT_EQ(offer->GetSDefault("name", ""), "a.txt");
  // 8 is the length of "Inhalt A", the file's content.
  EXPECT_EQ(offer->GetIDefault("size", 0), 8);
  EXPECT_EQ(offer->GetSDefault("hash", ""), HexText(Sha256(std::string_view("Inhalt A"))));
  // The transfer id is a 36-character string made by the host.
  EXPECT_EQ(offer->GetSDefault("id", "").size(), 36u);
  ASSERT_NE(offer->GetN("meta"), nullptr);
  EXPECT_EQ(offer->GetN("meta")->AsJSON(), R"({"purpose":"x","k":1})");
  // The offer carries the file's attributes, at least its modified time.
  ASSERT_NE(offer->GetN("attr"), nullptr);
  EXPECT_TRUE(offer->GetN("attr")->Has("m"));
  EXPECT_TRUE(Logged(Format("Anforderung für \"%s\" erhalten, Datei wird angeboten.", file)));
  EXPECT_TRUE(Logged("Datei \"a.txt\" angeboten (8 Byte)."));
}

TEST_F(HostFileServiceTest, AFileDraggedOutOfExplorerMayBeRequestedOnce) {
  int64_t count = 0, bytes = 0;
  // Announcing a dragged file grants it for one request, even though it lies outside the roots.
  // count and bytes return the totals: one file of 6 bytes.
  Service.AnnounceDragFiles({Secret}, "", count, bytes);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(bytes, 6);
  PJSON drag = Answer();
  EXPECT_EQ(drag->GetSDefault("t", ""), "dragfiles");
  // The announcement goes to everyone, without "to". It has no reason and no entries when nothing
  // is refused and no folder was dragged.
  EXPECT_FALSE(drag->Has("to"));
  EXPECT_FALSE(drag->Has("reason"));
  EXPECT_FALSE(drag->Has("entries"));
  ASSERT_EQ(drag->GetN("files")->Length(), 1u);
  PJSON f = drag->GetN("files")->Item(0);
  EXPECT_EQ(f->GetSDefault("path", ""), Secret);
  EXPECT_EQ(f->GetSDefault("rel", ""), "geheim.txt");
  EXPECT_EQ(f->GetIDefault("size", 0), 6);
  EXPECT_TRUE(f->GetN("attr") != nullptr);

  Receive("anna", Request(Secret));
  EXPECT_EQ(Answer()->GetSDefault("t", ""), "offer");
  // The second request finds the grant used up.
  Receive("anna", Request(Secret));
  EXPECT_EQ(Answer()->GetSDefault("reason", ""), "Dieses Verzeichnis ist nicht freigegeben.");
}

TEST_F(HostFileServiceTest, ADraggedFolderListsItsEntriesOrIsRefusedWhenTooLarge) {
  const std::string project = Join(Dir.Path(), "Projekt");
  MakeFile(Join(project, "x.txt"), "x");
  MakeFile(Join(Join(project, "unter"), "y.txt"), "yy");
  int64_t count = 0, bytes = 0;
  // A trailing separator on the folder is accepted, and the given reason is passed through into
  // the message.
  Service.AnnounceDragFiles({project + "/", Secret}, "Hinweis", count, bytes);
  // Three files, two inside the folder plus the secret file; bytes 1 + 2 + 6 = 9.
  EXPECT_EQ(count, 3);
  EXPECT_EQ(bytes, 9);
  PJSON drag = Answer();
  EXPECT_EQ(drag->GetSDefault("reason", ""), "Hinweis");
  // "files" holds only files dragged directly. The folder's rows and contents go to "entries",
  // which also lists the plain file.
  ASSERT_EQ(drag->GetN("files")->Length(), 1u);
  EXPECT_EQ(drag->GetN("files")->Item(0)->GetSDefault("rel", ""), "geheim.txt");
  std::vector<std::string> entries;
  drag->GetN("entries")->ForEachInArray([&](const PJSON& e) {
    entries.push_back(e->GetSDefault("rel", "") + (e->GetBDefault("dir", false) ? "/" : ""));
  });
  std::sort(entries.begin(), entries.end());
  // Folder rows carry the dir flag, marked "/" here. Rels use backslashes and start with the
  // dragged folder's name.
  EXPECT_EQ(entries, (std::vector<std::string>{"Projekt/", "Projekt\\unter/", "Projekt\\unter\\y.txt", "Projekt\\x.txt",
                                               "geheim.txt"}));
  // A file inside the dragged folder can be requested.
  Receive("anna", Request(Join(Join(project, "unter"), "y.txt")));
  EXPECT_EQ(Answer()->GetSDefault("t", ""), "offer");

  const std::string many = Join(Dir.Path(), "Viele");
  fs::create_directories(PathFromUtf8(many));
  // Numbers 0 to 2000 make 2001 files, one over the limit.
  for (int i = 0; i <= 2000; ++i) ASSERT_TRUE(WriteFileBytes(Join(many, Format("%d.txt", i)), {}));
  // One folder over the limit fails the whole announcement. count is 0, "files" stays empty
  // although the secret file comes first, and there are no entries.
  Service.AnnounceDragFiles({Secret, many}, "", count, bytes);
  EXPECT_EQ(count, 0);
  drag = Answer();
  EXPECT_EQ(drag->GetSDefault("reason", ""),
            Format("Der Ordner \"%s\" ist zu groß zum Ziehen (höchstens 2000 Dateien bzw. 2 GB) - bitte den "
                   "Dateimanager verwenden.",
                   many));
  EXPECT_EQ(drag->GetN("files")->Length(), 0u);
  EXPECT_FALSE(drag->Has("entries"));
  Receive("anna", Request(Join(many, "1.txt")));
  EXPECT_EQ(Answer()->GetSDefault("t", ""), "abort") << "a failed announcement grants nothing";
}

TEST_F(HostFileServiceTest, AnUploadIsInPlaceOnlyWhenWholeAndNeverReplacesAFile) {
  const std::string content = "Hallo vom Service";
  // The offered name "..\x.txt" is cut to its last part, so it lands in the incoming folder as
  // x.txt.
  Receive("anna", Offer("T1", "..\\x.txt", content, R"({"note":"n"})"));
  // The accept has "from" 0, since nothing of this transfer exists yet.
  EXPECT_EQ(Answer()->AsJSON(), R"({"t":"accept","id":"T1","from":0,"to":"anna"})");
  EXPECT_TRUE(Logged(Format("Datei \"x.txt\" wird empfangen (%d Byte).", static_cast<int64_t>(content.size()))));
  Receive("anna", Chunk("T1", 0, content.substr(0, 5)));
  Receive("anna", Chunk("T1", 1, content.substr(5)));
  // Until done arrives, the data sits only in the ".qxpart" file beside the target.
  EXPECT_TRUE(FilesIn(Incoming) == std::vector<std::string>{"x.txt.qxpart"});
  TqxIncomingInfo info;
  // The lookup by name ignores case.
  ASSERT_TRUE(Service.TryFindIncomingByName("X.TXT", info));
  EXPECT_EQ(info.ReceivedBytes, static_cast<int64_t>(content.size()));
  EXPECT_EQ(info.TempName, Join(Incoming, "x.txt.qxpart"));
  // A successful done needs no answer.
  Receive("anna", R"({"t":"done","id":"T1"})");
  EXPECT_TRUE(Channel->Take().empty());
  TBytes written;
  ASSERT_TRUE(ReadFileBytes(Join(Incoming, "x.txt"), written));
  EXPECT_EQ(TextOf(written), content);
  EXPECT_EQ(Completed, std::vector<std::string>{"T1 " + Join(Incoming, "x.txt") + R"( {"note":"n"})"});
  // Three progress reports; the last shows 17 of 17 bytes in the completed state.
  ASSERT_EQ(Progress.size(), 3u);
  EXPECT_EQ(Progress.back(), Format("T1 x.txt 17/17 %d", static_cast<int>(tfCompleted)));
  // A completed transfer is no longer described as incoming.
  EXPECT_FALSE(Service.TryDescribeIncoming("T1", info));
  // 17 bytes round to 0.0 MiB in the log.
  EXPECT_TRUE(Logged("Datei \"x.txt\" vollständig empfangen: 0.0 MiB."));

  // The same name again lands beside the first.
  Receive("anna", Offer("T2", "x.txt", "zwei"));
  Answer();
  Receive("anna", Chunk("T2", 0, "zwei"));
  Receive("anna", R"({"t":"done","id":"T2"})");
  // "x.txt" is taken, so the next free name inserts "(2)" before the extension.
  EXPECT_EQ(FilesIn(Incoming), (std::vector<std::string>{"x (2).txt", "x.txt"}));
}

// Whatever lands in the user's folder keeps the files that were there: a purpose without a
// folder of its own on the host falls back to the incoming folder with its free-name rule, and
// the free name is checked again when the file is put in place.
TEST_F(HostFileServiceTest, ALandingFileNeverReplacesTheUsersFile) {
  MakeFile(Join(Incoming, "f.txt"), "vom Benutzer");
  // Neither diagnostics nor drag-out has a folder on the host, so both fall back to the incoming
  // folder beside the user's f.txt.
  Receive("anna", Offer("D1", "f.txt", "Diagnose", R"({"purpose":"diagnostics"})"));
  Receive("anna", Offer("D2", "f.txt", "Ziehen", R"({"purpose":"dragout","slot":"1"})"));
  Receive("anna", Offer("U1", "neu.txt", "hochgeladen"));
  for (const auto& [id, content] :
       std::vector<std::pair<std::string, std::string>>{{"D1", "Diagnose"}, {"D2", "Ziehen"}, {"U1", "hochgeladen"}})
    Receive("anna", Chunk(id, 0, content));
  // The user saves a file under the upload's name while it still arrives.
  MakeFile(Join(Incoming, "neu.txt"), "gerade gespeichert");
  // The done messages come after all chunks, so free names are chosen at placement. D1 gets "(2)",
  // D2 gets "(3)", and U1 gets "(2)" of its own name because the user's file appeared meanwhile.
  for (const std::string id : {"D1", "D2", "U1"}) Receive("anna", Format(R"({"t":"done","id":"%s"})", id));

  std::vector<std::string> aborts;
  for (const auto& m : Channel->Take())
    if (m->GetSDefault("t", "") == "abort") aborts.push_back(m->AsJSON());
  EXPECT_TRUE(aborts.empty()) << aborts.front();
  const std::map<std::string, std::string> expected{{"f.txt", "vom Benutzer"},
                                                    {"f (2).txt", "Diagnose"},
                                                    {"f (3).txt", "Ziehen"},
                                                    {"neu.txt", "gerade gespeichert"},
                                                    {"neu (2).txt", "hochgeladen"}};
  std::map<std::string, std::string> found;
  for (const auto& name : FilesIn(Incoming)) {
    TBytes b;
    ASSERT_TRUE(ReadFileBytes(Join(Incoming, name), b));
    found[name] = TextOf(b);
  }
  EXPECT_EQ(found, expected);
  // The technician and the host's own handlers learn where each file really went.
  EXPECT_EQ(CompletedPaths, (std::vector<std::string>{Join(Incoming, "f (2).txt"), Join(Incoming, "f (3).txt"),
                                                      Join(Incoming, "neu (2).txt")}));
}

// A file of our own (an earlier clipboard file of the same name) is replaced, even when the
// earlier one came read-only.
TEST_F(HostFileServiceTest, OurOwnReadOnlyClipboardFileIsReplacedByTheNext) {
  const std::string clip = Join(Dir.Path(), "Zwischenablage");
  Service.SetClipboardFolder(clip);
  // The same name arrives twice, and each round must replace the earlier, read-only copy.
  for (const std::string content : {"erste Fassung", "zweite Fassung"}) {
    SCOPED_TRACE(content);
    PJSON offer =
        ParseJSONText(Offer("C-" + content.substr(0, 5), "nur-lesen.txt", content, R"({"purpose":"clipboard"})"));
    // "a":1 sets the read-only bit on the received file, which the check of kFileAttrReadOnly
    // below confirms.
    offer->PutO("attr", ParseJSONText(R"({"a":1})"));
    Receive("anna", offer->AsJSON());
    Receive("anna", Chunk(offer->GetSDefault("id", ""), 0, content));
    Receive("anna", Format(R"({"t":"done","id":"%s"})", offer->GetSDefault("id", "")));
    for (const auto& m : Channel->Take()) EXPECT_NE(m->GetSDefault("t", ""), "abort") << m->AsJSON();
    TBytes b;
    ASSERT_TRUE(ReadFileBytes(Join(clip, "nur-lesen.txt"), b));
    EXPECT_EQ(TextOf(b), content);
    int32_t bits = 0;
    EXPECT_TRUE(PlatformReadAttributeBits(Join(clip, "nur-lesen.txt"), bits));
    EXPECT_TRUE(bits & kFileAttrReadOnly);
  }
  // Neither round reports a failure.
  EXPECT_EQ(Failed, std::vector<std::string>{});
}

// Two copied files of the same name from different folders are one clipboard group: each
// arrives under its own name, whether offered one after the other or together.
TEST_F(HostFileServiceTest, FilesOfOneClipboardGroupNeverMeetInOneFile) {
  const std::string clip = Join(Dir.Path(), "Zwischenablage");
  Service.SetClipboardFolder(clip);
  // Each metadata object names the clipboard group and a count of 2.
  const auto meta = [](const std::string& AGroup) {
    return Format(R"({"purpose":"clipboard","kind":"file","group":"%s","count":2})", AGroup);
  };
  const std::string g1 = "{11111111-2222-3333-4444-555555555555}", g2 = "{11111111-2222-3333-4444-666666666666}";
  // One after the other.
  Receive("anna", Offer("A1", "x.txt", "aus Ordner A", meta(g1)));
  Receive("anna", Chunk("A1", 0, "aus Ordner A"));
  Receive("anna", R"({"t":"done","id":"A1"})");
  Receive("anna", Offer("A2", "x.txt", "aus Ordner B", meta(g1)));
  Receive("anna", Chunk("A2", 0, "aus Ordner B"));
  Receive("anna", R"({"t":"done","id":"A2"})");
  // Together.
  Receive("anna", Offer("B1", "x.txt", "eins", meta(g2)));
  Receive("anna", Offer("B2", "x.txt", "zwei", meta(g2)));
  Receive("anna", Chunk("B1", 0, "eins"));
  Receive("anna", Chunk("B2", 0, "zwei"));
  Receive("anna", R"({"t":"done","id":"B1"})");
  Receive("anna", R"({"t":"done","id":"B2"})");

  for (const auto& m : Channel->Take()) EXPECT_NE(m->GetSDefault("t", ""), "abort") << m->AsJSON();
  ASSERT_EQ(CompletedPaths.size(), 4u);
  std::set<std::string> paths;
  const std::vector<std::string> contents{"aus Ordner A", "aus Ordner B", "eins", "zwei"};
  for (size_t i = 0; i < CompletedPaths.size(); ++i) {
    const std::string& path = CompletedPaths[i];
    paths.insert(path);
    // Every path ends in x.txt, yet all four differ. Same-name files therefore go to separate
    // folders instead of getting numbered names.
    EXPECT_EQ(Utf8FromPath(PathFromUtf8(path).filename()), "x.txt");
    TBytes b;
    ASSERT_TRUE(ReadFileBytes(path, b)) << path;
    // CompletedPaths follows the order of the done messages, which matches contents.
    EXPECT_EQ(TextOf(b), contents[i]);
  }
  EXPECT_EQ(paths.size(), 4u);
}

TEST_F(HostFileServiceTest, ANewerOfferTakesOverTheSameIdOrTheSameFile) {
  const std::string clip = R"({"purpose":"clipboard"})";
  Service.SetClipboardFolder(Join(Dir.Path(), "Zwischenablage"));
  Receive("anna", Offer("C1", "bild.png", "alt", clip));
  Receive("anna", Chunk("C1", 0, "al"));
  // Offering a running id again restarts it without an abort for that id.
  Receive("anna", Offer("C1", "bild.png", "neu", clip));  // the same id again: no abort for it
  // Another peer offers the same clipboard target, so the running C1 is aborted in its favour.
  Receive("bernd", Offer("C2", "bild.png", "bernd", clip));
  auto sent = Channel->Take();
  // Four messages: accept C1, accept C1 again, abort C1 to its sender, accept C2.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]->GetSDefault("t", ""), "accept");
  EXPECT_EQ(sent[1]->GetSDefault("t", ""), "accept");
  EXPECT_EQ(sent[2]->AsJSON(), R"({"t":"abort","id":"C1","reason":"Abgebrochen.","to":"anna"})");
  EXPECT_EQ(sent[3]->AsJSON(), R"({"t":"accept","id":"C2","from":0,"to":"bernd"})");
  TqxIncomingInfo info;
  EXPECT_FALSE(Service.TryDescribeIncoming("C1", info));
  Receive("bernd", Chunk("C2", 0, "bernd"));
  Receive("bernd", R"({"t":"done","id":"C2"})");
  TBytes written;
  ASSERT_TRUE(ReadFileBytes(Join(Join(Dir.Path(), "Zwischenablage"), "bild.png"), written));
  EXPECT_EQ(TextOf(written), "bernd");
  // No partial or numbered copy stays behind; the folder holds only the final file.
  EXPECT_EQ(FilesIn(Join(Dir.Path(), "Zwischenablage")), std::vector<std::string>{"bild.png"});
}

TEST_F(HostFileServiceTest, OfferedNamesThatNoWindowsFileMayHaveRaise) {
  // Each of these names makes HandlePayload raise, and nothing is sent back.
  for (const std::string name : {"..", ".", "a\\..", "CON", "lpt1.log", "a\tb", "x.txt.", "x ", "a|b", "a?"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(Receive("anna", Offer("T", name, "abc")), EqxFileTransfer);
    EXPECT_TRUE(Channel->Take().empty());
  }
  // Names whose last part is empty are dropped without an answer or an exception.
  for (const std::string name : {"", "Ordner\\", "C:"}) {
    SCOPED_TRACE(name);
    Receive("anna", Offer("T", name, "abc"));
    EXPECT_TRUE(Channel->Take().empty());
  }
  // An offer without an id is ignored as well.
  Receive("anna", Offer("", "a.txt", "abc"));
  EXPECT_TRUE(Channel->Take().empty());
  // None of these offers created the incoming folder.
  EXPECT_FALSE(fs::exists(PathFromUtf8(Incoming)));

  // "C:gross.bin" is cut to gross.bin. The claimed 536870913 bytes exceed the limit, which ends in
  // an abort with the size in the reason.
  Receive("anna", Offer("T", "C:gross.bin", "", "", 536870913));
  EXPECT_EQ(Answer()->GetSDefault("reason", ""), "Die Datei ist mit 536870913 Byte zu groß.");
}

TEST_F(HostFileServiceTest, TheTargetFolderFollowsThePurpose) {
  const std::string clip = Join(Dir.Path(), "Zwischenablage");
  Service.SetClipboardFolder(clip);
  const struct {
    std::string Meta;
    std::string Target;
  } cases[] = {
      {R"({"purpose":"clipboard"})", Join(clip, "f.txt")},
      {R"({"purpose":"drop"})", Join(DropFolder, "f.txt")},
      {R"({"purpose":"dragout","slot":"3"})", Join(Incoming, "f.txt")},  // no drag-out folder on the host
      {R"({"purpose":"diagnostics"})", Join(Incoming, "f.txt")},
      {R"({"purpose":"andere"})", Join(Incoming, "f.txt")},
      {R"({"purpose":7})", Join(Incoming, "f.txt")},
  };
  // Each case gets its own id. The transfer is aborted after its target is checked, so the next
  // case starts clean.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Meta);
    const std::string id = Format("T%d", n++);
    Receive("anna", Offer(id, "f.txt", "f", c.Meta));
    EXPECT_EQ(Answer()->GetSDefault("t", ""), "accept");
    TqxIncomingInfo info;
    ASSERT_TRUE(Service.TryDescribeIncoming(id, info));
    EXPECT_EQ(info.TargetName, c.Target);
    // AbortTransfer sends an abort to the partner with the fixed reason "Abgebrochen.".
    Service.AbortTransfer(id);
    EXPECT_EQ(Answer()->AsJSON(), Format(R"({"t":"abort","id":"%s","reason":"Abgebrochen.","to":"anna"})", id));
  }

  // A peer-side service on the same channel, so its accepts show up in Answer.
  TqxFileTransferService peer(Channel, false, Clock, false);
  const std::string out = Join(Dir.Path(), "Ziehen"), diag = Join(Dir.Path(), "Diagnose");
  // The peer has a drag-out folder and a diagnostics folder, which the host lacks.
  peer.SetDragOutFolder(out);
  peer.SetDiagnosticsFolder(diag);
  peer.SetDownloadFolder(Incoming);
  const struct {
    std::string Meta;
    std::string Target;
  } peerCases[] = {
      {R"({"purpose":"dragout","slot":"3"})", Join(Join(out, "3"), "f.txt")},
      {R"({"purpose":"dragout","slot":"0"})", Join(Join(out, "0"), "f.txt")},
      {R"({"purpose":"dragout","slot":"03"})", Join(out, "f.txt")},
      {R"({"purpose":"dragout","slot":"-1"})", Join(out, "f.txt")},
      {R"({"purpose":"dragout","slot":"..\\x"})", Join(out, "f.txt")},
      {R"({"purpose":"diagnostics"})", Join(diag, "f.txt")},
  };
  // A slot becomes a sub-folder only when it is a plain decimal without a leading zero or a sign.
  // "03", "-1" and a climbing path put the file at the top of the drag-out folder.
  for (const auto& c : peerCases) {
    SCOPED_TRACE(c.Meta);
    const std::string id = Format("P%d", n++);
    peer.HandlePayload("host", BytesOf(Offer(id, "f.txt", "f", c.Meta)));
    EXPECT_EQ(Answer()->GetSDefault("t", ""), "accept");
    TqxIncomingInfo info;
    ASSERT_TRUE(peer.TryDescribeIncoming(id, info));
    EXPECT_EQ(info.TargetName, c.Target);
    peer.AbortTransfer(id);
    EXPECT_EQ(Answer()->GetSDefault("t", ""), "abort");
  }
}

TEST_F(HostFileServiceTest, DropFilesStayInsideTheirGroup) {
  const struct {
    std::string Group, Rel, Name;
  } refused[] = {
      {"G1", "a\\..\\b.txt", "b.txt"},
      {"G1", "Ordner\\andere.txt", "b.txt"},
      {"G1", "/etc/b.txt", "b.txt"},
      {"G1", "C:\\b.txt", "b.txt"},
      {"G 1", "b.txt", "b.txt"},
      {"..", "b.txt", "b.txt"},
      {"G1", "", "b.txt"},
      {"G1", "Ordner\\CON\\b.txt", "b.txt"},
  };
  // Each refusal has one fault: a rel that climbs, whose file name differs from the offered name,
  // that is absolute or has a drive, that is empty or holds a device name, or a group ID with a
  // space or made of dots.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Group + " " + c.Rel);
    PJSON meta = NewJSONObject();
    meta->PutS("purpose", "drop").PutS("group", c.Group).PutS("rel", c.Rel);
    Receive("anna", Offer("D", c.Name, "b", meta->AsJSON()));
    EXPECT_EQ(Answer()->AsJSON(), Format(R"({"t":"abort","id":"D","reason":"%s","to":"anna"})", kBadDropPath));
    EXPECT_TRUE(Logged(Format("Ordner per Drag&Drop: unzulässiger Pfad \"%s\" abgewiesen.", c.Rel)));
  }
  EXPECT_TRUE(FilesIn(DropFolder).empty());

  const std::string group = "{6F2C0B41-5F0E-4B4E-9D3A-9C2F6B6A1D01}";
  // The offered name differs from the rel's name only in case and is accepted; the target uses the
  // rel's spelling.
  Receive("anna", Offer("D1", "B.txt", "b", R"({"purpose":"drop","group":")" + group + R"(","rel":"Ordner/b.txt"})"));
  EXPECT_EQ(Answer()->GetSDefault("t", ""), "accept");
  TqxIncomingInfo info;
  // Group and rel are matched without regard to case.
  ASSERT_TRUE(Service.TryFindIncomingByGroup(group, "ordner\\B.TXT", info));
  // The target is the drop folder, then the group, then the rel.
  EXPECT_EQ(info.TargetName, Join(Join(Join(DropFolder, group), "Ordner"), "b.txt"));
  EXPECT_TRUE(Service.HasIncomingInGroup(group));
  // An empty group never matches.
  EXPECT_FALSE(Service.HasIncomingInGroup(""));

  // Aborting the group sends an abort for each of its transfers and leaves no file.
  Service.AbortGroup(group);
  EXPECT_EQ(Answer()->AsJSON(), R"({"t":"abort","id":"D1","reason":"Abgebrochen.","to":"anna"})");
  EXPECT_FALSE(Service.HasIncomingInGroup(group));
  EXPECT_TRUE(FilesIn(DropFolder).empty());
  // After the group is aborted, new offers in that group are refused with the abort reason.
  Receive("anna", Offer("D2", "c.txt", "c", R"({"purpose":"drop","group":")" + group + R"(","rel":"c.txt"})"));
  EXPECT_EQ(Answer()->GetSDefault("reason", ""), "Abgebrochen.");
}

TEST_F(HostFileServiceTest, AReceptionFailsWithoutLeavingAFile) {
  const struct {
    std::string Name;
    std::vector<std::string> Messages;
    std::string Reason;
    std::string LogLine;
  } cases[] = {
      {"out of order",
       {Chunk("T", 0, "ab"), Chunk("T", 1, "cd"), Chunk("T", 3, "ef")},
       "Die Blockfolge ist gestört (Block 2 erwartet, 3 erhalten).",
       "Der Empfang von \"x.txt\" ist gescheitert: Die Blockfolge ist gestört (Block 2 erwartet, 3 erhalten)."},
      {"no index",
       {R"({"t":"chunk","id":"T","d":"YWI="})"},
       "Die Blockfolge ist gestört (Block 0 erwartet, -1 erhalten).",
       ""},
      {"more than offered",
       {Chunk("T", 0, "abcdefg")},
       "Die Größe stimmt nicht: erwartet 6, empfangen 7.",
       "Der Empfang ist gescheitert: Die Größe stimmt nicht: erwartet 6, empfangen 7."},
      {"short",
       {Chunk("T", 0, "abc"), R"({"t":"done","id":"T"})"},
       "Die Größe stimmt nicht: erwartet 6, empfangen 3.",
       "Der Empfang ist gescheitert: Die Größe stimmt nicht: erwartet 6, empfangen 3."},
      {"wrong content",
       {Chunk("T", 0, "abcdeX"), R"({"t":"done","id":"T"})"},
       "Die Prüfsumme stimmt nicht.",
       "Der Empfang ist gescheitert: Die Prüfsumme stimmt nicht."},
  };
  // Each case reuses id "T" for a fresh six-byte offer. Out of order: chunks 0 and 1 pass, then 3
  // arrives where 2 is due. No index: a chunk without idx counts as -1. More than offered: 7 bytes
  // fail on the chunk itself, before done. Short: done arrives with 3 of 6. Wrong content: the
  // size matches but the hash does not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Failed.clear();
    Receive("anna", Offer("T", "x.txt", "abcdef"));
    Answer();
    // From another peer, chunks and done are not the partner's: ignored.
    Receive("bernd", Chunk("T", 0, "zz"));
    Receive("bernd", R"({"t":"done","id":"T"})");
    for (const auto& m : c.Messages) Receive("anna", m);
    // The failure sends one abort to the sender with the reason, and OnFailed receives the same
    // reason.
    EXPECT_EQ(Answer()->AsJSON(), Format(R"({"t":"abort","id":"T","reason":"%s","to":"anna"})", c.Reason));
    EXPECT_EQ(Failed, std::vector<std::string>{"T: " + c.Reason});
    // The "no index" case's log line is not compared.
    EXPECT_TRUE(c.LogLine.empty() || Logged(c.LogLine)) << c.LogLine;
    // Whatever step failed, the partial file is removed and nothing is completed.
    EXPECT_TRUE(FilesIn(Incoming).empty());
    EXPECT_TRUE(Completed.empty());
    // Later messages of the ended transfer reach nothing.
    Receive("anna", Chunk("T", 2, "ef"));
    Receive("anna", R"({"t":"done","id":"T"})");
    EXPECT_TRUE(Channel->Take().empty());
  }
}

// A person reads every reason: what the system says goes to the technician in German, with
// the system's number.
TEST_F(HostFileServiceTest, SystemErrorsReachTheTechnicianInGerman) {
  // English system words that must not appear in any reason.
  const std::regex english(R"(denied|such file|directory|not a|exists|invalid|error)", std::regex::icase);
  Receive("anna", List(Join(Root, "a.txt")));  // a file, listed as a folder
  const std::string listing = Answer()->GetSDefault("error", "");
  Service.SetDownloadFolder(Join(Join(Root, "a.txt"), "Eingang"));  // a file in the way
  Receive("anna", Offer("T1", "x.txt", "abc"));
  const std::string upload = Answer()->GetSDefault("reason", "");
  for (const std::string& text : {listing, upload}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(std::regex_search(text, english));
    // Each reason carries the system's number as "(Fehler N)".
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\(Fehler \d+\))")));
  }
  // The listing error begins with the path; the upload reason begins with the fixed text for a
  // target folder that could not be created.
  EXPECT_TRUE(listing.starts_with(Join(Root, "a.txt") + ": ")) << listing;
  EXPECT_TRUE(upload.starts_with("Der Zielordner konnte nicht angelegt werden: ")) << upload;
}

TEST_F(HostFileServiceTest, MessagesForAnotherPeerAreIgnoredWhateverTheirType) {
  // Each message is addressed to another peer, so it is dropped before its type is handled. This
  // holds even for the offer named "..", which would raise otherwise.
  for (const std::string& json :
       {std::string(R"({"t":"roots","to":"jemand"})"), std::string(R"({"t":"list","path":"/","to":"jemand"})"),
        std::string(R"({"t":"offer","id":"X","name":"..","size":1,"to":"jemand"})"),
        std::string(R"({"t":"abort","id":"","reason":"r","to":"jemand"})"),
        std::string(R"({"t":"droplist","group":"G","to":"jemand"})")}) {
    SCOPED_TRACE(json);
    EXPECT_NO_THROW(Receive("anna", json));
    EXPECT_TRUE(Channel->Take().empty());
  }
  // Nothing was logged, failed or passed to OnDropList for them.
  EXPECT_TRUE(Log.empty());
  EXPECT_TRUE(Failed.empty());
  EXPECT_TRUE(DropLists.empty());
  // An empty payload, a non-object, text that is not JSON, a non-string type, an unknown type and
  // raw bytes are all dropped without an exception or an answer.
  for (const std::string json : {"", "[]", "nicht json", R"({"t":5})", R"({"t":"unbekannt"})", "\xff\xfe"}) {
    SCOPED_TRACE(json);
    EXPECT_NO_THROW(Receive("anna", json));
    EXPECT_TRUE(Channel->Take().empty());
  }
}

TEST_F(HostFileServiceTest, AbortsComeOnlyFromTheTransfersPartner) {
  Receive("anna", Offer("T", "x.txt", "abcdef"));
  Answer();
  // An abort from another peer leaves the transfer running.
  Receive("bernd", R"({"t":"abort","id":"T","reason":"von bernd"})");
  TqxIncomingInfo info;
  EXPECT_TRUE(Service.TryDescribeIncoming("T", info));
  // The partner's abort ends the transfer with its reason. The reason goes to the log and
  // OnFailed, progress shows the aborted state at 0 of 6 bytes, and no file is left.
  Receive("anna", R"({"t":"abort","id":"T","reason":"Nutzer"})");
  EXPECT_FALSE(Service.TryDescribeIncoming("T", info));
  EXPECT_TRUE(Logged("Übertragung abgebrochen: Nutzer"));
  EXPECT_EQ(Failed, std::vector<std::string>{"T: Nutzer"});
  EXPECT_EQ(Progress.back(), Format("T x.txt 0/6 %d", static_cast<int>(tfAborted)));
  EXPECT_TRUE(FilesIn(Incoming).empty());

  // BeginSend returns the new transfer's id, and its third argument addresses the offer.
  const std::string id = Service.BeginSend(Join(Root, "a.txt"), nullptr, "anna");
  Channel->Take();
  // Outgoing jobs follow the same rule: only the addressed peer's abort removes them from the
  // snapshot.
  Receive("bernd", R"({"t":"abort","id":")" + id + R"(","reason":"x"})");
  EXPECT_EQ(Service.Snapshot()->GetN("outgoing")->Length(), 1u);
  Receive("anna", R"({"t":"abort","id":")" + id + R"(","reason":"nein"})");
  EXPECT_EQ(Service.Snapshot()->GetN("outgoing")->Length(), 0u);

  Failed.clear();
  Receive("anna", R"({"t":"abort","id":"unbekannt","reason":"x"})");
  EXPECT_TRUE(Failed.empty()) << "an unknown id without address is not ours";
  // An unknown id addressed to this service's own ID is reported. So is an abort with an empty id,
  // the form a refused request takes.
  Receive("anna", R"({"t":"abort","id":"unbekannt","reason":"x","to":"host"})");
  Receive("anna", R"({"t":"abort","id":"","reason":"leer"})");
  EXPECT_EQ(Failed, (std::vector<std::string>{"unbekannt: x", ": leer"}));
}

TEST_F(HostFileServiceTest, SendingStreamsThroughTheChannelAndRefusalsRaise) {
  try {
    // A missing file raises, with the path in the message, before any offer is sent.
    Service.BeginSend(Join(Root, "fehlt.txt"), nullptr, "anna");
    FAIL() << "no error";
  } catch (const EqxFileTransfer& e) {
    EXPECT_EQ(std::string(e.what()), Format("Die Datei \"%s\" wurde nicht gefunden.", Join(Root, "fehlt.txt")));
  }
  // A refusing channel makes BeginSend raise back pressure and leaves no job behind.
  Channel->Refuse = true;
  try {
    Service.BeginSend(Join(Root, "a.txt"), nullptr, "anna");
    FAIL() << "no error";
  } catch (const EqxRemoteBackPressure& e) {
    EXPECT_STREQ(e.what(), "Der Dateikanal ist ausgelastet.");
  }
  EXPECT_EQ(Service.Snapshot()->GetN("outgoing")->Length(), 0u) << "an offer that never left is no job";
  Channel->Refuse = false;

  const std::string id = Service.BeginSend(Join(Root, "a.txt"), nullptr, "anna");
  Channel->Take();
  // An accept from a peer that was not addressed is ignored, so Pump sends nothing.
  Receive("bernd", R"({"t":"accept","id":")" + id + R"(","from":0})");
  Service.Pump();
  EXPECT_TRUE(Channel->Take().empty()) << "accepted by another peer";
  // An accept without "from" is still taken.
  Receive("anna", R"({"t":"accept","id":")" + id + R"("})");
  // With one credit left nothing is sent, because the last credit is held back.
  Channel->Credit = 1;
  Service.Pump();
  EXPECT_TRUE(Channel->Take().empty()) << "the last credit stays free";
  // With enough credit, one Pump sends the whole 8-byte file as a single chunk and then done, both
  // addressed to the partner.
  Channel->Credit = 64;
  Service.Pump();
  auto sent = Channel->Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(TextOf(sent[0]->GetBytes("d")), "Inhalt A");
  EXPECT_EQ(sent[0]->GetSDefault("to", ""), "anna");
  EXPECT_EQ(sent[1]->AsJSON(), R"({"t":"done","id":")" + id + R"(","to":"anna"})");
  EXPECT_EQ(Progress.back(), Format("%s a.txt 8/8 %d", id, static_cast<int>(tfCompleted)));
  EXPECT_TRUE(Logged("Datei \"a.txt\" vollständig gesendet: 0.0 MiB."));

  // An empty address makes an unaddressed offer, and its abort carries no "to" either.
  const std::string second = Service.BeginSend(Join(Root, "a.txt"), nullptr, "");
  Channel->Take();
  PJSON snapshot = Service.Snapshot();
  EXPECT_EQ(snapshot->GetN("outgoing")->Item(0)->GetSDefault("id", ""), second);
  // The snapshot shows the channel's credit and the outgoing jobs by id.
  EXPECT_EQ(snapshot->GetIDefault("credit", 0), 64);
  Service.AbortTransfer(second);
  EXPECT_EQ(Answer()->AsJSON(), R"({"t":"abort","id":")" + second + R"(","reason":"Abgebrochen."})");
  // The aborted send reports 0 of 8 bytes.
  EXPECT_EQ(Progress.back(), Format("%s a.txt 0/8 %d", second, static_cast<int>(tfAborted)));
}

// The technician's side of the same protocol.
class PeerFileServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<TFakeFileChannel> Channel = std::make_shared<TFakeFileChannel>();
  // The peer side runs without a clock.
  TqxFileTransferService Service{Channel, false, nullptr, false};
  std::vector<std::string> Events;

  void SetUp() override {
    Service.SetOwnPeerID("anna");
    // Only the peer named "host" resolves as the host; every other peer resolves as a controller.
    Service.SetOnResolveRole([](const TqxPeerID& APeer) { return APeer == "host" ? rrHost : rrController; });
    Service.SetOnListing([this](const std::string& APath, const PJSON& AEntries, const std::string& AError) {
      Events.push_back("listing " + APath + " " + (AEntries ? AEntries->AsJSON() : "-") + " " + AError);
    });
    Service.SetOnRoots([this](const PJSON& ARoots) { Events.push_back("roots " + ARoots->AsJSON()); });
    Service.SetOnDragFiles([this](const PJSON& AEntries, const std::string& AReason) {
      Events.push_back("drag " + (AEntries ? AEntries->AsJSON() : "-") + " " + AReason);
    });
    Service.SetOnFailed([this](const std::string& AID, const std::string& AReason) {
      Events.push_back("failed " + AID + " " + AReason);
    });
    Service.SetOnLog([this](const std::string& AText) { Events.push_back("log " + AText); });
  }
  void Receive(const TqxPeerID& ASender, const std::string& AJSON) { Service.HandlePayload(ASender, BytesOf(AJSON)); }
};

TEST_F(PeerFileServiceTest, AnswersOfTheHostReachTheEvents) {
  // Each host answer reaches its event: a listing with path, entries and an empty error, then the
  // root list, then dragged files.
  Receive("host", R"({"t":"listing","path":"C:\\","entries":[],"to":"anna"})");
  Receive("host", R"({"t":"rootlist","roots":[{"path":"C:\\D\\","name":"D"}]})");
  Receive("host", R"({"t":"dragfiles","files":[{"rel":"a"}]})");
  // When entries are present, OnDragFiles gets them instead of files, together with the reason.
  Receive("host", R"({"t":"dragfiles","files":[{"rel":"a"}],"entries":[{"rel":"b"}],"reason":"r"})");
  Receive("bernd", R"({"t":"dragfiles","files":[{"rel":"x"}]})");  // not from the host
  // An abort with an empty id is logged and reported as failed with an empty id.
  Receive("host", R"({"t":"abort","id":"","reason":"Dieses Verzeichnis ist nicht freigegeben.","to":"anna"})");
  EXPECT_EQ(Events, (std::vector<std::string>{
                        R"(listing C:\ [] )",
                        R"(roots [{"path":"C:\\D\\","name":"D"}])",
                        R"(drag [{"rel":"a"}] )",
                        R"(drag [{"rel":"b"}] r)",
                        "log Übertragung abgebrochen: Dieses Verzeichnis ist nicht freigegeben.",
                        "failed  Dieses Verzeichnis ist nicht freigegeben.",
                    }));
  Events.clear();
  // From here on, unaddressed messages are refused. A dragfiles message is dropped silently, while
  // an offer is logged as not meant for this peer.
  Service.SetAcceptUnaddressed(false);
  Receive("host", R"({"t":"dragfiles","files":[]})");
  Receive("host", R"({"t":"offer","id":"O","name":"n.txt","size":1,"hash":""})");
  EXPECT_EQ(Events,
            std::vector<std::string>{"log Angebot \"n.txt\" ist nicht für diese Gegenstelle bestimmt - ignoriert."});
  // Host duties are not a peer's.
  Receive("host", R"({"t":"roots"})");
  Receive("host", R"({"t":"list","path":"/"})");
  Receive("host", R"({"t":"droplist","group":"G"})");
  // A peer answers none of the host's duties.
  EXPECT_TRUE(Channel->Take().empty());
}

TEST_F(PeerFileServiceTest, RequestsAreSentOrRaiseWhenTheChannelIsFull) {
  // Each request becomes one message of the shape listed below, and only the download request is
  // logged.
  Service.RequestListing("C:\\Daten");
  Service.RequestRoots();
  PJSON meta = NewJSONObject();
  meta->PutS("k", "v");
  Service.RequestDownload("C:\\Daten\\a.txt", meta);
  PJSON entries = NewJSONArray();
  Service.AnnounceDropList("G", 0.25, 0.5, entries);
  std::vector<std::string> sent;
  for (const auto& m : Channel->Take()) sent.push_back(m->AsJSON());
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"t":"list","path":"C:\\Daten"})",
                      R"({"t":"roots"})",
                      R"({"t":"request","file":"C:\\Daten\\a.txt","meta":{"k":"v"}})",
                      R"({"t":"droplist","group":"G","x":0.25,"y":0.5,"entries":[]})",
                  }));
  EXPECT_EQ(Events, std::vector<std::string>{"log Datei \"C:\\Daten\\a.txt\" wird angefordert."});
  // When the channel refuses, every request raises back pressure instead of waiting.
  Channel->Refuse = true;
  EXPECT_THROW(Service.RequestListing("C:\\"), EqxRemoteBackPressure);
  EXPECT_THROW(Service.RequestRoots(), EqxRemoteBackPressure);
  EXPECT_THROW(Service.RequestDownload("C:\\a", nullptr), EqxRemoteBackPressure);
  EXPECT_THROW(Service.AnnounceDropList("G", 0, 0, nullptr), EqxRemoteBackPressure);
}

}  // namespace
