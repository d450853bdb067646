/*
 * Runs the gateway's HTTP front on TqxEventHttpServer through three hooks. OnHeaders checks
 * authorization and size before the body is read, Dispatch routes to handlers on the io thread or
 * a worker, and Finish adds the Date header and JSON error bodies. /publish passes envelopes to
 * the core. /poll is parked in FParked under FWaitLock until one of three things answers it
 * through AnswerPoll: the core's queued callback (Woken), its own timer, or Stop. Two side threads
 * help: TickLoop ticks the core each second and prunes poll times, and SaveLoop writes the state
 * file when asked. Stop answers parked polls before the HTTP layer stops.
 */
#include "gateway_server.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "gateway_auth.h"
#include "gateway_files.h"
#include "gateway_update.h"
#include "protocol/control.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/request_signing.h"
#include "utils/unicode.h"

namespace qx {

namespace {
constexpr const char* kJsonType = "application/json; charset=utf-8";
// A poll that comes this long after the peer's previous one ended follows a connection loss
// (or is the first): it is answered at once, because the peer counts itself connected only
// when a poll returns, and until then it neither replays nor sends its acknowledgements.
constexpr int64_t kReconnectGapMs = 2000;

// The same clock as TqxGatewayRequest::ReceivedMs, so arrival times and deadlines compare
// directly.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
constexpr size_t kMaxNonceLength = 512;
// A poll that cannot prove it is the peer's waits this long at most and takes nothing: a
// successor or a peer just registering learns that it is connected, nobody else learns more.
constexpr int kUnprovenWaitSeconds = 1;
// Bodies of requests no route reads (GET and the like).
constexpr size_t kOtherBodyLimit = 4096;
// A host and a technician each hold a long poll and a kept-alive publish connection.
constexpr uint64_t kFilesFor10000Sessions = 4 * 10000 + 256;

// The console's files: the types a browser needs with "nosniff".
std::string ContentTypeOf(const std::string& APath) {
  // Matches a suffix of the lowercased path, and the first entry that matches wins. Example:
  // "App.JS" becomes "app.js" and matches ".js". An unknown suffix gets application/octet-stream.
  static const std::pair<const char*, const char*> kTypes[] = {{".html", "text/html; charset=utf-8"},
                                                               {".js", "text/javascript; charset=utf-8"},
                                                               {".mjs", "text/javascript; charset=utf-8"},
                                                               {".css", "text/css; charset=utf-8"},
                                                               {".json", "application/json; charset=utf-8"},
                                                               {".map", "application/json; charset=utf-8"},
                                                               {".svg", "image/svg+xml"},
                                                               {".png", "image/png"},
                                                               {".ico", "image/x-icon"},
                                                               {".txt", "text/plain; charset=utf-8"},
                                                               {".woff2", "font/woff2"},
                                                               {".wasm", "application/wasm"}};
  const std::string lower = AsciiLower(APath);
  for (const auto& [ext, type] : kTypes) {
    const size_t n = std::strlen(ext);
    if (lower.size() >= n && lower.compare(lower.size() - n, n, ext) == 0) return type;
  }
  return "application/octet-stream";
}

}  // namespace

// Request is kept so that an unproven poll can be proven again when it is answered. Key is what
// TakeProven is given. Timer is the handle that cancels the deadline.
struct TqxGatewayServer::TParkedPoll {
  std::shared_ptr<TqxGatewayRequest> Request;
  TqxGatewayReply Reply;
  TqxPeerID Peer;
  bool Proven = false;
  TBytes Key;
  int64_t DeadlineMs = 0;  // steady
  PqxServerTimer Timer;
};

TqxGatewayServer::TqxGatewayServer(TqxGatewayServerOptions AOptions, std::shared_ptr<TqxGatewayCore> ACore,
                                   std::shared_ptr<IqxRemoteClock> AClock, std::shared_ptr<IqxRemoteLog> ALog)
    : FOptions(std::move(AOptions)), FCore(std::move(ACore)), FClock(std::move(AClock)), FLog(std::move(ALog)) {}

TqxGatewayServer::~TqxGatewayServer() { Stop(); }

// FPort is the port actually bound, so it is 0 before Start.
std::string TqxGatewayServer::BaseUrl() const {
  return Format("%s://%s:%d", Tls() ? "https" : "http", FOptions.Address, FPort);
}

// The saved state is loaded before anything else; unreadable state is logged and the core carries
// on. A console folder that does not exist disables console files instead of failing the start.
bool TqxGatewayServer::Start(std::string& AError) {
  if (!FOptions.StateFile.empty()) {
    TBytes data;
    if (ReadFileBytes(FOptions.StateFile, data)) {
      if (!FCore->LoadState(ParseJSONText(TextOf(data))))
        FLog->Write(Format("Der Sitzungszustand in %s ist unlesbar und wird neu angelegt.", FOptions.StateFile));
    }
  }
  FGatewayKeyText = Base64Encode(FCore->PublicKey());
  const uint64_t files = RaiseOpenFileLimit(kFilesFor10000Sessions);
  if (files < kFilesFor10000Sessions)
    FLog->Write(Format("Es dürfen nur %d Dateien offen sein; 10.000 Sitzungen brauchen %d (ulimit -n).",
                       static_cast<int64_t>(files), static_cast<int64_t>(kFilesFor10000Sessions)));
  if (!FOptions.ConsoleFolder.empty() && !std::filesystem::is_directory(PathFromUtf8(FOptions.ConsoleFolder))) {
    FLog->Write(Format("Die Konsole fehlt: Ordner %s nicht gefunden (--console-dir).", FOptions.ConsoleFolder));
    FConsoleFiles = false;
  } else {
    FConsoleFiles = !FOptions.ConsoleFolder.empty();
  }
  TqxHttpServerOptions http;
  http.Address = FOptions.Address;
  http.Port = FOptions.Port;
  http.CertificateFile = FOptions.CertificateFile;
  http.CertificateKeyFile = FOptions.CertificateKeyFile;
  http.IoThreads = std::max(1, FOptions.Threads);
  // Workers get at least 2 threads, because hardware_concurrency may report 0. TransferSeconds and
  // HeaderLimit keep their defaults.
  http.Workers = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  http.Backlog = FOptions.Backlog;
  http.IdleSeconds = FOptions.IdleSeconds;
  TqxHttpServerHandlers handlers;
  handlers.OnHeaders = [this](const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse, size_t& ALimit) {
    return OnHeaders(ARequest, AResponse, ALimit);
  };
  handlers.OnRequest = [this](std::shared_ptr<TqxGatewayRequest> ARequest, TqxGatewayReply AReply) {
    Dispatch(std::move(ARequest), std::move(AReply));
  };
  handlers.OnAnswer = [this](TqxGatewayResponse& AResponse) { Finish(AResponse); };
  FHttp = std::make_unique<TqxEventHttpServer>();
  std::string detail;
  switch (FHttp->Start(http, std::move(handlers), detail)) {
    case TqxEventHttpServer::TStartResult::srOk: break;
    case TqxEventHttpServer::TStartResult::srCertificate:
      AError = Format("Zertifikat %s oder Schlüssel %s lassen sich nicht laden.", FOptions.CertificateFile,
                      FOptions.CertificateKeyFile);
      FHttp.reset();
      return false;
    case TqxEventHttpServer::TStartResult::srListen:
      AError = Format("Auf %s Port %d lässt sich nicht lauschen.", FOptions.Address, FOptions.Port);
      FHttp.reset();
      return false;
  }
  // FStopping is reset under FWaitLock because Wait, Stop and TickLoop read it there.
  FPort = FHttp->Port();
  {
    std::lock_guard<std::mutex> lock(FWaitLock);
    FStopping = false;
  }
  // Registered only after the HTTP server runs, because Woken answers polls through FHttp.
  FCore->SetOnQueued([this](const TqxPeerID& APeer) { Woken(APeer); });
  if (!FOptions.StateFile.empty()) {
    // One save right at start; after that the save thread writes whenever the core reports a
    // change.
    SaveState();
    FSaveThread = std::thread([this] { SaveLoop(); });
    FCore->SetOnChanged([this] { RequestSave(); });
  }
  FTickThread = std::thread([this] { TickLoop(); });
  return true;
}

// Returns at once when never started or already stopped. Each parked poll is taken under the lock,
// its timer is cancelled, and it is answered on a worker before FHttp->Stop(3000), so those
// answers are counted in flight during the grace. FStopping also keeps AnswerPoll from parking
// them again.
void TqxGatewayServer::Stop() {
  std::vector<PParkedPoll> parked;
  {
    std::lock_guard<std::mutex> lock(FWaitLock);
    if (!FHttp) return;
    FStopping = true;
    for (auto& [peer, polls] : FParked)
      for (auto& poll : polls) parked.push_back(std::move(poll));
    FParked.clear();
    FParkedCount = 0;
  }
  FWaitChanged.notify_all();
  // Every parked poll is answered with what it has before the connections end.
  for (auto& poll : parked) {
    FHttp->Cancel(poll->Timer);
    poll->Timer = nullptr;
    FHttp->Work([this, poll] { AnswerPoll(poll); });
  }
  // The tick thread is joined before the core's callbacks are cleared and before HTTP stops.
  if (FTickThread.joinable()) FTickThread.join();
  FCore->SetOnQueued(nullptr);
  FCore->SetOnChanged(nullptr);
  FHttp->Stop(3000);
  if (FSaveThread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(FSaveWantLock);
      FSaveQuit = true;
    }
    FSaveWake.notify_all();
    FSaveThread.join();
  }
  // The save thread quits without writing a save it was still asked for, so this final save writes
  // the last changes.
  if (!FOptions.StateFile.empty()) SaveState();
  FHttp.reset();
}

