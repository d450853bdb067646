#pragma once
#include <map>
#include <mutex>
#include <string>

#include "core/intf.h"
#include "crypto/crypto.h"
#include "utils/bytes.h"
#include "utils/datetime.h"

namespace qx {

// Writes the file readable and writable by its owner only (0600), replacing it in one
// step (a temporary file renamed over it).
bool WritePrivateFile(const std::string& APath, const TBytes& AData, std::string& AError);
// Appends one line (a line feed added) to a file only its owner may read; a file that cannot
// be opened loses the line.
void AppendPrivateLine(const std::string& APath, const std::string& ALine);
// True when neither group nor others may read the file.
bool IsPrivateFile(const std::string& APath);

// {"apiKeys": {"<key>": "<secret>", ...}}
bool LoadApiKeys(const std::string& APath, std::map<std::string, std::string>& AKeys, std::string& AError);
// {"operators": {"<user>": "<HashOperatorSecret result>", ...}}; a secret in the clear is refused.
bool LoadOperators(const std::string& APath, std::map<std::string, std::string>& AOperators, std::string& AError);

// The gateway's signing identity (peer "gateway"): {"peer", "pub", "prv"} in a private
// file, created with a new key when the file does not exist.
PqxDeviceIdentity LoadOrCreateGatewayIdentity(const PqxRemoteCrypto& ACrypto, const std::string& APath, bool& ACreated,
                                              std::string& AError);

// The gateway's log: every line with its local time and zone, to stderr and, when named,
// to a file only its owner may read (the lines name peers and API keys).
class TqxGatewayLog : public IqxRemoteLog {
 public:
  explicit TqxGatewayLog(std::string AFile);
  using IqxRemoteLog::Write;
  void Write(const std::string& AText) override;

 private:
  std::mutex FLock;
  std::string FFile;
};

// "2026-12-13 21:40:00.123 +01:00"
std::string GatewayLogStamp(TDateTime AUtc);

}  // namespace qx
