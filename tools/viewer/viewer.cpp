/*
 * Runs one remote-control session from a script and writes every observation as a JSON line. Run
 * parses the script and gathers its topics. Connect builds and wires the session, starts TickLoop
 * on its own thread and registers or joins. RunStep then executes the steps in order until one
 * fails. Session and file-service callbacks run on other threads: under FLock they update inboxes,
 * counters, maps and outcome lists, then notify FChanged. Step methods note a counter before
 * acting and use WaitFor to re-check a condition under the same lock. Emit writes whole lines
 * under its own lock.
 */
#include "viewer.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/clock.h"
#include "crypto/posix/file_enrollment.h"
#include "diag_check.h"
#include "protocol/control.h"
#include "screen/cursor_tracker.h"
#include "screen/posix/png_reader.h"
#include "screen/posix/png_writer.h"
#include "steering.h"
#include "transport/http_client.h"
#include "utils/base64.h"
#include "utils/date_utils.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/hash.h"
#include "utils/request_signing.h"
#include "utils/unicode.h"

namespace qx {

namespace {
using TClock = std::chrono::steady_clock;

// How many lines of a text file are exactly ALine (a missing file has none).
int64_t CountLines(const std::string& AFile, const std::string& ALine) {
  // The whole file is read again on each call. Lines end at '\n' and a trailing '\r' is dropped,
  // so CRLF files count the same, and a final newline adds no empty line. For example,
  // "ok\r\nok\nok2" holds two lines equal to "ok".
  TBytes bytes;
  if (!ReadFileBytes(AFile, bytes)) return 0;
  const std::string text = TextOf(bytes);
  int64_t n = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    n += line == ALine ? 1 : 0;
    start = end + 1;
  }
  return n;
}

// Uses the steady clock, so only differences are meaningful. It serves the "t" field and
// deadlines, and changes of the wall clock do not affect it.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now().time_since_epoch()).count();
}

// Unix milliseconds with fraction: comparable with the stamps of other programs on the machine.
double WallClockMs() {
  // Dividing microseconds by 1000 keeps the fraction: 1234567 µs → 1234.567 ms.
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return double(us.count()) / 1000.0;
}

// Session log lines become events.
class TCallbackLog : public IqxRemoteLog {
 public:
  // Every log line goes to AWrite. The using declaration keeps the base class's other Write
  // overloads visible beside this override.
  explicit TCallbackLog(std::function<void(const std::string&)> AWrite) : FWrite(std::move(AWrite)) {}
  using IqxRemoteLog::Write;
  void Write(const std::string& AText) override { FWrite(AText); }

 private:
  std::function<void(const std::string&)> FWrite;
};

// One table serves both directions, so a state added here is both printed and accepted in scripts.
const std::vector<std::pair<TqxSessionState, std::string_view>> kStateNames = {
    {ssIdle, "idle"},       {ssActivated, "activated"},       {ssRegistered, "registered"},
    {ssRunning, "running"}, {ssLeasePending, "leasePending"}, {ssHostHandover, "hostHandover"},
    {ssClosed, "closed"}};

// A state missing from the table prints as "".
std::string StateName(TqxSessionState AState) {
  for (const auto& [state, name] : kStateNames)
    if (state == AState) return std::string(name);
  return "";
}

// Names match case-insensitively in ASCII, so state=Running is accepted.
bool TryParseState(std::string_view AText, TqxSessionState& AState) {
  for (const auto& [state, name] : kStateNames)
    if (SameTextAscii(name, AText)) {
      AState = state;
      return true;
    }
  return false;
}

// Any byte below 32 other than tab, newlines included, makes the data unprintable, and so does
// invalid UTF-8. Callers then show a hash instead of text.
bool IsPrintable(const TBytes& AData) {
  for (uint8_t c : AData)
    if (c < 32 && c != '\t') return false;
  return IsValidUtf8(std::string_view(reinterpret_cast<const char*>(AData.data()), AData.size()));
}

// Up to 60 printable bytes appear quoted. Anything else is shown as its size and the first 16 hex
// digits of its SHA-256, enough to tell payloads apart in an error message.
std::string Describe(const TBytes& AData) {
  if (AData.size() <= 60 && IsPrintable(AData)) return "\"" + TextOf(AData) + "\"";
  return Format("%d Byte, SHA-256 %s", AData.size(), HexText(Sha256(AData)).substr(0, 16));
}

// The raw bytes are zeroed once copied. Trailing newlines, carriage returns and spaces are cut, so
// a file saved with a final newline gives the bare value. Leading whitespace stays.
bool ReadSecretFile(const std::string& APath, std::string& ASecret, std::string& AError) {
  TBytes data;
  if (!ReadFileBytes(APath, data)) {
    AError = Format("%s lässt sich nicht lesen.", APath);
    return false;
  }
  ASecret = TextOf(data);
  SecureZero(data);
  while (!ASecret.empty() && (ASecret.back() == '\n' || ASecret.back() == '\r' || ASecret.back() == ' '))
    ASecret.pop_back();
  return true;
}

// Adds exactly one "/" where none ends the URL, so "publish" appends as its own path segment. An
// empty URL becomes "/".
std::string EnsureSlash(const std::string& AUrl) { return AUrl.empty() || AUrl.back() != '/' ? AUrl + "/" : AUrl; }
}  // namespace

std::string ViewerUsage() {
  return "qxviewer - Servicemitarbeiter-Client der Fernwartung (skriptgesteuert)\n"
         "\n"
         "  --gateway URL              Adresse des Gateways (Pflicht)\n"
         "  --gateway-key BASE64       gepinnter Schlüssel des Gateways (sonst mit Nonce und Nachweis abgeholt)\n"
         "  --gateway-key-file DATEI   derselbe Schlüssel aus einer Datei\n"
         "  --api-key SCHLÜSSEL        API-Schlüssel; das Secret aus --api-secret-file oder QX_API_SECRET\n"
         "  --api-secret-file DATEI\n"
         "  --join NUMMER              tritt der Sitzung bei ...\n"
         "  --role controller|viewer   ... in dieser Rolle (Vorgabe controller)\n"
         "  --host                     meldet stattdessen eine Sitzung als Host an (Testgegenstelle)\n"
         "  --name NAME                angezeigter Name\n"
         "  --operator BENUTZER        Servicemitarbeiter; das Kennwort aus --operator-secret-file oder\n"
         "  --operator-secret-file DATEI   QX_OPERATOR_SECRET\n"
         "  --identity-file DATEI      behält die Geräte-Identität in dieser Datei (nur für den Besitzer lesbar)\n"
         "  --script DATEI|-           Skript (Vorgabe: Standardeingabe)\n"
         "  --tick-ms N                Takt der Sitzung (Vorgabe 1000)\n"
         "  --poll-seconds N           Wartezeit eines Long-Polls (Vorgabe 25)\n"
         "  --step-timeout N           Vorgabe-Wartezeit eines Schritts in Sekunden (Vorgabe 30)\n"
         "  --quiet                    kein Ereignis je empfangener Nachricht\n"
         "\n"
         "Skriptschritte (eine Zeile je Schritt, Argumente name=wert, Werte auch \"in Anführungszeichen\"):\n"
         "  wait state=registered|running|leasePending|hostHandover|closed | members=N | secure [epoch=N]\n"
         "       | acked topic=T   [timeout=s]\n"
         "  wait-message topic=T [text=|hex=|base64=|size=|file=] [from=peer|rolle] [timeout=s]\n"
         "  expect topic=T (text=|hex=|base64=|size=|file=) [count=N] [start=N] [from=] [timeout=s]\n"
         "  expect-none topic=T ms=N\n"
         "  send topic=T channel=reliable|conflated (text=|...) [count=N] [start=N] [interval=ms] [keyframe]\n"
         "  resync topic=T | sleep ms=N | close [code=N] | receive-delay ms=N | stats | mark text=...\n"
         "  handover kind=K | resume            (Host: Übergabe anfordern, als neuer Prozess wieder aufnehmen)\n"
         "  spoof topic=T as=PEER (text=|...) [header=self|as]   (Absenderfälschung, muss abgewiesen werden)\n"
         "  sessions | quit-host [session=N]    (Seitenanfragen mit Servicemitarbeiter-Zugang)\n"
         "Was der Host zeigt (Bild, Zeiger, Bildschirmliste, Host-Ereignisse), kommt als Ereignis:\n"
         "  screenshot file=DATEI.png [fresh=N] [timeout=s]   (fresh: N weitere Frames abwarten)\n"
         "  wait-frame [width=N] [height=N] [fresh=N] [timeout=s]\n"
         "  pixel x=N y=N rgb=RRGGBB [tolerance=N] [timeout=s]\n"
         "  wait-screens [active=N] [count=N] [frameWidth=N] [frameHeight=N] [transferScale=N] [timeout=s]\n"
         "Eingaben in Bildpunkten des übertragenen Bildes (jeweils auch expect-refused):\n"
         "  move x= y= | click x= y= [button=left|right|middle] [double] | wheel x= y= delta=N\n"
         "  drag x= y= tox= toy= [steps=N] [button=] | type text=\"...\" | keys combo=ctrl+shift+esc | sas\n"
         "  hostctl cmd=NAME [hide=true|false] [percent=N] [index=N] [mode=M] [requestId=ID] [expect-refused]\n"
         "Zeichnen, Zeigen und Vorführen (Punkte in Bildpunkten des Host-Bildes, mit screen=share des gezeigten):\n"
         "  draw shape=pen|arrow|rect|marker|text points=\"x,y x,y ...\" [color=RRGGBB] [width=N] [fade=ms]\n"
         "       [text=...] [screen=NAME|*|share] [id=ID]\n"
         "  laser x= y= [screen=] | laser hide | clear [all] | undo\n"
         "  wait-drawing [enabled=true|false] [exclude=true|false] [timeout=s]\n"
         "  share [file=BILD.png] [fps=N] [seconds=N] [width=N height=N] | share-stop\n"
         "       (ohne file= ein bewegtes Testbild; endet auch, wenn der Benutzer das Fenster schließt)\n"
         "In text= steht %d für die laufende Nummer (start, start+1, ...).\n"
         "Jedes Ereignis ist eine JSON-Zeile; der Exit-Code ist 0, wenn jeder Schritt gelang.\n";
}

// Options are read left to right. Each option that takes a value consumes the next argument
// through value, and a later repeat overwrites an earlier one. number needs the whole argument to
// be a decimal integer within its range, so "20s", or "0" for --tick-ms, fails. The environment
// variables fill a secret only when no file gave one. After the loop, --gateway is required,
// exactly one of --host and --join must be given, and an API key needs its secret; a secret
// without a key passes.
bool TryParseViewerCommandLine(const std::vector<std::string>& AArgs, TqxViewerConfig& AConfig,
                               std::string& AScriptPath, std::string& AError) {
  // "-" means standard input when --script is absent.
  AScriptPath = "-";
  bool join = false;
  for (size_t i = 0; i < AArgs.size(); ++i) {
    const std::string& a = AArgs[i];
    auto value = [&](std::string& AValue) {
      if (i + 1 >= AArgs.size()) {
        AError = Format("Nach %s fehlt der Wert.", a);
        return false;
      }
      AValue = AArgs[++i];
      return true;
    };
    auto number = [&](int AMin, int AMax, int& AValue) {
      std::string text;
      if (!value(text)) return false;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), AValue);
      if (ec != std::errc() || ptr != text.data() + text.size() || AValue < AMin || AValue > AMax) {
        AError = Format("%s erwartet eine Zahl von %d bis %d, nicht \"%s\".", a, AMin, AMax, text);
        return false;
      }
      return true;
    };
    std::string text;
    if (a == "--gateway") {
      if (!value(AConfig.GatewayUrl)) return false;
    } else if (a == "--gateway-key") {
      if (!value(AConfig.GatewayKeyText)) return false;
    } else if (a == "--gateway-key-file") {
      if (!value(text) || !ReadSecretFile(text, AConfig.GatewayKeyText, AError)) return false;
    } else if (a == "--api-key") {
      if (!value(AConfig.ApiKey)) return false;
    } else if (a == "--api-secret-file") {
      if (!value(text) || !ReadSecretFile(text, AConfig.ApiSecret, AError)) return false;
    } else if (a == "--host") {
      AConfig.AsHost = true;
    } else if (a == "--join") {
      if (!value(AConfig.SessionNumber)) return false;
      join = true;
    } else if (a == "--role") {
      if (!value(text)) return false;
      AConfig.Role = ParseRole(text);
      if (AConfig.Role != rrController && AConfig.Role != rrViewer) {
        AError = "--role erwartet controller oder viewer.";
        return false;
      }
    } else if (a == "--name") {
      if (!value(AConfig.Name)) return false;
    } else if (a == "--operator") {
      if (!value(AConfig.OperatorUser)) return false;
    } else if (a == "--operator-secret-file") {
      if (!value(text) || !ReadSecretFile(text, AConfig.OperatorSecret, AError)) return false;
    } else if (a == "--identity-file") {
      if (!value(AConfig.IdentityFile)) return false;
    } else if (a == "--script") {
      if (!value(AScriptPath)) return false;
    } else if (a == "--tick-ms") {
      if (!number(10, 60000, AConfig.TickMs)) return false;
    } else if (a == "--poll-seconds") {
      if (!number(1, 300, AConfig.PollSeconds)) return false;
    } else if (a == "--step-timeout") {
      if (!number(1, 86400, AConfig.StepTimeoutSeconds)) return false;
    } else if (a == "--quiet") {
      AConfig.Quiet = true;
    } else {
      AError = Format("Unbekannte Option \"%s\" (--help zeigt alle).", a);
      return false;
    }
  }
  if (AConfig.ApiSecret.empty())
    if (const char* s = std::getenv("QX_API_SECRET")) AConfig.ApiSecret = s;
  if (AConfig.OperatorSecret.empty())
    if (const char* s = std::getenv("QX_OPERATOR_SECRET")) AConfig.OperatorSecret = s;
  if (AConfig.GatewayUrl.empty()) {
    AError = "--gateway fehlt.";
    return false;
  }
  // One comparison covers both mistakes: both options given, or neither.
  if (AConfig.AsHost == join) {
    AError = "Entweder --host oder --join NUMMER angeben.";
    return false;
  }
  if (!AConfig.ApiKey.empty() && AConfig.ApiSecret.empty()) {
    AError = "Zum API-Schlüssel fehlt das Secret (--api-secret-file oder QX_API_SECRET).";
    return false;
  }
  return true;
}