// Holds FWaitLock except while ticking the core. It wakes each second, or at once when Stop
// notifies. Times of the last poll end that are older than 10 min (600000 ms) are dropped unless
// the peer has a poll parked.
void TqxGatewayServer::TickLoop() {
  std::unique_lock<std::mutex> lock(FWaitLock);
  uint64_t saveTicks = 0;
  while (!FStopping) {
    FWaitChanged.wait_for(lock, std::chrono::milliseconds(1000));
    if (FStopping) break;
    // The poll times of peers gone quiet are dropped.
    const int64_t now = SteadyMs();
    for (auto it = FLastPollEnd.begin(); it != FLastPollEnd.end();)
      it = now - it->second > 600000 && !FParked.count(it->first) ? FLastPollEnd.erase(it) : std::next(it);
    lock.unlock();
    FCore->Tick();
    // Proof times go to the state file every 30 s, so that a gateway killed and started again
    // refuses every proof it had taken until then.
    if (++saveTicks % 30 == 0 && !FOptions.StateFile.empty() && FCore->HasUnsavedProofs()) RequestSave();
#if defined(__GLIBC__)
    // Large envelopes of ended sessions leave freed heap behind; glibc keeps it unless asked.
    if (saveTicks % 30 == 0) malloc_trim(0);
#endif
    lock.lock();
  }
}

// Taken under FWaitLock; FParkedCount is kept equal to the sum of all parked vectors.
size_t TqxGatewayServer::WaitingPolls() {
  std::lock_guard<std::mutex> lock(FWaitLock);
  return FParkedCount;
}

size_t TqxGatewayServer::Connections() const { return FHttp ? FHttp->Connections() : 0; }

