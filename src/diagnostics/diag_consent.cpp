/*
 * Drives a diagnostics package from the request to its delivery. TqxDiagRequestFlow::Start checks
 * the settings, the busy state and the connected controllers, loads the catalog from file or the
 * built-in one, and runs the consent dialog through its host while forwarding the dialog's events
 * with the request id; Deliver then sends the summary and the zip to the chosen controllers.
 * TqxDiagConsent keeps the dialog's state across stSelect, stCollect, stReview and stFailed.
 * StartCollecting starts a TqxDiagRunner whose progress and completion are queued to the main
 * thread. They reach HandleProgress and HandleDone only while the FAlive token they captured is
 * still current.
 */
#include "diagnostics/diag_consent.h"

#include <filesystem>
#include <system_error>

#include "core/types.h"
#include "utils/file_io.h"
#include "utils/format.h"

namespace qx {

namespace {

// German decline texts, sent to the requester with a "declined" event.
constexpr const char* kDeclinedOff = "Diagnosepakete sind beim Kunden ausgeschaltet.";
constexpr const char* kDeclinedNoRequests =
    "Der Kunde kann das Diagnosepaket über das Symbol der Fernwartung selbst senden; eine Anfrage durch den Service "
    "ist ausgeschaltet.";
constexpr const char* kDeclinedBusy = "Beim Kunden wird gerade ein Diagnosepaket erstellt.";
constexpr const char* kDeclinedByUser = "Der Kunde hat das Diagnosepaket nicht freigegeben.";

// Strips trailing backslashes and slashes but keeps a one-character path, so "\" stays "\".
std::string WithoutTrailingDelimiter(std::string APath) {
  while (APath.size() > 1 && (APath.back() == '\\' || APath.back() == '/')) APath.pop_back();
  return APath;
}

// The host part of scheme://[user@]host[:port]/...; empty when there is none.
std::string UrlHost(const std::string& AUrl) {
  // No scheme, or nothing before "://", gives an empty host.
  const size_t scheme = AUrl.find("://");
  if (scheme == std::string::npos || scheme == 0) return std::string();
  std::string authority = AUrl.substr(scheme + 3);
  const size_t end = authority.find_first_of("/?#");
  if (end != std::string::npos) authority.resize(end);
  // rfind, so only the last '@' ends the user part.
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  // A bracketed IPv6 literal such as "[::1]:443" gives "::1"; an unclosed bracket gives an empty
  // host.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
  }
  const size_t colon = authority.find(':');
  if (colon != std::string::npos) authority.resize(colon);
  return authority;
}

// Rooted means a drive form like "C:..." or a leading slash or backslash.
bool IsRooted(const std::string& APath) {
  if (APath.size() >= 2 && APath[1] == ':') return true;
  return !APath.empty() && (APath[0] == '\\' || APath[0] == '/');
}

// A path without a delimiter is its own file name.
std::string FileNameOfPath(const std::string& APath) {
  const size_t slash = APath.find_last_of("\\/");
  return slash == std::string::npos ? APath : APath.substr(slash + 1);
}

}  // namespace

// Always carries event "diag" and the state; info and request id are added only when non-empty,
// the summary only when present.
PJSON DiagEventObject(const std::string& AState, const std::string& AInfo, const std::string& ARequestID,
                      const PJSON& ASummary) {
  PJSON o = NewJSONObject();
  o->PutS("event", "diag").PutS("state", AState);
  if (!AInfo.empty()) o->PutS("info", AInfo);
  if (!ARequestID.empty()) o->PutS("requestId", ARequestID);
  if (ASummary) o->PutO("summary", ASummary);
  return o;
}

// Any level other than warning, error and skipped reads "OK".
std::string DiagLevelText(TqxDiagLevel ALevel) {
  switch (ALevel) {
    case dlWarning: return "Warnung";
    case dlError: return "Fehler";
    case dlSkipped: return "übersprungen";
    default: return "OK";
  }
}

