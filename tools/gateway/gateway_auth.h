#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/datetime.h"

namespace qx {

// Operators' secrets are kept only as salted PBKDF2-SHA-256 hashes:
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
std::string HashOperatorSecret(std::string_view ASecret, int AIterations = 100000);
bool IsOperatorSecretHash(std::string_view AStored);
// False for a stored text that is not such a hash.
bool VerifyOperatorSecret(std::string_view AStored, std::string_view ASecret);

// The three signature headers of a gateway request.
struct TqxRequestSignature {
  std::string Key;
  std::string Timestamp;
  std::string Hash;
};

enum class TqxAuthResult { arOk, arMissing, arUnknownKey, arStale, arBadHash };

// A request is signed with a known API key, a timestamp at most AWindowMs from ANowUtc
// (either side) and the lower-case hex SHA-256 over APath, the key's secret and the
// timestamp. ASecret receives the secret of an accepted key.
TqxAuthResult CheckRequestSignature(const std::map<std::string, std::string>& AApiKeys, std::string_view APath,
                                    const TqxRequestSignature& ASignature, TDateTime ANowUtc, int64_t AWindowMs,
                                    std::string* ASecret = nullptr);
std::string AuthResultText(TqxAuthResult AResult);

// Failed attempts per source (client address, API key, operator) as a leaking bucket: ABurst
// failures at once, then one more per ALeakMs. A source over its budget is refused before
// anything costly is tried. At most AMaxSources are tracked; drained ones are forgotten first.
class TqxFailureLimiter {
 public:
  TqxFailureLimiter(int ABurst, int64_t ALeakMs, size_t AMaxSources = 100000);
  // Milliseconds until ASource may try again; 0 when it may now.
  int64_t BlockedFor(const std::string& ASource, int64_t ANowMs);
  void NoteFailure(const std::string& ASource, int64_t ANowMs);
  size_t Tracked();

 private:
  struct TEntry {
    int64_t Failures = 0;  // in the bucket at AtMs
    int64_t AtMs = 0;
  };
  int64_t Level(TEntry& AEntry, int64_t ANowMs);

  std::mutex FLock;
  int FBurst;
  int64_t FLeakMs;
  size_t FMaxSources;
  std::unordered_map<std::string, TEntry> FEntries;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDateText(TDateTime AUtc);

}  // namespace qx
