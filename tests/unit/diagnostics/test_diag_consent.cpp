/*
 * Tests the consent side of diagnostic packages in two parts. TqxDiagRequestFlow is driven through
 * a scripted host that records log lines, "diag" events, sends and running changes, and answers
 * the consent dialog as each test prescribes. These tests cover switched-off and busy refusals,
 * controller checks before and after the dialog, send targets and failures, and catalog selection.
 * The helpers that name the catalog file, compute placeholders and build event objects are tested
 * directly. TqxDiagConsent is run with scripted collectors on a worker, and its queued reports are
 * drained by the test thread acting as the main thread.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/main_queue.h"
#include "diag_fakes.h"
#include "diagnostics/diag_consent.h"
#include "diagnostics/diag_package.h"
#include "test_support.h"
#include "utils/file_io.h"

using namespace qx;
using namespace qx::test;

namespace {

// Builds the session member array of {"peer", "role"} objects that the host's Members() returns.
PJSON MembersOf(const std::vector<std::pair<std::string, std::string>>& APeerRoles) {
  PJSON a = NewJSONArray();
  for (const auto& [peer, role] : APeerRoles) {
    PJSON m = NewJSONObject();
    m->PutS("peer", peer).PutS("role", role);
    a->Add(m);
  }
  return a;
}

// The program around the request flow: records what goes out and answers the dialog as
// the test says.
class TFakeDiagHost : public IqxDiagHost {
 public:
  // Everything the flow hands to the host is recorded in the fields below so the tests can check
  // order and content.
  std::vector<std::string> Logs;
  std::vector<PJSON> Events;
  // Each send is stored as zip file name and recipient peer.
  std::vector<std::pair<std::string, std::string>> Sent;  // zip, recipient
  std::vector<PJSON> SentMeta;
  std::vector<bool> RunningChanges;
  bool Usable = true;
  bool UsableAfterDialog = true;
  // By default one controller is connected, so a request may go ahead.
  PJSON MemberList = MembersOf({{"tech-1", "controller"}});
  // When set, replaces the member list once the dialog has run, to model members leaving while the
  // user decides.
  PJSON MembersAfterDialog;
  bool CatalogExists = false;
  bool SendFails = false;
  int DialogCalls = 0;
  std::string Requester;
  size_t CatalogEntries = 0;
  // What the user does in the dialog: reports progress events, then answers.
  std::vector<std::pair<std::string, std::string>> DialogEvents;
  // The return value of RunConsent: true means the user pressed send.
  bool Confirm = true;
  std::function<void()> DuringDialog;

  void Log(const std::string& AText) override { Logs.push_back(AText); }
  void SendEvent(const PJSON& AEvent) override { Events.push_back(AEvent); }
  // Usable and UsableAfterDialog stand for the session before and after the dialog, so the flow's
  // re-check after the dialog can be tested.
  bool SessionUsable() override { return DialogCalls > 0 ? UsableAfterDialog : Usable; }
  // Switches to MembersAfterDialog only after the dialog has been shown and only if a list was
  // given.
  PJSON Members() override { return DialogCalls > 0 && MembersAfterDialog ? MembersAfterDialog : MemberList; }
  // Only "tech-1" has a display name; any other peer gets an empty name, which makes the flow use
  // its fallback requester text.
  std::string PeerName(const TqxPeerID& APeer) override { return APeer == "tech-1" ? "Anna Berger" : ""; }
  void SetRunning(bool ARunning) override { RunningChanges.push_back(ARunning); }
  bool CatalogFileExists(const std::string&) override { return CatalogExists; }
  // Replays the scripted progress events, runs the optional hook, reports a finished zip and
  // returns the scripted answer. The result is filled even when the user cancels.
  bool RunConsent(const std::string& ARequester, const TqxDiagCatalog& ACatalog,
                  const TqxDiagConsentProgress& AOnProgress, TqxDiagRunResult& AResult) override {
    ++DialogCalls;
    Requester = ARequester;
    CatalogEntries = ACatalog.Entries.size();
    // Progress is passed on in dialog order, which the tests compare with the event sequence.
    for (const auto& [e, i] : DialogEvents) AOnProgress(e, i);
    // Lets a test act while the dialog is open, such as starting a second request.
    if (DuringDialog) DuringDialog();
    AResult.Success = true;
    AResult.ZipFile = "C:\\Temp\\Fernwartung-Diagnose\\Diagnose-PC-20261214-010000.zip";
    AResult.Summary = NewJSONObject();
    AResult.Summary->PutS("host", "PC");
    return Confirm;
  }
  // Throwing here models a send that cannot be handed over, which the flow must catch and report.
  void SendFile(const std::string& AFileName, const PJSON& AMeta, const TqxPeerID& ATo) override {
    if (SendFails) throw std::runtime_error("Sendefenster voll");
    Sent.emplace_back(AFileName, ATo);
    SentMeta.push_back(AMeta);
  }

  // "state:info" of every event, the request id checked on each.
  std::vector<std::string> States(const std::string& ARequestID) const {
    // Builds "state:info" for each event, checking along the way that every event is a diag event
    // carrying the given request id.
    std::vector<std::string> r;
    for (const PJSON& e : Events) {
      EXPECT_EQ(e->GetSDefault("event", ""), "diag");
      EXPECT_EQ(e->GetSDefault("requestId", ""), ARequestID) << e->AsJSON();
      r.push_back(e->GetSDefault("state", "") + ":" + e->GetSDefault("info", ""));
    }
    return r;
  }
  bool Logged(const std::string& AText) const {
    for (const auto& l : Logs)
      if (l == AText) return true;
    return false;
  }
};

// The host's collector types, so that the built-in catalog reads; these tests never run them.
class DiagRequestFlow : public ::testing::Test {
 protected:
  // Registers every built-in collector type with a result-less function so that
  // TqxDiagCatalog::BuiltIn() finds its types.
  void SetUp() override {
    for (const TqxDiagTypeInfo& t : kDiagCollectorTypes)
      FTypes.Add(t.TypeName, t.Title, [](const std::shared_ptr<IqxDiagContext>&) { return TqxDiagResult(); });
  }
  TRegisteredTypes FTypes;
};

// The exact declined texts the flow sends back as event info.
const std::string kOff = "declined:Diagnosepakete sind beim Kunden ausgeschaltet.";
const std::string kNoRequests =
    "declined:Der Kunde kann das Diagnosepaket über das Symbol der Fernwartung selbst senden; eine Anfrage durch den "
    "Service ist ausgeschaltet.";
const std::string kBusy = "declined:Beim Kunden wird gerade ein Diagnosepaket erstellt.";
const std::string kByUser = "declined:Der Kunde hat das Diagnosepaket nicht freigegeben.";

// One refusal setup: the two switches, whether a technician asked, and the expected events and log
// line.
struct TRefusalCase {
  const char* Name;
  bool Enabled, AllowRequest, FromTechnician;
  std::vector<std::string> Events;
  const char* Log;
};

// A refusal must happen before the dialog is shown and must never toggle the running state.
TEST_F(DiagRequestFlow, RefusesBeforeAskingTheUserWhenSwitchedOff) {
  const TRefusalCase cases[] = {
      {"off, technician", false, true, true, {kOff}, "Diagnosepakete sind ausgeschaltet."},
      {"off, user", false, true, false, {kOff}, "Diagnosepakete sind ausgeschaltet."},
      {"requests off, technician",
       true,
       false,
       true,
       {kNoRequests},
       "Anfrage nach einem Diagnosepaket abgewiesen - nur der Kunde kann es auslösen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeDiagHost host;
    TqxDiagRequestFlow flow(host);
    // The settings are enabled, request-allowed and catalog file name; an empty requester peer
    // means the user started it.
    flow.Start({c.Enabled, c.AllowRequest, "x"}, "r1", c.FromTechnician ? "tech-1" : "");
    EXPECT_EQ(host.States("r1"), c.Events);
    EXPECT_TRUE(host.Logged(c.Log));
    // No dialog means the user was never asked.
    EXPECT_EQ(host.DialogCalls, 0);
    EXPECT_TRUE(host.RunningChanges.empty());
  }
}

// With technician requests switched off, the user can still start and send a package.
TEST_F(DiagRequestFlow, RequestsOffStillLetsTheUserSend) {
  TFakeDiagHost host;
  TqxDiagRequestFlow flow(host);
  // Empty request id and peer: the user started it, so no "pending" event is sent and no request
  // id is attached.
  flow.Start({true, false, "x"}, "", "");
  EXPECT_EQ(host.DialogCalls, 1);
  EXPECT_EQ(host.Requester, "");
  // Only the summary and the sent file name reach the events.
  EXPECT_EQ(host.States(""), (std::vector<std::string>{"summary:", "sent:Diagnose-PC-20261214-010000.zip"}));
}

// A technician request goes through every stage in order and is sent back to the asking
// technician.
TEST_F(DiagRequestFlow, TechnicianRequestRunsPendingThroughSentInOrder) {
  TFakeDiagHost host;
  host.DialogEvents = {{"collecting", "2"}, {"progress", "1/2 Systemübersicht"}, {"review", ""}};
  TqxDiagRequestFlow flow(host);
  flow.Start({true, true, "x"}, "req-7", "tech-1");
  // "pending" comes before the dialog, the dialog's own events follow unchanged, and "summary" and
  // "sent" come after the user confirms. "sent" carries only the zip's file name, not its folder.
  EXPECT_EQ(host.States("req-7"),
            (std::vector<std::string>{"pending:", "collecting:2", "progress:1/2 Systemübersicht",
                                      "review:", "summary:", "sent:Diagnose-PC-20261214-010000.zip"}));
  EXPECT_EQ(host.Requester, "Anna Berger");
  // The fifth event carries the summary object the dialog produced.
  EXPECT_EQ(host.Events[4]->GetN("summary")->GetSDefault("host", ""), "PC");
  ASSERT_EQ(host.Sent.size(), 1u);
  EXPECT_EQ(host.Sent[0].second, "tech-1");
  // The send meta names the purpose and echoes the request id.
  EXPECT_EQ(host.SentMeta[0]->AsJSON(), "{\"purpose\":\"diagnostics\",\"requestId\":\"req-7\"}");
  // The flow is marked running for the whole dialog and cleared afterwards.
  EXPECT_EQ(host.RunningChanges, (std::vector<bool>{true, false}));
  EXPECT_FALSE(flow.Running());
  EXPECT_TRUE(host.Logged("Diagnosepaket gesendet (Diagnose-PC-20261214-010000.zip)."));
}

// While the first dialog is open the flow counts as busy and declines a second request at once.
TEST_F(DiagRequestFlow, ASecondRequestWhileTheDialogIsOpenIsDeclined) {
  TFakeDiagHost host;
  TqxDiagRequestFlow flow(host);
  // The hook starts the second request from inside the first dialog.
  host.DuringDialog = [&] { flow.Start({true, true, "x"}, "second", "tech-1"); };
  flow.Start({true, true, "x"}, "first", "tech-1");
  std::vector<std::string> seen;
  for (const PJSON& e : host.Events)
    seen.push_back(e->GetSDefault("requestId", "") + " " + e->GetSDefault("state", "") + ":" +
                   e->GetSDefault("info", ""));
  // The second request's refusal appears between the first request's "pending" and "summary".
  EXPECT_EQ(seen, (std::vector<std::string>{"first pending:", "second " + kBusy,
                                            "first summary:", "first sent:Diagnose-PC-20261214-010000.zip"}));
  EXPECT_EQ(host.DialogCalls, 1);
}

// Cancelling sends "declined" only when the dialog has not already reported "failed", so a failed
// run is not reported twice.
TEST_F(DiagRequestFlow, CancelledDialogSendsDeclinedUnlessTheRunFailed) {
  for (bool failedRun : {false, true}) {
    SCOPED_TRACE(failedRun ? "failed run" : "cancelled");
    TFakeDiagHost host;
    host.Confirm = false;
    if (failedRun) host.DialogEvents = {{"collecting", "1"}, {"failed", "Platte voll"}};
    TqxDiagRequestFlow flow(host);
    flow.Start({true, true, "x"}, "r", "tech-1");
    // After a "failed" event no further state is added.
    const std::vector<std::string> expected =
        failedRun ? std::vector<std::string>{"pending:", "collecting:1", "failed:Platte voll"}
                  : std::vector<std::string>{"pending:", kByUser};
    EXPECT_EQ(host.States("r"), expected);
    // Nothing is sent in either case, and the running state is still cleared.
    EXPECT_TRUE(host.Sent.empty());
    EXPECT_TRUE(host.Logged("Diagnosepaket nicht gesendet."));
    EXPECT_EQ(host.RunningChanges, (std::vector<bool>{true, false}));
  }
}

// Without a usable session or a connected controller, nothing is reported to any peer and the
// dialog never opens.
TEST_F(DiagRequestFlow, NeedsAConnectedController) {
  struct TCase {
    const char* Name;
    bool Usable;
    PJSON Members;
  } cases[] = {{"no session", false, MembersOf({{"tech-1", "controller"}})},
               {"only a viewer", true, MembersOf({{"tech-2", "viewer"}})},
               {"nobody", true, MembersOf({})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeDiagHost host;
    host.Usable = c.Usable;
    host.MemberList = c.Members;
    TqxDiagRequestFlow flow(host);
    // The requester is "tech-2" in each case, which is never a connected controller here.
    flow.Start({true, true, "x"}, "r", "tech-2");
    // No event goes out, not even "pending", since there is no controller to receive it.
    EXPECT_TRUE(host.Events.empty());
    EXPECT_EQ(host.DialogCalls, 0);
    EXPECT_TRUE(
        host.Logged("Ein Diagnosepaket kann nur gesendet werden, solange ein Servicemitarbeiter verbunden ist."));
  }
}

// A request from a viewer is answered to every controller, in member order.
TEST_F(DiagRequestFlow, AViewersRequestGoesToEveryController) {
  TFakeDiagHost host;
  host.MemberList = MembersOf({{"c1", "controller"}, {"v1", "viewer"}, {"c2", "controller"}});
  TqxDiagRequestFlow flow(host);
  flow.Start({true, true, "x"}, "", "v1");
  ASSERT_EQ(host.Sent.size(), 2u);
  EXPECT_EQ(host.Sent[0].second, "c1");
  EXPECT_EQ(host.Sent[1].second, "c2");
  // PeerName returns empty for "v1", so the dialog shows the generic requester text.
  EXPECT_EQ(host.Requester, "Der Servicemitarbeiter");
  // Without a request id the meta holds only the purpose.
  EXPECT_EQ(host.SentMeta[0]->AsJSON(), "{\"purpose\":\"diagnostics\"}");
}

// Session and members are checked again after the user confirms; if no controller is left, nothing
// is sent.
TEST_F(DiagRequestFlow, SendPressedAfterTheControllersLeftSendsNothing) {
  struct TCase {
    const char* Name;
    bool Usable;
    PJSON After;
    const char* Log;
  } cases[] = {
      {"only a viewer left", true, MembersOf({{"v1", "viewer"}}),
       "Diagnosepaket nicht gesendet - kein Servicemitarbeiter mit Steuerung verbunden."},
      {"session ended", false, MembersOf({{"tech-1", "controller"}}),
       "Diagnosepaket nicht gesendet - die Sitzung ist beendet."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeDiagHost host;
    // These values only take effect once the dialog has been called.
    host.UsableAfterDialog = c.Usable;
    host.MembersAfterDialog = c.After;
    TqxDiagRequestFlow flow(host);
    flow.Start({true, true, "x"}, "r", "tech-1");
    // Only "pending" is sent; no summary goes out when there is no controller to receive it.
    EXPECT_EQ(host.States("r"), (std::vector<std::string>{"pending:"}));
    EXPECT_TRUE(host.Sent.empty());
    EXPECT_TRUE(host.Logged(c.Log));
  }
}

// A send that throws ends in "failed" after "summary" has gone out, and the exception text goes
// into the log.
TEST_F(DiagRequestFlow, APackageThatCannotBeHandedOverIsNotReportedAsSent) {
  TFakeDiagHost host;
  host.SendFails = true;
  TqxDiagRequestFlow flow(host);
  flow.Start({true, true, "x"}, "r", "tech-1");
  // "summary" is sent before the send is tried, so it is already out when the send fails.
  EXPECT_EQ(host.States("r"), (std::vector<std::string>{
                                  "pending:", "summary:", "failed:Das Diagnosepaket konnte nicht gesendet werden."}));
  EXPECT_TRUE(host.Logged("Diagnosepaket konnte nicht gesendet werden: Sendefenster voll"));
}

// An existing catalog file replaces the built-in catalog; one that fails to parse ends the request
// before the dialog.
TEST_F(DiagRequestFlow, CatalogFileDecides) {
  TTempDir dir;
  const std::string folder = dir.Path();
  const std::string bad = folder + "/bad.json";
  // Version 3 is rejected because only version 1 is supported, as the expected message says.
  ASSERT_TRUE(WriteFileBytes(bad, BytesOf("{\"version\":3,\"collectors\":[]}")));
  TFakeDiagHost host;
  // The host reports the file as present, so the flow parses the file named in the settings.
  host.CatalogExists = true;
  TqxDiagRequestFlow flow(host);
  flow.Start({true, true, bad}, "r", "tech-1");
  EXPECT_EQ(host.States("r"), (std::vector<std::string>{"failed:Der Diagnosekatalog beim Kunden ist fehlerhaft: Der "
                                                        "Diagnosekatalog hat Version 3; unterstützt wird 1."}));
  EXPECT_TRUE(host.Logged("Diagnosekatalog fehlerhaft: Der Diagnosekatalog hat Version 3; unterstützt wird 1."));
  EXPECT_EQ(host.DialogCalls, 0);

  // Without a file the built-in catalog is shown.
  TFakeDiagHost plain;
  // With CatalogFileExists false, the built-in catalog is passed to the dialog.
  TqxDiagRequestFlow flow2(plain);
  flow2.Start({true, true, folder + "/none.json"}, "", "");
  // The dialog receives every entry of the built-in catalog.
  EXPECT_EQ(plain.CatalogEntries, TqxDiagCatalog::BuiltIn().Entries.size());
}

// Checks catalog file names resolved against the program folder, and the placeholder list derived
// from folders and the relay URL.
TEST(DiagConsentValues, CatalogFileAndPlaceholders) {
  // An empty setting gives the default file name in the program folder, whose trailing backslash
  // is kept.
  EXPECT_EQ(DiagCatalogFileName("C:\\Programme\\FW\\", ""), "C:\\Programme\\FW\\qxRemoteDiag.json");
  // A relative name is joined to the program folder with one backslash.
  EXPECT_EQ(DiagCatalogFileName("C:\\FW", "kat\\diag.json"), "C:\\FW\\kat\\diag.json");
  // A drive path and a UNC path are used as they stand.
  EXPECT_EQ(DiagCatalogFileName("C:\\FW", "D:\\x.json"), "D:\\x.json");
  EXPECT_EQ(DiagCatalogFileName("C:\\FW", "\\\\srv\\x.json"), "\\\\srv\\x.json");

  const struct {
    const char* Url;
    const char* Gateway;  // nullptr: no GATEWAY value
  } urls[] = {{"https://gw.example.at:8443/relay", "gw.example.at"},
              {"https://user@gw.example.at/", "gw.example.at"},
              {"http://[::1]:9000/", "::1"},
              {"gw.example.at", nullptr},
              {"", nullptr}};
  for (const auto& u : urls) {
    SCOPED_TRACE(u.Url);
    // Placeholders are APPDIR, three more values, TEMP and, only if a host can be read from the
    // URL, GATEWAY.
    const TqxDiagPlaceholders p = DiagPlaceholderValues("C:\\FW\\", "L", "A", "P", "C:\\Temp\\", u.Url);
    // The trailing backslash of a folder is removed, so "{APPDIR}/x" does not produce a double
    // separator.
    EXPECT_EQ(p[0], (std::pair<std::string, std::string>{"APPDIR", "C:\\FW"}));
    EXPECT_EQ(p[4], (std::pair<std::string, std::string>{"TEMP", "C:\\Temp"}));
    // A host is only taken from a URL with a scheme; user info, port and IPv6 brackets are removed
    // from it.
    if (u.Gateway) {
      ASSERT_EQ(p.size(), 6u);
      EXPECT_EQ(p[5].second, u.Gateway);
    } else {
      EXPECT_EQ(p.size(), 5u);
    }
  }
}

// Diag event objects have a fixed key order, and empty info, request id and summary are left out.
TEST(DiagConsentValues, EventObjectKeepsItsKeyOrderAndLeavesEmptyOut) {
  // With only a state given, only "event" and "state" appear.
  EXPECT_EQ(DiagEventObject("pending", "", "")->AsJSON(), "{\"event\":\"diag\",\"state\":\"pending\"}");
  PJSON s = NewJSONObject();
  s->PutI("maskedCount", 2);
  EXPECT_EQ(
      DiagEventObject("summary", "i", "r", s)->AsJSON(),
      "{\"event\":\"diag\",\"state\":\"summary\",\"info\":\"i\",\"requestId\":\"r\",\"summary\":{\"maskedCount\":2}}");
}

// ---------------------------------------------------------------------------------------
// The dialog's stages with real runs of scripted collectors.

class DiagConsentModel : public ::testing::Test {
 protected:
  // Three scripted collector types: "fast" writes a file containing an e-mail address for masking,
  // "warn" raises a warning, and "slow" waits until cancelled.
  void SetUp() override {
    FTypes.Add("fast", "Schnell", [](const std::shared_ptr<IqxDiagContext>& C) {
      TqxDiagResult r;
      // The address is there so the review can report one masked personal detail.
      C->AddText("a.txt", "Post an max@example.com");
      r.Summary = "alles gut";
      return r;
    });
    FTypes.Add("warn", "Warnend", [](const std::shared_ptr<IqxDiagContext>&) {
      TqxDiagResult r;
      // Raise_ lifts the result level to warning.
      r.Raise_(dlWarning);
      r.Summary = "knapp";
      return r;
    });
    // Opens FSlowStarted so the test knows the worker is running before it cancels, then polls
    // Cancelled() every 5 ms.
    FTypes.Add("slow", "Langsam", [this](const std::shared_ptr<IqxDiagContext>& C) {
      FSlowStarted.Open();
      while (!C->Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return TqxDiagResult();
    });
    FFolder = FDir.Path();
  }

  // Parses a catalog from JSON and creates a consent model with no requester name, the temporary
  // folder as output, and FQueue for reports back to the main thread.
  std::unique_ptr<TqxDiagConsent> Make(const std::string& ACatalog) {
    TqxDiagCatalog c;
    std::string error;
    EXPECT_TRUE(TqxDiagCatalog::Parse(ACatalog, c, error)) << error;
    // The progress callback stores "event:info", or the event alone when info is empty.
    auto m = std::make_unique<TqxDiagConsent>(
        "", c, FFolder, "PC", TqxDiagPlaceholders{},
        [this](const std::string& E, const std::string& I) {
          FEvents.push_back(I.empty() ? E : E + ":" + I);
          // "review" and "failed" are the two events that end a run.
          if (E == "review" || E == "failed") FEnded.Open();
        },
        FQueue);
    return m;
  }

  // Runs the queued reports on "the main thread" until the run has reported its end.
  void DrainUntilEnd(TqxDiagConsent& AModel) {
    // Drains queued reports until the stage leaves collecting. It sleeps 10 ms only when the queue
    // was empty, so the wait is bounded by roughly 6000 × 10 ms.
    for (int i = 0; i < 6000 && AModel.Stage() == TqxDiagConsent::stCollect; ++i) {
      if (FQueue->Drain() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  TTempDir FDir;
  TRegisteredTypes FTypes;
  TLatch FSlowStarted, FEnded;
  std::string FFolder;
  std::vector<std::string> FEvents;
  // The empty callback means nothing is woken when work is queued; the tests drain the queue
  // themselves.
  std::shared_ptr<TqxClosureQueue> FQueue = std::make_shared<TqxClosureQueue>([] {});
};

// Each stage has a fixed set of visible parts and button captions; an empty primary caption means
// the primary button is hidden.
TEST_F(DiagConsentModel, StagesShowTheirControls) {
  using C = TqxDiagConsent;
  const struct {
    C::TStage Stage;
    bool List, Progress, Review, View;
    const char* Primary;
    const char* Secondary;
  } rows[] = {{C::stSelect, true, false, false, false, "Sammeln", "Abbrechen"},
              {C::stCollect, false, true, false, false, "", "Abbrechen"},
              {C::stReview, false, false, true, true, "Senden", "Verwerfen"},
              {C::stFailed, false, false, true, false, "", "Schließen"}};
  for (const auto& r : rows) {
    const C::TView v = C::ViewOf(r.Stage);
    EXPECT_EQ(v.CollectorsVisible, r.List);
    EXPECT_EQ(v.ProgressVisible, r.Progress);
    EXPECT_EQ(v.ReviewVisible, r.Review);
    EXPECT_EQ(v.ViewVisible, r.View);
    EXPECT_EQ(v.PrimaryVisible, std::string(r.Primary) != "");
    EXPECT_EQ(v.Primary, r.Primary);
    EXPECT_EQ(v.Secondary, r.Secondary);
  }
}

// With nothing ticked, collecting is refused with a hint, the stage stays at selection and no
// event is sent.
TEST_F(DiagConsentModel, NothingTickedCollectsNothing) {
  auto m = Make(R"({"collectors":[{"type":"fast"}]})");
  std::string info;
  EXPECT_FALSE(m->StartCollecting({}, info));
  EXPECT_EQ(info, "Bitte mindestens einen Bereich anhaken.");
  EXPECT_EQ(m->Stage(), TqxDiagConsent::stSelect);
  EXPECT_TRUE(FEvents.empty());
}

// A run of two ticked types out of three: old packages are cleared, progress counts only ticked
// types, and the result ends in review with a readable zip.
TEST_F(DiagConsentModel, ARunOfTheTickedAreasEndsInReview) {
  // Only the older "Diagnose-…" zip is expected to be deleted when collecting starts; other files
  // in the folder stay.
  ASSERT_TRUE(WriteFileBytes(FFolder + "/Diagnose-old-20200101-000000.zip", BytesOf("alt")));
  ASSERT_TRUE(WriteFileBytes(FFolder + "/other.zip", BytesOf("bleibt")));
  auto m = Make(R"({"collectors":[{"type":"fast"},{"type":"slow"},{"type":"warn"}]})");
  EXPECT_NE(m->Text().find("Sie können dem Servicemitarbeiter ein Diagnosepaket"), std::string::npos);
  std::string info;
  ASSERT_TRUE(m->StartCollecting({"fast", "warn"}, info));
  EXPECT_EQ(m->Stage(), TqxDiagConsent::stCollect);
  // Right after the start, before any report has been drained, the progress shows the preparation
  // text.
  EXPECT_EQ(m->ProgressText(), "Vorbereitung ...");
  // The maximum is 2 because "slow" is in the catalog but not ticked.
  EXPECT_EQ(m->ProgressMax(), 2);
  EXPECT_FALSE(std::filesystem::exists(FFolder + "/Diagnose-old-20200101-000000.zip"));
  EXPECT_TRUE(std::filesystem::exists(FFolder + "/other.zip"));
  DrainUntilEnd(*m);
  ASSERT_EQ(m->Stage(), TqxDiagConsent::stReview);
  EXPECT_EQ(FEvents,
            (std::vector<std::string>{"collecting:2", "progress:1/2 Schnell", "progress:2/2 Warnend", "review"}));
  EXPECT_EQ(m->ProgressPosition(), 2);
  ASSERT_EQ(m->ReviewRows().size(), 2u);
  EXPECT_EQ(m->ReviewRows()[0].Title, "Schnell");
  EXPECT_EQ(m->ReviewRows()[0].Level, "OK");
  EXPECT_EQ(m->ReviewRows()[1].Level, "Warnung");
  EXPECT_EQ(m->ReviewRows()[1].Summary, "knapp");
  // The e-mail address written by "fast" counts as one masked personal detail in the review text.
  EXPECT_NE(m->Text().find("1 persönliche Angaben wurden geschwärzt."), std::string::npos) << m->Text();
  EXPECT_EQ(m->ZipToShow(), m->Result().ZipFile);
  std::vector<TqxDiagFile> entries;
  ASSERT_TRUE(ReadDiagZip(m->ZipToShow(), entries));
  EXPECT_EQ(entries[0].Name, "collectors/fast/a.txt");
}

// A cancelled run stays in the collecting stage and reports neither review nor failure, so the
// dialog shows no result.
TEST_F(DiagConsentModel, CancelDuringCollectionShowsNoResult) {
  auto m = Make(R"({"collectors":[{"type":"slow","timeoutSec":60}]})");
  std::string info;
  ASSERT_TRUE(m->StartCollecting({"slow"}, info));
  // Waiting for the latch ensures the cancel happens while "slow" is inside its loop.
  ASSERT_TRUE(FSlowStarted.Wait());
  m->Cancel();
  EXPECT_TRUE(m->UserCancelled());
  // Draining a few rounds gives any late report the chance to arrive.
  for (int i = 0; i < 20; ++i) FQueue->Drain();
  EXPECT_EQ(m->Stage(), TqxDiagConsent::stCollect);
  EXPECT_TRUE(m->ReviewRows().empty());
  EXPECT_EQ(m->ZipToShow(), "");
  for (const auto& e : FEvents) EXPECT_TRUE(e != "review" && e.rfind("failed", 0) != 0) << e;
}

// An output folder that cannot be created makes the run end in the failed stage with the error in
// the text.
TEST_F(DiagConsentModel, AFailedRunEndsInFailed) {
  // A folder that cannot be made: a file stands where it would be.
  ASSERT_TRUE(WriteFileBytes(FFolder + "/blocked", BytesOf("x")));
  TqxDiagCatalog c;
  std::string error;
  ASSERT_TRUE(TqxDiagCatalog::Parse(R"({"collectors":[{"type":"fast"}]})", c, error));
  // The requester name "Anna" leads the intro text; the output folder lies below a file, so
  // creating it fails.
  TqxDiagConsent m(
      "Anna", c, FFolder + "/blocked/sub", "PC", {},
      [this](const std::string& E, const std::string& I) { FEvents.push_back(E + ":" + I); }, FQueue);
  // With a requester name the text starts with the request sentence.
  EXPECT_EQ(m.Text().rfind("Anna bittet um ein Diagnosepaket dieses Computers.", 0), 0u);
  std::string info;
  ASSERT_TRUE(m.StartCollecting({"fast"}, info));
  DrainUntilEnd(m);
  ASSERT_EQ(m.Stage(), TqxDiagConsent::stFailed);
  // The three events are collecting, one progress report and failed.
  ASSERT_EQ(FEvents.size(), 3u);
  EXPECT_EQ(FEvents[2].rfind("failed:", 0), 0u);
  // The failed text is a fixed prefix followed by the run's error.
  EXPECT_EQ(m.Text(), "Das Diagnosepaket konnte nicht erstellt werden: " + m.Result().Error);
  EXPECT_FALSE(m.Result().Error.empty());
  EXPECT_EQ(m.ZipToShow(), "");
}

}  // namespace
