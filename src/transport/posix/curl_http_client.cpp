/*
 * Implements the libcurl-backed HTTP client, with one easy handle per client that is reused across
 * requests, so curl_easy_reset keeps its connection cache and keep-alive connections survive. Each
 * TryExecute runs under FLock, sets every option again and collects the body and header lines into
 * the caller's response through static callbacks. A failed transfer becomes an error text and an
 * empty response. Abort, called from another thread, sets an atomic flag that the progress and
 * socket-open callbacks check. It also shuts down every socket this client opened, tracked in a
 * set under FSocketLock, so a transfer blocked waiting for the server wakes at once.
 */
#include "transport/posix/curl_http_client.h"

#include <curl/curl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

namespace qx {

namespace {

// curl_global_init must run once before any easy handle exists and is not thread-safe, so
// call_once lets whichever client constructor comes first do it.
void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns the header list of one request and frees it when TryExecute returns, after
// curl_easy_perform, which only reads the list through the pointer set as CURLOPT_HTTPHEADER.
struct TCurlHeaderList {
  curl_slist* List = nullptr;
  ~TCurlHeaderList() { curl_slist_free_all(List); }
  void Add(const std::string& ALine) { List = curl_slist_append(List, ALine.c_str()); }
};

// Appends each body chunk to the TBytes given as WRITEDATA; returning the full byte count tells
// libcurl the chunk was taken, and any other value would abort the transfer.
size_t WriteBody(char* AData, size_t ASize, size_t ACount, void* AUser) {
  auto* body = static_cast<TBytes*>(AUser);
  body->insert(body->end(), AData, AData + ASize * ACount);
  return ASize * ACount;
}

// libcurl calls this once per header line, including the status line and the closing blank line;
// ParseHttpHeaderLines skips the blank one.
size_t WriteHeader(char* AData, size_t ASize, size_t ACount, void* AUser) {
  auto* headers = static_cast<TqxHttpHeaders*>(AUser);
  std::string_view line(AData, ASize * ACount);
  // A new status line starts a new answer (after "100 Continue"): only the last one counts.
  if (line.substr(0, 5) == "HTTP/")
    headers->clear();
  else
    ParseHttpHeaderLines(line, *headers);
  return ASize * ACount;
}

class TqxCurlHttpClient : public IqxHttpClient {
 public:
  TqxCurlHttpClient() {
    EnsureCurlGlobal();
    // curl_easy_init can return null; the client then fails each request with an error text
    // instead of throwing.
    FHandle = curl_easy_init();
  }
  ~TqxCurlHttpClient() override {
    if (FHandle) curl_easy_cleanup(FHandle);
  }