// FStartMs is the zero point of every event's "t" field. Frames the screen view rejects become
// events unless --quiet is set.
TqxViewerRunner::TqxViewerRunner(TqxViewerConfig AConfig, std::ostream& AOut)
    : FConfig(std::move(AConfig)), FOut(AOut), FStartMs(NowMs()) {
  FScreen.SetOnReject([this](const std::string& AText) {
    if (!FConfig.Quiet) Emit("frameRejected", [&](IJSONObject& o) { o.PutS("text", AText); });
  });
}

// Order matters. The share thread is stopped first, without announcing. Then FStopping is set and
// TickLoop is woken and joined before the session is touched. The file service and the session are
// moved out under FLock and released after it, so their destructors run without that lock, which
// their callbacks take. Finally the temporary folder of renamed upload copies is removed, with
// errors ignored.
TqxViewerRunner::~TqxViewerRunner() {
  StopSharing(false, "");
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStopping = true;
  }
  FChanged.notify_all();
  if (FTicker.joinable()) FTicker.join();
  std::shared_ptr<TqxFileTransferService> files;
  TSession session;
  {
    std::lock_guard<std::mutex> lock(FLock);
    files.swap(FFiles);
    session.swap(FSession);
  }
  files.reset();  // stops its sender before the session goes
  if (!FUploadCopies.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(PathFromUtf8(FUploadCopies), ec);
  }
}

// The line is built before FOutLock is taken, so only the write is serialised and lines from the
// ticker, delivery and share threads never interleave. Each line is flushed so a reader sees the
// event at once.
void TqxViewerRunner::Emit(const std::string& AEvent, const std::function<void(IJSONObject&)>& AFill) {
  PJSON o = NewJSONObject();
  o->PutI("t", NowMs() - FStartMs).PutD("wall", WallClockMs()).PutS("event", AEvent);
  if (AFill) AFill(*o);
  std::string line = o->AsJSON();
  std::lock_guard<std::mutex> lock(FOutLock);
  FOut << line << '\n';
  FOut.flush();
}

// Returns a copy of the pointer taken under FLock, so the caller keeps that session alive even if
// StepResume replaces FSession in the meantime.
TqxViewerRunner::TSession TqxViewerRunner::Current() {
  std::lock_guard<std::mutex> lock(FLock);
  return FSession;
}

// Needs Connect to have set FSharedCrypto and FGatewayKey. Each call builds a new transport and
// identity. With --identity-file the identity comes from the enrollment provider for that file;
// otherwise a new one is made with a fresh GUID. Wire runs before the session is returned, so
// every callback is in place before Activate, Register, Join or Resume.
TqxViewerRunner::TSession TqxViewerRunner::NewSession() {
  auto transport = std::make_shared<TqxRelayTransport>(FConfig.PollSeconds);
  transport->SetCredentials(FConfig.ApiKey, FConfig.ApiSecret);
  PqxDeviceIdentity identity;
  if (!FConfig.IdentityFile.empty())
    identity = TqxOwnerFileEnrollmentProvider(FGatewayKey, true, FConfig.IdentityFile).ObtainIdentity();
  else
    identity = FSharedCrypto->CreateIdentity(NewGuidText(), TBytes(), false);
  transport->SetPeerProof(FSharedCrypto, identity);
  auto log = std::make_shared<TCallbackLog>(
      [this](const std::string& AText) { Emit("log", [&](IJSONObject& o) { o.PutS("text", AText); }); });
  auto session = std::make_shared<TqxRemoteSession>(transport, std::string(ServiceRemoteControl), identity,
                                                    DefaultClock(), log, TqxRemoteCryptoRegistry::CreateInstance());
  session->SetDisplayName(FConfig.Name);
  session->SetPinnedGatewayKey(FGatewayKey);
  session->SetOperatorUser(FConfig.OperatorUser);
  session->SetOperatorSecret(FConfig.OperatorSecret);
  Wire(session);
  return session;
}

// The callbacks capture the raw pointer of the session they are set on, so each reports that
// session's id, peer and members rather than whatever FSession holds later. Every callback that
// changes something a step waits for notifies FChanged afterwards.
void TqxViewerRunner::Wire(const TSession& ASession) {
  TqxRemoteSession* raw = ASession.get();
  ASession->SetOnStateChanged([this, raw](TqxSessionState AState, TqxCloseReason AReason, const std::string& AText) {
    Emit("state", [&](IJSONObject& o) {
      o.PutS("state", StateName(AState)).PutS("text", SessionStateText(AState)).PutS("session", raw->GetSessionID());
      o.PutS("peer", raw->GetPeerID());
      if (!AText.empty()) o.PutS("detail", AText);
      if (AState == ssClosed) o.PutI("reason", AReason).PutS("lastError", raw->GetLastError());
    });
    FChanged.notify_all();
  });
  ASession->SetOnMembership([this, raw](const TqxPeerID& APeer, TqxRemoteRole ARole, bool AJoined) {
    Emit("membership", [&](IJSONObject& o) {
      o.PutS("peer", APeer).PutS("role", RoleName(ARole)).PutB("joined", AJoined);
      o.PutI("members", static_cast<int64_t>(raw->GetMembers()->Length()));
    });
    FChanged.notify_all();
  });
  ASession->SetOnHandover([this](bool AGranted, const std::string& AKind, const std::string& ATicket, int AExpires,
                                 const std::string& AError) {
    {
      // Stored under FLock before the notify, so StepHandover's WaitFor sees all four fields
      // together.
      std::lock_guard<std::mutex> lock(FLock);
      FHandoverAnswered = true;
      FHandoverGranted = AGranted;
      FHandoverError = AError;
      FTicket = ATicket;
    }
    // The ticket is a secret: it never reaches the output.
    Emit("handover", [&](IJSONObject& o) {
      o.PutB("granted", AGranted).PutS("kind", AKind).PutI("expiresSeconds", AExpires);
      if (!AError.empty()) o.PutS("error", AError);
    });
    FChanged.notify_all();
  });
  ASession->SetOnQuitRequested([this](const std::string& ASessionID) {
    Emit("quitRequested", [&](IJSONObject& o) { o.PutS("session", ASessionID); });
  });
  // A technician always follows what the host shows; a script that names one of these
  // topics also gets their messages as "message" events.
  std::set<TqxTopicID> view;
  if (!FConfig.AsHost)
    view = {std::string(TopicDesktop),   std::string(TopicCursor), std::string(TopicScreens),
            std::string(TopicHostEvent), std::string(TopicAnnot),  std::string(TopicLaser)};
  // Script topics and view topics are merged. listed and viewed then choose the handlers per
  // topic, and a topic in both gets both.
  std::set<TqxTopicID> topics = FTopics;
  topics.insert(view.begin(), view.end());
  for (const auto& topic : topics) {
    const bool listed = FTopics.count(topic) > 0, viewed = view.count(topic) > 0;
    auto deliver = [this, topic, listed, viewed](TqxChannelKind AChannel, const TqxPeerID& AFrom,
                                                 const TBytes& APayload) {
      // A slow receiver: the delivery thread, and with it the long poll, falls behind.
      if (int delay = FReceiveDelayMs.load(); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      if (listed) OnMessage(topic, AChannel, AFrom, APayload);
      if (viewed) OnHostView(topic, AFrom, APayload);
    };
    // Both channel kinds of every topic are hooked, so a message arrives whichever kind the sender
    // used, and its kind is passed on for the message event.
    ASession->ReliableChannel(topic)->SetOnPayloadFrom(
        [deliver](const TqxPeerID& AFrom, const TBytes& APayload) { deliver(ckReliable, AFrom, APayload); });
    auto conflated = ASession->ConflatedChannel(topic);
    conflated->SetOnPayloadFrom(
        [deliver](const TqxPeerID& AFrom, const TBytes& APayload) { deliver(ckConflated, AFrom, APayload); });
    // Skipped counts add up per topic for the stats step.
    conflated->SetOnGap([this, topic, viewed](int64_t ASkipped) {
      {
        std::lock_guard<std::mutex> lock(FLock);
        FGaps[topic] += ASkipped;
      }
      Emit("gap", [&](IJSONObject& o) { o.PutS("topic", topic).PutI("skipped", ASkipped); });
      // Later deltas build on the frames that were lost.
      if (viewed && topic == TopicDesktop) RequestKeyframe("gap");
    });
    conflated->SetOnResyncRequested([this](const std::string& ATopic) {
      Emit("resyncRequested", [&](IJSONObject& o) { o.PutS("topic", ATopic); });
    });
  }
  // Only the technician side gets the file and clipboard services. On a host Files() stays null
  // and file steps fail.
  if (!FConfig.AsHost) WireFiles(ASession);
  if (!FConfig.AsHost) WireClip(ASession);
}

// Returns null on the host side. The copy keeps the service alive for the calling step even if the
// destructor releases FFiles.
std::shared_ptr<TqxFileTransferService> TqxViewerRunner::Files() {
  std::lock_guard<std::mutex> lock(FLock);
  return FFiles;
}

// The payload handler holds only a weak pointer, so it does not keep the service alive; once the
// service is gone, payloads are still recorded but not handled. The callbacks below share one
// pattern: update counters, outcome lists or maps under FLock, notify FChanged, then emit the
// event outside the lock.
void TqxViewerRunner::WireFiles(const TSession& ASession) {
  auto files = std::make_shared<TqxFileTransferService>(ASession->ReliableChannel(std::string(TopicFile)), false);
  std::weak_ptr<TqxFileTransferService> weak = files;
  TqxRemoteSession* raw = ASession.get();
  const bool listed = FTopics.count(std::string(TopicFile)) > 0;
  ASession->ReliableChannel(std::string(TopicFile))
      ->SetOnPayloadFrom([this, weak, raw, listed](const TqxPeerID& AFrom, const TBytes& APayload) {
        if (listed) OnMessage(std::string(TopicFile), ckReliable, AFrom, APayload);
        // The hash the host offered, to check what arrives against it.
        bool ok = false;
        PJSON m = ParseJSONText(TextOf(APayload), ok);
        // Offered hashes are kept by transfer id. StepDownload and StepDiagRequest later compare
        // the finished file's SHA-256 with them.
        if (ok && m && m->IsObject() && m->GetSDefault("t", "") == "offer") {
          std::lock_guard<std::mutex> lock(FLock);
          FOfferHashes[m->GetSDefault("id", "")] = m->GetSDefault("hash", "");
        }
        auto service = weak.lock();
        if (!service) return;
        service->SetOwnPeerID(raw->GetPeerID());
        // An exception from the service becomes a transferFailed event instead of escaping into
        // the delivery thread.
        try {
          service->HandlePayload(AFrom, APayload);
        } catch (const std::exception& e) {
          Emit("transferFailed", [&](IJSONObject& o) { o.PutS("text", e.what()); });
        }
      });
  files->SetOnLog([this](const std::string& AText) { Emit("log", [&](IJSONObject& o) { o.PutS("text", AText); }); });
  files->SetOnRoots([this](const PJSON& ARoots) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      // This counter only grows. StepRoots compares it with the value it saw before asking.
      ++FRootsReceived;
    }
    FChanged.notify_all();
    Emit("roots", [&](IJSONObject& o) { o.PutO("roots", ARoots ? ARoots : NewJSONArray()); });
  });
  files->SetOnDragFiles([this](const PJSON& AEntries, const std::string& AReason) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      ++FDragFilesReceived;
      // Only the last announcement is kept. A null list is stored as an empty array so
      // StepCaptureDrag can read its length.
      FDragEntries = AEntries ? AEntries : NewJSONArray();
      FDragReason = AReason;
    }
    FChanged.notify_all();
    Emit("dragfiles", [&](IJSONObject& o) {
      o.PutO("entries", AEntries ? AEntries : NewJSONArray());
      if (!AReason.empty()) o.PutS("reason", AReason);
    });
  });
  files->SetOnListing([this](const std::string& APath, const PJSON& AEntries, const std::string& AError) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      ++FListingsReceived;
      // Only the last listing's error is kept; empty means the listing succeeded.
      FListingError = AError;
    }
    FChanged.notify_all();
    Emit("listing", [&](IJSONObject& o) {
      o.PutS("path", APath).PutO("entries", AEntries ? AEntries : NewJSONArray());
      if (!AError.empty()) o.PutS("error", AError);
    });
  });
  files->SetOnProgress([this](const std::string& AID, const std::string& AName, int64_t ABytes, int64_t ATotal,
                              TqxTransferState AState) {
    bool emit = false;
    {
      std::lock_guard<std::mutex> lock(FLock);
      // FTransfers maps each id to its last bytes and state. WaitSent and StepAbort read it.
      auto& [bytes, state] = FTransfers[AID];
      // One event per quarter and per change of state: a 100 MB file is not 1600 lines.
      const auto quarter = [&](int64_t AValue) { return ATotal > 0 ? AValue * 4 / ATotal : 0; };
      // For a 1000-byte file, 240 bytes is quarter 0 and 260 bytes is quarter 1, so an event
      // appears when the transfer passes 250. A total of 0 keeps every quarter at 0, so only state
      // changes emit.
      emit = state != AState || quarter(ABytes) != quarter(bytes);
      bytes = ABytes;
      state = AState;
    }
    // The notify comes for every update, not just emitted ones, so waits on bytes see each step.
    FChanged.notify_all();
    if (emit)
      Emit("progress", [&](IJSONObject& o) {
        o.PutS("id", AID).PutS("name", AName).PutI("bytes", ABytes).PutI("total", ATotal).PutI("state", AState);
      });
  });
  files->SetOnCompleted([this](const std::string& AID, const std::string& ATarget, const PJSON& AMeta) {
    NoteClipFile(ATarget, AMeta);
    {
      std::lock_guard<std::mutex> lock(FLock);
      // Meta and outcome are stored in one locked block, so a waiter that finds the outcome also
      // finds its meta.
      FCompletedMeta[AID] = AMeta;
      FFileOutcomes.push_back({AID, ATarget, "", true});
    }
    FChanged.notify_all();
    Emit("transferCompleted", [&](IJSONObject& o) { o.PutS("id", AID).PutS("file", ATarget); });
  });
  files->SetOnFailed([this](const std::string& AID, const std::string& AReason) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      // A failed outcome has no target. One with an empty id is a host refusal (see IsRefusal).
      FFileOutcomes.push_back({AID, "", AReason, false});
    }
    FChanged.notify_all();
    Emit("transferFailed", [&](IJSONObject& o) { o.PutS("id", AID).PutS("text", AReason); });
  });
  std::shared_ptr<TqxFileTransferService> old;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The previous service is swapped out under the lock and released at the end of the function,
    // outside it.
    old = std::exchange(FFiles, files);
  }
}