// Called by the core when something is queued for APeer. All of that peer's parked polls are taken
// and their timers cancelled under the lock, then answered on workers outside it. A poll that
// finds nothing left goes back to Wait through AnswerPoll.
void TqxGatewayServer::Woken(const TqxPeerID& APeer) {
  std::vector<PParkedPoll> woken;
  {
    std::lock_guard<std::mutex> lock(FWaitLock);
    auto it = FParked.find(APeer);
    // Without FHttp (not started or stopped) there is nothing to answer on.
    if (it == FParked.end() || !FHttp) return;
    woken.swap(it->second);
    FParked.erase(it);
    FParkedCount -= woken.size();
    for (auto& poll : woken) {
      FHttp->Cancel(poll->Timer);
      poll->Timer = nullptr;
    }
  }
  for (auto& poll : woken) FHttp->Work([this, poll] { AnswerPoll(poll); });
}

// The flag is set under the same lock SaveLoop waits on, so no request is missed; many requests
// between two saves become one save.
void TqxGatewayServer::RequestSave() {
  {
    std::lock_guard<std::mutex> lock(FSaveWantLock);
    FSaveWanted = true;
  }
  FSaveWake.notify_all();
}

// Saves right after a change, on a thread of its own: no request waits for the file, and
// changes made during a save are written together by the next one.
void TqxGatewayServer::SaveLoop() {
  std::unique_lock<std::mutex> lock(FSaveWantLock);
  for (;;) {
    FSaveWake.wait(lock, [this] { return FSaveWanted || FSaveQuit; });
    // Quit is checked before the wanted flag, so a save still pending at quit is left to Stop's
    // final SaveState.
    if (FSaveQuit) return;
    FSaveWanted = false;
    lock.unlock();
    SaveState();
    lock.lock();
  }
}

// FSaveLock keeps SaveLoop, Start and Stop from writing the file at the same time. A failure is
// only logged, and the gateway runs on.
void TqxGatewayServer::SaveState() {
  std::lock_guard<std::mutex> lock(FSaveLock);
  std::string error;
  if (!WritePrivateFile(FOptions.StateFile, FCore->SaveState()->AsJSONBytes(), error)) FLog->Write(error);
}

// An exception in CheckHeaders becomes a 500 through Guarded, and pass stays false. Body limits: a
// non-POST gets 4096, a console POST 4096, /publish what the core allows for a peer with or
// without a known key, other relay paths their own limit, and unknown POST paths 4096.
bool TqxGatewayServer::OnHeaders(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse, size_t& ALimit) {
  bool pass = false;
  Guarded(AResponse, [&] { pass = CheckHeaders(ARequest, AResponse); });
  if (!pass) return false;  // the body stays unread
  if (ARequest.Method != "POST")
    ALimit = kOtherBodyLimit;
  else if (ARequest.Path.rfind("/console/", 0) == 0)
    ALimit = 4096;
  else if (ARequest.Path == "/publish")
    ALimit = RelayBodyLimit(ARequest.Path, FCore->HasKey(ARequest.Header("X-qx-Peer")));
  else if (const size_t limit = RelayBodyLimit(ARequest.Path, true))
    ALimit = limit;
  else
    ALimit = kOtherBodyLimit;
  return true;
}

// Runs on every answer, including the transport's own 400, 431, 500 and file 404. An error status
// without content gets a JSON body, so clients always find success and errorMessage.
void TqxGatewayServer::Finish(TqxGatewayResponse& AResponse) {
  if (!AResponse.HasHeader("Date")) AResponse.SetHeader("Date", HttpDateText(FClock->NowUtc()));
  if (AResponse.Status >= 400 && AResponse.Body.empty() && AResponse.File.empty()) {
    if (AResponse.Status == 413) return Refuse(AResponse, 413, "Der Inhalt der Anfrage ist zu groß.");
    PJSON body = NewJSONObject();
    body->PutB("success", false).PutS("errorMessage", Format("HTTP %d", AResponse.Status));
    AResponse.SetContent(body->AsJSON(), kJsonType);
  }
}

// Date is set before the handler, which may replace it. Console API answers are never cached. The
// reply is called exactly once, even after an exception.
void TqxGatewayServer::Run(const std::shared_ptr<TqxGatewayRequest>& ARequest, const TqxGatewayReply& AReply,
                           THandler AHandler, bool AConsole) {
  TqxGatewayResponse response;
  response.SetHeader("Date", HttpDateText(FClock->NowUtc()));
  if (AConsole) response.SetHeader("Cache-Control", "no-store");
  Guarded(response, [&] { (this->*AHandler)(*ARequest, response); });
  AReply(std::move(response));
}

// File is cleared so that a 500 goes out as the JSON body and not as a half-prepared file.
void TqxGatewayServer::Guarded(TqxGatewayResponse& AResponse, const std::function<void()>& AWork) {
  std::string text;
  try {
    AWork();
    return;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "Unbekannter Fehler";
  }
  FLog->Write(LogSafeText("Fehler bei der Bearbeitung einer Anfrage: " + text));
  AResponse.File.clear();
  Refuse(AResponse, 500, "Interner Fehler des Gateways.");
}

