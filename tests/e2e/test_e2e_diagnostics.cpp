// A diagnostics package end to end: the technician (the real qxviewer through the real
// qxgateway) asks the host under wine, the user decides in the consent dialog (operated
// through qxhostprobe), and the zip arrives with exactly the chosen areas. Screenshots of
// every stage of the dialog are kept beside the build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "peer_process.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "wine_host.h"

using namespace qx;
using namespace qx::test;
namespace fs = std::filesystem;

namespace {

// Wraps the text in double quotes and puts a backslash before each backslash or quote, so that a
// path with spaces stays one argument in the viewer script. For example, C:\a b becomes "C:\\a b".
std::string Quoted(const std::string& AText) {
  std::string r = "\"";
  for (char c : AText) r += c == '\\' || c == '"' ? std::string("\\") + c : std::string(1, c);
  return r + "\"";
}

// Escapes in the same way as Quoted but adds no outer quotes, so that a Wine path can go inside a
// JSON string literal. For example, Z:\x\*.log becomes Z:\\x\\*.log.
std::string JsonText(const std::string& AText) {
  std::string r;
  for (char c : AText) r += c == '\\' || c == '"' ? std::string("\\") + c : std::string(1, c);
  return r;
}

// Wine's temporary folder of the test prefix: where the host keeps its working folder.
std::string WineTempFolder() {
  // The error_code keeps a missing users folder from throwing: the loop then simply does not run.
  std::error_code ec;
  // Checks both Temp and AppData/Local/Temp under each user folder except Public, and returns the
  // first existing one it finds.
  for (const auto& user : fs::directory_iterator(std::string(QX_E2E_WINEPREFIX) + "/drive_c/users", ec)) {
    for (const fs::path& temp : {user.path() / "Temp", user.path() / "AppData" / "Local" / "Temp"})
      if (user.path().filename() != "Public" && fs::is_directory(temp, ec)) return temp.string();
  }
  // An empty result means no temporary folder was found; the third request asserts that this did
  // not happen.
  return std::string();
}

// Start brings up the gateway and the host; DiagState and WaitDialog poll the dialog through the
// probe. Last is shared by the checks, LastText and the screenshot crop. TearDown kills the host
// and removes Blocker.
class DiagnosticsEndToEnd : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::unique_ptr<TGatewayProcess> Gateway;
  std::unique_ptr<TWineHost> Host;
  // The most recent dialog state fetched by WaitDialog, or null. Every check and screenshot after
  // a wait reads from it.
  PJSON Last;

  // Returns the gateway session of the newly started host, or an empty string after recording a
  // failure.
  std::string Start() {
    // Large application logs full of personal data make the collection take a while, so
    // that its stage can be seen and cancelled.
    const std::string logs = Dir.File("logs");
    fs::create_directories(logs);
    std::string line;
    // Each line is 50 copies of the sample text plus CRLF, which comes to 2952 bytes.
    for (int i = 0; i < 50; ++i) line += "12.03.2001 max.mustermann@example.com AT611904300234573201 ";
    line += "\r\n";
    // Twelve files, matching maxFiles 12. Each loop writes whole lines until at least 4 MiB is
    // reached, so each file ends just over 4 MiB, about 50 MB in total.
    for (int f = 0; f < 12; ++f) {
      std::ofstream out(logs + "/praxis" + std::to_string(f) + ".log", std::ios::binary);
      for (size_t written = 0; written < 4u * 1024 * 1024; written += line.size()) out << line;
    }
    const std::string catalog = Dir.File("katalog.json");
    // There are four collectors in this order: sysinfo, disks, processes, applogs. Toggle index 1
    // is therefore disks, and the dialog shows four ticks. tailKB 4096 covers each log file almost
    // entirely.
    EXPECT_TRUE(WriteFileBytes(
        catalog, BytesOf("{\"version\":1,\"maxPackageBytes\":1048576,\"collectors\":[{\"type\":\"sysinfo\"},{\"type\":"
                         "\"disks\"},{\"type\":\"processes\",\"top\":10},{\"type\":\"applogs\",\"paths\":[\"" +
                         JsonText(WinePath(logs) + "\\*.log") + "\"],\"tailKB\":4096,\"maxFiles\":12}]}")));
    // The gateway is made after the files because the host INI needs its Url.
    Gateway = std::make_unique<TGatewayProcess>();
    const std::string ini = Dir.File("host.ini");
    EXPECT_TRUE(WriteFileBytes(ini, BytesOf("[Gateway]\r\nUrl=" + Gateway->Url() + "\r\nApiKey=" +
                                            TGatewayProcess::kApiKey + "\r\nApiSecret=" + TGatewayProcess::kApiSecret +
                                            "\r\n[Diagnostics]\r\nCatalog=" + WinePath(catalog) + "\r\n")));
    Host = std::make_unique<TWineHost>(ini, std::vector<std::string>{"-AUTORUN"});
    // Registration shows up as a session in the gateway's output. On timeout, Start returns empty,
    // and the test asserts against that.
    if (!WaitUntil([&] { return !GatewaySessions(Gateway->Process()).empty(); }, kStartMs)) {
      ADD_FAILURE() << "the host did not register\n" << Gateway->Process().Output();
      return {};
    }
    return GatewaySessions(Gateway->Process()).back();
  }

