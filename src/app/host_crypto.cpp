#include "app/host_crypto.h"

#include <mutex>

#include "crypto/crypto.h"
#include "crypto/win/cng_crypto.h"

namespace qx {

namespace {
// Keeps the registration's lines for the window log, which does not exist yet.
class TCollectingLog : public IqxRemoteLog {
 public:
  using IqxRemoteLog::Write;
  void Write(const std::string& AText) override {
    std::lock_guard<std::mutex> lock(FLock);
    FText += FText.empty() ? AText : "\r\n" + AText;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(FLock);
    return FText;
  }

 private:
  std::mutex FLock;
  std::string FText;
};
}  // namespace

std::string RegisterHostCrypto() {
  auto log = std::make_shared<TCollectingLog>();
  qxUseCngCrypto(log);
  TqxRemoteCryptoRegistry::RequireStrong();
  return log->Text();
}

}  // namespace qx
