/*
 * Runs HTTP requests synchronously through WinHTTP behind the IqxHttpClient interface. Each client
 * opens one session with the system's proxy settings and redirects switched off. TryExecute then
 * splits the URL, opens a fresh connection and request handle per call, sends headers and body,
 * and reads the status, raw headers and whole body into the response. A mutex lets one client run
 * only one request at a time. Every failure becomes a readable text, with German fallbacks for
 * codes the system cannot describe.
 */
#include "transport/win/winhttp_client.h"

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <mutex>

#include "core/win/win_text.h"
#include "utils/format.h"

namespace qx {

namespace {

// Deleter that lets unique_ptr close WinHTTP handles on every return path; a null handle is
// skipped.
struct TInternetCloser {
  void operator()(void* AHandle) const {
    if (AHandle) WinHttpCloseHandle(AHandle);
  }
};
using THandle = std::unique_ptr<void, TInternetCloser>;

// Asks winhttp.dll's message table first and the system table second, and trims the trailing CR,
// LF and spaces. FormatMessageW allocates the buffer, so LocalFree releases it whether or not any
// text came back.
std::string WinHttpErrorText(DWORD ACode) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), ACode, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n && buffer) {
    text = Utf8FromWide(std::wstring_view(buffer, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (buffer) LocalFree(buffer);
  if (!text.empty()) return text;
  // Systems without the message table (wine) still get a readable text.
  switch (ACode) {
    case ERROR_WINHTTP_TIMEOUT: text = "Zeitüberschreitung bei der Anfrage an den Server"; break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: text = "Der Servername konnte nicht aufgelöst werden"; break;
    case ERROR_WINHTTP_CANNOT_CONNECT: text = "Es konnte keine Verbindung mit dem Server hergestellt werden"; break;
    case ERROR_WINHTTP_CONNECTION_ERROR: text = "Die Verbindung mit dem Server wurde unterbrochen"; break;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: text = "Die Adresse ist ungültig"; break;
    case ERROR_WINHTTP_SECURE_FAILURE: text = "Die sichere Verbindung zum Server ist fehlgeschlagen"; break;
    default: text = "Netzwerkfehler"; break;
  }
  // Only the fallback text gets the numeric code appended; a text found in the message tables is
  // returned without it.
  return Format("%s (WinHTTP-Fehler %u).", text, static_cast<unsigned>(ACode));
}

class TqxWinHttpClient : public IqxHttpClient {
 public:
  // When both WinHttpOpen attempts fail, FOpenError keeps the cause, so every later TryExecute
  // reports that cause instead of a generic error.
  TqxWinHttpClient() {
    const std::wstring agent = WideFromUtf8(HttpUserAgent);
    // The system's proxy settings including auto-configuration; older systems know only
    // the static default.
    FSession.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!FSession)
      FSession.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
    if (FSession) {
      // Redirects are refused here for the whole session and again per request, so a 3xx answer
      // comes back to the caller as its own status and is not followed.
      DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
      WinHttpSetOption(FSession.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
    } else {
      FOpenError = GetLastError();
    }
  }

  bool TryExecute(const TqxHttpRequest& ARequest, TqxHttpResponse& AResponse, std::string& AError) override {
    // Serialises requests on this client: a second thread waits until the first request ends,
    // including all of its timeouts.
    std::lock_guard<std::mutex> lock(FLock);
    // Both outputs are reset so that a failed call never leaves an earlier answer or error behind.
    AResponse = TqxHttpResponse();
    AError.clear();
    if (!FSession) return Fail(FOpenError, AError);

    const std::wstring url = WideFromUtf8(ARequest.Url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // Lengths of -1 make WinHttpCrackUrl return pointers into url instead of copies, so url must
    // stay alive while host and path are built from it.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return Fail(GetLastError(), AError);
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
      return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME, AError);
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath ? std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) : std::wstring());
    if (parts.lpszExtraInfo) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    THandle connection(WinHttpConnect(FSession.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return Fail(GetLastError(), AError);
    const std::wstring method = WideFromUtf8(ARequest.Method);
    THandle request(WinHttpOpenRequest(connection.get(), method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return Fail(GetLastError(), AError);

    // Timeouts that are zero or negative are raised to 1 ms, so an unset value is never handed to
    // WinHTTP.
    const int connectMs = ARequest.ConnectTimeoutMs > 0 ? ARequest.ConnectTimeoutMs : 1;
    const int responseMs = ARequest.ResponseTimeoutMs > 0 ? ARequest.ResponseTimeoutMs : 1;
    // The connect limit also bounds name resolution and sending; the response limit also bounds
    // each read of the body.
    WinHttpSetTimeouts(request.get(), connectMs, connectMs, responseMs, responseMs);
    // The wait for the answer's headers has a limit of its own.
    DWORD responseTimeout = static_cast<DWORD>(responseMs);
    WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseTimeout, sizeof(responseTimeout));
    DWORD feature = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature));

    std::wstring headers;
    for (const auto& h : ARequest.Headers) headers += WideFromUtf8(h.first + ": " + h.second + "\r\n");
    // WinHTTP takes a non-const pointer; the body is only read.
    void* body = ARequest.Body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<uint8_t*>(ARequest.Body.data());
    const DWORD bodySize = static_cast<DWORD>(ARequest.Body.size());
    // Added with "replace" so that a request's own User-Agent wins over the session's.
    if (!headers.empty() && !WinHttpAddRequestHeaders(request.get(), headers.c_str(), static_cast<DWORD>(-1),
                                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return Fail(GetLastError(), AError);
    // The total length equals the data passed in, so the whole body goes out in this one call.
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, bodySize, bodySize, 0))
      return Fail(GetLastError(), AError);
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return Fail(GetLastError(), AError);

    DWORD status = 0, size = sizeof(status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return Fail(GetLastError(), AError);

    // The first query passes no buffer only to learn the size in bytes. Headers are optional: when
    // this step fails, Headers stays empty and the request still succeeds.
    size = 0;
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0) {
      // One extra wchar_t leaves room for the terminator; the resize below then trims to the byte
      // size WinHTTP reports.
      std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
      if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                              &size, WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(size / sizeof(wchar_t));
        ParseHttpHeaderLines(Utf8FromWide(raw), AResponse.Headers);
      }
    }

    // Reads until WinHTTP reports no more data. A read may return less than was available, so the
    // body is trimmed to what actually arrived.
    for (;;) {
      DWORD available = 0;
      // A failure partway through the body discards the partial response through the
      // three-argument Fail.
      if (!WinHttpQueryDataAvailable(request.get(), &available)) return Fail(GetLastError(), AError, AResponse);
      if (available == 0) break;
      size_t at = AResponse.Body.size();
      AResponse.Body.resize(at + available);
      DWORD read = 0;
      if (!WinHttpReadData(request.get(), AResponse.Body.data() + at, available, &read))
        return Fail(GetLastError(), AError, AResponse);
      AResponse.Body.resize(at + read);
      if (read == 0) break;
    }
    // Status is set only here, so a call that returned false leaves Status at its default.
    AResponse.Status = static_cast<int>(status);
    return true;
  }

 private:
  static bool Fail(DWORD ACode, std::string& AError) {
    AError = WinHttpErrorText(ACode);
    return false;
  }
  static bool Fail(DWORD ACode, std::string& AError, TqxHttpResponse& AResponse) {
    AResponse = TqxHttpResponse();
    return Fail(ACode, AError);
  }

  std::mutex FLock;
  THandle FSession;
  DWORD FOpenError = 0;
};

}  // namespace

// Every call creates a separate client with its own session and lock.
PqxHttpClient NewWinHttpClient() { return std::make_shared<TqxWinHttpClient>(); }

}  // namespace qx