// /health and /console/api/me answer on the io thread; everything else that needs work goes to a
// worker. A path without a route, or with the wrong method, gets a 404 that Finish turns into
// JSON.
void TqxGatewayServer::Dispatch(std::shared_ptr<TqxGatewayRequest> ARequest, TqxGatewayReply AReply) {
  const std::string& method = ARequest->Method;
  const std::string& path = ARequest->Path;
  // Cheap answers stay on the io thread; whatever checks signatures, hashes secrets or
  // reads files goes to a worker, so that /health never waits behind it.
  auto work = [this, ARequest, AReply](THandler AHandler, bool AConsole = false) {
    FHttp->Work([this, ARequest, AReply, AHandler, AConsole] { Run(ARequest, AReply, AHandler, AConsole); });
  };
  if (method == "GET" && path == "/health") return Run(ARequest, AReply, &TqxGatewayServer::HandleHealth, false);
  if (method == "POST") {
    if (path == "/poll") {
      // A poll either returns a parked entry, which Wait then holds without a thread, or it leaves
      // a finished response to send now.
      return FHttp->Work([this, ARequest, AReply] {
        TqxGatewayResponse response;
        response.SetHeader("Date", HttpDateText(FClock->NowUtc()));
        PParkedPoll poll;
        Guarded(response, [&] { poll = CheckPoll(ARequest, AReply, response); });
        if (poll) return Wait(poll);
        AReply(std::move(response));
      });
    }
    if (path == "/publish") {
      if (FOptions.PublishDelayMs <= 0) return work(&TqxGatewayServer::HandlePublish);
      // A slow link: the request is taken on only after the delay, without a thread waiting.
      FHttp->After(FOptions.PublishDelayMs, [work] { work(&TqxGatewayServer::HandlePublish); });
      return;
    }
    if (path == "/gatewaykey") return work(&TqxGatewayServer::HandleGatewayKey);
    if (path == "/sessions") return work(&TqxGatewayServer::HandleSessions);
    if (path == "/quithost") return work(&TqxGatewayServer::HandleQuitHost);
    if (path == "/console/api/login") return work(&TqxGatewayServer::HandleConsoleLogin, true);
    if (path == "/console/api/logout") return work(&TqxGatewayServer::HandleConsoleLogout, true);
  }
  if (method == "GET") {
    if (path == "/update/info" || path == "/update/download") return work(&TqxGatewayServer::HandleUpdate);
    if (path == "/console/api/me") return Run(ARequest, AReply, &TqxGatewayServer::HandleConsoleMe, true);
    // Reached only after the API routes, so /console/api/me never becomes a file lookup.
    if (FConsoleFiles && (path == "/console" || path.rfind("/console/", 0) == 0))
      return Run(ARequest, AReply, &TqxGatewayServer::HandleConsoleFile, false);
  }
  TqxGatewayResponse missing;
  missing.Status = 404;
  AReply(std::move(missing));
}

void TqxGatewayServer::HandleUpdate(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse) {
  // The product name comes from the query string; the path chooses between the info and the
  // download.
  AnswerGatewayUpdate(FOptions.UpdateFolder, ARequest.Path == "/update/download", ARequest.Param("product"), AResponse);
}

