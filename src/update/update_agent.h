#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/main_queue.h"
#include "transport/http_client.h"
#include "update/update_info.h"
#include "update/update_platform.h"

namespace qx {

inline constexpr std::string_view kUpdateUserAgent = "quandor-remote-update/1.0";
inline constexpr int kUpdateConnectTimeoutMs = 5000;
inline constexpr int kUpdateResponseTimeoutMs = 30000;

bool FetchUpdateInfo(IqxHttpClient& AClient, const std::string& AGatewayUrl, std::string_view AProduct,
                     TqxUpdateInfo& AInfo, std::string& AError);
bool DownloadUpdate(IqxHttpClient& AClient, const std::string& AGatewayUrl, const TqxUpdateInfo& AInfo,
                    const std::string& ATarget, std::string& AError);
bool VerifyUpdateFile(IqxUpdatePlatform& APlatform, const std::string& AFile, const TqxUpdateInfo& AInfo,
                      const std::string& ARunningVersion, std::string& AError, std::string& ANotice);

// Trust-provider results the signature check tells apart.
inline constexpr uint32_t kTrustBadDigest = 0x80096010;
inline constexpr uint32_t kTrustNoSignature = 0x800B0100;
inline constexpr uint32_t kTrustExpired = 0x800B0101;
inline constexpr uint32_t kTrustUntrustedRoot = 0x800B0109;
inline constexpr uint32_t kTrustRevoked = 0x800B010C;
inline constexpr uint32_t kTrustRevocationOffline = 0x80092013;
// The verdict on a trust-provider result: true to go on to the signer (ANotice set when
// the revocation list could not be reached).
bool JudgeTrustResult(uint32_t AResult, std::string& AError, std::string& ANotice);
// The signer's subject must be the maker: organisation starting with "velmora", the
// register number and the country built into the program.
bool CheckSignerSubject(const std::string& AOrganisation, const std::string& ASerialNumber, const std::string& ACountry,
                        const std::string& AExpectedSerialNumber, const std::string& AExpectedCountry,
                        std::string& AError);

// Looks for, downloads and verifies updates on a thread of its own; results reach the
// main thread through the queue. Apply runs on the main thread.
class TqxUpdateAgent {
 public:
  TqxUpdateAgent(std::string AProduct, bool ADownload, std::shared_ptr<IqxUpdatePlatform> APlatform,
                 std::shared_ptr<IqxMainThreadQueue> AQueue, TqxHttpClientFactory AClients = {});
  // Waits for a running check; what it queued is dropped.
  ~TqxUpdateAgent();
  TqxUpdateAgent(const TqxUpdateAgent&) = delete;
  TqxUpdateAgent& operator=(const TqxUpdateAgent&) = delete;

  bool Ready() const { return FReady; }
  const TqxUpdateInfo& ReadyInfo() const { return FReadyInfo; }
  const std::string& ReadyFile() const { return FReadyFile; }
  std::function<void(const TqxUpdateInfo&)> OnInfo;
  std::function<void()> OnReady;
  std::function<void(const std::string&)> OnLog;

  void Check(const std::string& AGatewayUrl);
  bool IsChecking() const;
  bool Apply(const std::string& AExtraArguments, std::string& AError);

 private:
  void RunCheck(const std::string& AGatewayUrl);
  void Post(std::function<void()> AProc);
  void PostLog(const std::string& AText);

  std::string FProduct;
  bool FDownload;
  std::shared_ptr<IqxUpdatePlatform> FPlatform;
  std::shared_ptr<IqxMainThreadQueue> FQueue;
  TqxHttpClientFactory FClients;
  std::thread FThread;
  std::shared_ptr<std::atomic<bool>> FRunning = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
  bool FReady = false;
  TqxUpdateInfo FReadyInfo;
  std::string FReadyFile;
  mutable std::mutex FLock;
  std::string FReadyVersion;  // guarded: the check thread reads it
};

}  // namespace qx
