#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qx {

// Operators logged in to the browser console. The browser holds only a random token in an
// HttpOnly cookie and a CSRF token it sends as a header; the gateway keeps the tokens as
// SHA-256, so its memory reveals no usable cookie.
struct TqxConsoleLogin {
  std::string User;
  std::string Csrf;
  int64_t CreatedMs = 0;
  int64_t LastUsedMs = 0;
};

class TqxConsoleLogins {
 public:
  static constexpr const char* CookieName = "qxconsole";
  static constexpr const char* CsrfHeader = "X-qx-Csrf";
  static constexpr int64_t IdleMs = 60LL * 60 * 1000;           // an hour without a request ends it
  static constexpr int64_t LifetimeMs = 12LL * 60 * 60 * 1000;  // a working day at most
  static constexpr size_t MaxLogins = 10000;

  // A new log-in; returns the cookie token and fills ACsrf.
  std::string Create(const std::string& AUser, int64_t ANowMs, std::string& ACsrf);
  // The log-in of a cookie token, refreshed; nothing for an unknown or expired token.
  std::optional<TqxConsoleLogin> Find(const std::string& AToken, int64_t ANowMs);
  // A request that changes something: the cookie's log-in, and the header's token must match.
  std::optional<TqxConsoleLogin> Authorize(const std::string& ACookieHeader, const std::string& ACsrfHeader,
                                           int64_t ANowMs);
  void Remove(const std::string& AToken);
  size_t Count();

  // The value of cookie AName in a Cookie header; empty when absent.
  static std::string CookieValue(const std::string& ACookieHeader, const std::string& AName);
  // Set-Cookie for a token (AMaxAgeSeconds 0 deletes it).
  static std::string SetCookieText(const std::string& AToken, bool ASecure, int64_t AMaxAgeSeconds);

 private:
  void Expire(int64_t ANowMs);
  std::mutex FLock;
  std::map<std::string, TqxConsoleLogin> FLogins;  // by SHA-256 of the token (hex)
};

}  // namespace qx