// Every message is queued per topic in arrival order and counted, even with --quiet. wait-message,
// expect and expect-none read these queues from the front. The event shows up to 200 printable
// bytes as text and anything else as its SHA-256.
void TqxViewerRunner::OnMessage(const TqxTopicID& ATopic, TqxChannelKind AChannel, const TqxPeerID& AFrom,
                                const TBytes& APayload) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FInbox[ATopic].push_back({AFrom, AChannel, APayload});
    ++FReceived[ATopic];
  }
  FChanged.notify_all();
  if (!FConfig.Quiet)
    Emit("message", [&](IJSONObject& o) {
      o.PutS("topic", ATopic).PutS("channel", ChannelKindName(AChannel)).PutS("from", AFrom);
      o.PutI("size", static_cast<int64_t>(APayload.size()));
      if (APayload.size() <= 200 && IsPrintable(APayload))
        o.PutS("text", TextOf(APayload));
      else
        o.PutS("sha256", HexText(Sha256(APayload)));
    });
}

// Desktop, annotation and laser payloads have their own formats. The other view topics must parse
// as a JSON object; otherwise they are only logged.
void TqxViewerRunner::OnHostView(const TqxTopicID& ATopic, const TqxPeerID& AFrom, const TBytes& APayload) {
  if (ATopic == TopicDesktop) {
    OnDesktopFrame(APayload);
    return;
  }
  if (ATopic == TopicAnnot) return OnAnnotation(AFrom, APayload);
  if (ATopic == TopicLaser) return OnLaser(AFrom, APayload);
  bool ok = false;
  PJSON o = ParseJSONText(TextOf(APayload), ok);
  if (!ok || !o || !o->IsObject()) {
    Emit("log",
         [&](IJSONObject& e) { e.PutS("text", Format("Unlesbare Nachricht auf %s: %s", ATopic, Describe(APayload))); });
    return;
  }
  if (ATopic == TopicCursor) {
    const TqxCursorSnapshot c = TqxCursorSnapshot::FromJSON(*o);
    Emit("cursor", [&](IJSONObject& e) {
      e.PutS("from", AFrom).PutI("x", c.X).PutI("y", c.Y).PutB("visible", c.Visible).PutS("id", c.ShapeID);
      e.PutI("w", c.Width).PutI("h", c.Height).PutI("hx", c.HotX).PutI("hy", c.HotY).PutB("pixels", c.HasPixels());
    });
  } else if (ATopic == TopicScreens) {
    // The summary is kept for wait-screens and for choosing the active screen when drawing, and it
    // is counted.
    PJSON summary = ScreenListSummary(*o);
    {
      std::lock_guard<std::mutex> lock(FLock);
      FScreens = summary;
      ++FScreensReceived;
    }
    FChanged.notify_all();
    Emit("screens", [&](IJSONObject& e) {
      e.PutS("from", AFrom);
      for (size_t i = 0; i < summary->MemberCount(); ++i) e.PutO(summary->Member(i).first, summary->Member(i).second);
    });
  } else if (ATopic == TopicHostEvent) {
    const std::string name = o->GetSDefault("event", "");
    Emit("hostevent", [&](IJSONObject& e) {
      e.PutS("from", AFrom).PutS("name", name);
      if (o->Has("kind")) e.PutS("kind", o->GetSDefault("kind", ""));
      if (o->Has("info")) e.PutS("info", o->GetSDefault("info", ""));
      e.PutO("data", o);
    });
    // diag events are kept in arrival order. StepDiagRequest reads only those after the count it
    // noted before sending.
    if (name == "diag") {
      {
        std::lock_guard<std::mutex> lock(FLock);
        FDiagEvents.push_back(o);
      }
      FChanged.notify_all();
    }
    // What the user's share view wants: a whole picture, or no more pictures at all.
    if (name == "share-keyframe") FShareKeyframe = true;
    // A closed share view stops the share loop with reason "closed". StopSharing then sees that
    // the loop has already ended and sends no stop of its own.
    if (name == "share-closed") {
      {
        std::lock_guard<std::mutex> lock(FLock);
        FShareStop = true;
        FShareEndReason = "closed";
      }
      FChanged.notify_all();
    }
  }
}

// FScreen decodes the frame. A frame it cannot apply asks for a keyframe, throttled by
// RequestKeyframe. Only decoded frames wake waiters, and with --quiet no frame event is written.
void TqxViewerRunner::OnDesktopFrame(const TBytes& APayload) {
  const TqxScreenView::TOffer r = FScreen.Offer(APayload);
  if (r.WantKeyframe) RequestKeyframe("noKeyframe");
  if (!r.Decoded) return;
  FChanged.notify_all();
  if (FConfig.Quiet) return;
  const TSize size = FScreen.PictureSize();
  Emit("frame", [&](IJSONObject& o) {
    o.PutB("keyframe", r.Keyframe).PutI("width", size.Width).PutI("height", size.Height).PutI("tiles", r.Tiles);
    o.PutI("size", static_cast<int64_t>(APayload.size())).PutI("frames", FScreen.FramesDecoded());
  });
}

// FLastKeyframeRequestMs is checked and set in one locked block, so concurrent callers send at
// most one request per second. After a request at 1000 ms, one at 1400 ms is dropped and one at
// 2100 ms is sent.
void TqxViewerRunner::RequestKeyframe(const std::string& AReason) {
  // Frames keep coming until the keyframe does: ask once a second at most.
  const int64_t now = NowMs();
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (now - FLastKeyframeRequestMs < 1000) return;
    FLastKeyframeRequestMs = now;
  }
  TSession session = Current();
  // Before Connect has stored a session there is nothing to ask.
  if (!session) return;
  try {
    session->RequestResync(std::string(TopicDesktop));
  } catch (const std::exception& e) {
    Emit("log", [&](IJSONObject& o) { o.PutS("text", Format("Keyframe-Anforderung: %s", e.what())); });
    return;
  }
  Emit("resync", [&](IJSONObject& o) { o.PutS("topic", std::string(TopicDesktop)).PutS("reason", AReason); });
}

// The wait holds FLock and, because of its predicate, ends early only for FStopping, so the
// session ticks once per --tick-ms however often FChanged is notified. The lock is dropped during
// Tick so that session callbacks, which take FLock, can run. A failing tick is logged and the loop
// goes on.
void TqxViewerRunner::TickLoop() {
  std::unique_lock<std::mutex> lock(FLock);
  while (!FStopping) {
    FChanged.wait_for(lock, std::chrono::milliseconds(FConfig.TickMs), [this] { return FStopping; });
    if (FStopping) break;
    TSession session = FSession;
    lock.unlock();
    try {
      if (session) session->Tick();
    } catch (const std::exception& e) {
      Emit("log", [&](IJSONObject& o) { o.PutS("text", Format("Tick: %s", e.what())); });
    }
    lock.lock();
  }
}

// The condition is evaluated with FLock held, so it may read fields the callbacks write but must
// not take FLock itself. That is why conditions use FSession directly rather than Current(). It is
// tested once before any wait, so a timeout of 0 still succeeds when the condition already holds.
bool TqxViewerRunner::WaitFor(int64_t ATimeoutMs, const std::function<bool()>& ACondition) {
  const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
  std::unique_lock<std::mutex> lock(FLock);
  while (!ACondition()) {
    auto now = TClock::now();
    if (now >= deadline) return false;
    // Some conditions (acknowledgements, epochs) change without an event: look again soon.
    FChanged.wait_for(lock, std::min<TClock::duration>(deadline - now, std::chrono::milliseconds(20)));
  }
  return true;
}

// timeout= is in seconds, with --step-timeout as the default; timeout=5 gives 5000 ms.
int64_t TqxViewerRunner::Timeout(const TqxScriptStep& AStep) {
  return AStep.Number("timeout", FConfig.StepTimeoutSeconds) * 1000;
}

// from= matches either the exact peer id or the name of the sender's role in the current session,
// so from=controller accepts any peer in that role.
bool TqxViewerRunner::FromMatches(const TqxScriptStep& AStep, const TqxPeerID& AFrom) {
  if (!AStep.Has("from")) return true;
  const std::string from = AStep.Text("from");
  return AFrom == from || (FSession && RoleName(FSession->PeerRole(AFrom)) == from);
}

// A given key must decode from Base64 to something non-empty. Without one, the key is fetched from
// the gateway and reported as an event. The session is stored before TickLoop starts so the first
// tick finds it. If a later call fails, the ticker keeps running until the destructor stops it.
bool TqxViewerRunner::Connect(std::string& AError) {
  FSharedCrypto = TqxRemoteCryptoRegistry::Crypto();
  if (!FConfig.GatewayKeyText.empty()) {
    FGatewayKey = KeyFromBase64Text(FConfig.GatewayKeyText);
    if (FGatewayKey.empty()) {
      AError = "Der angegebene Schlüssel des Gateways ist leer oder kein Base64.";
      return false;
    }
  } else {
    std::string error;
    if (!TqxRelayTransport::FetchGatewayKey(FConfig.GatewayUrl, FConfig.ApiKey, FConfig.ApiSecret, FGatewayKey,
                                            error)) {
      AError = Format("Der öffentliche Schlüssel des Gateways konnte nicht abgeholt werden: %s", error);
      return false;
    }
    Emit("gatewayKey", [&](IJSONObject& o) { o.PutS("key", Base64Encode(FGatewayKey)).PutB("fetched", true); });
  }
  TSession session = NewSession();
  {
    std::lock_guard<std::mutex> lock(FLock);
    FSession = session;
  }
  FTicker = std::thread([this] { TickLoop(); });
  try {
    // A host activates and registers a new session; a technician joins the given session number in
    // its role.
    if (FConfig.AsHost) {
      session->Activate();
      session->Register(FConfig.GatewayUrl);
    } else {
      session->Join(FConfig.GatewayUrl, FConfig.SessionNumber, FConfig.Role);
    }
  } catch (const std::exception& e) {
    AError = e.what();
    return false;
  }
  return true;
}