void TqxGatewayServer::HandleConsoleFile(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse) {
  // Redirected so the page's relative links resolve below /console/.
  if (ARequest.Path == "/console") return AResponse.Redirect("/console/");
  std::string relative = ARequest.Path.substr(std::strlen("/console/"));
  // A folder path, including plain "/console/", serves its index.html.
  if (relative.empty() || relative.back() == '/') relative += "index.html";
  // Only plain names below the folder: no way up, no hidden files, no odd characters.
  bool valid = true;
  // Splits at '/'. Each part must be non-empty and must not start with '.' or contain '\\', ':' or
  // NUL. Example: "js/app.js" gives "js" and "app.js", so it is valid; "a//b" has an empty part
  // and "../x" starts with '.', so both fail.
  for (size_t at = 0; at <= relative.size() && valid;) {
    const size_t end = std::min(relative.find('/', at), relative.size());
    const std::string part = relative.substr(at, end - at);
    valid = !part.empty() && part[0] != '.' && part.find_first_of(std::string("\\:\0", 3)) == std::string::npos;
    at = end + 1;
  }
  const std::string file = FOptions.ConsoleFolder + "/" + relative;
  struct stat st {};
  // Only regular files are served. If opening fails later anyway, the HTTP layer answers 404.
  if (!valid || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    AResponse.Status = 404;
    return;
  }
  AResponse.File = file;
  AResponse.SetHeader("Content-Type", ContentTypeOf(relative));
  // Only our own scripts and the gateway; no framing by other sites.
  AResponse.SetHeader("Content-Security-Policy",
                      "default-src 'self'; img-src 'self' blob: data:; style-src 'self'; script-src 'self'; "
                      "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  AResponse.SetHeader("X-Content-Type-Options", "nosniff");
  AResponse.SetHeader("Referrer-Policy", "no-referrer");
  AResponse.SetHeader("Cache-Control", "no-cache");
}

void TqxGatewayServer::Reply(TqxGatewayResponse& AResponse, int AStatus, const PJSON& ABody) {
  AResponse.Status = AStatus;
  AResponse.SetContent(ABody->AsJSON(), kJsonType);
}

// Only status and body are replaced; headers set earlier, such as Retry-After, stay.
void TqxGatewayServer::Refuse(TqxGatewayResponse& AResponse, int AStatus, const std::string& AText) {
  PJSON body = NewJSONObject();
  body->PutB("success", false).PutS("errorMessage", AText);
  Reply(AResponse, AStatus, body);
}

// Checked in this order. With AllowUnsigned, a request without a key passes. A keyless relay
// request with a cookie must carry a valid console login and CSRF token. Everything else needs a
// valid API signature for this path within SignatureWindowMs. ASecret receives the signing key's
// secret for /gatewaykey.
bool TqxGatewayServer::Authorize(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse,
                                 const std::string& APath, std::string* ASecret) {
  TqxRequestSignature signature{ARequest.Header("key"), ARequest.Header("timestamp"), ARequest.Header("hash")};
  if (FOptions.AllowUnsigned && signature.Key.empty()) return true;
  if (signature.Key.empty() && (APath == "/publish" || APath == "/poll") && ARequest.HasHeader("Cookie")) {
    if (!ConsoleOperator(ARequest).empty()) return true;
    FLog->Write(LogSafeText(
        Format("Anfrage %s der Konsole von %s abgewiesen: Anmeldung oder CSRF-Token fehlt oder ist abgelaufen.", APath,
               ARequest.RemoteAddress)));
    Refuse(AResponse, 401, "Die Anmeldung an der Konsole ist abgelaufen. Bitte erneut anmelden.");
    return false;
  }
  TqxAuthResult result =
      CheckRequestSignature(FOptions.ApiKeys, APath, signature, FClock->NowUtc(), FOptions.SignatureWindowMs, ASecret);
  if (result == TqxAuthResult::arOk) return true;
  // Only the first 64 characters of the key reach the log, and LogSafeText sanitizes it.
  FLog->Write(LogSafeText(Format("Anfrage %s von %s mit API-Schlüssel \"%s\" abgewiesen: %s.", APath,
                                 ARequest.RemoteAddress, signature.Key.substr(0, 64), AuthResultText(result))));
  Refuse(AResponse, 401, "Authorization failed.");
  return false;
}

// Runs before the body is read. A console POST needs a Content-Length of at most 6 digits and at
// most 4096: a missing one gives 411, and "5000" gives 413. A non-POST or a path without a relay
// limit passes, and the router answers it.
bool TqxGatewayServer::CheckHeaders(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse) {
  const size_t limit = RelayBodyLimit(ARequest.Path, true);
  if (ARequest.Method == "POST" && ARequest.Path.rfind("/console/", 0) == 0) {
    // Log-in requests come from anyone: their bodies stay small and are read only then.
    const std::string length = ARequest.Header("Content-Length");
    if (length.empty() || length.size() > 6 || std::strtoull(length.c_str(), nullptr, 10) > 4096) {
      Refuse(AResponse, length.empty() ? 411 : 413, "Der Inhalt der Anfrage ist zu groß.");
      return false;
    }
    return true;
  }
  if (ARequest.Method != "POST" || limit == 0) return true;  // the router answers these
  if (!Authorize(ARequest, AResponse, ARequest.Path)) return false;
  const bool relay = ARequest.Path == "/publish" || ARequest.Path == "/poll";
  const TqxPeerID peer = ARequest.Header("X-qx-Peer");
  if (relay && peer.empty()) {
    Refuse(AResponse, 400, "Die Kopfzeile X-qx-Peer fehlt.");
    return false;
  }
  // Here only the presence of the proof headers and the closeness of the proof's time are checked.
  // The proof's signature covers the body and is checked after it is read, in ProvePeer.
  if (relay) {
    const std::string stamp = ARequest.Header(std::string(PeerProofTimeHeader));
    const TDateTime time = ParseISODateTime(stamp, true);
    std::string reason;
    if (ARequest.Header(std::string(PeerProofHeader)).empty() || stamp.empty())
      reason = "Peer-Nachweis fehlt";
    else if (time.IsZero() || std::llabs(MillisecondsBetween(time, FClock->NowUtc())) > FOptions.SignatureWindowMs)
      reason = "Zeit des Peer-Nachweises unlesbar oder mehr als 5 Minuten entfernt";
    if (!reason.empty()) {
      RefusePeer(ARequest, AResponse, ARequest.Path, peer, reason);
      return false;
    }
  }
  const size_t allowed = ARequest.Path == "/publish" ? RelayBodyLimit(ARequest.Path, FCore->HasKey(peer)) : limit;
  const std::string length = ARequest.Header("Content-Length");
  // A chunked body cannot be measured up front, so Content-Length is required.
  if (length.empty() && ARequest.HasHeader("Transfer-Encoding")) {
    Refuse(AResponse, 411, "Die Anfrage braucht eine Content-Length.");
    return false;
  }
  // A length of more than 12 digits is refused without parsing; shorter ones are compared with the
  // route's limit.
  if (!length.empty() && (length.size() > 12 || std::strtoull(length.c_str(), nullptr, 10) > allowed)) {
    FLog->Write(
        LogSafeText(Format("Anfrage %s für Peer %s von %s abgewiesen: Inhalt mit %s Byte über der Grenze von %d Byte.",
                           ARequest.Path, ShortPeer(peer), ARequest.RemoteAddress, length.substr(0, 20), allowed)));
    Refuse(AResponse, 413, "Der Inhalt der Anfrage ist zu groß.");
    return false;
  }
  return true;
}

void TqxGatewayServer::RefusePeer(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse,
                                  const std::string& APath, const TqxPeerID& APeer, const std::string& AReason) {
  FLog->Write(
      LogSafeText(Format("Anfrage %s für Peer %s von %s (API-Schlüssel %s) abgewiesen: %s.", APath, ShortPeer(APeer),
                         ARequest.RemoteAddress, ARequest.Header("key").substr(0, 64), AReason)));
  Refuse(AResponse, 401, "Der Nachweis des Peers fehlt oder stimmt nicht.");
}

// The signed bytes cover the method, path, peer, proof time and the full body. AIntroduced lets a
// key introduced in the same publish prove it, and AKey receives the key the core matched.
TqxPeerProofResult TqxGatewayServer::ProvePeer(const TqxGatewayRequest& ARequest, const std::string& APath,
                                               const TqxPeerID& APeer, const std::vector<TBytes>& AIntroduced,
                                               TBytes& AKey) {
  const std::string stamp = ARequest.Header(std::string(PeerProofTimeHeader));
  const TBytes signature = Base64Decode(ARequest.Header(std::string(PeerProofHeader)));
  const TBytes signedBytes = PeerProofBytes(
      "POST", APath, APeer, stamp, reinterpret_cast<const uint8_t*>(ARequest.Body.data()), ARequest.Body.size());
  return FCore->CheckPeerProof(APeer, signedBytes, signature, ParseISODateTime(stamp, true).ToUnixMs(), AIntroduced,
                               &AKey);
}

// Callers stop at a null result, since the 400 is already in AResponse.
PJSON TqxGatewayServer::Body(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse) {
  bool ok = false;
  PJSON body = ParseJSONText(ARequest.Body, ok);
  if (!ok || !body || !body->IsObject()) {
    Refuse(AResponse, 400, "Der Inhalt der Anfrage ist kein JSON-Objekt.");
    return nullptr;
  }
  return body;
}

void TqxGatewayServer::HandlePublish(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse) {
  // Authorization is checked here as well as in CheckHeaders, now with the body at hand.
  if (!Authorize(ARequest, AResponse, "/publish")) return;
  const TqxPeerID peer = ARequest.Header("X-qx-Peer");
  if (peer.empty()) return Refuse(AResponse, 400, "Die Kopfzeile X-qx-Peer fehlt.");
  PJSON body = Body(ARequest, AResponse);
  if (!body) return;
  if (body->Has("peer") && body->GetSDefault("peer", "") != peer)
    return Refuse(AResponse, 400, "Der Peer im Inhalt weicht von der Kopfzeile X-qx-Peer ab.");
  std::vector<TBytes> items;
  if (PJSON envelopes = body->GetN("envelopes"))
    for (size_t i = 0; i < envelopes->Length(); ++i) {
      PJSON item = envelopes->Item(i);
      // A non-object item, or one without "e", becomes empty bytes instead of being skipped. That
      // keeps each index in "rejected" equal to the item's position in the request.
      items.push_back(item && item->IsObject() ? item->GetBytes("e") : TBytes());
    }
  TBytes key;
  const TqxPeerProofResult proof = ProvePeer(ARequest, "/publish", peer, IntroducedKeys(items, peer), key);
  if (proof != TqxPeerProofResult::ppOk)
    return RefusePeer(ARequest, AResponse, "/publish", peer, PeerProofResultText(proof));
  // A request with no API key can only have passed Authorize through a console login, so it
  // publishes under the operator's name.
  const std::string console = ARequest.Header("key").empty() ? ConsoleOperator(ARequest) : std::string();
  PJSON rejected = NewJSONArray();
  int64_t accepted = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string error = "Das Element enthält keinen Envelope.";
    if (!items[i].empty())
      error = console.empty() ? FCore->Publish(peer, items[i], ARequest.Header("key"), ARequest.RemoteAddress)
                              : FCore->Publish(peer, items[i], "Konsole", ARequest.RemoteAddress, console);
    if (error.empty()) {
      ++accepted;
    } else {
      PJSON r = NewJSONObject();
      r->PutI("index", static_cast<int64_t>(i)).PutS("errorMessage", error);
      rejected->Add(r);
    }
  }
  // success is true even when every item was rejected; the outcome of each item is in accepted and
  // rejected.
  PJSON answer = NewJSONObject();
  answer->PutB("success", true).PutI("accepted", accepted);
  if (rejected->Length() > 0) answer->PutO("rejected", rejected);
  Reply(AResponse, 200, answer);
}

