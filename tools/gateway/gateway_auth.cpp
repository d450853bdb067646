/*
 * Checks gateway credentials: operator secrets stored as salted PBKDF2-SHA-256 text, request
 * signatures against a table of API keys within a time window, and failures per source in a
 * leaking bucket; it also formats HTTP dates. HashOperatorSecret writes the "$"-separated hash
 * text, and TryParseHash reads it back for both IsOperatorSecretHash and VerifyOperatorSecret, so
 * all three share one layout. The failure limiter's public calls each take its mutex and then use
 * Level, which drains the bucket lazily whenever an entry is read, so no timer is needed.
 */
#include "gateway_auth.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "utils/base64.h"
#include "utils/format.h"
#include "utils/hash.h"
#include "utils/request_signing.h"
#include "utils/unicode.h"

namespace qx {

namespace {
constexpr std::string_view kHashScheme = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr int kMaxIterations = 10000000;

// Empty parts are kept: "a$$b" gives three parts, text without the separator gives one part, and
// empty text gives one empty part, so TryParseHash's count of four is exact.
std::vector<std::string_view> Split(std::string_view AText, char ASeparator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = AText.find(ASeparator, start);
    parts.push_back(AText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Digits only, with no sign or spaces; leading zeros are accepted ("00100" is 100). The cap of 8
// characters keeps AValue at most 99,999,999, so AValue * 10 cannot overflow int before the range
// check of 1 to 10,000,000.
bool TryIterations(std::string_view AText, int& AValue) {
  if (AText.empty() || AText.size() > 8) return false;
  AValue = 0;
  for (char c : AText) {
    if (c < '0' || c > '9') return false;
    AValue = AValue * 10 + (c - '0');
  }
  return AValue >= 1 && AValue <= kMaxIterations;
}

// On a libgcrypt error the result is empty, and an empty result never equals the 32-byte hash that
// TryParseHash demands.
TBytes Pbkdf2(std::string_view ASecret, const TBytes& ASalt, int AIterations) {
  EnsureGcrypt();
  TBytes out(kHashBytes);
  gcry_error_t err = gcry_kdf_derive(ASecret.data(), ASecret.size(), GCRY_KDF_PBKDF2, GCRY_MD_SHA256, ASalt.data(),
                                     ASalt.size(), static_cast<unsigned long>(AIterations), out.size(), out.data());
  if (err) out.clear();
  return out;
}

struct TParsedHash {
  int Iterations = 0;
  TBytes Salt;
  TBytes Hash;
};

// Exactly four fields are required, the first being the scheme name, and the decoded hash must be
// 32 bytes, e.g. "pbkdf2-sha256$100000$" followed by 32 hex digits of salt and 64 hex digits of
// hash.
bool TryParseHash(std::string_view AStored, TParsedHash& AParsed) {
  auto parts = Split(AStored, '$');
  return parts.size() == 4 && parts[0] == kHashScheme && TryIterations(parts[1], AParsed.Iterations) &&
         TryHexDecode(parts[2], AParsed.Salt) && TryHexDecode(parts[3], AParsed.Hash) &&
         AParsed.Hash.size() == kHashBytes;
}
}  // namespace

// A fresh 16-byte salt is drawn on each call, so the same secret gives a different text each time.
// AIterations is not checked here; a value outside 1 to 10,000,000 produces text that TryParseHash
// later rejects.
std::string HashOperatorSecret(std::string_view ASecret, int AIterations) {
  TBytes salt = RandomBytes(kSaltBytes);
  return Format("%s$%d$%s$%s", kHashScheme, AIterations, HexText(salt), HexText(Pbkdf2(ASecret, salt, AIterations)));
}

bool IsOperatorSecretHash(std::string_view AStored) {
  TParsedHash parsed;
  return TryParseHash(AStored, parsed);
}

bool VerifyOperatorSecret(std::string_view AStored, std::string_view ASecret) {
  TParsedHash parsed;
  if (!TryParseHash(AStored, parsed)) return false;
  // The secret is derived again with the stored salt and iteration count and compared with the
  // stored hash.
  return SecureBytesEqual(Pbkdf2(ASecret, parsed.Salt, parsed.Iterations), parsed.Hash);
}

// The checks run in a fixed order, and the first failure decides the result: missing headers,
// unknown key, unreadable or stale timestamp, then hash. The timestamp is hashed as the client
// sent it, not as parsed. The client's hash is lower-cased first, so upper-case hex also passes.
// Example with a window of 300000 ms: a stamp four minutes ahead passes, and one six minutes
// behind gives arStale.
TqxAuthResult CheckRequestSignature(const std::map<std::string, std::string>& AApiKeys, std::string_view APath,
                                    const TqxRequestSignature& ASignature, TDateTime ANowUtc, int64_t AWindowMs,
                                    std::string* ASecret) {
  if (ASignature.Key.empty() || ASignature.Timestamp.empty() || ASignature.Hash.empty())
    return TqxAuthResult::arMissing;
  auto it = AApiKeys.find(ASignature.Key);
  if (it == AApiKeys.end()) return TqxAuthResult::arUnknownKey;
  TDateTime stamp = ParseISODateTime(ASignature.Timestamp, true);
  if (stamp.IsZero() || std::llabs(MillisecondsBetween(stamp, ANowUtc)) > AWindowMs) return TqxAuthResult::arStale;
  std::string expected = RequestHash(APath, it->second, ASignature.Timestamp);
  if (!SecureBytesEqual(BytesOf(expected), BytesOf(AsciiLower(ASignature.Hash)))) return TqxAuthResult::arBadHash;
  if (ASecret) *ASecret = it->second;
  return TqxAuthResult::arOk;
}

std::string AuthResultText(TqxAuthResult AResult) {
  switch (AResult) {
    case TqxAuthResult::arOk: return "angenommen";
    case TqxAuthResult::arMissing: return "Signaturkopfzeilen fehlen";
    case TqxAuthResult::arUnknownKey: return "unbekannter API-Schlüssel";
    case TqxAuthResult::arStale:
      return "Zeitstempel mehr als 5 Minuten von der Uhr des Gateways entfernt oder unlesbar";
    case TqxAuthResult::arBadHash: return "Signatur passt nicht zum Secret";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

// The clamps keep FLeakMs at least 1, which Level divides by, and FBurst at least 1; the table is
// never capped below 16 sources.
TqxFailureLimiter::TqxFailureLimiter(int ABurst, int64_t ALeakMs, size_t AMaxSources)
    : FBurst(std::max(1, ABurst)),
      FLeakMs(std::max<int64_t>(1, ALeakMs)),
      FMaxSources(std::max<size_t>(16, AMaxSources)) {}

// Only whole leak periods are drained, and AtMs moves forward by exactly those periods, so the
// partial period keeps counting. Example with a leak of 1000 ms: 5 failures at AtMs 0, read at
// 2500, give 3 failures with AtMs 2000. An empty bucket restarts its clock at ANowMs.
int64_t TqxFailureLimiter::Level(TEntry& AEntry, int64_t ANowMs) {
  const int64_t leaked = std::max<int64_t>(0, ANowMs - AEntry.AtMs) / FLeakMs;
  if (leaked > 0) {
    AEntry.Failures = std::max<int64_t>(0, AEntry.Failures - leaked);
    AEntry.AtMs += leaked * FLeakMs;
  }
  if (AEntry.Failures == 0) AEntry.AtMs = ANowMs;
  return AEntry.Failures;
}

int64_t TqxFailureLimiter::BlockedFor(const std::string& ASource, int64_t ANowMs) {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FEntries.find(ASource);
  if (it == FEntries.end()) return 0;
  const int64_t level = Level(it->second, ANowMs);
  if (level < FBurst) return 0;
  // Each failure above the burst costs a full period, plus the rest of the current period. Example
  // with burst 3 and leak 1000: level 5, AtMs 2000 and now 2500 give 2*1000 + 500 = 2500 ms, which
  // is when the level drops to 2.
  return (level - FBurst) * FLeakMs + std::max<int64_t>(1, FLeakMs - (ANowMs - it->second.AtMs));
}

void TqxFailureLimiter::NoteFailure(const std::string& ASource, int64_t ANowMs) {
  std::lock_guard<std::mutex> lock(FLock);
  // Eviction runs only when a new source arrives while the table is full, so known sources keep
  // counting; drained entries go first.
  if (FEntries.size() >= FMaxSources && !FEntries.count(ASource)) {
    for (auto it = FEntries.begin(); it != FEntries.end();)
      it = Level(it->second, ANowMs) == 0 ? FEntries.erase(it) : std::next(it);
    // Still full of busy sources: a flood of new ones must not grow the table.
    if (FEntries.size() >= FMaxSources) FEntries.erase(FEntries.begin());
  }
  // A new entry starts at zero failures, so Level sets its AtMs to now and the first leak is timed
  // from this failure.
  TEntry& e = FEntries[ASource];
  Level(e, ANowMs);
  ++e.Failures;
}

// The count includes drained entries that have not yet been evicted.
size_t TqxFailureLimiter::Tracked() {
  std::lock_guard<std::mutex> lock(FLock);
  return FEntries.size();
}

// The output has the fixed English day and month names and GMT suffix of HTTP dates.
std::string HttpDateText(TDateTime AUtc) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  TDateParts p = DecodeDateTime(AUtc);
  // 1899-12-30 was a Saturday.
  int64_t days = AUtc.TotalMs() / TDateTime::kMsPerDay;
  // With day 0 taken as Saturday, adding 6 maps it to index 6, and the added 7 keeps negative
  // remainders non-negative; day 1 gives (1 + 13) % 7 = 0, Sunday.
  int weekday = static_cast<int>(((days % 7) + 7 + 6) % 7);
  return Format("%s, %.2d %s %.4d %.2d:%.2d:%.2d GMT", kDays[weekday], p.Day, kMonths[p.Month - 1], p.Year, p.Hour,
                p.Minute, p.Second);
}

}  // namespace qx