// An empty setting gives qxRemoteDiag.json in the program folder, and a rooted setting is used as
// is. Anything else is taken as relative to the program folder, so "C:\P\" with "cfg\d.json" gives
// "C:\P\cfg\d.json".
std::string DiagCatalogFileName(const std::string& AProgramFolder, const std::string& AConfigured) {
  const std::string folder = WithoutTrailingDelimiter(AProgramFolder);
  if (AConfigured.empty()) return folder + "\\qxRemoteDiag.json";
  if (IsRooted(AConfigured)) return AConfigured;
  return folder + "\\" + AConfigured;
}

// APPDIR and TEMP lose their trailing delimiters. GATEWAY is added only when the gateway URL has a
// host.
TqxDiagPlaceholders DiagPlaceholderValues(const std::string& AProgramFolder, const std::string& ALocalAppData,
                                          const std::string& AAppData, const std::string& AProgramData,
                                          const std::string& ATemp, const std::string& AGatewayUrl) {
  TqxDiagPlaceholders r{{"APPDIR", WithoutTrailingDelimiter(AProgramFolder)},
                        {"LOCALAPPDATA", ALocalAppData},
                        {"APPDATA", AAppData},
                        {"PROGRAMDATA", AProgramData},
                        {"TEMP", WithoutTrailingDelimiter(ATemp)}};
  const std::string gateway = UrlHost(AGatewayUrl);
  if (!gateway.empty()) r.emplace_back("GATEWAY", gateway);
  return r;
}

// Controllers are the members whose role parses to rrController. If the sender is one of them,
// only the sender gets the package; otherwise, including when the sender is empty, every
// controller does.
std::vector<TqxPeerID> DiagRecipients(const TqxPeerID& ASender, const PJSON& AMembers) {
  std::vector<TqxPeerID> controllers;
  if (AMembers && AMembers->IsArray())
    AMembers->ForEachInArray([&](const PJSON& AMember) {
      if (AMember && AMember->IsObject() && ParseRole(AMember->GetSDefault("role", "")) == rrController)
        controllers.push_back(AMember->GetSDefault("peer", ""));
    });
  for (const TqxPeerID& c : controllers)
    if (!ASender.empty() && c == ASender) return {c};
  return controllers;
}

// ---------------------------------------------------------------------------------------
// The consent dialog's decisions

TqxDiagConsent::TqxDiagConsent(std::string ARequester, TqxDiagCatalog ACatalog, std::string AFolder,
                               std::string AHostName, TqxDiagPlaceholders APlaceholders,
                               TqxDiagConsentProgress AOnProgress, std::shared_ptr<IqxMainThreadQueue> AQueue)
    : FCatalog(std::move(ACatalog)),
      FFolder(std::move(AFolder)),
      FHostName(std::move(AHostName)),
      FPlaceholders(std::move(APlaceholders)),
      FOnProgress(std::move(AOnProgress)),
      FQueue(std::move(AQueue)),
      FAlive(std::make_shared<TqxDiagConsent*>(this)) {
  // The opening sentence depends on whether a requester is named.
  FText = ARequester.empty()
              ? std::string("Sie können dem Servicemitarbeiter ein Diagnosepaket dieses Computers senden.\r\n\r\n")
              : ARequester +
                    " bittet um ein Diagnosepaket dieses Computers. Es hilft, ein Problem schneller zu finden.\r\n\r\n";
  FText +=
      "Gesammelt wird nur, was unten angehakt ist. Persönliche Angaben wie E-Mail-Adressen, Versicherungsnummern und "
      "Geburtsdaten werden geschwärzt. Bevor etwas gesendet wird, können Sie sich das Ergebnis ansehen.";
}

TqxDiagConsent::~TqxDiagConsent() { StopRunner(); }

