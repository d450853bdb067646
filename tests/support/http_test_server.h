#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/http_client.h"

namespace qx::test {

struct TRecordedRequest {
  std::string Method;
  std::string Path;  // with the query, as the client sent it
  std::string Body;
  TqxHttpHeaders Headers;
  int64_t ArrivalMs = 0;  // steady clock

  std::string Header(const std::string& AName) const;
  bool HasHeader(const std::string& AName) const;
};

struct TScriptedResponse {
  int Status = 200;
  std::string Body = "{}";
  TqxHttpHeaders Headers;
  int DelayMs = 0;
  // Answer only when ReleaseHeld or Stop is called.
  bool Hold = false;
};

// A loopback HTTP server on 127.0.0.1 (a free port) for tests of clients and transports:
// records every request on arrival and answers what the handler returns (status, body,
// headers, after a delay or when released).
class THttpTestServer {
 public:
  using THandler = std::function<TScriptedResponse(const TRecordedRequest&)>;

  THttpTestServer();
  ~THttpTestServer();
  THttpTestServer(const THttpTestServer&) = delete;
  THttpTestServer& operator=(const THttpTestServer&) = delete;

  std::string BaseUrl() const;  // "http://127.0.0.1:port"
  int Port() const { return FPort; }
  void SetHandler(THandler AHandler);

  std::vector<TRecordedRequest> Requests();
  std::vector<TRecordedRequest> Requests(const std::string& APath);
  size_t Count(const std::string& APath);
  // Bounded wait until at least ACount requests for APath have arrived.
  bool WaitForCount(const std::string& APath, size_t ACount, int ATimeoutMs = 20000);
  // Bounded wait until at least ACount answers have been handed to the server for sending.
  bool WaitForAnswered(size_t ACount, int ATimeoutMs = 20000);
  size_t Answered();

  // Lets every answer held so far go out.
  void ReleaseHeld();
  // Ends every wait and stops listening; requests in flight get their answers.
  void Stop();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  int FPort = 0;
};

// The platform's HTTP client as the product uses it: WinHTTP on Windows, libcurl elsewhere.
PqxHttpClient NewPlatformHttpClient();

// Polls ACondition until it holds or ATimeoutMs passed; true when it held.
bool WaitUntil(const std::function<bool()>& ACondition, int ATimeoutMs = 20000);

}  // namespace qx::test
