#include "gateway_server.h"

#include <httplib.h>

#include <sys/socket.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "gateway_auth.h"
#include "gateway_files.h"
#include "gateway_update.h"
#include "protocol/control.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/request_signing.h"

namespace qx {

namespace {
constexpr const char* kJsonType = "application/json; charset=utf-8";
// A poll that comes this long after the peer's previous one ended follows a connection loss
// (or is the first): it is answered at once, because the peer counts itself connected only
// when a poll returns, and until then it neither replays nor sends its acknowledgements.
constexpr int64_t kReconnectGapMs = 2000;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
constexpr size_t kMaxNonceLength = 512;
constexpr size_t kMaxRequestBytes = RelayMaxBodyBytes;
// A poll that cannot prove it is the peer's waits this long at most and takes nothing: a
// successor or a peer just registering learns that it is connected, nobody else learns more.
constexpr int kUnprovenWaitSeconds = 1;

}  // namespace

TqxGatewayServer::TqxGatewayServer(TqxGatewayServerOptions AOptions, std::shared_ptr<TqxGatewayCore> ACore,
                                   std::shared_ptr<IqxRemoteClock> AClock, std::shared_ptr<IqxRemoteLog> ALog)
    : FOptions(std::move(AOptions)), FCore(std::move(ACore)), FClock(std::move(AClock)), FLog(std::move(ALog)) {}

TqxGatewayServer::~TqxGatewayServer() { Stop(); }

std::string TqxGatewayServer::BaseUrl() const {
  bool tls = !FOptions.CertificateFile.empty() && !FOptions.CertificateKeyFile.empty();
  return Format("%s://%s:%d", tls ? "https" : "http", FOptions.Address, FPort);
}

bool TqxGatewayServer::Start(std::string& AError) {
  if (!FOptions.StateFile.empty()) {
    TBytes data;
    if (ReadFileBytes(FOptions.StateFile, data)) {
      if (!FCore->LoadState(ParseJSONText(TextOf(data))))
        FLog->Write(Format("Der Sitzungszustand in %s ist unlesbar und wird neu angelegt.", FOptions.StateFile));
    }
  }
  FGatewayKeyText = Base64Encode(FCore->PublicKey());
  if (!FOptions.CertificateFile.empty() || !FOptions.CertificateKeyFile.empty()) {
    auto tls =
        std::make_unique<httplib::SSLServer>(FOptions.CertificateFile.c_str(), FOptions.CertificateKeyFile.c_str());
    if (!tls->is_valid()) {
      AError = Format("Zertifikat %s oder Schlüssel %s lassen sich nicht laden.", FOptions.CertificateFile,
                      FOptions.CertificateKeyFile);
      return false;
    }
    FServer = std::move(tls);
  } else {
    FServer = std::make_unique<httplib::Server>();
  }
  const size_t threads = static_cast<size_t>(std::max(4, FOptions.Threads));
  FServer->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  FServer->set_keep_alive_max_count(100000);
  // An idle kept-alive connection holds a worker, and a stop waits for it to time out.
  FServer->set_keep_alive_timeout(2);
  FServer->set_payload_max_length(kMaxRequestBytes);
  FServer->set_tcp_nodelay(true);
  // The library listens with a backlog of 5; the socket is kept to listen again with ours.
  FServer->set_socket_options([this](int ASocket) {
    httplib::default_socket_options(ASocket);
    FListenSocket = ASocket;
  });
  Route();
  if (FOptions.Port == 0) {
    FPort = FServer->bind_to_any_port(FOptions.Address);
  } else {
    FPort = FServer->bind_to_port(FOptions.Address, FOptions.Port) ? FOptions.Port : -1;
  }
  if (FPort <= 0) {
    AError = Format("Auf %s Port %d lässt sich nicht lauschen.", FOptions.Address, FOptions.Port);
    FServer.reset();
    return false;
  }
  if (FListenSocket >= 0 && ::listen(FListenSocket, std::max(16, FOptions.Backlog)) != 0)
    FLog->Write(Format("Die Warteschlange für neue Verbindungen bleibt klein (listen: %s).", std::strerror(errno)));
  FCore->SetOnQueued([this](const TqxPeerID& APeer) { Woken(APeer); });
  if (!FOptions.StateFile.empty()) {
    FCore->SetOnChanged([this] { SaveState(); });
    SaveState();
  }
  FListenThread = std::thread([this] { FServer->listen_after_bind(); });
  FTickThread = std::thread([this] { TickLoop(); });
  return true;
}

void TqxGatewayServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(FWaitLock);
    if (FStopping && !FServer) return;
    FStopping = true;
  }
  FWaitChanged.notify_all();
  if (FServer) FServer->stop();
  if (FListenThread.joinable()) FListenThread.join();
  if (FTickThread.joinable()) FTickThread.join();
  if (FServer) {
    FCore->SetOnQueued(nullptr);
    FCore->SetOnChanged(nullptr);
    if (!FOptions.StateFile.empty()) SaveState();
  }
  FServer.reset();
}