// One view per stage; fields not set here keep TView's defaults.
TqxDiagConsent::TView TqxDiagConsent::ViewOf(TStage AStage) {
  TView v;
  switch (AStage) {
    case stSelect:
      v.CollectorsVisible = v.PrimaryVisible = true;
      v.Primary = "Sammeln";
      v.Secondary = "Abbrechen";
      break;
    case stCollect:
      v.ProgressVisible = true;
      v.Secondary = "Abbrechen";
      break;
    case stReview:
      v.ReviewVisible = v.ViewVisible = v.PrimaryVisible = true;
      v.Primary = "Senden";
      v.Secondary = "Verwerfen";
      break;
    case stFailed:
      v.ReviewVisible = true;
      v.Secondary = "Schließen";
      break;
  }
  return v;
}

// Runs only from stSelect and needs at least one ticked section. Earlier "Diagnose-*.zip" packages
// in the folder are removed first; the length test over 13 requires at least one character between
// prefix and extension. Progress has one step per ticked id.
bool TqxDiagConsent::StartCollecting(const std::vector<std::string>& ATickedIDs, std::string& AInfo) {
  if (FStage != stSelect) return false;
  if (ATickedIDs.empty()) {
    AInfo = "Bitte mindestens einen Bereich anhaken.";
    return false;
  }
  // Packages of earlier runs are not sent any more: they go.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(PathFromUtf8(FFolder), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = Utf8FromPath(it->path().filename());
    if (name.size() > 13 && name.rfind("Diagnose-", 0) == 0 && name.substr(name.size() - 4) == ".zip") {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
  FText = "Das Diagnosepaket wird zusammengestellt. Das dauert meist weniger als eine Minute.";
  FProgressMax = static_cast<int>(ATickedIDs.size());
  FProgressPosition = 0;
  FProgressText = "Vorbereitung ...";
  SetStage(stCollect);
  Notify("collecting", std::to_string(ATickedIDs.size()));
  FRunner = std::make_unique<TqxDiagRunner>(FCatalog, ATickedIDs, FFolder, FHostName, FPlaceholders);
  // The callbacks capture only weak pointers. If the queue is gone, nothing is queued. A queued
  // call reaches this object only while the FAlive it captured is still the current one, so a
  // destroyed or stopped consent ignores late calls.
  std::weak_ptr<TqxDiagConsent*> alive = FAlive;
  std::weak_ptr<IqxMainThreadQueue> queue = FQueue;
  FRunner->OnProgress = [alive, queue](int AIndex, int ACount, const std::string& ATitle) {
    if (auto q = queue.lock())
      q->Queue([alive, AIndex, ACount, ATitle] {
        if (auto self = alive.lock()) (*self)->HandleProgress(AIndex, ACount, ATitle);
      });
  };
  FRunner->OnDone = [alive, queue](const TqxDiagRunResult& AResult) {
    if (auto q = queue.lock())
      q->Queue([alive, AResult] {
        if (auto self = alive.lock()) (*self)->HandleDone(AResult);
      });
  };
  FRunner->Start();
  Changed();
  return true;
}

// Works only during collection. The flag makes HandleProgress and HandleDone leave the stage
// alone, and stopping the runner cuts off calls still queued.
void TqxDiagConsent::Cancel() {
  if (FStage != stCollect) return;
  FUserCancelled = true;
  StopRunner();
}

// Empty unless the run succeeded and the zip still exists as a regular file.
std::string TqxDiagConsent::ZipToShow() const {
  std::error_code ec;
  if (FResult.Success && !FResult.ZipFile.empty() &&
      std::filesystem::is_regular_file(PathFromUtf8(FResult.ZipFile), ec))
    return FResult.ZipFile;
  return std::string();
}

// AIndex is 1-based: step 2 of 5 sets position 1 and the text "2 von 5: " plus the title.
void TqxDiagConsent::HandleProgress(int AIndex, int ACount, const std::string& ATitle) {
  if (FStage != stCollect || FUserCancelled) return;
  FProgressPosition = AIndex - 1;
  FProgressText = Format("%d von %d: %s", AIndex, ACount, ATitle);
  Changed();
  Notify("progress", Format("%d/%d %s", AIndex, ACount, ATitle));
}

// The result and a full progress bar are stored even after a cancel, but the stage stays put. The
// summary rows come from the "sections" array, skipping entries that are not objects. The size is
// shown in KB, e.g. 51200 bytes as "50 KB", and as 0 when it cannot be read.
void TqxDiagConsent::HandleDone(const TqxDiagRunResult& AResult) {
  if (FStage != stCollect) return;
  FResult = AResult;
  FProgressPosition = FProgressMax;
  if (FUserCancelled) return;
  FReviewRows.clear();
  if (AResult.Success && AResult.Summary) {
    if (PJSON sections = AResult.Summary->GetN("sections"); sections && sections->IsArray())
      sections->ForEachInArray([&](const PJSON& S) {
        if (!S || !S->IsObject()) return;
        FReviewRows.push_back({S->GetSDefault("title", ""), DiagLevelText(ParseDiagLevel(S->GetSDefault("level", ""))),
                               S->GetSDefault("summary", "")});
      });
  }
  if (AResult.Success) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(PathFromUtf8(AResult.ZipFile), ec);
    FText = Format("Das Diagnosepaket ist fertig (%.0f KB). %d persönliche Angaben wurden geschwärzt.",
                   ec ? 0.0 : static_cast<double>(size) / 1024.0, AResult.MaskedCount);
    if (AResult.Summary && AResult.Summary->GetBDefault("truncated", false))
      FText += " Es wurde auf die zulässige Größe gekürzt.";
    FText +=
        "\r\n\r\nMit \"Inhalt ansehen\" sehen Sie genau, was gesendet würde. Erst mit \"Senden\" geht das Paket an den "
        "Servicemitarbeiter.";
    SetStage(stReview);
    Changed();
    Notify("review", "");
  } else {
    FText = "Das Diagnosepaket konnte nicht erstellt werden: " + AResult.Error;
    SetStage(stFailed);
    Changed();
    Notify("failed", AResult.Error);
  }
}