// Returns the poll to park, or null once AResponse holds a refusal. waitSeconds defaults to 25 and
// is clamped to 0..MaxWaitSeconds. Replayed and crowded proofs are refused. Other failures, such
// as a key the core does not know yet, go on as unproven polls.
TqxGatewayServer::PParkedPoll TqxGatewayServer::CheckPoll(const std::shared_ptr<TqxGatewayRequest>& ARequestPtr,
                                                          const TqxGatewayReply& AReply,
                                                          TqxGatewayResponse& AResponse) {
  const TqxGatewayRequest& ARequest = *ARequestPtr;
  if (!Authorize(ARequest, AResponse, "/poll")) return nullptr;
  const TqxPeerID peer = ARequest.Header("X-qx-Peer");
  if (peer.empty()) return Refuse(AResponse, 400, "Die Kopfzeile X-qx-Peer fehlt."), nullptr;
  PJSON body = Body(ARequest, AResponse);
  if (!body) return nullptr;
  if (body->Has("peer") && body->GetSDefault("peer", "") != peer)
    return Refuse(AResponse, 400, "Der Peer im Inhalt weicht von der Kopfzeile X-qx-Peer ab."), nullptr;
  int64_t waitSeconds = std::clamp<int64_t>(body->GetIDefault("waitSeconds", 25), 0, FOptions.MaxWaitSeconds);
  TBytes key;
  TqxPeerProofResult proof = ProvePeer(ARequest, "/poll", peer, {}, key);
  // Another key than the peer's is refused, except for the host of a session in handover:
  // its successor may come under the same name and is known by its key only at the resume.
  if (proof == TqxPeerProofResult::ppReplayed || proof == TqxPeerProofResult::ppCrowded ||
      (proof == TqxPeerProofResult::ppWrongKey && !FCore->AwaitsSuccessor(peer)))
    return RefusePeer(ARequest, AResponse, "/poll", peer, PeerProofResultText(proof)), nullptr;
  const bool proven = proof == TqxPeerProofResult::ppOk;
  // Timed from the poll's arrival: a queue of work at the gateway does not make it a reconnect.
  const int64_t asked = ARequest.ReceivedMs != 0 ? ARequest.ReceivedMs : SteadyMs();
  if (proven) {
    FCore->NotePoll(peer);
    std::unique_lock<std::mutex> lock(FWaitLock);
    auto last = FLastPollEnd.find(peer);
    // Example: the previous poll ended at 10000 ms. An arrival at 11500 (gap 1500) may wait, while
    // one at 13000 (gap 3000) is answered at once.
    if (last == FLastPollEnd.end() || asked - last->second > kReconnectGapMs) waitSeconds = 0;
  } else {
    waitSeconds = std::min<int64_t>(waitSeconds, kUnprovenWaitSeconds);
  }
  auto poll = std::make_shared<TParkedPoll>();
  poll->Request = ARequestPtr;
  poll->Reply = AReply;
  poll->Peer = peer;
  poll->Proven = proven;
  poll->Key = std::move(key);
  // The deadline counts from arrival, so time spent queued for a worker counts against the wait.
  poll->DeadlineMs = asked + waitSeconds * 1000;
  return poll;
}