// Exit codes are 2 when the script does not parse, 1 when connecting or any step fails, and 0 when
// every step succeeded. Topics are gathered before Connect because Wire hooks channels only for
// the topics known when it runs. Steps run strictly in order and the first failure ends the run;
// that step still counts in "done".
int TqxViewerRunner::Run(const std::string& AScript) {
  std::vector<TqxScriptStep> steps;
  std::string error;
  if (!TryParseScript(AScript, steps, error)) {
    Emit("error", [&](IJSONObject& o) { o.PutS("text", error); });
    return 2;
  }
  for (const auto& step : steps)
    if (step.Has("topic")) FTopics.insert(step.Text("topic"));
  Emit("start", [&](IJSONObject& o) {
    o.PutS("gateway", FConfig.GatewayUrl).PutS("role", FConfig.AsHost ? "host" : RoleName(FConfig.Role));
    o.PutI("steps", static_cast<int64_t>(steps.size()));
  });
  if (!Connect(error)) {
    Emit("error", [&](IJSONObject& o) { o.PutS("text", error); });
    Emit("done", [&](IJSONObject& o) { o.PutB("ok", false).PutI("steps", 0); });
    return 1;
  }
  bool ok = true;
  int64_t done = 0;
  for (const auto& step : steps) {
    TStepResult result;
    try {
      result = RunStep(step);
    } catch (const std::exception& e) {
      // A step that throws becomes a failed step with the exception's class and message, so the
      // cleanup and the done event below still happen.
      result = {false, ExceptionClassName(e) + ": " + e.what()};
    }
    ++done;
    Emit("step", [&](IJSONObject& o) {
      o.PutI("line", step.Line).PutS("step", step.Verb).PutB("ok", result.Ok);
      if (!result.Detail.empty()) o.PutS("detail", result.Detail);
    });
    if (!result.Ok) {
      ok = false;
      break;
    }
  }
  // Sharing is stopped and announced, then the session is closed unless it already is.
  StopSharing(true, "end");
  if (TSession session = Current(); session && session->GetState() != ssClosed) session->CloseSession(crUserRequested);
  Emit("done", [&](IJSONObject& o) { o.PutB("ok", ok).PutI("steps", done); });
  return ok ? 0 : 1;
}

// Dispatch order matters where verbs overlap: IsInputStep is tested before hostctl. The file verbs
// are grouped so one handler catches the session's security refusal for all of them. The current
// session is read once at the start, and the resync, close and quit-host branches use that copy. A
// verb that no branch handles fails the step.
TqxViewerRunner::TStepResult TqxViewerRunner::RunStep(const TqxScriptStep& AStep) {
  const std::string& v = AStep.Verb;
  TSession session = Current();
  if (v == "wait") return StepWait(AStep);
  if (v == "wait-message") return StepWaitMessage(AStep);
  if (v == "expect") return StepExpect(AStep);
  if (v == "expect-none") return StepExpectNone(AStep);
  if (v == "send") return StepSend(AStep);
  if (v == "handover") return StepHandover(AStep);
  if (v == "resume") return StepResume(AStep);
  if (v == "spoof") return StepSpoof(AStep);
  if (v == "stats") return StepStats();
  if (v == "screenshot") return StepScreenshot(AStep);
  if (v == "wait-frame") return StepWaitFrame(AStep);
  if (v == "wait-file") return StepWaitFile(AStep);
  if (v == "pixel") return StepPixel(AStep);
  if (v == "wait-screens") return StepWaitScreens(AStep);
  if (IsInputStep(v)) return StepInput(AStep);
  if (v == "hostctl") return StepHostControl(AStep);
  if (v == "diag-request") return StepDiagRequest(AStep);
  if (v == "capturedrag") return StepCaptureDrag(AStep);
  if (v == "roots" || v == "list" || v == "download" || v == "upload" || v == "abort" || v == "drop") {
    try {
      if (v == "roots") return StepRoots(AStep);
      if (v == "list") return StepList(AStep);
      if (v == "download") return StepDownload(AStep);
      if (v == "upload") return StepUpload(AStep);
      if (v == "drop") return StepDrop(AStep);
      return StepAbort(AStep);
    } catch (const EqxRemoteSecurity& e) {
      // The session itself refuses the role to publish on the file channel.
      Emit("refused",
           [&](IJSONObject& o) { o.PutS("topic", std::string(TopicFile)).PutS("step", v).PutS("text", e.what()); });
      // With expect-refused, the refusal is the expected outcome and the step succeeds.
      if (AStep.Has("expect-refused")) return {true, Format("abgewiesen: %s", e.what())};
      return {false, e.what()};
    }
  }
  if (v.starts_with("clip-") || v == "expect-clip") return StepClip(AStep);
  if (v == "draw") return StepDraw(AStep);
  if (v == "laser") return StepLaser(AStep);
  if (v == "clear" || v == "undo") {
    const TqxAnnotationMessage m = v == "clear" ? ClearMessage(AStep) : TqxAnnotationMessage::Create(aoUndo);
    // clear and undo go over the annotation topic and share the refusal handling of
    // SendControlled.
    return SendControlled(AStep, std::string(TopicAnnot), m.ToBytes(), TextOf(m.ToBytes()));
  }
  if (v == "wait-drawing") return StepWaitDrawing(AStep);
  if (v == "share") return StepShare(AStep);
  if (v == "share-stop") {
    // share-stop with no share running fails rather than passing silently.
    if (!FShareThread.joinable()) return {false, "es wird nichts gezeigt"};
    StopSharing(true, "stop");
    return {};
  }
  if (v == "resync") {
    session->ConflatedChannel(AStep.Text("topic"))->RequestResync();
    return {};
  }
  if (v == "sleep") {
    // ms= defaults to 0. Only the step thread sleeps; the ticker keeps running.
    std::this_thread::sleep_for(std::chrono::milliseconds(AStep.Number("ms", 0)));
    return {};
  }
  if (v == "receive-delay") {
    // Applies to every delivery from now on, on all topics; ms=0 turns it off.
    FReceiveDelayMs = static_cast<int>(AStep.Number("ms", 0));
    return {};
  }
  if (v == "close") {
    int64_t code = AStep.Number("code", crUserRequested);
    // Only codes within the close-reason range are accepted; code= defaults to a user request.
    if (code < crUserRequested || code > crHandoverExpired)
      return {false, Format("code=%d ist kein Schlussgrund.", code)};
    session->CloseSession(static_cast<TqxCloseReason>(code));
    return {};
  }
  if (v == "mark") {
    Emit("mark", [&](IJSONObject& o) { o.PutS("text", AStep.Text("text")); });
    return {};
  }
  if (v == "sessions") {
    PJSON sessions;
    std::string error;
    if (!TqxRelayTransport::QuerySessions(FConfig.GatewayUrl, FConfig.ApiKey, FConfig.ApiSecret, FConfig.OperatorUser,
                                          FConfig.OperatorSecret, sessions, error))
      return {false, error};
    Emit("sessions", [&](IJSONObject& o) { o.PutO("sessions", sessions); });
    return {};
  }
  if (v == "quit-host") {
    std::string error;
    // session= defaults to the current session's id.
    if (!TqxRelayTransport::QuitHost(FConfig.GatewayUrl, FConfig.ApiKey, FConfig.ApiSecret, FConfig.OperatorUser,
                                     FConfig.OperatorSecret, AStep.Text("session", session->GetSessionID()), error))
      return {false, error};
    return {};
  }
  return {false, Format("Schritt \"%s\" ist nicht umgesetzt.", v)};
}

// The forms are tried in the order state, members, secure, acked, and the first one present
// decides. In the state form the WaitFor result is ignored: the outcome is judged from the state
// afterwards.
TqxViewerRunner::TStepResult TqxViewerRunner::StepWait(const TqxScriptStep& AStep) {
  const int64_t timeout = Timeout(AStep);
  if (AStep.Has("state")) {
    TqxSessionState target = ssIdle;
    if (!TryParseState(AStep.Text("state"), target))
      return {false, Format("unbekannter Zustand \"%s\"", AStep.Text("state"))};
    WaitFor(timeout, [&] {
      TqxSessionState s = FSession->GetState();
      // Also ending on closed makes a dead session fail at once instead of waiting out the
      // timeout.
      return s == target || s == ssClosed;
    });
    TSession s = Current();
    if (s->GetState() == target) return {true, Format("Sitzung %s", s->GetSessionID())};
    return {false, Format("Zustand %s statt %s. %s", StateName(s->GetState()), StateName(target), s->GetLastError())};
  }
  if (AStep.Has("members")) {
    // The comparison is exact: members=2 waits for exactly two, so it keeps failing while there
    // are three.
    const size_t n = static_cast<size_t>(AStep.Number("members", 0));
    if (WaitFor(timeout, [&] { return FSession->GetMembers()->Length() == n; })) return {};
    return {false, Format("%d statt %d Mitglieder", Current()->GetMembers()->Length(), n)};
  }
  if (AStep.Has("secure")) {
    // epoch= defaults to 0, so a plain "wait secure" accepts any epoch once the session is secure.
    const uint32_t epoch = static_cast<uint32_t>(AStep.Number("epoch", 0));
    bool ok = WaitFor(timeout, [&] { return FSession->GetIsSecure() && FSession->Crypto()->CurrentEpoch() >= epoch; });
    TSession s = Current();
    return {ok, Format("Epoche %d", s->Crypto()->CurrentEpoch())};
  }
  if (AStep.Has("acked")) {
    if (!AStep.Has("topic")) return {false, "wait acked braucht topic="};
    auto channel = Current()->ReliableChannel(AStep.Text("topic"));
    // A pending count of zero means every message sent on this topic has been acknowledged.
    if (WaitFor(timeout, [&] { return channel->GetPendingCount() == 0; })) return {};
    return {false, Format("%d Nachrichten unbestätigt", channel->GetPendingCount())};
  }
  return {false, "wait braucht state=, members=, secure oder acked"};
}

// One deadline covers the whole step, not each message. Messages are taken from the front of the
// topic's queue. Those that do not match the payload or from= are dropped and counted, so later
// steps never see them. Payload patterns use index 1; without any payload argument, any message
// matches.
TqxViewerRunner::TStepResult TqxViewerRunner::StepWaitMessage(const TqxScriptStep& AStep) {
  const TqxTopicID topic = AStep.Text("topic");
  const bool anyPayload =
      !AStep.Has("text") && !AStep.Has("hex") && !AStep.Has("base64") && !AStep.Has("size") && !AStep.Has("file");
  TBytes wanted;
  std::string error;
  if (!anyPayload && !TryStepPayload(AStep, 1, wanted, error)) return {false, error};
  const auto deadline = TClock::now() + std::chrono::milliseconds(Timeout(AStep));
  int64_t skipped = 0;
  for (;;) {
    int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    // A negative remainder is clamped to 0 so the last check still runs once.
    if (!WaitFor(std::max<int64_t>(left, 0), [&] { return !FInbox[topic].empty(); }))
      return {false, Format("keine passende Nachricht auf %s (%d andere übersprungen)", topic, skipped)};
    TMessage m;
    {
      std::lock_guard<std::mutex> lock(FLock);
      m = std::move(FInbox[topic].front());
      FInbox[topic].pop_front();
    }
    if ((anyPayload || m.Payload == wanted) && FromMatches(AStep, m.From))
      return {true, Format("%d andere übersprungen", skipped)};
    ++skipped;
  }
}

// Messages start to start+count-1 are compared in order, each with the full timeout. With
// text="m%d", start=3 and count=2, the step expects "m3" then "m4". Unlike wait-message, a
// mismatch or a wrong sender fails at once, and the mismatching message is consumed.
TqxViewerRunner::TStepResult TqxViewerRunner::StepExpect(const TqxScriptStep& AStep) {
  const TqxTopicID topic = AStep.Text("topic");
  const int64_t count = AStep.Number("count", 1), start = AStep.Number("start", 1);
  const bool anyPayload =
      !AStep.Has("text") && !AStep.Has("hex") && !AStep.Has("base64") && !AStep.Has("size") && !AStep.Has("file");
  for (int64_t i = start; i < start + count; ++i) {
    TBytes wanted;
    std::string error;
    if (!anyPayload && !TryStepPayload(AStep, i, wanted, error)) return {false, error};
    if (!WaitFor(Timeout(AStep), [&] { return !FInbox[topic].empty(); }))
      return {false, Format("Nachricht %d von %d auf %s kam nicht", i - start + 1, count, topic)};
    TMessage m;
    {
      std::lock_guard<std::mutex> lock(FLock);
      m = std::move(FInbox[topic].front());
      FInbox[topic].pop_front();
    }
    if (!anyPayload && m.Payload != wanted)
      return {false, Format("Nachricht %d: erwartet %s, erhalten %s", i, Describe(wanted), Describe(m.Payload))};
    if (!FromMatches(AStep, m.From)) return {false, Format("Nachricht %d kam von %s", i, m.From)};
  }
  return {true, Format("%d Nachrichten", count)};
}

