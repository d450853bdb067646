#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/bytes.h"

namespace qx {

inline constexpr std::string_view HttpUserAgent = "quandor-remote/1.0";

using TqxHttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct TqxHttpRequest {
  std::string Method = "POST";  // "POST" or "GET"
  std::string Url;
  TqxHttpHeaders Headers;
  TBytes Body;
  int ConnectTimeoutMs = 15000;
  // Longest wait for the answer once the connection stands.
  int ResponseTimeoutMs = 30000;
};

struct TqxHttpResponse {
  int Status = 0;
  TBytes Body;
  TqxHttpHeaders Headers;  // in arrival order, names as the server wrote them

  // The first header of that name (compared case-insensitively); "" when absent.
  std::string Header(std::string_view AName) const;
  bool HasHeader(std::string_view AName) const;
};

// One HTTP(S) client: never follows redirects, sends HttpUserAgent, keeps connections
// alive between requests where it can. One request at a time per client (calls are
// serialised); use one client per thread for parallel requests.
class IqxHttpClient {
 public:
  virtual ~IqxHttpClient() = default;
  // True when an HTTP answer arrived, whatever its status. False with AError set (the
  // platform's message) when none did: name resolution, connection, TLS, time-out.
  virtual bool TryExecute(const TqxHttpRequest& ARequest, TqxHttpResponse& AResponse, std::string& AError) = 0;
  // From another thread: ends the request in flight soon (it fails) and refuses every later
  // one. Clients that cannot end a request early leave it to its time-out.
  virtual void Abort() {}

  bool TryPost(const std::string& AUrl, const TqxHttpHeaders& AHeaders, const TBytes& ABody, int AConnectTimeoutMs,
               int AResponseTimeoutMs, TqxHttpResponse& AResponse, std::string& AError);
  bool TryGet(const std::string& AUrl, const TqxHttpHeaders& AHeaders, int AConnectTimeoutMs, int AResponseTimeoutMs,
              TqxHttpResponse& AResponse, std::string& AError);
};

using PqxHttpClient = std::shared_ptr<IqxHttpClient>;
using TqxHttpClientFactory = std::function<PqxHttpClient()>;

// The process-wide client factory: the program registers its platform's client at
// start-up (WinHTTP in the host, libcurl in the peers).
void SetDefaultHttpClientFactory(TqxHttpClientFactory AFactory);
TqxHttpClientFactory DefaultHttpClientFactory();
// A new client from the registered factory; without one, a client whose every request
// fails with an error text.
PqxHttpClient NewHttpClient();

// Splits raw header lines ("Name: value" separated by CR LF; status lines and blank
// lines are skipped) into name/value pairs with trimmed values.
void ParseHttpHeaderLines(std::string_view ARaw, TqxHttpHeaders& AHeaders);

}  // namespace qx