// A poll is parked only when the gateway is not stopping and time is left. Its timer fires after
// the remaining milliseconds. Whichever of the timer, Woken or Stop first removes the poll via
// Unpark or the lock answers it.
void TqxGatewayServer::Wait(const PParkedPoll& APoll) {
  bool parked = false;
  {
    std::lock_guard<std::mutex> lock(FWaitLock);
    const int64_t left = APoll->DeadlineMs - SteadyMs();
    if (!FStopping && left > 0) {
      FParked[APoll->Peer].push_back(APoll);
      ++FParkedCount;
      APoll->Timer = FHttp->After(left, [this, APoll] {
        if (Unpark(APoll)) FHttp->Work([this, APoll] { AnswerPoll(APoll); });
      });
      parked = true;
    }
  }
  // Unproven polls skip the pending check and wait until their deadline.
  if (!parked) return AnswerPoll(APoll);
  // Parked before the look at the queue: whatever is queued after the look wakes it.
  if (APoll->Proven && FCore->HasPending(APoll->Peer) && Unpark(APoll)) AnswerPoll(APoll);
}

// True only for the single caller that actually removed the poll, which then must answer it. An
// emptied vector is erased, so an entry in FParked always means at least one poll is waiting.
bool TqxGatewayServer::Unpark(const PParkedPoll& APoll) {
  std::lock_guard<std::mutex> lock(FWaitLock);
  auto it = FParked.find(APoll->Peer);
  if (it == FParked.end()) return false;
  auto& polls = it->second;
  auto at = std::find(polls.begin(), polls.end(), APoll);
  if (at == polls.end()) return false;
  polls.erase(at);
  if (polls.empty()) FParked.erase(it);
  --FParkedCount;
  if (FHttp) FHttp->Cancel(APoll->Timer);
  APoll->Timer = nullptr;
  return true;
}

// A proven poll woken early with nothing pending goes back to Wait with its original deadline.
// Otherwise it takes up to MaxPollBytes of envelopes. An unproven poll that still fails its proof
// is answered with an empty list.
void TqxGatewayServer::AnswerPoll(const PParkedPoll& APoll) {
  if (APoll->Proven) {
    bool early = false;
    {
      std::lock_guard<std::mutex> lock(FWaitLock);
      early = !FStopping && SteadyMs() < APoll->DeadlineMs;
    }
    // Woken for an envelope another poll of the same peer took already: wait on.
    if (early && !FCore->HasPending(APoll->Peer)) return Wait(APoll);
  }
  TqxGatewayResponse response;
  response.SetHeader("Date", HttpDateText(FClock->NowUtc()));
  Guarded(response, [&] {
    if (APoll->Proven) {
      std::lock_guard<std::mutex> lock(FWaitLock);
      // The end time is recorded before the reply, so the peer's next poll is measured against it
      // in CheckPoll.
      FLastPollEnd[APoll->Peer] = SteadyMs();
    }
    TBytes key = APoll->Key;
    // An unproven poll is proven again: the peer may have introduced itself meanwhile.
    const TqxPeerProofResult proof =
        APoll->Proven ? TqxPeerProofResult::ppOk : ProvePeer(*APoll->Request, "/poll", APoll->Peer, {}, key);
    std::vector<PqxSharedBytes> items;
    if (proof == TqxPeerProofResult::ppOk) {
      items = FCore->TakeProven(APoll->Peer, key, FOptions.MaxPollBytes);
      FCore->NotePoll(APoll->Peer);
    }
    PJSON envelopes = NewJSONArray();
    for (const auto& item : items) {
      PJSON e = NewJSONObject();
      e->PutBytes("e", *item);
      envelopes->Add(e);
    }
    PJSON answer = NewJSONObject();
    answer->PutO("envelopes", envelopes);
    Reply(response, 200, answer);
  });
  // Reply is moved out so no second answer can follow, and Request is released because it may hold
  // a large body.
  TqxGatewayReply reply = std::move(APoll->Reply);
  APoll->Request.reset();
  if (reply) reply(std::move(response));
}

void TqxGatewayServer::HandleGatewayKey(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse) {
  std::string secret;
  if (!Authorize(ARequest, AResponse, "/gatewaykey", &secret)) return;
  PJSON body = Body(ARequest, AResponse);
  if (!body) return;
  std::string nonce = body->GetSDefault("nonce", "");
  // The nonce is 1 to 512 characters and is echoed back with a proof built from the key text, the
  // nonce and the signing key's secret.
  if (nonce.empty() || nonce.size() > kMaxNonceLength)
    return Refuse(AResponse, 400, "Die Anfrage enthält keine gültige Nonce.");
  PJSON answer = NewJSONObject();
  answer->PutB("success", true).PutS("gatewayKey", FGatewayKeyText).PutS("nonce", nonce);
  answer->PutS("proof", GatewayProof(FGatewayKeyText, nonce, secret));
  Reply(AResponse, 200, answer);
}

// A throttled check gives 429 with Retry-After in seconds; a wrong user or secret gives 403.
bool TqxGatewayServer::CheckOperator(const TqxGatewayRequest& ARequest, const PJSON& ABody,
                                     TqxGatewayResponse& AResponse) {
  int64_t retry = 0;
  switch (FCore->CheckOperator(ABody->GetSDefault("user", ""), ABody->GetSDefault("secret", ""), ARequest.Header("key"),
                               ARequest.RemoteAddress, &retry)) {
    case TqxOperatorCheck::ocOk: return true;
    case TqxOperatorCheck::ocThrottled:
      AResponse.SetHeader("Retry-After", std::to_string(retry));
      Refuse(AResponse, 429, Format("Zu viele Fehlversuche. Bitte in %d Sekunden erneut versuchen.", retry));
      return false;
    case TqxOperatorCheck::ocWrong: break;
  }
  Refuse(AResponse, 403, "Benutzer oder Kennwort des Servicemitarbeiters sind falsch.");
  return false;
}