void TqxGatewayServer::TickLoop() {
  std::unique_lock<std::mutex> lock(FWaitLock);
  uint64_t saveTicks = 0;
  while (!FStopping) {
    FWaitChanged.wait_for(lock, std::chrono::milliseconds(1000));
    if (FStopping) break;
    // Wake-up counters of peers nobody waits for and nothing is queued for are dropped, and
    // so are the poll times of peers gone quiet.
    for (auto it = FWakeCounts.begin(); it != FWakeCounts.end();) {
      auto waiting = FWaiting.find(it->first);
      if ((waiting == FWaiting.end() || waiting->second == 0) && !FCore->HasPending(it->first))
        it = FWakeCounts.erase(it);
      else
        ++it;
    }
    const int64_t now = SteadyMs();
    for (auto it = FLastPollEnd.begin(); it != FLastPollEnd.end();)
      it = now - it->second > 600000 && !FWaiting.count(it->first) ? FLastPollEnd.erase(it) : std::next(it);
    lock.unlock();
    FCore->Tick();
    // Proof times go to the state file every 30 s, so that a gateway killed and started again
    // refuses every proof it had taken until then.
    if (++saveTicks % 30 == 0 && !FOptions.StateFile.empty() && FCore->HasUnsavedProofs()) SaveState();
#if defined(__GLIBC__)
    // Large envelopes of ended sessions leave freed heap behind; glibc keeps it unless asked.
    if (saveTicks % 30 == 0) malloc_trim(0);
#endif
    lock.lock();
  }
}

size_t TqxGatewayServer::WaitingPolls() {
  std::lock_guard<std::mutex> lock(FWaitLock);
  size_t n = 0;
  for (const auto& [peer, count] : FWaiting) n += static_cast<size_t>(count);
  return n;
}

void TqxGatewayServer::Woken(const TqxPeerID& APeer) {
  {
    std::lock_guard<std::mutex> lock(FWaitLock);
    ++FWakeCounts[APeer];
  }
  FWaitChanged.notify_all();
}

void TqxGatewayServer::SaveState() {
  std::lock_guard<std::mutex> lock(FSaveLock);
  std::string error;
  if (!WritePrivateFile(FOptions.StateFile, FCore->SaveState()->AsJSONBytes(), error)) FLog->Write(error);
}

