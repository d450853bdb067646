/*
 * Keeps browser-console log-ins in a mutex-guarded map keyed by the hex SHA-256 of each cookie
 * token, so the raw token exists only in the browser's cookie. Create issues a cookie token and a
 * CSRF token. Find looks a cookie token up and refreshes its idle time. Authorize takes the token
 * from a Cookie header through Find and then requires the header's CSRF value to match. Create and
 * Find first drop log-ins past their idle time or total lifetime.
 */
#include "gateway_console.h"

#include "utils/base64.h"
#include "utils/format.h"
#include "utils/hash.h"

namespace qx {

namespace {

std::string TokenKey(const std::string& AToken) { return HexText(Sha256(std::string_view(AToken))); }

std::string RandomToken() { return HexText(RandomBytes(32)); }

// The XOR of every byte pair is OR-ed together, so texts of equal length are always walked to the
// end whatever their first difference; only a length mismatch returns early.
bool SameText(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < A.size(); ++i) diff |= static_cast<unsigned char>(A[i] ^ B[i]);
  return diff == 0;
}

}  // namespace

std::string TqxConsoleLogins::Create(const std::string& AUser, int64_t ANowMs, std::string& ACsrf) {
  const std::string token = RandomToken();
  ACsrf = RandomToken();
  std::lock_guard<std::mutex> lock(FLock);
  // Expired log-ins go first, so the eviction below removes a live one only when the map is still
  // full.
  Expire(ANowMs);
  // Full: the oldest log-in makes room rather than refusing a rightful operator.
  while (FLogins.size() >= MaxLogins) {
    // Linear scan for the smallest LastUsedMs, so each eviction costs up to MaxLogins steps.
    auto oldest = FLogins.begin();
    for (auto it = FLogins.begin(); it != FLogins.end(); ++it)
      if (it->second.LastUsedMs < oldest->second.LastUsedMs) oldest = it;
    FLogins.erase(oldest);
  }
  FLogins[TokenKey(token)] = TqxConsoleLogin{AUser, ACsrf, ANowMs, ANowMs};
  return token;
}

std::optional<TqxConsoleLogin> TqxConsoleLogins::Find(const std::string& AToken, int64_t ANowMs) {
  // An absent cookie yields an empty token, which is refused without taking the lock.
  if (AToken.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(FLock);
  Expire(ANowMs);
  auto it = FLogins.find(TokenKey(AToken));
  if (it == FLogins.end()) return std::nullopt;
  it->second.LastUsedMs = ANowMs;
  return it->second;
}

std::optional<TqxConsoleLogin> TqxConsoleLogins::Authorize(const std::string& ACookieHeader,
                                                           const std::string& ACsrfHeader, int64_t ANowMs) {
  auto login = Find(CookieValue(ACookieHeader, CookieName), ANowMs);
  // An empty header never matches; a non-empty one must equal the stored CSRF token in full.
  if (!login || ACsrfHeader.empty() || !SameText(login->Csrf, ACsrfHeader)) return std::nullopt;
  return login;
}

void TqxConsoleLogins::Remove(const std::string& AToken) {
  std::lock_guard<std::mutex> lock(FLock);
  FLogins.erase(TokenKey(AToken));
}

size_t TqxConsoleLogins::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  return FLogins.size();
}

void TqxConsoleLogins::Expire(int64_t ANowMs) {
  for (auto it = FLogins.begin(); it != FLogins.end();) {
    // Example: used last at 3,500,000 ms; at 7,200,001 ms the idle gap is 3,700,001 > IdleMs
    // (3,600,000), so the entry is erased.
    const bool gone = ANowMs - it->second.LastUsedMs > IdleMs || ANowMs - it->second.CreatedMs > LifetimeMs;
    it = gone ? FLogins.erase(it) : std::next(it);
  }
}

std::string TqxConsoleLogins::CookieValue(const std::string& ACookieHeader, const std::string& AName) {
  size_t pos = 0;
  while (pos < ACookieHeader.size()) {
    size_t end = ACookieHeader.find(';', pos);
    if (end == std::string::npos) end = ACookieHeader.size();
    std::string part = ACookieHeader.substr(pos, end - pos);
    // Only leading spaces are trimmed. Example: "a=1; qxconsole=xyz" gives the part "
    // qxconsole=xyz", then "qxconsole=xyz", and returns "xyz"; the first matching name wins.
    const size_t first = part.find_first_not_of(' ');
    part = first == std::string::npos ? std::string() : part.substr(first);
    const size_t eq = part.find('=');
    if (eq != std::string::npos && part.substr(0, eq) == AName) return part.substr(eq + 1);
    pos = end + 1;
  }
  return std::string();
}

std::string TqxConsoleLogins::SetCookieText(const std::string& AToken, bool ASecure, int64_t AMaxAgeSeconds) {
  return Format("%s=%s; Path=/; Max-Age=%d; HttpOnly; SameSite=Strict%s", CookieName, AToken, AMaxAgeSeconds,
                ASecure ? "; Secure" : "");
}

}  // namespace qx
