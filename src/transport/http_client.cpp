/*
 * Holds the process-wide HTTP client factory, builds GET and POST requests on top of each client's
 * TryExecute, and parses raw header blocks. NewHttpClient always returns a client. Without a
 * factory, or when the factory returns null, the client it gives fails every request with an error
 * text.
 */
#include "transport/http_client.h"

#include <mutex>

#include "utils/unicode.h"

namespace qx {

namespace {

// The lock guards only reading and replacing the factory; NewHttpClient calls the factory outside
// the lock.
std::mutex GFactoryLock;
TqxHttpClientFactory GFactory;

class TqxMissingHttpClient : public IqxHttpClient {
 public:
  bool TryExecute(const TqxHttpRequest&, TqxHttpResponse& AResponse, std::string& AError) override {
    // The response is reset, so the caller does not see data left over from an earlier request.
    AResponse = TqxHttpResponse();
    AError = "Kein HTTP-Client eingerichtet.";
    return false;
  }
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Only the end of the line drops CR and LF, which removes the CR left behind by CRLF line
  // endings after splitting on LF.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// The first header whose name matches under SameTextAscii wins. An absent header and an empty
// value both give an empty string; HasHeader tells the two apart.
std::string TqxHttpResponse::Header(std::string_view AName) const {
  for (const auto& h : Headers)
    if (SameTextAscii(h.first, AName)) return h.second;
  return std::string();
}

bool TqxHttpResponse::HasHeader(std::string_view AName) const {
  for (const auto& h : Headers)
    if (SameTextAscii(h.first, AName)) return true;
  return false;
}

bool IqxHttpClient::TryPost(const std::string& AUrl, const TqxHttpHeaders& AHeaders, const TBytes& ABody,
                            int AConnectTimeoutMs, int AResponseTimeoutMs, TqxHttpResponse& AResponse,
                            std::string& AError) {
  TqxHttpRequest r;
  r.Method = "POST";
  r.Url = AUrl;
  r.Headers = AHeaders;
  r.Body = ABody;
  r.ConnectTimeoutMs = AConnectTimeoutMs;
  r.ResponseTimeoutMs = AResponseTimeoutMs;
  return TryExecute(r, AResponse, AError);
}

bool IqxHttpClient::TryGet(const std::string& AUrl, const TqxHttpHeaders& AHeaders, int AConnectTimeoutMs,
                           int AResponseTimeoutMs, TqxHttpResponse& AResponse, std::string& AError) {
  TqxHttpRequest r;
  r.Method = "GET";
  r.Url = AUrl;
  r.Headers = AHeaders;
  r.ConnectTimeoutMs = AConnectTimeoutMs;
  r.ResponseTimeoutMs = AResponseTimeoutMs;
  return TryExecute(r, AResponse, AError);
}

void SetDefaultHttpClientFactory(TqxHttpClientFactory AFactory) {
  std::lock_guard<std::mutex> lock(GFactoryLock);
  GFactory = std::move(AFactory);
}

TqxHttpClientFactory DefaultHttpClientFactory() {
  std::lock_guard<std::mutex> lock(GFactoryLock);
  return GFactory;
}

PqxHttpClient NewHttpClient() {
  TqxHttpClientFactory f = DefaultHttpClientFactory();
  PqxHttpClient c = f ? f() : nullptr;
  return c ? c : std::make_shared<TqxMissingHttpClient>();
}

void ParseHttpHeaderLines(std::string_view ARaw, TqxHttpHeaders& AHeaders) {
  while (!ARaw.empty()) {
    size_t end = ARaw.find('\n');
    std::string_view line = ARaw.substr(0, end);
    // A last line without an LF is still parsed, and the loop ends once nothing is left.
    ARaw = end == std::string_view::npos ? std::string_view() : ARaw.substr(end + 1);
    line = Trim(line);
    size_t colon = line.find(':');
    // Status lines ("HTTP/1.1 200 OK") carry no colon before the first blank.
    if (colon == std::string_view::npos || colon == 0 || line.substr(0, colon).find(' ') != std::string_view::npos)
      continue;
    // Example: "Content-Type:  text/html" followed by CR yields the name "Content-Type" and the
    // value "text/html". Repeated names are appended rather than merged.
    AHeaders.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
}

}  // namespace qx
