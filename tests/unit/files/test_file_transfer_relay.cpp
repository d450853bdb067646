/*
 * Runs the file transfer service end to end over the in-memory relay, with one host session, one
 * controlling technician and one viewing technician. The fixture joins the sessions, waits until
 * all three report secure, and only then binds a TqxFileTransferService to each session's reliable
 * file channel. Tests call the services' public requests, then use Step to pump the relay, session
 * ticks and service pumps until a condition holds. That condition is read from TServiceEvents,
 * which gathers each callback under a mutex because the callbacks fire on delivery and sender
 * threads while the test thread polls.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "files/file_transfer.h"
#include "protocol/session.h"
#include "test_crypto.h"
#include "test_relay.h"
#include "test_support.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/hash.h"

using namespace qx;
using namespace qx::test;
namespace fs = std::filesystem;

namespace {

// Builds through std::filesystem paths so separators suit the platform; ".." segments are kept as
// written, not resolved.
std::string Join(const std::string& A, const std::string& B) { return Utf8FromPath(PathFromUtf8(A) / PathFromUtf8(B)); }

// Uses the error_code overloads, so a folder that was never created, such as an incoming folder no
// transfer reached, yields an empty list instead of throwing.
std::vector<std::string> FilesIn(const std::string& AFolder) {
  std::vector<std::string> r;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(PathFromUtf8(AFolder), ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) r.push_back(Utf8FromPath(fs::relative(it->path(), PathFromUtf8(AFolder))));
  // Sorted so comparisons with expected vectors do not depend on the directory iteration order.
  std::sort(r.begin(), r.end());
  return r;
}

// What one end's service reported; filled on the delivery and sender threads.
struct TServiceEvents {
  // Guards every list and LastState, since the service callbacks write from other threads.
  std::mutex Lock;
  std::vector<std::string> Completed;
  std::vector<std::string> Failed;
  std::vector<std::string> Log;
  std::vector<std::string> Listings;
  std::vector<std::string> Roots;
  // Holds only the latest progress state; a test polls it until the sender reports tfCompleted.
  TqxTransferState LastState = tfIdle;

  // Each callback flattens its arguments into one string, so tests compare plain text: a
  // completion is the path plus " " and the meta JSON when meta is present.
  void Attach(TqxFileTransferService& AService) {
    AService.SetOnCompleted([this](const std::string&, const std::string& APath, const PJSON& AMeta) {
      Add(Completed, APath + (AMeta ? " " + AMeta->AsJSON() : ""));
    });
    AService.SetOnFailed(
        [this](const std::string& AID, const std::string& AReason) { Add(Failed, AID + ": " + AReason); });
    AService.SetOnLog([this](const std::string& AText) { Add(Log, AText); });
    // A listing without entries becomes "-", then a space and the error, so a refusal reads "- "
    // followed by the reason.
    AService.SetOnListing([this](const std::string&, const PJSON& AEntries, const std::string& AError) {
      Add(Listings, (AEntries ? AEntries->AsJSON() : std::string("-")) + " " + AError);
    });
    AService.SetOnRoots([this](const PJSON& ARoots) { Add(Roots, ARoots->AsJSON()); });
    AService.SetOnProgress([this](const std::string&, const std::string&, int64_t, int64_t, TqxTransferState AState) {
      std::lock_guard<std::mutex> l(Lock);
      LastState = AState;
    });
  }
  void Add(std::vector<std::string>& AList, const std::string& AText) {
    std::lock_guard<std::mutex> l(Lock);
    AList.push_back(AText);
  }
  // Returns a copy taken under the lock, so callers can iterate it without holding the mutex.
  std::vector<std::string> Get(const std::vector<std::string>& AList) {
    std::lock_guard<std::mutex> l(Lock);
    return AList;
  }
  bool Logged(const std::string& APart) {
    for (const auto& l : Get(Log))
      if (l.find(APart) != std::string::npos) return true;
    return false;
  }
};

// A host session with its file service and a shared folder, a controlling technician and
// a watching one, each with the technician's side of the service, on the in-memory relay.
class FileTransferRelayTest : public ::testing::Test {
 protected:
  // Clock and Relay are declared before the sessions because members initialise in declaration
  // order and NewSession needs both.
  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
  TTestRelay Relay{Clock, std::make_shared<TTestCrypto>()};
  TTempDir Dir;
  // Root is the only shared folder; geheim.txt is written one level above it, so paths with ".."
  // can try to reach it.
  std::string Root = Join(Dir.Path(), "Freigabe");
  std::string HostIncoming = Join(Dir.Path(), "Host-Eingang");
  std::string TechIncoming = Join(Dir.Path(), "Techniker-Eingang");
  std::shared_ptr<TqxRemoteSession> Host = NewSession("host");
  std::shared_ptr<TqxRemoteSession> Tech = NewSession("anna");
  std::shared_ptr<TqxRemoteSession> Viewer = NewSession("viktor");
  std::shared_ptr<TqxFileTransferService> HostFiles, TechFiles, ViewerFiles;
  TServiceEvents HostEvents, TechEvents, ViewerEvents;

  // Each session gets its own crypto and an identity named AName; that display name is what the
  // host writes into its log, for example "von viktor".
  std::shared_ptr<TqxRemoteSession> NewSession(const std::string& AName) {
    auto crypto = std::make_shared<TTestCrypto>();
    auto session =
        std::make_shared<TqxRemoteSession>(Relay.NewTransport(), "rc", crypto->CreateIdentity(AName, TBytes(), false),
                                           Clock, std::make_shared<TRecordingLog>(), crypto);
    session->SetDisplayName(AName);
    session->SetPinnedGatewayKey(Relay.GatewayKey());
    return session;
  }

  std::shared_ptr<TqxFileTransferService> NewService(const std::shared_ptr<TqxRemoteSession>& ASession, bool AIsHost,
                                                     TServiceEvents& AEvents) {
    // Only the host passes AIsHost true and is given roots to serve.
    auto service = std::make_shared<TqxFileTransferService>(ASession->ReliableChannel(std::string(TopicFile)), AIsHost);
    ConnectFileTransferService(service, ASession);
    AEvents.Attach(*service);
    return service;
  }

  void SetUp() override {
    // preisliste.txt holds "Preise 2024", 11 bytes, which the listing test expects as "size":11.
    fs::create_directories(PathFromUtf8(Join(Root, "Ordner")));
    ASSERT_TRUE(WriteFileBytes(Join(Root, "preisliste.txt"), BytesOf("Preise 2024")));
    ASSERT_TRUE(WriteFileBytes(Join(Dir.Path(), "geheim.txt"), BytesOf("geheim")));
    Host->Activate();
    // The relay is pumped after registering, so the host's session exists before the technicians
    // join it.
    Host->Register("mem://gateway");
    Relay.Pump();
    // Tech joins as controller and Viewer as viewer; the viewer test relies on this role split.
    Tech->Join("mem://gateway", Host->GetSessionID(), rrController);
    Viewer->Join("mem://gateway", Host->GetSessionID(), rrViewer);
    Relay.Pump();
    // Services are created only after this, so Step must cope with null services while it runs
    // here.
    ASSERT_TRUE(Step([&] { return Host->GetIsSecure() && Tech->GetIsSecure() && Viewer->GetIsSecure(); }));

    HostFiles = NewService(Host, true, HostEvents);
    HostFiles->SetRoots({Root});
    HostFiles->SetDownloadFolder(HostIncoming);
    TechFiles = NewService(Tech, false, TechEvents);
    TechFiles->SetDownloadFolder(TechIncoming);
    ViewerFiles = NewService(Viewer, false, ViewerEvents);
    ViewerFiles->SetDownloadFolder(Join(Dir.Path(), "Zuschauer-Eingang"));
  }

  void TearDown() override {
    // The services end before their sessions: no delivery reaches a freed service.
    HostFiles.reset();
    TechFiles.reset();
    ViewerFiles.reset();
  }

  // Moves envelopes, acknowledgements and chunks until ACondition holds; the senders'
  // threads also pump on their own. Bounded: a wine prefix can be slow to start threads.
  bool Step(const std::function<bool()>& ACondition) {
    // The deadline uses steady_clock, not the fake clock, so it bounds real waiting time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      Relay.Pump();
      for (const auto& s : {Host, Tech, Viewer}) s->Tick();
      // Pumping again after Tick delivers whatever the ticks queued within the same round.
      Relay.Pump();
      for (const auto& f : {HostFiles, TechFiles, ViewerFiles})
        if (f) f->Pump();
      if (ACondition()) return true;
      // The short sleep lets the sender threads make progress between rounds.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

TEST_F(FileTransferRelayTest, TheControllerUploadsAFileThatArrivesWhole) {
  // The fixed seed makes the 600000 bytes the same on every run.
  std::mt19937 rng(7);
  TBytes content(600000);
  for (auto& b : content) b = static_cast<uint8_t>(rng());
  const std::string local = Join(Dir.Path(), "upload.bin");
  ASSERT_TRUE(WriteFileBytes(local, content));

  // With null meta, the completion line holds only the path.
  TechFiles->BeginSend(local, nullptr, Host->GetPeerID());
  ASSERT_TRUE(Step([&] { return !HostEvents.Get(HostEvents.Completed).empty(); }));
  EXPECT_EQ(HostEvents.Get(HostEvents.Completed), std::vector<std::string>{Join(HostIncoming, "upload.bin")});
  TBytes received;
  ASSERT_TRUE(ReadFileBytes(Join(HostIncoming, "upload.bin"), received));
  EXPECT_EQ(received, content);
  // Only the finished file remains, so no partial file is left in the incoming folder.
  EXPECT_EQ(FilesIn(HostIncoming), std::vector<std::string>{"upload.bin"});
  EXPECT_TRUE(HostEvents.Logged("Datei \"upload.bin\" wird empfangen (600000 Byte)."));
  // 600000 / 1048576 is about 0.57, which the log rounds to 0.6 MiB.
  EXPECT_TRUE(HostEvents.Logged("Datei \"upload.bin\" vollständig empfangen: 0.6 MiB"));
  // The sender's completion may come after the receiver's, so it is awaited separately.
  EXPECT_TRUE(Step([&] {
    std::lock_guard<std::mutex> l(TechEvents.Lock);
    return TechEvents.LastState == tfCompleted;
  }));
  EXPECT_TRUE(TechEvents.Logged("Datei \"upload.bin\" vollständig gesendet"));
}

TEST_F(FileTransferRelayTest, TheControllerBrowsesAndDownloads) {
  TechFiles->RequestRoots();
  TechFiles->RequestListing(Root);
  // Roots and listing arrive independently, so the test waits for both.
  ASSERT_TRUE(
      Step([&] { return !TechEvents.Get(TechEvents.Listings).empty() && !TechEvents.Get(TechEvents.Roots).empty(); }));
  EXPECT_NE(TechEvents.Get(TechEvents.Roots)[0].find(R"("name":"Freigabe")"), std::string::npos);
  const std::string listing = TechEvents.Get(TechEvents.Listings)[0];
  // rfind with position 0 is a prefix check: it fixes the entry order and the file size and
  // ignores the fields that follow.
  EXPECT_EQ(listing.rfind(R"([{"name":"Ordner","dir":true},{"name":"preisliste.txt","dir":false,"size":11,)", 0), 0u)
      << listing;

  PJSON meta = NewJSONObject();
  // The meta sent with the request comes back in the completion line as {"auftrag":"42"}.
  meta->PutS("auftrag", "42");
  TechFiles->RequestDownload(Join(Root, "preisliste.txt"), meta);
  ASSERT_TRUE(Step([&] { return !TechEvents.Get(TechEvents.Completed).empty(); }));
  EXPECT_EQ(TechEvents.Get(TechEvents.Completed),
            std::vector<std::string>{Join(TechIncoming, "preisliste.txt") + R"( {"auftrag":"42"})"});
  TBytes received;
  ASSERT_TRUE(ReadFileBytes(Join(TechIncoming, "preisliste.txt"), received));
  EXPECT_EQ(TextOf(received), "Preise 2024");
  EXPECT_TRUE(HostEvents.Logged("Anforderung für"));
}

TEST_F(FileTransferRelayTest, AViewerTouchesNoFile) {
  const std::string text = "Der Dateizugriff ist nur für den steuernden Techniker freigegeben.";
  const std::string local = Join(Dir.Path(), "vom-zuschauer.txt");
  ASSERT_TRUE(WriteFileBytes(local, BytesOf("x")));
  ViewerFiles->RequestListing(Root);
  ViewerFiles->RequestDownload(Join(Root, "preisliste.txt"), nullptr);
  // BeginSend returns the transfer id, which the refused upload's failure line carries.
  const std::string id = ViewerFiles->BeginSend(local, nullptr, Host->GetPeerID());
  ASSERT_TRUE(Step([&] {
    // Listing, download and upload are refused separately, so the test waits for the listing plus
    // at least two failures.
    return !ViewerEvents.Get(ViewerEvents.Listings).empty() && ViewerEvents.Get(ViewerEvents.Failed).size() >= 2;
  }));
  EXPECT_EQ(ViewerEvents.Get(ViewerEvents.Listings), std::vector<std::string>{"- " + text});
  auto failed = ViewerEvents.Get(ViewerEvents.Failed);
  // The refused download has an empty id, so its line starts with ": "; both lists are sorted
  // because the two failures may arrive in either order.
  std::vector<std::string> expected{": " + text, id + ": " + text};
  std::sort(failed.begin(), failed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(failed, expected);
  EXPECT_TRUE(FilesIn(HostIncoming).empty());
  EXPECT_TRUE(FilesIn(Join(Dir.Path(), "Zuschauer-Eingang")).empty());
  EXPECT_TRUE(HostEvents.Logged("Upload \"vom-zuschauer.txt\" von viktor abgewiesen"));
  // The controller's own transfers go on.
  EXPECT_TRUE(TechEvents.Get(TechEvents.Failed).empty());
}

TEST_F(FileTransferRelayTest, HostilePathsAndNamesStayInTheirPlace) {
  // Root/.. leads to Dir, where geheim.txt lies outside the share.
  TechFiles->RequestDownload(Join(Join(Root, ".."), "geheim.txt"), nullptr);
  TechFiles->RequestListing(Join(Root, ".."));
  ASSERT_TRUE(
      Step([&] { return !TechEvents.Get(TechEvents.Failed).empty() && !TechEvents.Get(TechEvents.Listings).empty(); }));
  // The download failure carries an empty id, like the viewer's refused download.
  EXPECT_EQ(TechEvents.Get(TechEvents.Failed), std::vector<std::string>{": Dieses Verzeichnis ist nicht freigegeben."});
  EXPECT_EQ(TechEvents.Get(TechEvents.Listings),
            std::vector<std::string>{"- Dieses Verzeichnis ist nicht freigegeben."});
  EXPECT_TRUE(FilesIn(TechIncoming).empty());

  // A technician's program that names its file "..\..\böse.txt" writes into the incoming
  // folder, nowhere else.
  const std::string content = "böse";
  // "böse" is 5 bytes in UTF-8 because ö takes two, which matches "size":5 in the offer.
  const std::string hash = HexText(Sha256(std::string_view(content)));
  // Writing to the raw channel skips TechFiles, so a hand-made offer with a backslash traversal
  // name reaches the host unchanged.
  auto channel = Tech->ReliableChannel(std::string(TopicFile));
  channel->Send(BytesOf(R"({"t":"offer","id":"B1","name":"..\\..\\böse.txt","size":5,"hash":")" + hash + R"("})"));
  // Waits until the host has accepted the offer before sending its chunk.
  ASSERT_TRUE(Step([&] { return HostEvents.Logged("wird empfangen"); }));
  PJSON chunk = NewJSONObject();
  chunk->PutS("t", "chunk").PutS("id", "B1").PutI("idx", 0).PutBytes("d", BytesOf(content));
  channel->Send(chunk->AsJSONBytes());
  channel->Send(BytesOf(R"({"t":"done","id":"B1"})"));
  ASSERT_TRUE(Step([&] { return !HostEvents.Get(HostEvents.Completed).empty(); }));
  // Only the final name segment survives, and nothing appears in Dir.
  EXPECT_EQ(FilesIn(HostIncoming), std::vector<std::string>{"böse.txt"});
  EXPECT_FALSE(fs::exists(PathFromUtf8(Join(Dir.Path(), "böse.txt"))));
}

}  // namespace