void TqxDiagConsent::SetStage(TStage AStage) { FStage = AStage; }

// Exceptions from the callback are swallowed.
void TqxDiagConsent::Notify(const std::string& AEvent, const std::string& AInfo) {
  if (!FOnProgress) return;
  try {
    FOnProgress(AEvent, AInfo);
  } catch (...) {
    // A report that cannot go out does not stop the dialog.
  }
}

void TqxDiagConsent::Changed() {
  if (OnChanged) OnChanged();
}

// Replacing FAlive drops the only owning pointer, so every weak copy handed out earlier expires
// before the runner is destroyed.
void TqxDiagConsent::StopRunner() {
  // Calls already queued by this runner find no receiver any more.
  FAlive = std::make_shared<TqxDiagConsent*>(this);
  FRunner.reset();
}

// ---------------------------------------------------------------------------------------
// The request flow

void TqxDiagRequestFlow::Event(const std::string& AState, const std::string& AInfo, const std::string& ARequestID,
                               const PJSON& ASummary) {
  FHost.SendEvent(DiagEventObject(AState, AInfo, ARequestID, ASummary));
}

// Checks run in this order: diagnostics disabled, a request from a peer (non-empty sender) when
// only the customer may start one, a run already going, and no usable session or no controller.
// The first three answer with "declined"; the last one only logs. A catalog file that exists is
// loaded, otherwise the built-in catalog is used, and a failure of either is reported as "failed".
void TqxDiagRequestFlow::Start(const TqxDiagSettings& ASettings, const std::string& ARequestID,
                               const TqxPeerID& ASender) {
  if (!ASettings.Enabled) {
    FHost.Log("Diagnosepakete sind ausgeschaltet.");
    return Event("declined", kDeclinedOff, ARequestID);
  }
  if (!ASender.empty() && !ASettings.AllowRequest) {
    FHost.Log("Anfrage nach einem Diagnosepaket abgewiesen - nur der Kunde kann es auslösen.");
    return Event("declined", kDeclinedNoRequests, ARequestID);
  }
  if (FRunning) return Event("declined", kDeclinedBusy, ARequestID);
  if (!FHost.SessionUsable() || DiagRecipients(TqxPeerID(), FHost.Members()).empty()) {
    FHost.Log("Ein Diagnosepaket kann nur gesendet werden, solange ein Servicemitarbeiter verbunden ist.");
    return;
  }
  TqxDiagCatalog catalog;
  std::string error;
  if (FHost.CatalogFileExists(ASettings.CatalogFile)) {
    // LoadFromFile reports through error, while BuiltIn reports by throwing.
    TqxDiagCatalog::LoadFromFile(ASettings.CatalogFile, catalog, error);
  } else {
    try {
      catalog = TqxDiagCatalog::BuiltIn();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (!error.empty()) {
    FHost.Log("Diagnosekatalog fehlerhaft: " + error);
    return Event("failed", "Der Diagnosekatalog beim Kunden ist fehlerhaft: " + error, ARequestID);
  }
  std::string requester;
  if (!ASender.empty()) {
    requester = FHost.PeerName(ASender);
    if (requester.empty()) requester = "Der Servicemitarbeiter";
    // "pending" is sent only for requests from a peer.
    Event("pending", "", ARequestID);
  }
  FRunning = true;
  FHost.SetRunning(true);
  FHost.Log("Diagnosepaket: Rückfrage an den Benutzer.");
  // Clears the running state on every exit from here on, including an exception from RunConsent.
  struct TReset {
    TqxDiagRequestFlow& Flow;
    ~TReset() {
      Flow.FRunning = false;
      Flow.FHost.SetRunning(false);
    }
  } reset{*this};
  bool failed = false;
  TqxDiagRunResult result;
  // Events from the consent run are forwarded with the request id. A forwarded "failed" suppresses
  // the later "declined", so the requester never gets both.
  const bool confirmed = FHost.RunConsent(
      requester, catalog,
      [this, &failed, ARequestID](const std::string& AEvent, const std::string& AInfo) {
        if (AEvent == "failed") failed = true;
        Event(AEvent, AInfo, ARequestID);
      },
      result);
  if (!confirmed) {
    FHost.Log("Diagnosepaket nicht gesendet.");
    if (!failed) Event("declined", kDeclinedByUser, ARequestID);
    return;
  }
  Deliver(result, ARequestID, ASender);
}

// Session and recipients are checked again, since the session may have ended while the dialog was
// open. The summary event goes out before the files. Each recipient gets a separate transfer, and
// a failed transfer is logged and skipped. "sent" is reported when at least one transfer went
// through, "failed" when none did.
void TqxDiagRequestFlow::Deliver(const TqxDiagRunResult& AResult, const std::string& ARequestID,
                                 const TqxPeerID& ASender) {
  if (!FHost.SessionUsable()) {
    FHost.Log("Diagnosepaket nicht gesendet - die Sitzung ist beendet.");
    return;
  }
  const std::vector<TqxPeerID> recipients = DiagRecipients(ASender, FHost.Members());
  if (recipients.empty()) {
    FHost.Log("Diagnosepaket nicht gesendet - kein Servicemitarbeiter mit Steuerung verbunden.");
    return;
  }
  Event("summary", "", ARequestID, AResult.Summary ? AResult.Summary : NewJSONObject());
  // Only the file name goes into the "sent" event and the log.
  const std::string name = FileNameOfPath(AResult.ZipFile);
  int sent = 0;
  for (const TqxPeerID& to : recipients) {
    PJSON meta = NewJSONObject();
    meta->PutS("purpose", "diagnostics");
    if (!ARequestID.empty()) meta->PutS("requestId", ARequestID);
    try {
      FHost.SendFile(AResult.ZipFile, meta, to);
      ++sent;
    } catch (const std::exception& e) {
      // A package that did not leave must not be reported as sent.
      FHost.Log(Format("Diagnosepaket konnte nicht gesendet werden: %s", e.what()));
    }
  }
  if (sent == 0) return Event("failed", "Das Diagnosepaket konnte nicht gesendet werden.", ARequestID);
  Event("sent", name, ARequestID);
  FHost.Log(Format("Diagnosepaket gesendet (%s).", name));
}

}  // namespace qx