// Needs both an API signature and operator credentials in the body.
void TqxGatewayServer::HandleSessions(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse) {
  if (!Authorize(ARequest, AResponse, "/sessions")) return;
  PJSON body = Body(ARequest, AResponse);
  if (!body || !CheckOperator(ARequest, body, AResponse)) return;
  PJSON answer = NewJSONObject();
  answer->PutB("success", true).PutO("sessions", FCore->Sessions());
  Reply(AResponse, 200, answer);
}

void TqxGatewayServer::HandleQuitHost(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse) {
  if (!Authorize(ARequest, AResponse, "/quithost")) return;
  PJSON body = Body(ARequest, AResponse);
  if (!body || !CheckOperator(ARequest, body, AResponse)) return;
  std::string session = body->GetSDefault("session", "");
  // An unknown session gives 404 and nothing is logged.
  if (!FCore->QuitHost(session)) return Refuse(AResponse, 404, Format("Die Sitzung %s gibt es nicht.", session));
  FLog->Write(LogSafeText(Format("Sitzung %s: %s fordert das Beenden des Hosts an.", session,
                                 body->GetSDefault("user", "").substr(0, 64))));
  PJSON answer = NewJSONObject();
  answer->PutB("success", true);
  Reply(AResponse, 200, answer);
}

// Runs on the io thread; WaitingPolls takes FWaitLock only briefly.
void TqxGatewayServer::HandleHealth(const TqxGatewayRequest&, TqxGatewayResponse& AResponse) {
  PJSON answer = NewJSONObject();
  answer->PutS("status", "ok").PutS("gatewayKey", FGatewayKeyText);
  answer->PutI("sessions", static_cast<int64_t>(FCore->SessionCount()));
  answer->PutI("peers", static_cast<int64_t>(FCore->PeerCount()));
  answer->PutI("droppedLossy", FCore->DroppedLossy());
  answer->PutI("waitingPolls", static_cast<int64_t>(WaitingPolls()));
  answer->PutS("time", FormatIsoUtc(FClock->NowUtc()));
  Reply(AResponse, 200, answer);
}

// Needs both the login cookie and a matching CSRF header. An empty result means no valid login.
std::string TqxGatewayServer::ConsoleOperator(const TqxGatewayRequest& ARequest) {
  auto login =
      FConsoleLogins.Authorize(ARequest.Header("Cookie"), ARequest.Header(TqxConsoleLogins::CsrfHeader), SteadyMs());
  return login ? login->User : std::string();
}

void TqxGatewayServer::HandleConsoleLogin(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse) {
  PJSON body = Body(ARequest, AResponse);
  if (!body) return;
  const std::string user = body->GetSDefault("user", "");
  int64_t retry = 0;
  // "Konsole" stands in for the API key in the core's check and in its throttling.
  switch (FCore->CheckOperator(user, body->GetSDefault("secret", ""), "Konsole", ARequest.RemoteAddress, &retry)) {
    case TqxOperatorCheck::ocOk: break;
    case TqxOperatorCheck::ocThrottled:
      AResponse.SetHeader("Retry-After", std::to_string(retry));
      return Refuse(AResponse, 429, Format("Zu viele Fehlversuche. Bitte in %d Sekunden erneut versuchen.", retry));
    case TqxOperatorCheck::ocWrong:
      FLog->Write(LogSafeText(
          Format("Konsole: Anmeldung als \"%s\" von %s abgewiesen.", user.substr(0, 64), ARequest.RemoteAddress)));
      return Refuse(AResponse, 403, "Benutzer oder Kennwort des Servicemitarbeiters sind falsch.");
  }
  std::string csrf;
  // The login token goes into the cookie; the CSRF token goes only into the body, and the page
  // sends it back in a header.
  const std::string token = FConsoleLogins.Create(user, SteadyMs(), csrf);
  AResponse.SetHeader("Set-Cookie", TqxConsoleLogins::SetCookieText(token, Tls(), TqxConsoleLogins::LifetimeMs / 1000));
  FLog->Write(LogSafeText(Format("Konsole: %s von %s angemeldet.", user.substr(0, 64), ARequest.RemoteAddress)));
  PJSON answer = NewJSONObject();
  answer->PutB("success", true).PutS("user", user).PutS("csrf", csrf);
  Reply(AResponse, 200, answer);
}

// Takes the cookie alone, without a CSRF header, and returns the CSRF token, so a reloaded page
// gets it back.
void TqxGatewayServer::HandleConsoleMe(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse) {
  auto login = FConsoleLogins.Find(
      TqxConsoleLogins::CookieValue(ARequest.Header("Cookie"), TqxConsoleLogins::CookieName), SteadyMs());
  if (!login) return Refuse(AResponse, 401, "Nicht angemeldet.");
  PJSON answer = NewJSONObject();
  answer->PutB("success", true).PutS("user", login->User).PutS("csrf", login->Csrf);
  Reply(AResponse, 200, answer);
}

void TqxGatewayServer::HandleConsoleLogout(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse) {
  const std::string cookie = ARequest.Header("Cookie");
  // A logout without a valid CSRF token is refused, so another site cannot end a login.
  if (!FConsoleLogins.Authorize(cookie, ARequest.Header(TqxConsoleLogins::CsrfHeader), SteadyMs()))
    return Refuse(AResponse, 403, "Die Anfrage trägt kein gültiges CSRF-Token.");
  FConsoleLogins.Remove(TqxConsoleLogins::CookieValue(cookie, TqxConsoleLogins::CookieName));
  // An empty value with lifetime 0 tells the browser to drop the cookie.
  AResponse.SetHeader("Set-Cookie", TqxConsoleLogins::SetCookieText("", Tls(), 0));
  PJSON answer = NewJSONObject();
  answer->PutB("success", true);
  Reply(AResponse, 200, answer);
}

}  // namespace qx