  // Runs qxhostprobe diag-state under Wine. It returns the first event printed, or null if the
  // probe did not finish within kStepMs or printed nothing.
  PJSON DiagState() {
    TPeerProcess probe(FindProgram("wine"), {QX_HOST_PROBE_EXE, "diag-state"});
    if (!probe.Wait(kStepMs)) return nullptr;
    auto events = probe.Events();
    return events.empty() ? nullptr : events.front();
  }
  // Waits for a look at the dialog that satisfies ACondition; Last keeps the last look.
  bool WaitDialog(const std::function<bool(const IJSONObject&)>& ACondition, int ATimeoutMs = 120000) {
    return WaitUntil(
        [&] {
          Last = DiagState();
          // A state only counts if the dialog was found and is visible, so a hidden dialog never
          // satisfies any condition.
          return Last && Last->GetBDefault("found", false) && Last->GetBDefault("visible", false) && ACondition(*Last);
        },
        ATimeoutMs);
  }
  std::string LastText() const { return Last ? Last->AsJSON(true) : "(no answer)"; }
  // Returns the text of the named control, or an empty string if the state has no such entry.
  static std::string Control(const IJSONObject& AState, const std::string& AName) {
    PJSON c = AState.GetN(AName);
    return c ? c->GetSDefault("text", "") : std::string();
  }
  // Reports false when the control is absent or its visible flag is missing.
  static bool Shown(const IJSONObject& AState, const std::string& AName) {
    PJSON c = AState.GetN(AName);
    return c && c->GetBDefault("visible", false);
  }
  bool Probe(const std::vector<std::string>& AArgs) { return Host->Probe(AArgs); }

  // The dialog as the user sees it (or the whole screen), kept beside the build.
  void Screenshot(const std::string& AName, bool AWholeScreen = false) {
    ::mkdir(QX_E2E_ARTIFACTS, 0755);
    const std::string file = std::string(QX_E2E_ARTIFACTS) + "/" + AName;
    ::unlink(file.c_str());
    // Captures the root window. With a dialog state, it crops to that rectangle: width 500, height
    // 300, left 100, top 50 gives 500x300+100+50. +repage then drops the offset kept in the image.
    std::vector<std::string> args{"-window", "root"};
    if (!AWholeScreen && Last) {
      args.push_back("-crop");
      args.push_back(std::to_string(Last->GetIDefault("width", 0)) + "x" +
                     std::to_string(Last->GetIDefault("height", 0)) + "+" +
                     std::to_string(Last->GetIDefault("left", 0)) + "+" + std::to_string(Last->GetIDefault("top", 0)));
      args.push_back("+repage");
    }
    args.push_back(file);
    TPeerProcess import(FindProgram("import"), args);
    auto code = import.Wait(kStepMs);
    EXPECT_TRUE(code && *code == 0 && FileExists(file)) << import.Output();
  }

  // The host is killed outright. Blocker is removed here as well, in case the test stopped before
  // unlinking it itself.
  void TearDown() override {
    if (Host) {
      Host->Process().Signal(SIGKILL);
      Host->Process().Wait(kStepMs);
    }
    if (!Blocker.empty()) ::unlink(Blocker.c_str());
  }
  // The path of a plain file placed where the host's working folder would go. It is empty until
  // the third request sets it.
  std::string Blocker;
};

}  // namespace

