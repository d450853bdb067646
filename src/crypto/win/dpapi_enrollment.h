#pragma once
#include <string>
#include <string_view>

#include "crypto/enrollment.h"

namespace qx {

// Protects data for the current Windows user (DPAPI, no prompt, no user interface).
// Empty input gives empty output; a failure raises EqxRemoteSecurity.
TBytes ProtectForUser(const TBytes& AData, const std::string& ADescription, const TBytes& AEntropy = {});
// Empty for empty input, another user's data or damage; never raises.
TBytes UnprotectForUser(const TBytes& AData, const TBytes& AEntropy = {});

// The device identity kept in a DPAPI-protected file of the user's roaming profile.
class TqxDpapiEnrollmentProvider : public TqxStoredEnrollmentProvider {
 public:
  static constexpr std::string_view kDescription = "quandor Fernwartung";

  // An empty AStorePath selects DefaultStorePath.
  TqxDpapiEnrollmentProvider(TBytes APinnedGatewayKey, bool APersist, const std::string& AStorePath = "");
  // <roaming application data>\quandor\Fernwartung\device.identity
  static std::string DefaultStorePath();

 protected:
  bool ReadStoreFile(TBytes& AData) override;
  void WriteStoreFile(const TBytes& AData) override;
  void DeleteStoreFile() override;
  TBytes Protect(const TBytes& APlain) override;
  TBytes Unprotect(const TBytes& AProtected) override;
  std::string CreatedText() override;
};

}  // namespace qx