// A message already queued when the step starts fails it at once. The offending message stays
// queued for later steps.
TqxViewerRunner::TStepResult TqxViewerRunner::StepExpectNone(const TqxScriptStep& AStep) {
  const TqxTopicID topic = AStep.Text("topic");
  if (!WaitFor(AStep.Number("ms", 0), [&] { return !FInbox[topic].empty(); })) return {};
  std::lock_guard<std::mutex> lock(FLock);
  return {false, Format("unerwartete Nachricht auf %s: %s", topic, Describe(FInbox[topic].front().Payload))};
}

// Each message is built from its own index, as in expect. Reliable sends wait for window credit. A
// transport error does not fail the step; it is counted and reported in the detail. interval=
// pauses after every message, including the last.
TqxViewerRunner::TStepResult TqxViewerRunner::StepSend(const TqxScriptStep& AStep) {
  const TqxTopicID topic = AStep.Text("topic");
  const std::string kind = AStep.Text("channel");
  if (kind != "reliable" && kind != "conflated") return {false, "channel= erwartet reliable oder conflated"};
  const int64_t count = AStep.Number("count", 1), start = AStep.Number("start", 1);
  const int64_t interval = AStep.Number("interval", 0);
  TSession session = Current();
  int64_t offline = 0;
  std::string lastError;
  for (int64_t i = start; i < start + count; ++i) {
    TBytes payload;
    std::string error;
    if (!TryStepPayload(AStep, i, payload, error)) return {false, error};
    if (kind == "reliable") {
      auto channel = session->ReliableChannel(topic);
      // A full window waits (up to the step's time-out) instead of failing the step at once.
      if (!WaitFor(Timeout(AStep), [&] { return channel->GetAvailableCredit() > 0; }))
        return {false, Format("Nachricht %d: das Sendefenster blieb voll (%d offen)", i, channel->GetPendingCount())};
      try {
        if (!channel->TrySend(payload)) return {false, Format("Nachricht %d: kein Sendefenster", i)};
      } catch (const EqxRemoteTransport& e) {
        ++offline;  // kept in the window; replayed after the reconnection
        lastError = e.what();
      }
    } else {
      try {
        session->ConflatedChannel(topic)->Publish(
            payload, AStep.Has("keyframe") ? TqxEnvelopeFlags({efKeyframe}) : TqxEnvelopeFlags());
      } catch (const EqxRemoteTransport& e) {
        ++offline;
        lastError = e.what();
      }
    }
    if (interval > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
  }
  if (offline == 0) return {true, Format("%d gesendet", count)};
  return {true, Format("%d gesendet, %d ohne Verbindung (%s)", count, offline, lastError)};
}

// The answered flag is cleared before asking, so an answer to an earlier handover is not taken for
// this one. The step succeeds if the handover is granted, with the error text as detail.
TqxViewerRunner::TStepResult TqxViewerRunner::StepHandover(const TqxScriptStep& AStep) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FHandoverAnswered = false;
  }
  Current()->RequestHandover(AStep.Text("kind"));
  if (!WaitFor(Timeout(AStep), [&] { return FHandoverAnswered; })) return {false, "keine Antwort auf die Übergabe"};
  std::lock_guard<std::mutex> lock(FLock);
  return {FHandoverGranted, FHandoverError};
}

// The ticket is moved out, which also clears FTicket, so a ticket resumes at most once. The
// session id is read from the old session before that session is dropped.
TqxViewerRunner::TStepResult TqxViewerRunner::StepResume(const TqxScriptStep& AStep) {
  std::string ticket;
  TSession old;
  {
    std::lock_guard<std::mutex> lock(FLock);
    ticket.swap(FTicket);
    old = FSession;
  }
  if (ticket.empty()) return {false, "kein Übergabe-Ticket (vorher handover)"};
  const TqxSessionID sessionID = old->GetSessionID();
  // As a restarted process: the old one vanishes without a word, a new identity resumes.
  TSession fresh = NewSession();
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The new session is installed before Activate, so the ticker and Current() already use it.
    // The old one is released without closing.
    FSession = fresh;
  }
  old.reset();
  fresh->Activate();
  fresh->Resume(FConfig.GatewayUrl, sessionID, ticket);
  // The local copy of the ticket is zeroed once Resume has it.
  SecureZero(ticket.data(), ticket.size());
  WaitFor(Timeout(AStep), [&] {
    TqxSessionState s = FSession->GetState();
    return s == ssRegistered || s == ssRunning || s == ssClosed;
  });
  TqxSessionState s = fresh->GetState();
  if (s == ssRegistered || s == ssRunning) return {true, Format("Sitzung %s", fresh->GetSessionID())};
  return {false, Format("Zustand %s. %s", StateName(s), fresh->GetLastError())};
}

// Checks that the gateway refuses an envelope with another sender. The envelope names as= as
// sender, is signed with the own identity and is posted straight to the gateway's publish
// endpoint, bypassing the session. The step succeeds only when the gateway rejects it, either as a
// non-empty "rejected" list with status 200 or as HTTP 401. Acceptance fails the step.
TqxViewerRunner::TStepResult TqxViewerRunner::StepSpoof(const TqxScriptStep& AStep) {
  TSession session = Current();
  TBytes payload;
  std::string error;
  if (!TryStepPayload(AStep, 1, payload, error)) return {false, error};
  // as= names a peer, or a role whose member is meant.
  TqxPeerID as = AStep.Text("as");
  // A role name is replaced by the peer of the first member with that role; anything else is used
  // as a peer id as given.
  if (PJSON members = session->GetMembers())
    for (size_t i = 0; i < members->Length(); ++i)
      if (members->Item(i)->GetSDefault("role", "") == as) {
        as = members->Item(i)->GetSDefault("peer", "");
        break;
      }
  // header=as also claims the other peer in the request's peer header and body; the default keeps
  // the own id there.
  const TqxPeerID header = AStep.Text("header", "self") == "as" ? as : session->GetPeerID();
  // Someone else's name, signed with the own key.
  TqxRemoteEnvelope e = TqxRemoteEnvelope::Create(std::string(ServiceRemoteControl), session->GetSessionID(),
                                                  AStep.Text("topic"), ckReliable, as, payload);
  e.Sequence = 1;
  e.Signature = FSharedCrypto->Sign(session->Identity(), e.SigningBytes());
  PJSON body = NewJSONObject();
  PJSON list = NewJSONArray();
  PJSON item = NewJSONObject();
  item->PutBytes("e", e.ToBytes());
  list->Add(item);
  body->PutS("peer", header).PutO("envelopes", list);
  TqxHttpHeaders headers{{"Content-Type", "application/json; charset=utf-8"}, {"X-qx-Peer", header}};
  // With an API key, the key, a timestamp and a hash over "/publish" made with the secret are
  // added.
  if (!FConfig.ApiKey.empty()) {
    std::string ts = RequestTimestamp();
    headers.emplace_back("key", FConfig.ApiKey);
    headers.emplace_back("timestamp", ts);
    headers.emplace_back("hash", RequestHash("/publish", FConfig.ApiSecret, ts));
  }
  // Proven with the own key, as every request of ours: under another peer's header that
  // proof is the wrong one.
  const TBytes data = body->AsJSONBytes();
  // The peer proof signs method, path, header peer, time and body with the own key.
  const std::string proofTime = RequestTimestamp();
  headers.emplace_back(std::string(PeerProofTimeHeader), proofTime);
  headers.emplace_back(std::string(PeerProofHeader),
                       Base64Encode(FSharedCrypto->Sign(session->Identity(),
                                                        PeerProofBytes("POST", "/publish", header, proofTime, data))));
  TqxHttpResponse response;
  if (!NewHttpClient()->TryPost(EnsureSlash(FConfig.GatewayUrl) + "publish", headers, data, 5000, 10000, response,
                                error))
    return {false, error};
  PJSON answer = ParseJSONText(TextOf(response.Body));
  PJSON rejected = answer && answer->IsObject() ? answer->GetN("rejected") : nullptr;
  if (response.Status == 200 && rejected && rejected->Length() > 0)
    return {true, "abgewiesen: " + rejected->Item(0)->GetSDefault("errorMessage", "")};
  if (response.Status == 401)
    return {true,
            "abgewiesen: HTTP 401 " + (answer && answer->IsObject() ? answer->GetSDefault("errorMessage", "") : "")};
  return {false,
          Format("Das Gateway hat den Envelope mit fremdem Absender nicht abgewiesen (HTTP %d).", response.Status)};
}

// Receive and gap counters are copied under FLock. Dropped and pending counts are read from the
// channels, only for topics the script names.
TqxViewerRunner::TStepResult TqxViewerRunner::StepStats() {
  TSession session = Current();
  PJSON received = NewJSONObject(), gaps = NewJSONObject(), dropped = NewJSONObject(), pending = NewJSONObject();
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (const auto& [topic, n] : FReceived) received->PutI(topic, n);
    for (const auto& [topic, n] : FGaps) gaps->PutI(topic, n);
  }
  for (const auto& topic : FTopics) {
    dropped->PutI(topic, session->ConflatedChannel(topic)->GetDroppedCount());
    pending->PutI(topic, session->ReliableChannel(topic)->GetPendingCount());
  }
  Emit("stats", [&](IJSONObject& o) {
    o.PutO("received", received).PutO("gaps", gaps).PutO("dropped", dropped).PutO("pending", pending);
    o.PutI("epoch", session->Crypto()->CurrentEpoch());
    o.PutO("transport", session->GetTransport()->GetStatistics());
  });
  return {};
}

// fresh= counts frames decoded after the step began; fresh=0 takes the current picture as soon as
// one is complete.
TqxViewerRunner::TStepResult TqxViewerRunner::StepScreenshot(const TqxScriptStep& AStep) {
  const int64_t fresh = AStep.Number("fresh", 0), start = FScreen.FramesDecoded();
  if (!WaitFor(Timeout(AStep), [&] { return FScreen.HasPicture() && FScreen.FramesDecoded() >= start + fresh; }))
    return {false, Format("Kein vollständiges Bild: %d Frames dekodiert, %d seit Beginn des Schritts, %d verlangt",
                          FScreen.FramesDecoded(), FScreen.FramesDecoded() - start, fresh)};
  TqxPicture picture = FScreen.CopyPicture();
  const int64_t frames = FScreen.FramesDecoded();
  std::string error;
  if (!TryWritePngFile(AStep.Text("file"), picture.Surface(), error)) return {false, error};
  Emit("screenshot", [&](IJSONObject& o) {
    o.PutS("file", AStep.Text("file")).PutI("width", picture.Width).PutI("height", picture.Height);
    o.PutI("frames", frames);
  });
  return {true, Format("%d x %d", picture.Width, picture.Height)};
}

