#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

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

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDateText(TDateTime AUtc);

}  // namespace qx
