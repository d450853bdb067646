// The self-update under wine: qxgateway publishes a signed newer build, a copy of the host
// in a folder of its own finds it, checks it, asks, swaps itself and confirms the update.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/host_window_ids.h"
#include "peer_process.h"
#include "utils/file_io.h"
#include "wine_host.h"

using namespace qx;
using namespace qx::test;

namespace {

bool Exists(const std::string& AFile) { return std::filesystem::exists(AFile); }

// The probe's view of whichever host window is up (the updated program is not our child).
class TProbe {
 public:
  bool Probe(const std::vector<std::string>& AArgs) {
    std::vector<std::string> args{QX_HOST_PROBE_EXE};
    args.insert(args.end(), AArgs.begin(), AArgs.end());
    TPeerProcess probe(FindProgram("wine"), args);
    auto code = probe.Wait(kStepMs);
    return code && *code == 0;
  }
  bool WaitFor(const std::function<bool(const IJSONObject&)>& ACondition, int ATimeoutMs = kStepMs) {
    return WaitUntil(
        [&] {
          TPeerProcess probe(FindProgram("wine"), {QX_HOST_PROBE_EXE, "state"});
          if (!probe.Wait(kStepMs)) return false;
          auto events = probe.Events();
          FLast = events.empty() ? nullptr : events.front();
          return FLast && FLast->GetBDefault("found", false) && ACondition(*FLast);
        },
        ATimeoutMs);
  }
  std::string Last() const { return FLast ? FLast->AsJSON(true) : "(no answer)"; }
  // The whole screen: the question stands over the window.
  void Screenshot(const std::string& AName) {
    ::mkdir(QX_E2E_ARTIFACTS, 0755);
    const std::string file = std::string(QX_E2E_ARTIFACTS) + "/" + AName;
    TPeerProcess import(FindProgram("import"), {"-window", "root", file});
    auto code = import.Wait(kStepMs);
    EXPECT_TRUE(code && *code == 0 && FileExists(file)) << import.Output();
  }

 private:
  PJSON FLast;
};

// A gateway that offers AUpdate and a host copy whose ini points at it and logs to a file.
struct TUpdateCase {
  explicit TUpdateCase(const std::string& AUpdate) {
    std::filesystem::copy_file(std::string(QX_SIGNED_UPDATES) + "/" + AUpdate, Published.File("qxRemoteHost.exe"));
    Gateway = std::make_unique<TGatewayProcess>(std::vector<std::string>{"--update-dir", Published.Path()});
    Program = Dir.File("Fernwartung.exe");
    std::filesystem::copy_file(QX_WINDOWS_GENERAL_HOST_EXE, Program);
    Log = Dir.File("host.log");
    EXPECT_TRUE(WriteFileBytes(
        Dir.File("Fernwartung.ini"),
        BytesOf("[Gateway]\r\nUrl=" + Gateway->Url() + "\r\nApiKey=" + TGatewayProcess::kApiKey +
                "\r\nApiSecret=" + TGatewayProcess::kApiSecret + "\r\n[Log]\r\nFile=" + WinePath(Log) + "\r\n")));
    // A host window still up from the test before would make this one leave at once.
    EXPECT_TRUE(WaitUntil([&] { return !Probe.WaitFor([](const IJSONObject&) { return true; }, 0); }, kStepMs))
        << "a host window is still up: " << Probe.Last();
    Host = std::make_unique<TPeerProcess>(FindProgram("wine"), std::vector<std::string>{Program});
  }
  // What a failed wait shows: the log, the started process and the last look at a window.
  std::string Describe() {
    const auto code = Host->Wait(0);
    return "log:\n" + ReadText(Log) + "\nstarted host: " + (code ? "ended with " + std::to_string(*code) : "runs") +
           "\n" + Host->Output() + "\nlast look: " + Probe.Last();
  }
  bool LogHasLine(const std::string& AText, int ATimeoutMs) {
    return WaitUntil([&] { return ReadText(Log).find(AText) != std::string::npos; }, ATimeoutMs);
  }

  TTempDir Published;
  TTempDir Dir;
  std::unique_ptr<TGatewayProcess> Gateway;
  std::string Program;
  std::string Log;
  std::unique_ptr<TPeerProcess> Host;
  TProbe Probe;
};

}  // namespace