// Waits until a file that another program writes holds a line at least count times; lets a
// script go on only once that program has seen what the previous step did.
TqxViewerRunner::TStepResult TqxViewerRunner::StepWaitFile(const TqxScriptStep& AStep) {
  // count= defaults to 1. The file is reread every 50 ms, and the count taken just after the
  // deadline passes is the last one.
  const int64_t wanted = AStep.Number("count", 1);
  const std::string line = AStep.Text("line");
  const int64_t deadline = NowMs() + Timeout(AStep);
  int64_t found = 0;
  for (;;) {
    found = CountLines(AStep.Text("file"), line);
    if (found >= wanted) return {true, Format("%d mal", found)};
    if (NowMs() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {false, Format("Die Zeile \"%s\" steht %d mal in %s, verlangt %d", line, found, AStep.Text("file"), wanted)};
}

// width= and height= default to -1, which accepts any size; fresh= works as in the screenshot
// step.
TqxViewerRunner::TStepResult TqxViewerRunner::StepWaitFrame(const TqxScriptStep& AStep) {
  const int64_t fresh = AStep.Number("fresh", 0), start = FScreen.FramesDecoded();
  const int64_t width = AStep.Number("width", -1), height = AStep.Number("height", -1);
  auto matches = [&] {
    const TSize size = FScreen.PictureSize();
    return FScreen.HasPicture() && FScreen.FramesDecoded() >= start + fresh && (width < 0 || size.Width == width) &&
           (height < 0 || size.Height == height);
  };
  if (WaitFor(Timeout(AStep), matches)) {
    const TSize size = FScreen.PictureSize();
    return {true, Format("%d x %d", size.Width, size.Height)};
  }
  const TSize size = FScreen.PictureSize();
  return {false, Format("Bild %d x %d (%s), %d Frames seit Beginn des Schritts", size.Width, size.Height,
                        FScreen.HasPicture() ? "vollständig" : "unvollständig", FScreen.FramesDecoded() - start)};
}

TqxViewerRunner::TStepResult TqxViewerRunner::StepPixel(const TqxScriptStep& AStep) {
  uint32_t wanted = 0, seen = 0;
  TryParseRgb(AStep.Text("rgb"), wanted);  // checked with the script
  // tolerance= applies to each colour channel on its own.
  const int64_t tolerance = AStep.Number("tolerance", 0);
  const int64_t x = AStep.Number("x", 0), y = AStep.Number("y", 0);
  bool found = false;
  // found records whether the last try read a pixel at all, so the message can tell a missing
  // picture or pixel from a wrong colour. Shifts 0, 8 and 16 compare the three channels
  // separately: expecting 808080 with tolerance 2 accepts 828080 but not 838080.
  auto within = [&] {
    found = FScreen.HasPicture() && x <= INT32_MAX && y <= INT32_MAX &&
            FScreen.TryPixel(static_cast<int32_t>(x), static_cast<int32_t>(y), seen);
    if (!found) return false;
    for (int shift = 0; shift <= 16; shift += 8)
      if (std::abs(int64_t((seen >> shift) & 0xFF) - int64_t((wanted >> shift) & 0xFF)) > tolerance) return false;
    return true;
  };
  // The picture follows the host's screen a little later: wait for the colour to arrive.
  const bool ok = WaitFor(Timeout(AStep), within);
  Emit("pixel", [&](IJSONObject& o) {
    o.PutI("x", x).PutI("y", y).PutS("expected", RgbText(wanted)).PutI("tolerance", tolerance).PutB("ok", ok);
    if (found) o.PutS("rgb", RgbText(seen));
  });
  if (ok) return {true, RgbText(seen)};
  if (!found) {
    const TSize size = FScreen.PictureSize();
    return {false,
            Format("Kein Bildpunkt (%d/%d) in einem vollständigen Bild (Bild %d x %d)", x, y, size.Width, size.Height)};
  }
  return {false,
          Format("Bildpunkt (%d/%d) ist %s statt %s (Toleranz %d)", x, y, RgbText(seen), RgbText(wanted), tolerance)};
}

// Only the arguments present are compared, each for equality with the last received list. A field
// missing from the list reads as -2.
TqxViewerRunner::TStepResult TqxViewerRunner::StepWaitScreens(const TqxScriptStep& AStep) {
  auto matches = [&] {
    if (!FScreens) return false;
    for (const char* name : {"active", "count", "frameWidth", "frameHeight", "transferScale"})
      if (AStep.Has(name) && FScreens->GetIDefault(name, -2) != AStep.Number(name, -1)) return false;
    return true;
  };
  // The detail is built from the last list either way; on failure it is prefixed as the last list
  // seen.
  const bool ok = WaitFor(Timeout(AStep), matches);
  std::lock_guard<std::mutex> lock(FLock);
  if (!FScreens) return {false, "keine Bildschirmliste empfangen"};
  const std::string seen =
      Format("%d Bildschirm(e), aktiv %d, Bild %d x %d, Übertragungsgröße %d", FScreens->GetIDefault("count", 0),
             FScreens->GetIDefault("active", -1), FScreens->GetIDefault("frameWidth", 0),
             FScreens->GetIDefault("frameHeight", 0), FScreens->GetIDefault("transferScale", 0));
  return {ok, ok ? seen : "letzte Liste: " + seen};
}

// Pointer positions are normalised against the picture size at the moment the step runs.
TqxViewerRunner::TStepResult TqxViewerRunner::StepInput(const TqxScriptStep& AStep) {
  std::vector<TqxInputEvent> events;
  std::string error;
  if (!TryStepInputEvents(AStep, FScreen.PictureSize(), events, error)) return {false, error};
  return SendControlled(AStep, std::string(TopicInput), InputMessagePayload(events),
                        Format("%d Eingabeereignis(se) gesendet", events.size()));
}

TqxViewerRunner::TStepResult TqxViewerRunner::StepHostControl(const TqxScriptStep& AStep) {
  TBytes payload;
  std::string error;
  if (!TryHostControlPayload(AStep, payload, error)) return {false, error};
  return SendControlled(AStep, std::string(TopicHostCtl), payload, TextOf(payload));
}

// Waits for window credit, then sends once. A security exception means the session refused this
// role the topic: it is reported as a refused event and counts as success only with
// expect-refused. A transport error leaves the message in the window to be sent later, so the step
// passes with a note. With expect-refused, any send that was not refused fails the step.
TqxViewerRunner::TStepResult TqxViewerRunner::SendControlled(const TqxScriptStep& AStep, const TqxTopicID& ATopic,
                                                             const TBytes& APayload, const std::string& ADone) {
  const bool expectRefused = AStep.Has("expect-refused");
  auto channel = Current()->ReliableChannel(ATopic);
  if (!WaitFor(Timeout(AStep), [&] { return channel->GetAvailableCredit() > 0; }))
    return {false, Format("Das Sendefenster für %s blieb voll (%d offen)", ATopic, channel->GetPendingCount())};
  std::string note;
  try {
    if (!channel->TrySend(APayload)) return {false, Format("kein Sendefenster für %s", ATopic)};
  } catch (const EqxRemoteSecurity& e) {
    Emit("refused", [&](IJSONObject& o) { o.PutS("topic", ATopic).PutS("step", AStep.Verb).PutS("text", e.what()); });
    if (expectRefused) return {true, Format("abgewiesen: %s", e.what())};
    return {false, e.what()};
  } catch (const EqxRemoteTransport& e) {
    note = Format(" (ohne Verbindung, wird nachgesendet: %s)", e.what());  // kept in the window
  }
  if (expectRefused) return {false, Format("Gesendet, obwohl die Abweisung erwartet war: %s", ADone)};
  return {true, ADone + note};
}

namespace {
// Joins with commas: {"queued","sent"} → "queued,sent".
std::string JoinStates(const std::vector<std::string>& AItems) {
  std::string r;
  for (const auto& s : AItems) r += (r.empty() ? "" : ",") + s;
  return r;
}
}  // namespace

// Sends a diag-request host command, then waits for the host's diag events with this requestId
// until one ends the request. It checks the sequence of states against expect=. For "sent" it also
// waits for the diagnostics package, compares its SHA-256 with the offered hash and checks its
// contents for the listed areas=. Event and outcome counts are noted before sending so only
// answers arriving afterwards count.
TqxViewerRunner::TStepResult TqxViewerRunner::StepDiagRequest(const TqxScriptStep& AStep) {
  auto files = Files();
  if (!files) return {false, "kein Dateidienst (nur als Servicemitarbeiter)"};
  // Without requestId=, a random id made of "diag-" and eight characters is used.
  const std::string id = AStep.Text("requestId", "diag-" + NewGuidText().substr(0, 8));
  const std::string expect = AStep.Text("expect", "sent");
  if (expect != "sent" && expect != "declined" && expect != "failed")
    return {false, Format("expect=%s: erwartet sent, declined oder failed", expect)};
  std::vector<std::string> areas;
  const std::string areaList = AStep.Text("areas");
  // areas= splits at commas and drops empty pieces: "a,,b," gives a and b.
  for (size_t start = 0; start < areaList.size();) {
    size_t end = areaList.find(',', start);
    if (end == std::string::npos) end = areaList.size();
    if (end > start) areas.push_back(areaList.substr(start, end - start));
    start = end + 1;
  }
  std::error_code ec;
  std::string to = AStep.Text("to");
  // Without to=, the package goes to a new folder in the system temp directory.
  if (to.empty())
    to = Utf8FromPath(std::filesystem::temp_directory_path(ec) / ("qxviewer-diag-" + NewGuidText().substr(0, 8)));
  std::filesystem::create_directories(PathFromUtf8(to), ec);
  if (ec) return {false, Format("Der Ordner %s lässt sich nicht anlegen: %s", to, ec.message())};
  files->SetDiagnosticsFolder(to);
  size_t events = 0, outcomes = 0;
  {
    std::lock_guard<std::mutex> lock(FLock);
    events = FDiagEvents.size();
    outcomes = FFileOutcomes.size();
  }
  PJSON command = NewJSONObject();
  command->PutS("cmd", "diag-request").PutS("requestId", id);
  TStepResult sent = SendControlled(AStep, std::string(TopicHostCtl), command->AsJSONBytes(), command->AsJSON());
  // With expect-refused, the send result alone decides the step.
  if (!sent.Ok || AStep.Has("expect-refused")) return sent;
  // The host's answers to this request, until one that ends it.
  std::vector<std::string> states;
  // The states are rebuilt on every poll from the noted index, keeping this request's states in
  // arrival order. The wait ends when the last one is sent, declined or failed.
  const bool ended = WaitFor(Timeout(AStep), [&] {
    states.clear();
    for (size_t i = events; i < FDiagEvents.size(); ++i)
      if (FDiagEvents[i]->GetSDefault("requestId", "") == id)
        states.push_back(FDiagEvents[i]->GetSDefault("state", ""));
    return !states.empty() && (states.back() == "sent" || states.back() == "declined" || states.back() == "failed");
  });
  std::string error;
  if (!ended) return {false, Format("Die Anfrage %s blieb ohne Abschluss (Folge: %s)", id, JoinStates(states))};
  if (!TryCheckDiagStates(states, expect, error)) return {false, error};
  if (expect != "sent") return {true, JoinStates(states)};
  // The zip: the first completed transfer of this request with the purpose "diagnostics".
  TFileOutcome outcome;
  const bool arrived = WaitFor(Timeout(AStep), [&] {
    for (size_t i = outcomes; i < FFileOutcomes.size(); ++i) {
      // Only completed transfers whose meta names the purpose "diagnostics" and this requestId
      // count, and the first such one is taken.
      const PJSON meta = FCompletedMeta.count(FFileOutcomes[i].ID) ? FCompletedMeta[FFileOutcomes[i].ID] : nullptr;
      if (FFileOutcomes[i].Ok && meta && meta->GetSDefault("purpose", "") == "diagnostics" &&
          meta->GetSDefault("requestId", "") == id) {
        outcome = FFileOutcomes[i];
        return true;
      }
    }
    return false;
  });
  if (!arrived) return {false, Format("Das Diagnosepaket der Anfrage %s ist nicht angekommen", id)};
  std::string offered, hash, summary;
  {
    std::lock_guard<std::mutex> lock(FLock);
    offered = FOfferHashes[outcome.ID];
  }
  // A transfer with no recorded offer has an empty offered hash, which never equals the file's
  // hash, so the step fails.
  if (!TryFileSha256Hex(outcome.Target, hash, error)) return {false, error};
  if (!SameTextAscii(offered, hash))
    return {false, Format("SHA-256 von %s ist %s, angeboten war %s", outcome.Target, hash, offered)};
  if (!TryCheckDiagPackage(outcome.Target, areas, summary, error)) return {false, error};
  Emit("diagPackage", [&](IJSONObject& o) {
    o.PutS("file", outcome.Target).PutS("requestId", id).PutS("states", JoinStates(states)).PutS("summary", summary);
  });
  return {true, Format("%s: %s (%s)", outcome.Target, summary, JoinStates(states))};
}

// A refusal of the host reaches the technician as an abort without a transfer id.
namespace {
bool IsRefusal(const std::string& AID) { return AID.empty(); }
}  // namespace

// New outcomes with an empty id are host refusals. If both an answer and a refusal arrive, the
// refusal decides. With expect-refused the results swap: a refusal passes and an answer fails.
TqxViewerRunner::TStepResult TqxViewerRunner::StepRoots(const TqxScriptStep& AStep) {
  auto files = Files();
  if (!files) return {false, "kein Dateidienst (nur als Servicemitarbeiter)"};
  int64_t roots = 0;
  size_t outcomes = 0;
  {
    std::lock_guard<std::mutex> lock(FLock);
    roots = FRootsReceived;
    outcomes = FFileOutcomes.size();
  }
  files->RequestRoots();
  bool answered = false, refused = false;
  std::string reason;
  WaitFor(Timeout(AStep), [&] {
    answered = FRootsReceived > roots;
    for (size_t i = outcomes; i < FFileOutcomes.size(); ++i)
      if (IsRefusal(FFileOutcomes[i].ID)) {
        refused = true;
        reason = FFileOutcomes[i].Error;
      }
    return answered || refused;
  });
  const bool expectRefused = AStep.Has("expect-refused");
  if (refused) return {expectRefused, "abgewiesen: " + reason};
  if (!answered) return {false, "keine Antwort auf die Frage nach den freigegebenen Ordnern"};
  return {!expectRefused, expectRefused ? "Ordnerliste erhalten, obwohl die Abweisung erwartet war" : ""};
}

// Waits for the listing counter to pass the noted value. The result is the last listing's error,
// where empty means success; expect-refused inverts that.
TqxViewerRunner::TStepResult TqxViewerRunner::StepList(const TqxScriptStep& AStep) {
  auto files = Files();
  if (!files) return {false, "kein Dateidienst (nur als Servicemitarbeiter)"};
  int64_t listings = 0;
  {
    std::lock_guard<std::mutex> lock(FLock);
    listings = FListingsReceived;
  }
  files->RequestListing(AStep.Text("path"));
  if (!WaitFor(Timeout(AStep), [&] { return FListingsReceived > listings; }))
    return {false, Format("keine Antwort auf die Liste von %s", AStep.Text("path"))};
  std::string error;
  {
    std::lock_guard<std::mutex> lock(FLock);
    error = FListingError;
  }
  if (AStep.Has("expect-refused"))
    return {!error.empty(),
            error.empty() ? "Liste erhalten, obwohl die Abweisung erwartet war" : "abgewiesen: " + error};
  return {error.empty(), error};
}

// The target folder is created first and set as the download folder. The first file outcome after
// the noted count is taken, whichever transfer it belongs to. A completed file needs a non-empty
// offered hash that matches its SHA-256 in any letter case.
TqxViewerRunner::TStepResult TqxViewerRunner::StepDownload(const TqxScriptStep& AStep) {
  auto files = Files();
  if (!files) return {false, "kein Dateidienst (nur als Servicemitarbeiter)"};
  const std::string to = AStep.Text("to");
  std::error_code ec;
  std::filesystem::create_directories(PathFromUtf8(to), ec);
  if (ec) return {false, Format("Der Ordner %s lässt sich nicht anlegen: %s", to, ec.message())};
  files->SetDownloadFolder(to);
  size_t outcomes = 0;
  {
    std::lock_guard<std::mutex> lock(FLock);
    outcomes = FFileOutcomes.size();
  }
  files->RequestDownload(AStep.Text("file"), nullptr);
  TFileOutcome outcome;
  if (!WaitFor(Timeout(AStep), [&] {
        if (FFileOutcomes.size() <= outcomes) return false;
        outcome = FFileOutcomes[outcomes];
        return true;
      }))
    return {false, Format("%s ist nicht angekommen", AStep.Text("file"))};
  if (AStep.Has("expect-refused"))
    return {!outcome.Ok, outcome.Ok ? "Angekommen, obwohl die Abweisung erwartet war" : "abgewiesen: " + outcome.Error};
  if (!outcome.Ok) return {false, outcome.Error};
  std::string offered, arrived, error;
  {
    std::lock_guard<std::mutex> lock(FLock);
    offered = FOfferHashes[outcome.ID];
  }
  if (!TryFileSha256Hex(outcome.Target, arrived, error)) return {false, error};
  if (offered.empty() || !SameTextAscii(offered, arrived))
    return {false, Format("SHA-256 von %s ist %s, angeboten war %s", outcome.Target, arrived, offered)};
  Emit("downloaded", [&](IJSONObject& o) {
    o.PutS("file", outcome.Target).PutS("sha256", arrived);
    o.PutI("size", static_cast<int64_t>(std::filesystem::file_size(PathFromUtf8(outcome.Target), ec)));
  });
  return {true, Format("%s, SHA-256 %s", outcome.Target, arrived)};
}

TqxViewerRunner::TStepResult TqxViewerRunner::StepUpload(const TqxScriptStep& AStep) {
  auto files = Files();
  if (!files) return {false, "kein Dateidienst (nur als Servicemitarbeiter)"};
  std::string file = AStep.Text("file");
  if (AStep.Has("name")) {
    // The offer carries the file's own name: send a copy by the wanted name, times and
    // write protection kept.
    std::error_code ec;
    // One temporary folder per runner is created on first use and removed by the destructor. Each
    // script line gets its own subfolder, so two uploads with the same name= on different lines do
    // not clash.
    if (FUploadCopies.empty())
      FUploadCopies =
          Utf8FromPath(std::filesystem::temp_directory_path(ec) / ("qxviewer-upload-" + NewGuidText().substr(0, 8)));
    const auto folder = PathFromUtf8(FUploadCopies) / std::to_string(AStep.Line);
    std::filesystem::create_directories(folder, ec);
    const auto copy = folder / PathFromUtf8(AStep.Text("name"));
    std::filesystem::copy_file(PathFromUtf8(file), copy, std::filesystem::copy_options::overwrite_existing, ec);
    // The copy then takes over the source's modification time; an error from either step ends the
    // step just below.
    if (!ec) std::filesystem::last_write_time(copy, std::filesystem::last_write_time(PathFromUtf8(file), ec), ec);
    if (ec) return {false, Format("%s lässt sich nicht kopieren: %s", file, ec.message())};
    file = Utf8FromPath(copy);
  }
  const std::string id = files->BeginSend(file, nullptr, TqxPeerID());
  {
    std::lock_guard<std::mutex> lock(FLock);
    // FLastUpload is what a later abort step targets.
    FLastUpload = id;
  }
  // nowait returns the id at once and leaves the transfer running for a later abort.
  if (AStep.Has("nowait")) return {true, id};
  std::string error;
  const TqxTransferState state = WaitSent(AStep, {id}, error);
  if (AStep.Has("expect-refused"))
    return {!error.empty(), error.empty() ? "Gesendet, obwohl die Abweisung erwartet war" : "abgewiesen: " + error};
  if (!error.empty()) return {false, error};
  if (state != tfCompleted) return {false, Format("%s ist nicht fertig gesendet (Zustand %d)", file, state)};
  return {true, id};
}

// Waits until every one of AIds went out whole, one was aborted or failed (AError), or the
// step's time is up; tfCompleted only when all completed, else the state of one that did not.
TqxTransferState TqxViewerRunner::WaitSent(const TqxScriptStep& AStep, const std::vector<std::string>& AIds,
                                           std::string& AError) {
  // A failed outcome for any of the ids sets AError. An id with no progress yet counts as offered,
  // and an aborted one ends the wait at once.
  TqxTransferState state = tfOffered;
  WaitFor(Timeout(AStep), [&] {
    for (const auto& o : FFileOutcomes)
      if (!o.Ok && std::find(AIds.begin(), AIds.end(), o.ID) != AIds.end()) AError = o.Error;
    state = tfCompleted;
    for (const auto& id : AIds) {
      auto it = FTransfers.find(id);
      const TqxTransferState s = it != FTransfers.end() ? it->second.second : tfOffered;
      if (s != tfCompleted) state = s;
      if (s == tfAborted) return true;
    }
    return state == tfCompleted || !AError.empty();
  });
  return state;
}

// Drops a file or a folder onto the host's screen at x=, y= (0..1 of the picture; without
// them the host puts it into its incoming folder). A folder goes as a group of files with
// their relative paths and the empty folders it contains.
TqxViewerRunner::TStepResult TqxViewerRunner::StepDrop(const TqxScriptStep& AStep) {
  // Without native, a single file is sent alone. A folder sends each regular file with a shared
  // group id, the total count, its relative path and a "|"-joined list of empty folders. Relative
  // paths start with the folder's own name and use backslashes: folder "data" holding "sub/a.txt"
  // gives "data\sub\a.txt". x and y go into the meta only when both are given.
  auto files = Files();
  if (!files) return {false, "kein Dateidienst (nur als Servicemitarbeiter)"};
  namespace fs = std::filesystem;
  const fs::path source = PathFromUtf8(AStep.Text("file"));
  std::error_code ec;
  if (!fs::exists(source, ec)) return {false, Format("%s gibt es nicht", AStep.Text("file"))};
  auto meta = [&] {
    PJSON m = NewJSONObject();
    m->PutS("purpose", "drop");
    if (AStep.Has("x") && AStep.Has("y"))
      m->PutD("x", std::stod(AStep.Text("x"))).PutD("y", std::stod(AStep.Text("y")));
    return m;
  };
  std::vector<std::pair<std::string, PJSON>> sends;
  // native announces the whole entry list, folders included, before any file is sent. A missing x=
  // or y= reaches the host as -1.
  if (AStep.Has("native")) {
    // Windows' own drop: the list of every entry first, so the host's shell can start
    // copying while the files still arrive.
    const std::string group = NewGuidText();
    PJSON entries = NewJSONArray();
    // A folder becomes an entry with dir set. A file becomes an entry with its size and is queued
    // for sending, with group and rel in its meta.
    auto add = [&](const fs::path& APath, const std::string& ARel) {
      PJSON e = NewJSONObject();
      e->PutS("rel", ARel);
      if (fs::is_directory(APath, ec)) {
        e->PutB("dir", true);
      } else {
        e->PutI("size", static_cast<int64_t>(fs::file_size(APath, ec)));
        PJSON m = meta();
        m->PutS("group", group).PutS("rel", ARel);
        sends.emplace_back(Utf8FromPath(APath), m);
      }
      entries->Add(e);
    };
    const std::string root = Utf8FromPath(source.filename());
    add(source, root);
    if (fs::is_directory(source, ec))
      for (const auto& e : fs::recursive_directory_iterator(source, ec)) {
        std::string rel = root + "\\" + Utf8FromPath(fs::relative(e.path(), source));
        std::replace(rel.begin(), rel.end(), '/', '\\');
        add(e.path(), rel);
      }
    const double x = AStep.Has("x") ? std::stod(AStep.Text("x")) : -1,
                 y = AStep.Has("y") ? std::stod(AStep.Text("y")) : -1;
    files->AnnounceDropList(group, x, y, entries);
    Emit("droplist", [&](IJSONObject& AEvent) {
      AEvent.PutS("group", group).PutI("entries", static_cast<int64_t>(entries->Length()));
    });
  } else if (!fs::is_directory(source, ec)) {
    sends.emplace_back(Utf8FromPath(source), meta());
  } else {
    const std::string root = Utf8FromPath(source.filename());
    std::vector<std::string> rels, emptyDirs;
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(source, ec)) {
      std::string rel = root + "\\" + Utf8FromPath(fs::relative(e.path(), source));
      std::replace(rel.begin(), rel.end(), '/', '\\');
      if (e.is_directory()) {
        // Only empty folders are listed, because the others appear through their files' relative
        // paths.
        if (fs::is_empty(e.path(), ec)) emptyDirs.push_back(rel);
      } else if (e.is_regular_file()) {
        rels.push_back(rel);
        paths.push_back(Utf8FromPath(e.path()));
      }
    }
    std::string dirs;
    for (const auto& d : emptyDirs) dirs += (dirs.empty() ? "" : "|") + d;
    const std::string group = NewGuidText();
    for (size_t i = 0; i < rels.size(); ++i) {
      PJSON m = meta();
      m->PutS("group", group).PutS("rel", rels[i]).PutI("count", static_cast<int64_t>(rels.size()));
      if (!dirs.empty()) m->PutS("dirs", dirs);
      sends.emplace_back(paths[i], m);
    }
  }
  std::vector<std::string> ids;
  // Every transfer is started first; WaitSent then watches all their ids at once.
  for (const auto& [path, m] : sends) ids.push_back(files->BeginSend(path, m, TqxPeerID()));
  std::string error;
  const TqxTransferState state = WaitSent(AStep, ids, error);
  if (AStep.Has("expect-refused")) {
    // An error or an aborted transfer counts as refused.
    const bool refused = !error.empty() || state == tfAborted;
    return {refused, refused ? "abgewiesen: " + (error.empty() ? std::string("abgebrochen") : error)
                             : std::string("Abgelegt, obwohl die Abweisung erwartet war")};
  }
  if (!error.empty()) return {false, error};
  if (state != tfCompleted) return {false, Format("%d Datei(en) nicht fertig gesendet", ids.size())};
  return {true, Format("%d Datei(en) abgelegt", ids.size())};
}

// Picks up the drag the user does in Explorer: the host catches it and announces the files
// with "dragfiles"; with to= each announced file is then downloaded there. reason= expects
// the announcement to carry that text instead of files.
TqxViewerRunner::TStepResult TqxViewerRunner::StepCaptureDrag(const TqxScriptStep& AStep) {
  // The host command goes through StepHostControl with a copy of this step whose only argument is
  // cmd=capturedrag, so this step's expect-refused and timeout= do not apply to that send. The
  // drag counter must rise above its value from before sending. reason= compares the host's reason
  // exactly; without it, any reason fails. Entries without a path are skipped, and each download
  // is a full download step with this step's to= and timeout=.
  auto files = Files();
  if (!files) return {false, "kein Dateidienst (nur als Servicemitarbeiter)"};
  int64_t before = 0;
  {
    std::lock_guard<std::mutex> lock(FLock);
    before = FDragFilesReceived;
  }
  TqxScriptStep command = AStep;
  command.Verb = "hostctl";
  command.Args = {{"cmd", "capturedrag"}};
  if (const TStepResult sent = StepHostControl(command); !sent.Ok) return sent;
  if (!WaitFor(Timeout(AStep), [&] { return FDragFilesReceived > before; }))
    return {false, "keine Dateiliste vom Ziehen erhalten"};
  PJSON entries;
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(FLock);
    entries = FDragEntries;
    reason = FDragReason;
  }
  if (AStep.Has("reason"))
    return {reason == AStep.Text("reason"), Format("Grund: \"%s\", %d Eintrag/Einträge", reason, entries->Length())};
  if (!reason.empty()) return {false, "Grund: " + reason};
  std::vector<std::string> paths;
  for (size_t i = 0; i < entries->Length(); ++i)
    if (PJSON e = entries->Item(i); e && e->IsObject() && !e->GetSDefault("path", "").empty())
      paths.push_back(e->GetSDefault("path", ""));
  if (!AStep.Has("to")) return {true, Format("%d Datei(en) angeboten", paths.size())};
  for (const auto& path : paths) {
    TqxScriptStep download = AStep;
    download.Verb = "download";
    download.Args = {{"file", path}, {"to", AStep.Text("to")}};
    if (AStep.Has("timeout")) download.Args["timeout"] = AStep.Text("timeout");
    if (const TStepResult got = StepDownload(download); !got.Ok) return got;
  }
  return {true, Format("%d Datei(en) geholt", paths.size())};
}

