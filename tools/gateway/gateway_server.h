#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/intf.h"
#include "gateway_console.h"
#include "gateway_core.h"
#include "gateway_http.h"

namespace qx {

struct TqxGatewayServerOptions {
  std::string Address = "127.0.0.1";
  int Port = 8780;  // 0 picks a free port
  // TLS when both are set (PEM files).
  std::string CertificateFile;
  std::string CertificateKeyFile;
  std::map<std::string, std::string> ApiKeys;  // key -> secret
  // Accept unsigned relay and side requests; only for a gateway nobody else can reach.
  bool AllowUnsigned = false;
  int64_t SignatureWindowMs = 5 * 60 * 1000;
  int MaxWaitSeconds = 60;                             // longest long-poll wait granted
  size_t MaxPollBytes = 8u << 20;                      // envelope bytes per poll answer (at least one envelope)
  int PublishDelayMs = 0;                              // holds every publish answer back (slow-link tests)
  int Threads = 2;                                     // io threads; a waiting long poll holds none
  int IdleSeconds = 120;                               // a kept-alive connection without a request is closed
  int Backlog = 4096;                                  // connections waiting to be accepted (the system may cap it)
  std::string StateFile;                               // sessions survive a restart when set
  std::string UpdateFolder;                            // published program updates; empty: none
  std::string ConsoleFolder = QX_DEFAULT_CONSOLE_DIR;  // the browser console's files; empty: none
};

// The gateway's HTTP face around TqxGatewayCore: relay ("publish", "poll"), side requests
// ("gatewaykey", "sessions", "quithost") and "/health". Every answer carries a "Date".
class TqxGatewayServer {
 public:
  TqxGatewayServer(TqxGatewayServerOptions AOptions, std::shared_ptr<TqxGatewayCore> ACore,
                   std::shared_ptr<IqxRemoteClock> AClock, std::shared_ptr<IqxRemoteLog> ALog);
  ~TqxGatewayServer();
  TqxGatewayServer(const TqxGatewayServer&) = delete;
  TqxGatewayServer& operator=(const TqxGatewayServer&) = delete;

  // Loads the saved sessions, binds and starts serving on a thread of its own.
  bool Start(std::string& AError);
  // Ends every long poll, stops serving and saves the sessions.
  void Stop();
  int Port() const { return FPort; }
  // Long polls now waiting for envelopes.
  size_t WaitingPolls();
  // Connections now open.
  size_t Connections() const;
  std::string BaseUrl() const;

 private:
  struct TParkedPoll;
  using PParkedPoll = std::shared_ptr<TParkedPoll>;
  using THandler = void (TqxGatewayServer::*)(const TqxGatewayRequest&, TqxGatewayResponse&);
  bool OnHeaders(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse, size_t& ALimit);
  void Dispatch(std::shared_ptr<TqxGatewayRequest> ARequest, TqxGatewayReply AReply);
  void Run(const std::shared_ptr<TqxGatewayRequest>& ARequest, const TqxGatewayReply& AReply, THandler AHandler,
           bool AConsole);
  // Runs AWork; an exception becomes a 500 answer and a log line.
  void Guarded(TqxGatewayResponse& AResponse, const std::function<void()>& AWork);
  // Dates every answer and gives error statuses their JSON body.
  void Finish(TqxGatewayResponse& AResponse);
  void HandlePublish(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse);
  // A poll in two steps: what can be decided at once (refusal, or the poll to answer or park),
  // then the answer once it was woken, timed out or the server stops.
  PParkedPoll CheckPoll(const std::shared_ptr<TqxGatewayRequest>& ARequest, const TqxGatewayReply& AReply,
                        TqxGatewayResponse& AResponse);
  void Wait(const PParkedPoll& APoll);
  // True for the one caller that took the poll out of the waiting ones.
  bool Unpark(const PParkedPoll& APoll);
  void AnswerPoll(const PParkedPoll& APoll);
  void HandleUpdate(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse);
  void HandleConsoleFile(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse);
  void HandleGatewayKey(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse);
  void HandleSessions(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse);
  void HandleQuitHost(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse);
  void HandleHealth(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse);
  void HandleConsoleLogin(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse);
  void HandleConsoleMe(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse);
  void HandleConsoleLogout(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse);
  // A relay request of the browser console: the operator's cookie and CSRF token instead of an
  // API signature. Empty: not a console request (or not a valid one).
  std::string ConsoleOperator(const TqxGatewayRequest& ARequest);
  bool Tls() const { return !FOptions.CertificateFile.empty() && !FOptions.CertificateKeyFile.empty(); }
  // Checks the signature headers; on failure answers 401 and returns false.
  bool Authorize(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse, const std::string& APath,
                 std::string* ASecret = nullptr);
  // What can be decided from the headers alone, before any body is read: the API signature,
  // the peer header, the presence and age of the peer proof, the body's size for the route.
  bool CheckHeaders(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse);
  // The request's peer proof against the peer's key (or AIntroduced keys).
  TqxPeerProofResult ProvePeer(const TqxGatewayRequest& ARequest, const std::string& APath, const TqxPeerID& APeer,
                               const std::vector<TBytes>& AIntroduced, TBytes& AKey);
  void RefusePeer(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse, const std::string& APath,
                  const TqxPeerID& APeer, const std::string& AReason);
  // Parses the body as a JSON object; on failure answers 400 and returns nullptr.
  PJSON Body(const TqxGatewayRequest& ARequest, TqxGatewayResponse& AResponse);
  bool CheckOperator(const TqxGatewayRequest& ARequest, const PJSON& ABody, TqxGatewayResponse& AResponse);
  void Reply(TqxGatewayResponse& AResponse, int AStatus, const PJSON& ABody);
  void Refuse(TqxGatewayResponse& AResponse, int AStatus, const std::string& AText);
  void Woken(const TqxPeerID& APeer);
  void SaveState();
  void RequestSave();
  void SaveLoop();
  void TickLoop();

  TqxGatewayServerOptions FOptions;
  std::shared_ptr<TqxGatewayCore> FCore;
  std::shared_ptr<IqxRemoteClock> FClock;
  std::shared_ptr<IqxRemoteLog> FLog;
  std::unique_ptr<TqxEventHttpServer> FHttp;
  std::thread FTickThread;
  int FPort = 0;
  std::string FGatewayKeyText;
  bool FConsoleFiles = false;

  // Long polls parked per peer until their peer gets something, their time is up or the
  // server stops; none holds a thread meanwhile.
  std::mutex FWaitLock;
  std::condition_variable FWaitChanged;  // wakes the tick loop at a stop
  std::map<TqxPeerID, std::vector<PParkedPoll>> FParked;
  size_t FParkedCount = 0;
  std::map<TqxPeerID, int64_t> FLastPollEnd;  // steady milliseconds
  bool FStopping = false;

  std::mutex FSaveLock;  // one writer of the state file at a time
  std::mutex FSaveWantLock;
  std::condition_variable FSaveWake;
  bool FSaveWanted = false, FSaveQuit = false;
  std::thread FSaveThread;
  TqxConsoleLogins FConsoleLogins;
};

}  // namespace qx
