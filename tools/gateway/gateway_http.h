#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qx {

// One HTTP request as the gateway's handlers see it, independent of the library that read it.
struct TqxGatewayRequest {
  std::string Method;
  std::string Path;  // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> Query;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string RemoteAddress;
  int64_t ReceivedMs = 0;  // steady clock, when the headers were in

  // The first value of a header (names compare without case), "" when missing.
  std::string Header(const std::string& AName) const;
  bool HasHeader(const std::string& AName) const;
  std::string Param(const std::string& AName) const;
};

struct TqxGatewayResponse {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string File;    // streamed from this file instead of Body when set
  bool Close = false;  // the connection ends after this answer

  void SetHeader(const std::string& AName, const std::string& AValue);
  bool HasHeader(const std::string& AName) const;
  void SetContent(std::string ABody, const std::string& AType);
  void Redirect(const std::string& ALocation);
};

// Sends the answer; callable once, from any thread.
using TqxGatewayReply = std::function<void(TqxGatewayResponse&&)>;

struct TqxHttpServerOptions {
  std::string Address = "127.0.0.1";
  int Port = 0;                                     // 0 picks a free port
  std::string CertificateFile, CertificateKeyFile;  // TLS when both are set
  int IoThreads = 2;
  int Workers = 2;  // threads for handlers that may take long
  int Backlog = 4096;
  int IdleSeconds = 120;       // a kept-alive connection without a request is closed
  int TransferSeconds = 600;   // longest time for reading a body or writing an answer
  size_t HeaderLimit = 16384;  // request line and headers
};

struct TqxHttpServerHandlers {
  // On an io thread, once the headers are read: false answers with AResponse and closes the
  // connection without reading the body. ABodyLimit is the most the body may then have.
  std::function<bool(const TqxGatewayRequest&, TqxGatewayResponse&, size_t& ABodyLimit)> OnHeaders;
  // On an io thread, with the body read; must end with one call of AReply (maybe later, from
  // any thread). Long work belongs on Work().
  std::function<void(std::shared_ptr<TqxGatewayRequest>, TqxGatewayReply)> OnRequest;
  // Every answer passes here just before it is written, the transport's own refusals too.
  std::function<void(TqxGatewayResponse&)> OnAnswer;
};

// A cancellable one-shot timer of TqxEventHttpServer.
class TqxServerTimer;
using PqxServerTimer = std::shared_ptr<TqxServerTimer>;

// An event-driven HTTP/1.1 server (Boost.Beast over Asio, TLS through OpenSSL): a few io
// threads serve every connection, a request that waits costs no thread.
class TqxEventHttpServer {
 public:
  TqxEventHttpServer();
  ~TqxEventHttpServer();
  TqxEventHttpServer(const TqxEventHttpServer&) = delete;
  TqxEventHttpServer& operator=(const TqxEventHttpServer&) = delete;

  // Binds and listens; AError says why not (the certificate's text is the caller's).
  enum class TStartResult { srOk, srCertificate, srListen };
  TStartResult Start(const TqxHttpServerOptions& AOptions, TqxHttpServerHandlers AHandlers, std::string& AError);
  // Stops accepting, waits up to AGraceMs for answers in flight, then ends every connection.
  void Stop(int AGraceMs);
  int Port() const { return FPort; }
  // Runs AWork on a worker thread.
  void Work(std::function<void()> AWork);
  // Calls AFire on an io thread after AMs unless cancelled first.
  PqxServerTimer After(int64_t AMs, std::function<void()> AFire);
  void Cancel(const PqxServerTimer& ATimer);
  // Requests whose headers are read and whose answers are not yet written.
  size_t InFlight() const { return FInFlight.load(); }
  size_t Connections() const { return FConnections.load(); }

  struct TImpl;

 private:
  int FPort = 0;
  std::atomic<size_t> FInFlight{0};
  std::atomic<size_t> FConnections{0};
  std::unique_ptr<TImpl> FImpl;  // last: its connections count themselves off as they end
};

// Raises the open-file limit as far as allowed; the limit in force afterwards.
uint64_t RaiseOpenFileLimit(uint64_t AWanted);

}  // namespace qx
