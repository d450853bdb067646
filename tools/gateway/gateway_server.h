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

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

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
  int Threads = 512;                                   // concurrent connections (each long poll holds one)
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
  std::string BaseUrl() const;

 private:
  void Route();
  void HandlePublish(const httplib::Request& ARequest, httplib::Response& AResponse);
  void HandlePoll(const httplib::Request& ARequest, httplib::Response& AResponse);
  void HandleGatewayKey(const httplib::Request& ARequest, httplib::Response& AResponse);
  void HandleSessions(const httplib::Request& ARequest, httplib::Response& AResponse);
  void HandleQuitHost(const httplib::Request& ARequest, httplib::Response& AResponse);
  void HandleHealth(const httplib::Request& ARequest, httplib::Response& AResponse);
  void HandleConsoleLogin(const httplib::Request& ARequest, httplib::Response& AResponse);
  void HandleConsoleMe(const httplib::Request& ARequest, httplib::Response& AResponse);
  void HandleConsoleLogout(const httplib::Request& ARequest, httplib::Response& AResponse);
  void RouteConsole();
  // A relay request of the browser console: the operator's cookie and CSRF token instead of an
  // API signature. Empty: not a console request (or not a valid one).
  std::string ConsoleOperator(const httplib::Request& ARequest);
  bool Tls() const { return !FOptions.CertificateFile.empty() && !FOptions.CertificateKeyFile.empty(); }
  // Checks the signature headers; on failure answers 401 and returns false.
  bool Authorize(const httplib::Request& ARequest, httplib::Response& AResponse, const std::string& APath,
                 std::string* ASecret = nullptr);
  // What can be decided from the headers alone, before any body is read: the API signature,
  // the peer header, the presence and age of the peer proof, the body's size for the route.
  bool CheckHeaders(const httplib::Request& ARequest, httplib::Response& AResponse);
  // The request's peer proof against the peer's key (or AIntroduced keys).
  TqxPeerProofResult ProvePeer(const httplib::Request& ARequest, const std::string& APath, const TqxPeerID& APeer,
                               const std::vector<TBytes>& AIntroduced, TBytes& AKey);
  void RefusePeer(const httplib::Request& ARequest, httplib::Response& AResponse, const std::string& APath,
                  const TqxPeerID& APeer, const std::string& AReason);
  // Parses the body as a JSON object; on failure answers 400 and returns nullptr.
  PJSON Body(const httplib::Request& ARequest, httplib::Response& AResponse);
  bool CheckOperator(const httplib::Request& ARequest, const PJSON& ABody, httplib::Response& AResponse);
  void Reply(httplib::Response& AResponse, int AStatus, const PJSON& ABody);
  void Refuse(httplib::Response& AResponse, int AStatus, const std::string& AText);
  void Woken(const TqxPeerID& APeer);
  void SaveState();
  void TickLoop();

  TqxGatewayServerOptions FOptions;
  std::shared_ptr<TqxGatewayCore> FCore;
  std::shared_ptr<IqxRemoteClock> FClock;
  std::shared_ptr<IqxRemoteLog> FLog;
  std::unique_ptr<httplib::Server> FServer;
  std::thread FListenThread;
  std::thread FTickThread;
  int FPort = 0;
  std::string FGatewayKeyText;
  int FListenSocket = -1;

  // Long polls wait for their peer's wake-up count to change.
  std::mutex FWaitLock;
  std::condition_variable FWaitChanged;
  std::map<TqxPeerID, uint64_t> FWakeCounts;
  std::map<TqxPeerID, int> FWaiting;          // long polls waiting per peer
  std::map<TqxPeerID, int64_t> FLastPollEnd;  // steady milliseconds
  bool FStopping = false;

  std::mutex FSaveLock;
  TqxConsoleLogins FConsoleLogins;
};

}  // namespace qx