TEST(UpdateEndToEnd, SignedNewerBuildIsOfferedSwappedAndConfirmed) {
  TUpdateCase c("newer.exe");
  ASSERT_TRUE(c.LogHasLine("Update 1.1.0.0 ist geprüft und bereit.", kStartMs)) << c.Describe();
  ASSERT_TRUE(c.Probe.WaitFor(
      [](const IJSONObject& s) {
        PJSON box = s.GetN("messageBox");
        return box && box->GetSDefault("text", "").find("Eine neue Version der Fernwartung (1.1.0.0) ist bereit.") !=
                          std::string::npos;
      },
      kStepMs))
      << c.Probe.Last();
  c.Probe.Screenshot("update-offer.png");
  ASSERT_TRUE(c.Probe.Probe({"answer-message-box", "yes"}));

  ASSERT_TRUE(c.LogHasLine("Update auf 1.1.0.0: die neue Fassung startet.", kStepMs)) << c.Describe();
  ASSERT_TRUE(c.LogHasLine("Programmversion 1.1.0.0", kStartMs)) << c.Describe();
  EXPECT_TRUE(Exists(c.Program + ".old"));
  ASSERT_TRUE(c.Probe.WaitFor([](const IJSONObject& s) {
    return LogHas(s, "Aktualisiert von 1.0.0.0 auf 1.1.0.0 (Start 1).");
  })) << c.Probe.Last();
  // Twenty seconds of running confirm the update: the kept file and the marker go.
  EXPECT_TRUE(WaitUntil([&] { return !Exists(c.Program + ".old") && !Exists(c.Program + ".update"); }, 60000));
  EXPECT_TRUE(c.Probe.Probe({"command", std::to_string(idTrayExit)}));
}

TEST(UpdateEndToEnd, AnotherCompanysSignatureIsDiscarded) {
  TUpdateCase c("newer-foreign.exe");
  ASSERT_TRUE(
      c.LogHasLine("Update 1.1.0.0 verworfen: Die Datei ist nicht von velmora signiert (Fremdfirma GmbH, "
                   "HRB 1, DE).",
                   kStartMs))
      << c.Describe();
  EXPECT_FALSE(ReadText(c.Log).find("ist geprüft und bereit") != std::string::npos);
  EXPECT_TRUE(c.Probe.Probe({"command", std::to_string(idTrayExit)}));
}

// A new program that never runs 20 seconds: its third start puts the previous file back and
// starts that one instead.
TEST(UpdateEndToEnd, AnUnconfirmedUpdateIsRolledBackOnTheThirdStart) {
  TUpdateCase c("newer.exe");
  const std::string original = ReadText(c.Program);
  ASSERT_TRUE(c.Probe.WaitFor(
      [](const IJSONObject& s) {
        PJSON box = s.GetN("messageBox");
        return box && !box->GetSDefault("text", "").empty();
      },
      kStartMs))
      << c.Describe();
  ASSERT_TRUE(c.Probe.Probe({"answer-message-box", "yes"}));
  // Start 1 (by the update) and start 2 (by hand) end before their confirmation.
  std::vector<std::unique_ptr<TPeerProcess>> starts;
  for (int start = 1; start <= 2; ++start) {
    ASSERT_TRUE(c.Probe.WaitFor(
        [start](const IJSONObject& s) {
          return LogHas(s, "Aktualisiert von 1.0.0.0 auf 1.1.0.0 (Start " + std::to_string(start) + ").");
        },
        kStartMs))
        << c.Describe();
    ASSERT_TRUE(c.Probe.Probe({"command", std::to_string(idTrayExit)}));
    ASSERT_TRUE(WaitUntil([&] { return !c.Probe.WaitFor([](const IJSONObject&) { return true; }, 1000); }, kStepMs));
    if (start == 1)
      starts.push_back(std::make_unique<TPeerProcess>(FindProgram("wine"), std::vector<std::string>{c.Program}));
  }
  starts.push_back(std::make_unique<TPeerProcess>(FindProgram("wine"), std::vector<std::string>{c.Program}));
  ASSERT_TRUE(WaitUntil([&] { return Exists(c.Program + ".failed"); }, kStartMs));
  EXPECT_TRUE(ReadText(c.Program) == original) << "the previous program is back";
  EXPECT_FALSE(Exists(c.Program + ".update"));
  // The program put back is started in place of the rejected one.
  ASSERT_TRUE(c.Probe.WaitFor([](const IJSONObject& s) { return LogHas(s, "Programmversion 1.0.0.0"); }, kStartMs))
      << c.Probe.Last();
  EXPECT_TRUE(c.Probe.Probe({"command", std::to_string(idTrayExit)}));
}
