/*
 * Drives the update agent end to end against a local HTTP server and the fake platform. The
 * fixture serves an info answer and a file for product host. The agent posts its results to a
 * closure queue, so log lines and OnReady only reach the test when it drains that queue. The cases
 * cover a full download, verify and apply; reuse of a file already in place; each refusal;
 * rollback after a failed start; and dropping queued work when the agent is destroyed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_update_platform.h"
#include "http_test_server.h"
#include "test_support.h"
#include "update/update_agent.h"
#include "update/update_files.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/hash.h"

using namespace qx;
using namespace qx::test;

namespace {

// A gateway that offers one program file, and an agent whose queue the test drains.
class UpdateAgent : public ::testing::Test {
  // Public: the case table reaches in through a reference.
 public:
  void SetUp() override {
    FPlatform = std::make_shared<TFakeUpdatePlatform>();
    FPlatform->Program = FDir.File("Fernwartung.exe");
    FPlatform->Folder = FDir.File("qxRemoteUpdate");
    FPlatform->Versions = {{"old program", "1.0.0.0"}, {"new program", "1.1.0.0"}};
    ASSERT_TRUE(WriteFileBytes(FPlatform->Program, BytesOf("old program")));
    Offer("new program", "1.1.0.0");
    // Runs on the server thread, hence the lock around FInfoAnswer and FFile, which Offer and the
    // case table change between checks; any other path answers 404.
    FServer.SetHandler([this](const TRecordedRequest& ARequest) {
      std::lock_guard<std::mutex> lock(FLock);
      if (ARequest.Path == "/update/info?product=host") return FInfoAnswer;
      if (ARequest.Path == "/update/download?product=host") return TScriptedResponse{200, FFile};
      return TScriptedResponse{404, "nothing"};
    });
    // The wake-up callback does nothing, so queued closures run only inside Drain on the test
    // thread.
    FQueue = std::make_shared<TqxClosureQueue>([] {});
    FAgent = std::make_unique<TqxUpdateAgent>("host", true, FPlatform, FQueue, &NewPlatformHttpClient);
    FAgent->OnLog = [this](const std::string& ALine) { FLog.push_back(ALine); };
    FAgent->OnReady = [this] { ++FReadyCalls; };
  }

  // Size and SHA-256 are taken from AFile, and a negative ASize means the true length, 11 for "new
  // program". Passing 0 or 5 announces a wrong size while the served bytes stay unchanged.
  void Offer(const std::string& AFile, const std::string& AVersion, int64_t ASize = -1) {
    std::lock_guard<std::mutex> lock(FLock);
    FFile = AFile;
    TqxUpdateInfo info{"host", AVersion, ASize < 0 ? static_cast<int64_t>(AFile.size()) : ASize,
                       HexText(Sha256(AFile))};
    FInfoAnswer = TScriptedResponse{200, info.ToJSON()->AsJSON()};
  }

  // One check, to its end, with its queued results delivered.
  void RunCheck() {
    // The handler matches exact paths and answers 404 otherwise, so the trailing slashes must not
    // reach the request path for a check to succeed.
    FAgent->Check(FServer.BaseUrl() + "//");
    ASSERT_TRUE(WaitUntil([this] { return !FAgent->IsChecking(); }));
    // Delivers the log lines and OnReady calls queued during the check.
    FQueue->Drain();
  }

  // Named from product and offered version inside the download folder.
  std::string Target() const { return FDir.File("qxRemoteUpdate/host-1.1.0.0.exe"); }

  TTempDir FDir;
  THttpTestServer FServer;
  // Guards FFile and FInfoAnswer against the server thread.
  std::mutex FLock;
  std::string FFile;
  TScriptedResponse FInfoAnswer;
  std::shared_ptr<TFakeUpdatePlatform> FPlatform;
  std::shared_ptr<TqxClosureQueue> FQueue;
  std::unique_ptr<TqxUpdateAgent> FAgent;
  std::vector<std::string> FLog;
  int FReadyCalls = 0;
};

}  // namespace

TEST_F(UpdateAgent, DownloadsVerifiesAndAppliesANewerVersion) {
  RunCheck();
  ASSERT_TRUE(FAgent->Ready()) << ::testing::PrintToString(FLog);
  EXPECT_EQ(FReadyCalls, 1);
  // The 11-byte file is announced as 0 KB.
  EXPECT_EQ(FLog, (std::vector<std::string>{"Update 1.1.0.0 wird geladen (0 KB) ...",
                                            "Update 1.1.0.0 ist geprüft und bereit."}));
  const auto requests = FServer.Requests();
  // One info request and one download.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("User-Agent"), "quandor-remote-update/1.0");
  // The temporary .part file must be gone once the verified file is in place.
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(Target() + ".part")));

  // The same version again: nothing downloaded, nothing announced twice.
  RunCheck();
  EXPECT_EQ(FServer.Count("/update/download?product=host"), 1u);
  EXPECT_EQ(FReadyCalls, 1);

  // The resume-pipe argument must be dropped and the one containing a space quoted; -AUTORUN and
  // /updated:4242 from the fake's ProcessId are appended.
  FPlatform->Args = {"-RESUMEPIPE:x", "-ini:a b.ini"};
  std::string error;
  ASSERT_TRUE(FAgent->Apply("-AUTORUN", error)) << error;
  EXPECT_EQ(FPlatform->Started,
            std::vector<std::string>{FPlatform->Program + "|\"-ini:a b.ini\" -AUTORUN /updated:4242"});
  TBytes bytes;
  ASSERT_TRUE(ReadFileBytes(FPlatform->Program, bytes));
  EXPECT_EQ(TextOf(bytes), "new program");
  ASSERT_TRUE(ReadFileBytes(UpdateMarkerFile(FPlatform->Program), bytes));
  // The marker records the old and new version and a start count of 0.
  EXPECT_NE(TextOf(bytes).find(R"("from":"1.0.0.0","to":"1.1.0.0","starts":0)"), std::string::npos) << TextOf(bytes);
}

// A verified file already at the target is checked again, and its signature notice is logged with
// an "Update: " prefix.
TEST_F(UpdateAgent, AFileAlreadyThereIsCheckedAgainWithoutDownload) {
  std::filesystem::create_directories(PathFromUtf8(FPlatform->Folder));
  ASSERT_TRUE(WriteFileBytes(Target(), BytesOf("new program")));
  FPlatform->SignatureNotice =
      "Die Sperrliste des Zertifikats war nicht erreichbar; Signatur und Unterzeichner sind geprüft.";
  RunCheck();
  EXPECT_TRUE(FAgent->Ready());
  EXPECT_EQ(FServer.Count("/update/download?product=host"), 0u);
  EXPECT_EQ(FLog.front(), "Update: " + FPlatform->SignatureNotice);
}

TEST_F(UpdateAgent, RefusalsAreLoggedAndTheFileIsDeleted) {
  struct TCase {
    const char* what;
    std::function<void(UpdateAgent&)> setup;
    std::string line;
    // Whether the refusal happens after a download, so exactly one more download request is
    // expected.
    bool downloads;
  };
  // The full refusal text, reused in the setup and in the expected log line.
  const std::string foreign = "Die Datei ist nicht von velmora signiert (Fremdfirma GmbH, 1, DE).";
  const TCase cases[] = {
      {"no update",
       [](UpdateAgent& t) {
         t.FInfoAnswer = {404, "no"};
       },
       "Update-Prüfung: Das Gateway bietet kein Update an.", false},
      {"server error",
       [](UpdateAgent& t) {
         t.FInfoAnswer = {503, "busy"};
       },
       "Update-Prüfung: Das Gateway antwortet mit 503 Service Unavailable.", false},
      {"not JSON",
       [](UpdateAgent& t) {
         t.FInfoAnswer = {200, "<html>"};
       },
       "Update-Prüfung: Die Antwort des Gateways ist kein gültiges JSON.", false},
      {"size 0 stops before any download", [](UpdateAgent& t) { t.Offer("new program", "1.1.0.0", 0); },
       "Update-Prüfung: Ungültige Dateigröße 0.", false},
      {"same version", [](UpdateAgent& t) { t.Offer("old program", "1.0.0.0"); }, "", false},
      {"wrong size", [](UpdateAgent& t) { t.Offer("new program", "1.1.0.0", 5); },
       "Update 1.1.0.0 verworfen: Größe stimmt nicht (11 statt 5 Byte).", true},
      {"tampered",
       [](UpdateAgent& t) {
         t.Offer("new program", "1.1.0.0");
         t.FFile = "new progrAm";
       },
       "Update 1.1.0.0 verworfen: Prüfsumme (SHA-256) stimmt nicht.", true},
      {"foreign signer", [foreign](UpdateAgent& t) { t.FPlatform->SignatureError = foreign; },
       "Update 1.1.0.0 verworfen: " + foreign, true},
      {"file claims another version", [](UpdateAgent& t) { t.FPlatform->Versions["new program"] = "1.2"; },
       "Update 1.1.0.0 verworfen: Die Datei hat die Version 1.2, gemeldet war 1.1.0.0.", true},
      {"other customer", [](UpdateAgent& t) { t.FPlatform->BrandError = "Die neue Fassung gehört nicht dazu."; },
       "Update 1.1.0.0 verworfen: Die neue Fassung gehört nicht dazu.", true},
  };
  for (const TCase& c : cases) {
    FLog.clear();
    c.setup(*this);  // between checks: no request is in flight
    const size_t downloadsBefore = FServer.Count("/update/download?product=host");
    RunCheck();
    EXPECT_FALSE(FAgent->Ready()) << c.what;
    // Each case's last log line; "same version" logs nothing and compares as empty.
    EXPECT_EQ(FLog.empty() ? std::string() : FLog.back(), c.line) << c.what;
    EXPECT_EQ(FServer.Count("/update/download?product=host") - downloadsBefore, c.downloads ? 1u : 0u) << c.what;
    // After every refusal the target is deleted, or never created when nothing was downloaded.
    EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(Target()))) << c.what;
    // Restores the default offer and verdicts so the next case changes only what it sets.
    FPlatform->SignatureError.clear();
    FPlatform->BrandError.clear();
    FPlatform->Versions["new program"] = "1.1.0.0";
    Offer("new program", "1.1.0.0");
  }
  std::string error;
  // With every check refused, nothing verified remains to apply.
  EXPECT_FALSE(FAgent->Apply("", error));
  EXPECT_EQ(error, "Kein geprüftes Update vorhanden.");
}

TEST_F(UpdateAgent, AFailedStartPutsTheOldProgramBack) {
  RunCheck();
  ASSERT_TRUE(FAgent->Ready());
  FPlatform->StartFails = true;
  std::string error;
  EXPECT_FALSE(FAgent->Apply("", error));
  // The platform's error is passed on after the agent's own wording.
  EXPECT_EQ(error, "Die neue Fassung ließ sich nicht starten: Zugriff verweigert");
  TBytes bytes;
  ASSERT_TRUE(ReadFileBytes(FPlatform->Program, bytes));
  // The old program content is back and no marker remains after the failed start.
  EXPECT_EQ(TextOf(bytes), "old program");
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(UpdateMarkerFile(FPlatform->Program))));
}

TEST_F(UpdateAgent, DestroyingTheAgentDropsWhatItQueued) {
  FAgent->Check(FServer.BaseUrl());
  ASSERT_TRUE(WaitUntil([this] { return !FAgent->IsChecking(); }));
  // The agent is destroyed while its results are still queued; draining afterwards must call
  // neither OnLog nor OnReady.
  FAgent.reset();
  FQueue->Drain();
  EXPECT_TRUE(FLog.empty());
  EXPECT_EQ(FReadyCalls, 0);
}