// Aborts the last upload, once at least after= bytes of it went out.
TqxViewerRunner::TStepResult TqxViewerRunner::StepAbort(const TqxScriptStep& AStep) {
  // after= defaults to 0, so without it the abort happens at once. The wait also ends when the
  // transfer completes or is aborted; a completed transfer cannot be aborted, so the step fails.
  auto files = Files();
  if (!files) return {false, "kein Dateidienst (nur als Servicemitarbeiter)"};
  std::string id;
  {
    std::lock_guard<std::mutex> lock(FLock);
    id = FLastUpload;
  }
  if (id.empty()) return {false, "keine Übertragung zum Abbrechen"};
  const int64_t after = AStep.Number("after", 0);
  int64_t bytes = 0;
  TqxTransferState state = tfOffered;
  WaitFor(Timeout(AStep), [&] {
    auto it = FTransfers.find(id);
    if (it != FTransfers.end()) std::tie(bytes, state) = it->second;
    return bytes >= after || state == tfCompleted || state == tfAborted;
  });
  if (state == tfCompleted) return {false, "Die Übertragung war schon fertig"};
  if (bytes < after) return {false, Format("Nur %d von %d Byte gesendet", bytes, after)};
  files->AbortTransfer(id);
  return {true, Format("abgebrochen nach %d Byte", bytes)};
}

