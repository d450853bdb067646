#pragma once
#include <string>

#include "core/intf.h"
#include "crypto/crypto.h"
#include "utils/bytes.h"

namespace qx {

// The device identity of a peer, created fresh or kept in a per-user protected file. The
// platforms differ only in how the file is protected (DPAPI on Windows, an owner-only file
// elsewhere), so they plug in through the protected hooks below.
//
// File contents, before protection: the compact JSON {"peer", "pub", "prv", "created"} with
// the public and the exported private key blob in Base64.
class TqxStoredEnrollmentProvider : public IqxEnrollmentProvider {
 public:
  TqxStoredEnrollmentProvider(TBytes APinnedGatewayKey, bool APersist, std::string AStorePath);
  ~TqxStoredEnrollmentProvider() override = default;

  PqxDeviceIdentity ObtainIdentity() override;
  TBytes GetPinnedGatewayKey() override { return FPinnedGatewayKey; }
  // Forgets the identity and deletes the file; the next ObtainIdentity creates a new one.
  void Revoke() override;

  const std::string& StorePath() const { return FStorePath; }
  bool GetPersist() const { return FPersist; }
  void SetPersist(bool AValue) { FPersist = AValue; }

  // The JSON text of the file for an identity (members in their fixed order).
  static TBytes BuildStoreText(const PqxDeviceIdentity& AIdentity, const TBytes& APrivateKey,
                               const std::string& ACreated);
  // Reads a decrypted store text; false for anything unusable.
  static bool TryParseStoreText(const TBytes& AText, TqxPeerID& APeerID, TBytes& APublicKey, TBytes& APrivateKey);

 protected:
  // The whole protected file; false when it does not exist or must not be trusted.
  virtual bool ReadStoreFile(TBytes& AData) = 0;
  // Creates missing folders and replaces the file; raises on failure.
  virtual void WriteStoreFile(const TBytes& AData) = 0;
  virtual void DeleteStoreFile() = 0;
  // Raises EqxRemoteSecurity when protection fails.
  virtual TBytes Protect(const TBytes& APlain) = 0;
  // Empty for a foreign or damaged file; never raises.
  virtual TBytes Unprotect(const TBytes& AProtected) = 0;
  // Local date and time of writing in the system's short date and long time form.
  virtual std::string CreatedText() = 0;

 private:
  PqxDeviceIdentity TryLoad();
  void Save(const PqxDeviceIdentity& AIdentity, const TBytes& APrivateKey);

  std::string FStorePath;
  TBytes FPinnedGatewayKey;
  bool FPersist;
  PqxDeviceIdentity FIdentity;
};

}  // namespace qx