  bool TryExecute(const TqxHttpRequest& ARequest, TqxHttpResponse& AResponse, std::string& AError) override {
    // The handle, its options and the pointers into AResponse belong to one transfer at a time, so
    // concurrent callers queue here.
    std::lock_guard<std::mutex> lock(FLock);
    AResponse = TqxHttpResponse();
    AError.clear();
    if (!FHandle) {
      AError = "libcurl konnte nicht initialisiert werden.";
      return false;
    }
    // FAborted is never cleared, so an aborted client refuses every later request.
    if (FAborted.load()) {
      AError = kAbortedText;
      return false;
    }
    // Reset keeps the connection cache, so keep-alive connections are reused.
    curl_easy_reset(FHandle);
    // libcurl writes its detailed message here and needs at least CURL_ERROR_SIZE bytes; zeroing
    // it lets the error path tell "nothing written" from a message.
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    TCurlHeaderList headers;
    bool hasContentType = false;
    for (const auto& h : ARequest.Headers) {
      headers.Add(h.first + ": " + h.second);
      // Exact-length, case-insensitive match on the header name, so "content-type" counts and
      // "Content-Type-X" does not.
      if (h.first.size() == 12 && curl_strnequal(h.first.c_str(), "Content-Type", 12)) hasContentType = true;
    }
    // No "Expect: 100-continue" round trip and no form content type nobody asked for.
    headers.Add("Expect:");
    if (!hasContentType) headers.Add("Content-Type:");

    // A zero would mean libcurl's default or no limit, so non-positive values become 1 ms; e.g.
    // ConnectTimeoutMs 0 and ResponseTimeoutMs 30000 give 1 ms to connect and 30001 ms in total.
    const long connectMs = ARequest.ConnectTimeoutMs > 0 ? ARequest.ConnectTimeoutMs : 1;
    const long responseMs = ARequest.ResponseTimeoutMs > 0 ? ARequest.ResponseTimeoutMs : 1;
    curl_easy_setopt(FHandle, CURLOPT_URL, ARequest.Url.c_str());
    curl_easy_setopt(FHandle, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl copies string options, so the temporary std::string may end with this statement.
    curl_easy_setopt(FHandle, CURLOPT_USERAGENT, std::string(HttpUserAgent).c_str());
    curl_easy_setopt(FHandle, CURLOPT_FOLLOWLOCATION, 0L);
    // Without signals for time-outs, which is what libcurl requires when several threads use it.
    curl_easy_setopt(FHandle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(FHandle, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    // libcurl knows only a total limit: the connection's share plus the answer's.
    curl_easy_setopt(FHandle, CURLOPT_TIMEOUT_MS, connectMs + responseMs);
    curl_easy_setopt(FHandle, CURLOPT_HTTPHEADER, headers.List);
    curl_easy_setopt(FHandle, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(FHandle, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(FHandle, CURLOPT_WRITEDATA, &AResponse.Body);
    curl_easy_setopt(FHandle, CURLOPT_HEADERFUNCTION, &WriteHeader);
    curl_easy_setopt(FHandle, CURLOPT_HEADERDATA, &AResponse.Headers);
    // Our own sockets, so that Abort can wake a transfer that waits for the server.
    curl_easy_setopt(FHandle, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    curl_easy_setopt(FHandle, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(FHandle, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket);
    curl_easy_setopt(FHandle, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(FHandle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(FHandle, CURLOPT_XFERINFOFUNCTION, &Progress);
    curl_easy_setopt(FHandle, CURLOPT_XFERINFODATA, this);
    // Any method other than GET sends the body as POST data.
    if (ARequest.Method == "GET") {
      curl_easy_setopt(FHandle, CURLOPT_HTTPGET, 1L);
    } else {
      // A null POSTFIELDS pointer would make libcurl read the body through the read callback, and
      // an empty vector's data() may be null, so an empty body uses this static empty string.
      static const char kEmpty[] = "";
      curl_easy_setopt(FHandle, CURLOPT_POST, 1L);
      // libcurl does not copy POSTFIELDS; ARequest.Body is only read through the caller's
      // reference, which outlives curl_easy_perform.
      curl_easy_setopt(FHandle, CURLOPT_POSTFIELDS,
                       ARequest.Body.empty() ? kEmpty : reinterpret_cast<const char*>(ARequest.Body.data()));
      curl_easy_setopt(FHandle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ARequest.Body.size()));
      // Only the method word changes (e.g. "PUT"); the body is still sent as set above.
      if (ARequest.Method != "POST") curl_easy_setopt(FHandle, CURLOPT_CUSTOMREQUEST, ARequest.Method.c_str());
    }

    CURLcode rc = curl_easy_perform(FHandle);
    // A transfer that completed while Abort ran still counts as failed, so a request in flight
    // during Abort always fails.
    if (rc == CURLE_OK && FAborted.load()) rc = CURLE_ABORTED_BY_CALLBACK;
    if (rc != CURLE_OK) {
      // Error text in order of preference: the abort text, then libcurl's detailed buffer, then
      // the generic text for the code.
      AError = FAborted.load()  ? std::string(kAbortedText)
               : errorBuffer[0] ? std::string(errorBuffer)
                                : std::string(curl_easy_strerror(rc));
      // Drops any partial body and headers the callbacks collected before the failure.
      AResponse = TqxHttpResponse();
      return false;
    }
    long status = 0;
    // The status of the last answer, i.e. the final one after any "100 Continue".
    curl_easy_getinfo(FHandle, CURLINFO_RESPONSE_CODE, &status);
    AResponse.Status = static_cast<int>(status);
    return true;
  }

  void Abort() override {
    // The flag is set before the sockets are walked, and OpenSocket checks it under the same lock,
    // so a socket opened during or after this loop is refused instead of missed.
    FAborted.store(true);
    std::lock_guard<std::mutex> lock(FSocketLock);
    // shutdown, not close: the descriptor stays libcurl's and is still closed through CloseSocket,
    // while blocked reads and writes on it return at once.
    for (curl_socket_t s : FSockets) ::shutdown(s, SHUT_RDWR);
  }

 private:
  static constexpr const char* kAbortedText = "Die Anfrage wurde abgebrochen.";

  // Refuses new sockets once aborted; SOCK_CLOEXEC keeps child processes from inheriting them.
  static curl_socket_t OpenSocket(void* AUser, curlsocktype, curl_sockaddr* AAddress) {
    auto* self = static_cast<TqxCurlHttpClient*>(AUser);
    std::lock_guard<std::mutex> lock(self->FSocketLock);
    if (self->FAborted.load()) return CURL_SOCKET_BAD;
    const curl_socket_t s = ::socket(AAddress->family, AAddress->socktype | SOCK_CLOEXEC, AAddress->protocol);
    if (s != CURL_SOCKET_BAD) self->FSockets.insert(s);
    return s;
  }
  // Removed from the set before close, so Abort never shuts down a descriptor number the system
  // has already handed out again.
  static int CloseSocket(void* AUser, curl_socket_t ASocket) {
    auto* self = static_cast<TqxCurlHttpClient*>(AUser);
    std::lock_guard<std::mutex> lock(self->FSocketLock);
    self->FSockets.erase(ASocket);
    return ::close(ASocket);
  }
  // libcurl calls this regularly during a transfer, even while nothing arrives; a non-zero return
  // ends it with CURLE_ABORTED_BY_CALLBACK.
  static int Progress(void* AUser, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<TqxCurlHttpClient*>(AUser)->FAborted.load() ? 1 : 0;
  }

  std::mutex FLock;
  CURL* FHandle = nullptr;
  std::atomic<bool> FAborted{false};
  std::mutex FSocketLock;  // Abort reads the set from another thread
  std::set<curl_socket_t> FSockets;
};

}  // namespace

PqxHttpClient NewCurlHttpClient() { return std::make_shared<TqxCurlHttpClient>(); }

}  // namespace qx