// ---------------------------------------------------------------------------------------
// Drawing, pointing and showing

void TqxViewerRunner::OnAnnotation(const TqxPeerID& AFrom, const TBytes& APayload) {
  // Unreadable payloads are logged. A state message is kept for wait-drawing. A colours message
  // also reports this peer's own colour when the list has an entry for it. Everything else becomes
  // an annotation event.
  TqxAnnotationMessage m;
  if (!TqxAnnotationMessage::TryFromBytes(APayload, m)) {
    Emit("log",
         [&](IJSONObject& e) { e.PutS("text", Format("Unlesbare Nachricht auf annot: %s", Describe(APayload))); });
    return;
  }
  if (m.Op == aoState) {
    PJSON state = NewJSONObject();
    state->PutB("enabled", m.Enabled).PutB("exclude", m.Exclude);
    {
      std::lock_guard<std::mutex> lock(FLock);
      FDrawingState = state;
    }
    FChanged.notify_all();
    Emit("drawingState",
         [&](IJSONObject& e) { e.PutS("from", AFrom).PutB("enabled", m.Enabled).PutB("exclude", m.Exclude); });
    return;
  }
  if (m.Op == aoColors) {
    TSession session = Current();
    const TqxPeerID own = session ? session->GetPeerID() : TqxPeerID();
    Emit("colors", [&](IJSONObject& e) {
      e.PutS("from", AFrom);
      DescribeAnnotation(m, e);
      for (const TqxAnnotColorEntry& entry : m.Colors)
        if (entry.Peer == own) e.PutS("own", ColorRefText(entry.Color));
    });
    return;
  }
  Emit("annotation", [&](IJSONObject& e) {
    e.PutS("from", AFrom);
    DescribeAnnotation(m, e);
  });
}

void TqxViewerRunner::OnLaser(const TqxPeerID& AFrom, const TBytes& APayload) {
  TqxLaserMessage m;
  if (!TqxLaserMessage::TryFromBytes(APayload, m)) {
    Emit("log",
         [&](IJSONObject& e) { e.PutS("text", Format("Unlesbare Nachricht auf laser: %s", Describe(APayload))); });
    return;
  }
  Emit("laser", [&](IJSONObject& e) {
    e.PutS("from", AFrom).PutS("screen", m.Screen).PutI("x", m.X).PutI("y", m.Y).PutB("visible", m.Visible);
  });
}

// screen=share targets the picture this runner is sharing, and fails when nothing is shared or its
// size is not set yet. Any other screen uses the host picture's size, with screen= as given or,
// without it, the active screen of the last screen list.
bool TqxViewerRunner::DrawingTarget(const TqxScriptStep& AStep, TSize& APicture, std::string& AScreen,
                                    std::string& AError) {
  if (SameScreen(AStep.Text("screen"), AnnotScreenShare)) {
    std::lock_guard<std::mutex> lock(FLock);
    // FShareThread and FShareSize are read under FLock, the lock StepShare holds when it sets the
    // size.
    if (!FShareThread.joinable() || FShareSize.Width <= 0) {
      AError = "screen=share: es wird nichts gezeigt (vorher share)";
      return false;
    }
    APicture = FShareSize;
    AScreen = std::string(AnnotScreenShare);
    return true;
  }
  APicture = FScreen.PictureSize();
  if (AStep.Has("screen")) {
    AScreen = AStep.Text("screen");
  } else {
    std::lock_guard<std::mutex> lock(FLock);
    AScreen = ActiveScreenDevice(FScreens.get());
  }
  return true;
}

// Each draw step takes the next id "v1", "v2", ... from FDrawSeq. Its messages go out one after
// another, and the first failure ends the step.
TqxViewerRunner::TStepResult TqxViewerRunner::StepDraw(const TqxScriptStep& AStep) {
  TSize picture;
  std::string screen, error;
  if (!DrawingTarget(AStep, picture, screen, error)) return {false, error};
  std::vector<TqxAnnotationMessage> messages;
  if (!TryDrawMessages(AStep, picture, screen, Format("v%d", ++FDrawSeq), messages, error)) return {false, error};
  for (const TqxAnnotationMessage& m : messages) {
    TStepResult r = SendControlled(AStep, std::string(TopicAnnot), m.ToBytes(), "");
    if (!r.Ok) return r;
  }
  return {true,
          Format("%d Nachricht(en) auf %s, Bild %d x %d", messages.size(), screen, picture.Width, picture.Height)};
}

TqxViewerRunner::TStepResult TqxViewerRunner::StepLaser(const TqxScriptStep& AStep) {
  TSize picture;
  std::string screen, error;
  if (!DrawingTarget(AStep, picture, screen, error)) return {false, error};
  TqxLaserMessage m;
  if (!TryLaserMessage(AStep, picture, screen, m, error)) return {false, error};
  try {
    // The laser goes over the conflated channel without a credit wait, unlike drawings.
    Current()->ConflatedChannel(std::string(TopicLaser))->Publish(m.ToBytes(), TqxEnvelopeFlags());
  } catch (const EqxRemote& e) {
    return {false, e.what()};
  }
  return {true, TextOf(m.ToBytes())};
}

// Only the fields given are compared; any value other than "true" counts as false.
TqxViewerRunner::TStepResult TqxViewerRunner::StepWaitDrawing(const TqxScriptStep& AStep) {
  auto matches = [&] {
    if (!FDrawingState) return false;
    for (const char* name : {"enabled", "exclude"})
      if (AStep.Has(name) && FDrawingState->GetBDefault(name, false) != (AStep.Text(name) == "true")) return false;
    return true;
  };
  const bool ok = WaitFor(Timeout(AStep), matches);
  std::lock_guard<std::mutex> lock(FLock);
  if (!FDrawingState) return {false, "kein Zustand des Zeichnens empfangen"};
  return {ok, FDrawingState->AsJSON()};
}

// A running share is stopped first, without announcing, so the new start replaces it. Without
// file=, a test pattern of width x height (default 800 x 500) is painted. The start message goes
// out before the thread starts. The stop flag and end reason are reset, and a keyframe is forced
// so the first frame is whole. seconds=0 means no time limit; fps=5 gives a 200 ms interval.
TqxViewerRunner::TStepResult TqxViewerRunner::StepShare(const TqxScriptStep& AStep) {
  StopSharing(false, "restart");
  TqxPicture picture;
  const bool pattern = !AStep.Has("file");
  if (pattern) {
    picture.Resize(static_cast<int32_t>(AStep.Number("width", 800)), static_cast<int32_t>(AStep.Number("height", 500)));
    PaintSharePattern(picture, 0);
  } else {
    std::string error;
    if (!TryReadPngFile(AStep.Text("file"), picture, error)) return {false, error};
  }
  const TSize size{picture.Width, picture.Height};
  const int64_t fps = AStep.Number("fps", 5), seconds = AStep.Number("seconds", 0);
  try {
    Current()->ConflatedChannel(std::string(TopicShare))->Publish(ShareControlPayload("start"), TqxEnvelopeFlags());
  } catch (const EqxRemote& e) {
    return {false, e.what()};
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    FShareStop = false;
    FShareEndReason.clear();
    FShareSize = size;
  }
  FShareKeyframe = true;
  const int64_t until = seconds > 0 ? NowMs() + seconds * 1000 : 0;
  FShareThread = std::thread([this, picture = std::move(picture), pattern, fps, until]() mutable {
    ShareLoop(std::move(picture), pattern, 1000 / fps, until);
  });
  Emit("share", [&](IJSONObject& e) {
    e.PutS("state", "started").PutI("width", size.Width).PutI("height", size.Height).PutI("fps", fps);
    e.PutB("pattern", pattern);
  });
  return {true, Format("%d x %d", size.Width, size.Height)};
}

// Each round checks the time limit, repaints the pattern for every frame after the first, encodes
// and publishes, then waits one interval or until stopped. An empty frame is not published, and
// publish errors are logged without ending the loop. Only an expired time limit sends the stop
// message here, after setting FShareStop so StopSharing does not send it again.
void TqxViewerRunner::ShareLoop(TqxPicture APicture, bool APattern, int64_t AIntervalMs, int64_t AUntilMs) {
  TqxShareEncoder encoder(std::move(APicture));
  int64_t frames = 0, sent = 0, lastKey = 0;
  std::string reason;
  for (;;) {
    const int64_t now = NowMs();
    if (AUntilMs > 0 && now >= AUntilMs) {
      reason = "seconds";
      break;
    }
    if (APattern && frames > 0) PaintSharePattern(encoder.Picture(), frames);
    // A moving picture gets a keyframe now and then: a lost delta would stay on the screen.
    const bool key = FShareKeyframe.exchange(false) || (APattern && now - lastKey >= 5000);
    // isKey reports whether the encoder produced a keyframe. lastKey follows it, so the
    // five-second rhythm restarts after any keyframe, including one the host asked for.
    bool isKey = false;
    const TBytes frame = encoder.NextFrame(key, isKey);
    if (isKey) lastKey = now;
    ++frames;
    if (!frame.empty()) {
      try {
        Current()
            ->ConflatedChannel(std::string(TopicShare))
            ->Publish(frame, isKey ? TqxEnvelopeFlags({efKeyframe}) : TqxEnvelopeFlags());
        ++sent;
      } catch (const EqxRemote& e) {
        Emit("log", [&](IJSONObject& o) { o.PutS("text", Format("Zeigen: %s", e.what())); });
      }
    }
    std::unique_lock<std::mutex> lock(FLock);
    // The predicate also ends the loop when the runner stops. The reason then comes from
    // FShareEndReason, or is "stop" if none was set.
    if (FChanged.wait_for(lock, std::chrono::milliseconds(AIntervalMs), [this] { return FShareStop || FStopping; })) {
      reason = FShareEndReason.empty() ? "stop" : FShareEndReason;
      break;
    }
  }
  if (reason == "seconds") {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FShareStop = true;
    }
    try {
      Current()->ConflatedChannel(std::string(TopicShare))->Publish(ShareControlPayload("stop"), TqxEnvelopeFlags());
    } catch (const EqxRemote&) {
      // The session is going anyway.
    }
  }
  Emit("share", [&](IJSONObject& e) { e.PutS("state", "stopped").PutS("reason", reason).PutI("frames", sent); });
}

// Does nothing when no share thread runs, and the first reason given wins. ended is true when the
// loop had already stopped itself, because the user closed the view or its time ran out, and then
// no second stop is sent. The thread is joined before any announcement, and a missing or closed
// session gets none.
void TqxViewerRunner::StopSharing(bool AAnnounce, const std::string& AReason) {
  if (!FShareThread.joinable()) return;
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    ended = FShareStop;  // the user closed it, or its time ran out
    FShareStop = true;
    if (FShareEndReason.empty()) FShareEndReason = AReason;
  }
  FChanged.notify_all();
  FShareThread.join();
  if (!AAnnounce || ended) return;
  TSession session = Current();
  if (!session || session->GetState() == ssClosed) return;
  try {
    session->ConflatedChannel(std::string(TopicShare))->Publish(ShareControlPayload("stop"), TqxEnvelopeFlags());
  } catch (const EqxRemote&) {
    // Without a connection the host learns it from the session's end.
  }
}

}  // namespace qx