// The viewer script issues three requests in a fixed order: lauf-1 to succeed, lauf-2 declined,
// lauf-3 failed. The dialog steps below must answer them in that same order.
TEST_F(DiagnosticsEndToEnd, TechnicianRequestsUserDecidesAndTheZipArrives) {
  const std::string session = Start();
  ASSERT_FALSE(session.empty());
  const std::string received = Dir.File("empfangen"), go = Dir.File("weiter.txt");
  // The empty go file holds the script's last wait-file step until "fertig" is written into it.
  // This keeps the technician connected while the tray item is tried.
  ASSERT_TRUE(WriteFileBytes(go, TBytes{}));
  const std::string script =
      "wait state=running\nwait secure\n"
      "diag-request requestId=lauf-1 areas=sysinfo,processes,applogs to=" +
      Quoted(received) +
      " timeout=300\n"
      "diag-request requestId=lauf-2 expect=declined timeout=300\n"
      "diag-request requestId=lauf-3 expect=failed timeout=300\n"
      // Stays connected while the user uses the tray item.
      "wait-file file=" +
      Quoted(go) + " line=fertig timeout=300\n";
  auto technician = StartViewer(
      Args(Gateway->ViewerArgs(), {"--join", session, "--role", "controller", "--name", "Anna Berger", "--quiet"}),
      script);

  // 1. The request: the dialog names the technician and lists the catalog's four areas.
  ASSERT_TRUE(WaitDialog([](const IJSONObject& s) { return Control(s, "primary") == "Sammeln"; }, 240000))
      << LastText() << "\n"
      << technician->Output();
  EXPECT_EQ(Last->GetSDefault("caption", ""), "velmora Fernwartung - Diagnosepaket");
  EXPECT_TRUE(Last->GetBDefault("topmost", false));
  EXPECT_EQ(Control(*Last, "text").rfind("Anna Berger bittet um ein Diagnosepaket dieses Computers.", 0), 0u)
      << LastText();
  // All four areas start out ticked.
  EXPECT_EQ(Last->GetN("ticked")->AsJSON(), "[true,true,true,true]");
  EXPECT_TRUE(Shown(*Last, "collectors"));
  EXPECT_FALSE(Shown(*Last, "view"));
  Screenshot("diag-1-select.png");
  // The user unticks "Laufwerke".
  ASSERT_TRUE(Probe({"diag-toggle", "1"}));
  ASSERT_TRUE(WaitDialog([](const IJSONObject& s) { return s.GetN("ticked")->AsJSON() == "[true,false,true,true]"; }))
      << LastText();
  ASSERT_TRUE(Probe({"diag-click", "primary"}));
  // Collection may finish before a poll sees the progress bar, so this screenshot is optional
  // here. The cancel step takes it later if it is still missing.
  if (WaitDialog([](const IJSONObject& s) { return Shown(s, "progress"); }, 20000)) Screenshot("diag-2-collect.png");
  ASSERT_TRUE(WaitDialog([](const IJSONObject& s) { return Control(s, "primary") == "Senden"; }, 240000)) << LastText();
  EXPECT_EQ(Control(*Last, "secondary"), "Verwerfen");
  EXPECT_TRUE(Shown(*Last, "view"));
  // There are three review rows, one for each area still ticked.
  EXPECT_EQ(Last->GetIDefault("reviewRows", 0), 3);
  EXPECT_NE(Control(*Last, "text").find("persönliche Angaben wurden geschwärzt."), std::string::npos) << LastText();
  Screenshot("diag-3-review.png");
  ASSERT_TRUE(Probe({"diag-click", "primary"}));

  // 2. The second request: nothing ticked is refused, then the user cancels the collection.
  ASSERT_TRUE(WaitDialog([](const IJSONObject& s) { return Control(s, "primary") == "Sammeln"; }, 240000))
      << LastText() << "\n"
      << technician->Output();
  // Toggling each index once unticks all four.
  for (const char* i : {"0", "1", "2", "3"}) ASSERT_TRUE(Probe({"diag-toggle", i}));
  ASSERT_TRUE(WaitDialog([](const IJSONObject& s) {
    return s.GetN("ticked")->AsJSON() == "[false,false,false,false]";
  })) << LastText();
  ASSERT_TRUE(Probe({"diag-click", "primary"}));
  ASSERT_TRUE(WaitDialog([](const IJSONObject& s) { return s.Has("messageBox"); })) << LastText();
  EXPECT_EQ(Last->GetN("messageBox")->GetSDefault("text", ""), "Bitte mindestens einen Bereich anhaken.");
  // Taken as a whole-screen capture because the message box lies outside the dialog's rectangle.
  Screenshot("diag-4-nothing-ticked.png", true);
  ASSERT_TRUE(Probe({"close-message-box"}));
  ASSERT_TRUE(Probe({"diag-toggle", "3"}));
  ASSERT_TRUE(WaitDialog([](const IJSONObject& s) {
    return !s.Has("messageBox") && s.GetN("ticked")->AsJSON() == "[false,false,false,true]";
  })) << LastText();
  ASSERT_TRUE(Probe({"diag-click", "primary"}));
  // Only the applogs area is ticked, and its large files keep the progress stage visible long
  // enough to cancel. Cancelling answers lauf-2 as declined.
  ASSERT_TRUE(WaitDialog([](const IJSONObject& s) { return Shown(s, "progress"); }, 60000)) << LastText();
  EXPECT_EQ(Control(*Last, "secondary"), "Abbrechen");
  EXPECT_FALSE(Shown(*Last, "primary"));
  if (!FileExists(std::string(QX_E2E_ARTIFACTS) + "/diag-2-collect.png")) Screenshot("diag-2-collect.png");
  ASSERT_TRUE(Probe({"diag-click", "secondary"}));

  // 3. The third request fails: the working folder cannot be made.
  ASSERT_TRUE(WaitDialog([](const IJSONObject& s) { return Control(s, "primary") == "Sammeln"; }, 240000))
      << LastText() << "\n"
      << technician->Output();
  const std::string temp = WineTempFolder();
  ASSERT_FALSE(temp.empty());
  Blocker = temp + "/Fernwartung-Diagnose";
  std::error_code ec;
  // Removes any folder left from the first two runs so that a file can take its place. The host
  // then cannot create its working folder, and lauf-3 fails.
  fs::remove_all(Blocker, ec);
  ASSERT_TRUE(WriteFileBytes(Blocker, BytesOf("steht im Weg")));
  ASSERT_TRUE(Probe({"diag-click", "primary"}));
  ASSERT_TRUE(WaitDialog([](const IJSONObject& s) { return Control(s, "secondary") == "Schließen"; }, 240000))
      << LastText();
  EXPECT_EQ(Control(*Last, "text").rfind("Das Diagnosepaket konnte nicht erstellt werden: ", 0), 0u) << LastText();
  EXPECT_FALSE(Shown(*Last, "primary"));
  Screenshot("diag-5-failed.png");
  ASSERT_TRUE(Probe({"diag-click", "secondary"}));
  ::unlink(Blocker.c_str());

  // 4. The tray item opens the same dialog on the user's own initiative.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Waits until the dialog of the third request has closed, so that the tray item opens a
        // fresh dialog.
        PJSON s = DiagState();
        return s && !s->GetBDefault("visible", false);
      },
      kStepMs));
  ASSERT_TRUE(Probe({"command", "206"}));
  ASSERT_TRUE(WaitDialog([](const IJSONObject& s) { return Control(s, "primary") == "Sammeln"; })) << LastText();
  EXPECT_EQ(
      Control(*Last, "text").rfind("Sie können dem Servicemitarbeiter ein Diagnosepaket dieses Computers senden.", 0),
      0u)
      << LastText();
  ASSERT_TRUE(Probe({"diag-close"}));
  ASSERT_TRUE(WaitUntil(
      [&] {
        PJSON s = DiagState();
        return s && !s->GetBDefault("visible", false);
      },
      kStepMs));
  // Writing "fertig" releases the viewer's wait-file step, and the viewer script then ends.
  ASSERT_TRUE(WriteFileBytes(go, BytesOf("fertig\n")));
  ExpectSuccess(*technician, "technician", 300000);

  // The technician's side: the events in order (the viewer checked the order and the zip).
  const std::string out = technician->Output();
  EXPECT_NE(out.find("\"event\":\"diagPackage\""), std::string::npos) << out;
  EXPECT_NE(out.find("Der Kunde hat das Diagnosepaket nicht freigegeben."), std::string::npos) << out;
  // Exactly one zip must arrive: only lauf-1 sent a package.
  int zips = 0;
  for (const auto& e : fs::directory_iterator(received, ec))
    if (e.path().extension() == ".zip") ++zips;
  EXPECT_EQ(zips, 1);
  // Host->Look gives the host's state, which includes the log lines checked below.
  const PJSON state = Host->Look();
  EXPECT_TRUE(LogHas(*state, "Diagnosepaket gesendet (")) << Host->Last();
  EXPECT_TRUE(LogHas(*state, "Diagnosepaket nicht gesendet.")) << Host->Last();
}
