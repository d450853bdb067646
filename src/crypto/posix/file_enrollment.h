#pragma once
#include <string>

#include "crypto/enrollment.h"

namespace qx {

// The device identity kept in a file only its owner may read (mode 0600 in a 0700 folder).
// A file that belongs to someone else or that others may read is not trusted: the provider
// then creates a new identity, as it does for a file DPAPI cannot unprotect.
class TqxOwnerFileEnrollmentProvider : public TqxStoredEnrollmentProvider {
 public:
  // An empty AStorePath selects DefaultStorePath.
  TqxOwnerFileEnrollmentProvider(TBytes APinnedGatewayKey, bool APersist, const std::string& AStorePath = "");
  // $XDG_DATA_HOME (or ~/.local/share)/quandor/Fernwartung/device.identity
  static std::string DefaultStorePath();

 protected:
  bool ReadStoreFile(TBytes& AData) override;
  void WriteStoreFile(const TBytes& AData) override;
  void DeleteStoreFile() override;
  TBytes Protect(const TBytes& APlain) override { return APlain; }
  TBytes Unprotect(const TBytes& AProtected) override { return AProtected; }
  std::string CreatedText() override;
};

}  // namespace qx