void TqxGatewayServer::Route() {
  auto wrap = [this](void (TqxGatewayServer::*AHandler)(const httplib::Request&, httplib::Response&)) {
    return [this, AHandler](const httplib::Request& ARequest, httplib::Response& AResponse) {
      AResponse.set_header("Date", HttpDateText(FClock->NowUtc()));
      (this->*AHandler)(ARequest, AResponse);
    };
  };
  FServer->set_pre_routing_handler([this](const httplib::Request& ARequest, httplib::Response& AResponse) {
    AResponse.set_header("Date", HttpDateText(FClock->NowUtc()));
    if (CheckHeaders(ARequest, AResponse)) return httplib::Server::HandlerResponse::Unhandled;
    // The body stays unread: this connection ends with the answer.
    AResponse.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  FServer->Post("/publish", wrap(&TqxGatewayServer::HandlePublish));
  FServer->Post("/poll", wrap(&TqxGatewayServer::HandlePoll));
  FServer->Post("/gatewaykey", wrap(&TqxGatewayServer::HandleGatewayKey));
  FServer->Post("/sessions", wrap(&TqxGatewayServer::HandleSessions));
  FServer->Post("/quithost", wrap(&TqxGatewayServer::HandleQuitHost));
  FServer->Get("/health", wrap(&TqxGatewayServer::HandleHealth));
  RouteGatewayUpdates(*FServer, FOptions.UpdateFolder);
  RouteConsole();
  FServer->set_error_handler([this](const httplib::Request&, httplib::Response& AResponse) {
    if (!AResponse.has_header("Date")) AResponse.set_header("Date", HttpDateText(FClock->NowUtc()));
    if (AResponse.body.empty()) {
      PJSON body = NewJSONObject();
      body->PutB("success", false).PutS("errorMessage", Format("HTTP %d", AResponse.status));
      AResponse.set_content(body->AsJSON(), kJsonType);
    }
  });
  FServer->set_exception_handler(
      [this](const httplib::Request&, httplib::Response& AResponse, std::exception_ptr AError) {
        std::string text = "Unbekannter Fehler";
        try {
          if (AError) std::rethrow_exception(AError);
        } catch (const std::exception& e) {
          text = e.what();
        } catch (...) {
        }
        FLog->Write("Fehler bei der Bearbeitung einer Anfrage: " + text);
        if (!AResponse.has_header("Date")) AResponse.set_header("Date", HttpDateText(FClock->NowUtc()));
        Refuse(AResponse, 500, "Interner Fehler des Gateways.");
      });
}

void TqxGatewayServer::Reply(httplib::Response& AResponse, int AStatus, const PJSON& ABody) {
  AResponse.status = AStatus;
  AResponse.set_content(ABody->AsJSON(), kJsonType);
}

void TqxGatewayServer::Refuse(httplib::Response& AResponse, int AStatus, const std::string& AText) {
  PJSON body = NewJSONObject();
  body->PutB("success", false).PutS("errorMessage", AText);
  Reply(AResponse, AStatus, body);
}

bool TqxGatewayServer::Authorize(const httplib::Request& ARequest, httplib::Response& AResponse,
                                 const std::string& APath, std::string* ASecret) {
  TqxRequestSignature signature{ARequest.get_header_value("key"), ARequest.get_header_value("timestamp"),
                                ARequest.get_header_value("hash")};
  if (FOptions.AllowUnsigned && signature.Key.empty()) return true;
  if (signature.Key.empty() && (APath == "/publish" || APath == "/poll") && ARequest.has_header("Cookie")) {
    if (!ConsoleOperator(ARequest).empty()) return true;
    FLog->Write(LogSafeText(
        Format("Anfrage %s der Konsole von %s abgewiesen: Anmeldung oder CSRF-Token fehlt oder ist abgelaufen.", APath,
               ARequest.remote_addr)));
    Refuse(AResponse, 401, "Die Anmeldung an der Konsole ist abgelaufen. Bitte erneut anmelden.");
    return false;
  }
  TqxAuthResult result =
      CheckRequestSignature(FOptions.ApiKeys, APath, signature, FClock->NowUtc(), FOptions.SignatureWindowMs, ASecret);
  if (result == TqxAuthResult::arOk) return true;
  FLog->Write(LogSafeText(Format("Anfrage %s von %s mit API-Schlüssel \"%s\" abgewiesen: %s.", APath,
                                 ARequest.remote_addr, signature.Key.substr(0, 64), AuthResultText(result))));
  Refuse(AResponse, 401, "Authorization failed.");
  return false;
}

bool TqxGatewayServer::CheckHeaders(const httplib::Request& ARequest, httplib::Response& AResponse) {
  const size_t limit = RelayBodyLimit(ARequest.path, true);
  if (ARequest.method == "POST" && ARequest.path.rfind("/console/", 0) == 0) {
    // Log-in requests come from anyone: their bodies stay small and are read only then.
    const std::string length = ARequest.get_header_value("Content-Length");
    if (length.empty() || length.size() > 6 || std::strtoull(length.c_str(), nullptr, 10) > 4096) {
      Refuse(AResponse, length.empty() ? 411 : 413, "Der Inhalt der Anfrage ist zu groß.");
      return false;
    }
    return true;
  }
  if (ARequest.method != "POST" || limit == 0) return true;  // the router answers these
  if (!Authorize(ARequest, AResponse, ARequest.path)) return false;
  const bool relay = ARequest.path == "/publish" || ARequest.path == "/poll";
  const TqxPeerID peer = ARequest.get_header_value("X-qx-Peer");
  if (relay && peer.empty()) {
    Refuse(AResponse, 400, "Die Kopfzeile X-qx-Peer fehlt.");
    return false;
  }
  if (relay) {
    const std::string stamp = ARequest.get_header_value(std::string(PeerProofTimeHeader).c_str());
    const TDateTime time = ParseISODateTime(stamp, true);
    std::string reason;
    if (ARequest.get_header_value(std::string(PeerProofHeader).c_str()).empty() || stamp.empty())
      reason = "Peer-Nachweis fehlt";
    else if (time.IsZero() || std::llabs(MillisecondsBetween(time, FClock->NowUtc())) > FOptions.SignatureWindowMs)
      reason = "Zeit des Peer-Nachweises unlesbar oder mehr als 5 Minuten entfernt";
    if (!reason.empty()) {
      RefusePeer(ARequest, AResponse, ARequest.path, peer, reason);
      return false;
    }
  }
  const size_t allowed = ARequest.path == "/publish" ? RelayBodyLimit(ARequest.path, FCore->HasKey(peer)) : limit;
  const std::string length = ARequest.get_header_value("Content-Length");
  if (length.empty() && ARequest.has_header("Transfer-Encoding")) {
    Refuse(AResponse, 411, "Die Anfrage braucht eine Content-Length.");
    return false;
  }
  if (!length.empty() && (length.size() > 12 || std::strtoull(length.c_str(), nullptr, 10) > allowed)) {
    FLog->Write(
        LogSafeText(Format("Anfrage %s für Peer %s von %s abgewiesen: Inhalt mit %s Byte über der Grenze von %d Byte.",
                           ARequest.path, ShortPeer(peer), ARequest.remote_addr, length.substr(0, 20), allowed)));
    Refuse(AResponse, 413, "Der Inhalt der Anfrage ist zu groß.");
    return false;
  }
  return true;
}

void TqxGatewayServer::RefusePeer(const httplib::Request& ARequest, httplib::Response& AResponse,
                                  const std::string& APath, const TqxPeerID& APeer, const std::string& AReason) {
  FLog->Write(
      LogSafeText(Format("Anfrage %s für Peer %s von %s (API-Schlüssel %s) abgewiesen: %s.", APath, ShortPeer(APeer),
                         ARequest.remote_addr, ARequest.get_header_value("key").substr(0, 64), AReason)));
  Refuse(AResponse, 401, "Der Nachweis des Peers fehlt oder stimmt nicht.");
}

TqxPeerProofResult TqxGatewayServer::ProvePeer(const httplib::Request& ARequest, const std::string& APath,
                                               const TqxPeerID& APeer, const std::vector<TBytes>& AIntroduced,
                                               TBytes& AKey) {
  const std::string stamp = ARequest.get_header_value(std::string(PeerProofTimeHeader).c_str());
  const TBytes signature = Base64Decode(ARequest.get_header_value(std::string(PeerProofHeader).c_str()));
  const TBytes signedBytes = PeerProofBytes(
      "POST", APath, APeer, stamp, reinterpret_cast<const uint8_t*>(ARequest.body.data()), ARequest.body.size());
  return FCore->CheckPeerProof(APeer, signedBytes, signature, ParseISODateTime(stamp, true).ToUnixMs(), AIntroduced,
                               &AKey);
}

PJSON TqxGatewayServer::Body(const httplib::Request& ARequest, httplib::Response& AResponse) {
  bool ok = false;
  PJSON body = ParseJSONText(ARequest.body, ok);
  if (!ok || !body || !body->IsObject()) {
    Refuse(AResponse, 400, "Der Inhalt der Anfrage ist kein JSON-Objekt.");
    return nullptr;
  }
  return body;
}

void TqxGatewayServer::HandlePublish(const httplib::Request& ARequest, httplib::Response& AResponse) {
  if (!Authorize(ARequest, AResponse, "/publish")) return;
  const TqxPeerID peer = ARequest.get_header_value("X-qx-Peer");
  if (peer.empty()) return Refuse(AResponse, 400, "Die Kopfzeile X-qx-Peer fehlt.");
  PJSON body = Body(ARequest, AResponse);
  if (!body) return;
  if (body->Has("peer") && body->GetSDefault("peer", "") != peer)
    return Refuse(AResponse, 400, "Der Peer im Inhalt weicht von der Kopfzeile X-qx-Peer ab.");
  if (FOptions.PublishDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(FOptions.PublishDelayMs));
  std::vector<TBytes> items;
  if (PJSON envelopes = body->GetN("envelopes"))
    for (size_t i = 0; i < envelopes->Length(); ++i) {
      PJSON item = envelopes->Item(i);
      items.push_back(item && item->IsObject() ? item->GetBytes("e") : TBytes());
    }
  TBytes key;
  const TqxPeerProofResult proof = ProvePeer(ARequest, "/publish", peer, IntroducedKeys(items, peer), key);
  if (proof != TqxPeerProofResult::ppOk)
    return RefusePeer(ARequest, AResponse, "/publish", peer, PeerProofResultText(proof));
  const std::string console = ARequest.get_header_value("key").empty() ? ConsoleOperator(ARequest) : std::string();
  PJSON rejected = NewJSONArray();
  int64_t accepted = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string error = "Das Element enthält keinen Envelope.";
    if (!items[i].empty())
      error = console.empty() ? FCore->Publish(peer, items[i], ARequest.get_header_value("key"), ARequest.remote_addr)
                              : FCore->Publish(peer, items[i], "Konsole", ARequest.remote_addr, console);
    if (error.empty()) {
      ++accepted;
    } else {
      PJSON r = NewJSONObject();
      r->PutI("index", static_cast<int64_t>(i)).PutS("errorMessage", error);
      rejected->Add(r);
    }
  }
  PJSON answer = NewJSONObject();
  answer->PutB("success", true).PutI("accepted", accepted);
  if (rejected->Length() > 0) answer->PutO("rejected", rejected);
  Reply(AResponse, 200, answer);
}

void TqxGatewayServer::HandlePoll(const httplib::Request& ARequest, httplib::Response& AResponse) {
  if (!Authorize(ARequest, AResponse, "/poll")) return;
  const TqxPeerID peer = ARequest.get_header_value("X-qx-Peer");
  if (peer.empty()) return Refuse(AResponse, 400, "Die Kopfzeile X-qx-Peer fehlt.");
  PJSON body = Body(ARequest, AResponse);
  if (!body) return;
  if (body->Has("peer") && body->GetSDefault("peer", "") != peer)
    return Refuse(AResponse, 400, "Der Peer im Inhalt weicht von der Kopfzeile X-qx-Peer ab.");
  int64_t waitSeconds = std::clamp<int64_t>(body->GetIDefault("waitSeconds", 25), 0, FOptions.MaxWaitSeconds);
  TBytes key;
  TqxPeerProofResult proof = ProvePeer(ARequest, "/poll", peer, {}, key);
  // Another key than the peer's is refused, except for the host of a session in handover:
  // its successor may come under the same name and is known by its key only at the resume.
  if (proof == TqxPeerProofResult::ppReplayed || proof == TqxPeerProofResult::ppCrowded ||
      (proof == TqxPeerProofResult::ppWrongKey && !FCore->AwaitsSuccessor(peer)))
    return RefusePeer(ARequest, AResponse, "/poll", peer, PeerProofResultText(proof));
  const bool proven = proof == TqxPeerProofResult::ppOk;
  if (proven) {
    FCore->NotePoll(peer);
    std::unique_lock<std::mutex> lock(FWaitLock);
    auto last = FLastPollEnd.find(peer);
    if (last == FLastPollEnd.end() || SteadyMs() - last->second > kReconnectGapMs) waitSeconds = 0;
  } else {
    waitSeconds = std::min<int64_t>(waitSeconds, kUnprovenWaitSeconds);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  {
    std::unique_lock<std::mutex> lock(FWaitLock);
    ++FWaiting[peer];
    for (;;) {
      // The count is read before looking at the queue: a wake-up after the look changes it.
      const uint64_t seen = FWakeCounts[peer];
      lock.unlock();
      const bool pending = FCore->HasPending(peer);
      lock.lock();
      if ((pending && proven) || FStopping) break;
      if (!FWaitChanged.wait_until(lock, deadline, [&] { return FStopping || FWakeCounts[peer] != seen; })) break;
      if (!proven) break;  // woken: the peer may have introduced itself meanwhile
    }
    if (--FWaiting[peer] == 0) FWaiting.erase(peer);
    if (proven) FLastPollEnd[peer] = SteadyMs();
  }
  if (!proven) proof = ProvePeer(ARequest, "/poll", peer, {}, key);
  std::vector<PqxSharedBytes> items;
  if (proof == TqxPeerProofResult::ppOk) {
    items = FCore->TakeProven(peer, key, FOptions.MaxPollBytes);
    FCore->NotePoll(peer);
  }
  PJSON envelopes = NewJSONArray();
  for (const auto& item : items) {
    PJSON e = NewJSONObject();
    e->PutBytes("e", *item);
    envelopes->Add(e);
  }
  PJSON answer = NewJSONObject();
  answer->PutO("envelopes", envelopes);
  Reply(AResponse, 200, answer);
}

void TqxGatewayServer::HandleGatewayKey(const httplib::Request& ARequest, httplib::Response& AResponse) {
  std::string secret;
  if (!Authorize(ARequest, AResponse, "/gatewaykey", &secret)) return;
  PJSON body = Body(ARequest, AResponse);
  if (!body) return;
  std::string nonce = body->GetSDefault("nonce", "");
  if (nonce.empty() || nonce.size() > kMaxNonceLength)
    return Refuse(AResponse, 400, "Die Anfrage enthält keine gültige Nonce.");
  PJSON answer = NewJSONObject();
  answer->PutB("success", true).PutS("gatewayKey", FGatewayKeyText).PutS("nonce", nonce);
  answer->PutS("proof", GatewayProof(FGatewayKeyText, nonce, secret));
  Reply(AResponse, 200, answer);
}

bool TqxGatewayServer::CheckOperator(const httplib::Request& ARequest, const PJSON& ABody,
                                     httplib::Response& AResponse) {
  int64_t retry = 0;
  switch (FCore->CheckOperator(ABody->GetSDefault("user", ""), ABody->GetSDefault("secret", ""),
                               ARequest.get_header_value("key"), ARequest.remote_addr, &retry)) {
    case TqxOperatorCheck::ocOk: return true;
    case TqxOperatorCheck::ocThrottled:
      AResponse.set_header("Retry-After", std::to_string(retry));
      Refuse(AResponse, 429, Format("Zu viele Fehlversuche. Bitte in %d Sekunden erneut versuchen.", retry));
      return false;
    case TqxOperatorCheck::ocWrong: break;
  }
  Refuse(AResponse, 403, "Benutzer oder Kennwort des Servicemitarbeiters sind falsch.");
  return false;
}

void TqxGatewayServer::HandleSessions(const httplib::Request& ARequest, httplib::Response& AResponse) {
  if (!Authorize(ARequest, AResponse, "/sessions")) return;
  PJSON body = Body(ARequest, AResponse);
  if (!body || !CheckOperator(ARequest, body, AResponse)) return;
  PJSON answer = NewJSONObject();
  answer->PutB("success", true).PutO("sessions", FCore->Sessions());
  Reply(AResponse, 200, answer);
}

void TqxGatewayServer::HandleQuitHost(const httplib::Request& ARequest, httplib::Response& AResponse) {
  if (!Authorize(ARequest, AResponse, "/quithost")) return;
  PJSON body = Body(ARequest, AResponse);
  if (!body || !CheckOperator(ARequest, body, AResponse)) return;
  std::string session = body->GetSDefault("session", "");
  if (!FCore->QuitHost(session)) return Refuse(AResponse, 404, Format("Die Sitzung %s gibt es nicht.", session));
  FLog->Write(LogSafeText(Format("Sitzung %s: %s fordert das Beenden des Hosts an.", session,
                                 body->GetSDefault("user", "").substr(0, 64))));
  PJSON answer = NewJSONObject();
  answer->PutB("success", true);
  Reply(AResponse, 200, answer);
}

void TqxGatewayServer::HandleHealth(const httplib::Request&, httplib::Response& AResponse) {
  PJSON answer = NewJSONObject();
  answer->PutS("status", "ok").PutS("gatewayKey", FGatewayKeyText);
  answer->PutI("sessions", static_cast<int64_t>(FCore->SessionCount()));
  answer->PutI("peers", static_cast<int64_t>(FCore->PeerCount()));
  answer->PutI("droppedLossy", FCore->DroppedLossy());
  answer->PutI("waitingPolls", static_cast<int64_t>(WaitingPolls()));
  answer->PutS("time", FormatIsoUtc(FClock->NowUtc()));
  Reply(AResponse, 200, answer);
}

std::string TqxGatewayServer::ConsoleOperator(const httplib::Request& ARequest) {
  auto login = FConsoleLogins.Authorize(ARequest.get_header_value("Cookie"),
                                        ARequest.get_header_value(TqxConsoleLogins::CsrfHeader), SteadyMs());
  return login ? login->User : std::string();
}

void TqxGatewayServer::RouteConsole() {
  auto dated = [this](void (TqxGatewayServer::*AHandler)(const httplib::Request&, httplib::Response&)) {
    return [this, AHandler](const httplib::Request& ARequest, httplib::Response& AResponse) {
      AResponse.set_header("Date", HttpDateText(FClock->NowUtc()));
      AResponse.set_header("Cache-Control", "no-store");
      (this->*AHandler)(ARequest, AResponse);
    };
  };
  FServer->Post("/console/api/login", dated(&TqxGatewayServer::HandleConsoleLogin));
  FServer->Get("/console/api/me", dated(&TqxGatewayServer::HandleConsoleMe));
  FServer->Post("/console/api/logout", dated(&TqxGatewayServer::HandleConsoleLogout));
  if (FOptions.ConsoleFolder.empty()) return;
  if (!FServer->set_mount_point("/console", FOptions.ConsoleFolder)) {
    FLog->Write(Format("Die Konsole fehlt: Ordner %s nicht gefunden (--console-dir).", FOptions.ConsoleFolder));
    return;
  }
  FServer->Get("/console",
               [](const httplib::Request&, httplib::Response& AResponse) { AResponse.set_redirect("/console/"); });
  FServer->set_file_request_handler([](const httplib::Request&, httplib::Response& AResponse) {
    // Only our own scripts and the gateway; no framing by other sites.
    AResponse.set_header("Content-Security-Policy",
                         "default-src 'self'; img-src 'self' blob: data:; style-src 'self'; script-src 'self'; "
                         "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    AResponse.set_header("X-Content-Type-Options", "nosniff");
    AResponse.set_header("Referrer-Policy", "no-referrer");
    AResponse.set_header("Cache-Control", "no-cache");
  });
}

void TqxGatewayServer::HandleConsoleLogin(const httplib::Request& ARequest, httplib::Response& AResponse) {
  PJSON body = Body(ARequest, AResponse);
  if (!body) return;
  const std::string user = body->GetSDefault("user", "");
  int64_t retry = 0;
  switch (FCore->CheckOperator(user, body->GetSDefault("secret", ""), "Konsole", ARequest.remote_addr, &retry)) {
    case TqxOperatorCheck::ocOk: break;
    case TqxOperatorCheck::ocThrottled:
      AResponse.set_header("Retry-After", std::to_string(retry));
      return Refuse(AResponse, 429, Format("Zu viele Fehlversuche. Bitte in %d Sekunden erneut versuchen.", retry));
    case TqxOperatorCheck::ocWrong:
      FLog->Write(LogSafeText(
          Format("Konsole: Anmeldung als \"%s\" von %s abgewiesen.", user.substr(0, 64), ARequest.remote_addr)));
      return Refuse(AResponse, 403, "Benutzer oder Kennwort des Servicemitarbeiters sind falsch.");
  }
  std::string csrf;
  const std::string token = FConsoleLogins.Create(user, SteadyMs(), csrf);
  AResponse.set_header("Set-Cookie",
                       TqxConsoleLogins::SetCookieText(token, Tls(), TqxConsoleLogins::LifetimeMs / 1000));
  FLog->Write(LogSafeText(Format("Konsole: %s von %s angemeldet.", user.substr(0, 64), ARequest.remote_addr)));
  PJSON answer = NewJSONObject();
  answer->PutB("success", true).PutS("user", user).PutS("csrf", csrf);
  Reply(AResponse, 200, answer);
}

void TqxGatewayServer::HandleConsoleMe(const httplib::Request& ARequest, httplib::Response& AResponse) {
  auto login = FConsoleLogins.Find(
      TqxConsoleLogins::CookieValue(ARequest.get_header_value("Cookie"), TqxConsoleLogins::CookieName), SteadyMs());
  if (!login) return Refuse(AResponse, 401, "Nicht angemeldet.");
  PJSON answer = NewJSONObject();
  answer->PutB("success", true).PutS("user", login->User).PutS("csrf", login->Csrf);
  Reply(AResponse, 200, answer);
}

void TqxGatewayServer::HandleConsoleLogout(const httplib::Request& ARequest, httplib::Response& AResponse) {
  const std::string cookie = ARequest.get_header_value("Cookie");
  if (!FConsoleLogins.Authorize(cookie, ARequest.get_header_value(TqxConsoleLogins::CsrfHeader), SteadyMs()))
    return Refuse(AResponse, 403, "Die Anfrage trägt kein gültiges CSRF-Token.");
  FConsoleLogins.Remove(TqxConsoleLogins::CookieValue(cookie, TqxConsoleLogins::CookieName));
  AResponse.set_header("Set-Cookie", TqxConsoleLogins::SetCookieText("", Tls(), 0));
  PJSON answer = NewJSONObject();
  answer->PutB("success", true);
  Reply(AResponse, 200, answer);
}

}  // namespace qx
