/*
 * Keeps one device identity per provider. ObtainIdentity returns the cached identity if there is
 * one. Otherwise, when persisting, it tries to restore one from the protected store file, and
 * failing that it generates a new identity and tries to save it. Loading and saving pass through
 * TryParseStoreText/BuildStoreText and the subclass's Protect/Unprotect and file hooks. Each path
 * wipes its local copies of the private key blob and the plain text. Revoke drops the cached
 * identity and the file, so the next ObtainIdentity starts over.
 */
#include "crypto/enrollment.h"

#include "utils/json.h"

namespace qx {

TqxStoredEnrollmentProvider::TqxStoredEnrollmentProvider(TBytes APinnedGatewayKey, bool APersist,
                                                         std::string AStorePath)
    : FStorePath(std::move(AStorePath)), FPinnedGatewayKey(std::move(APinnedGatewayKey)), FPersist(APersist) {}

PqxDeviceIdentity TqxStoredEnrollmentProvider::ObtainIdentity() {
  if (FIdentity) return FIdentity;
  if (FPersist) {
    // A load that fails for any reason yields null here, so a new identity is made below and Save
    // overwrites the old file.
    if (PqxDeviceIdentity loaded = TryLoad()) return FIdentity = loaded;
  }
  // An empty private key makes the registered suite generate a fresh key pair, filed under a new
  // GUID text as peer ID.
  PqxDeviceIdentity identity = TqxRemoteCryptoRegistry::Crypto()->CreateIdentity(NewGuidText(), TBytes(), FPersist);
  FIdentity = identity;
  if (FPersist) {
    TBytes privateKey = identity->ExportPrivateKey();
    try {
      Save(identity, privateKey);
    } catch (const std::exception&) {
      // The identity still serves this provider; it is just not kept.
      FPersist = false;
    }
    SecureZero(privateKey);
  }
  return identity;
}

void TqxStoredEnrollmentProvider::Revoke() {
  // The cache is cleared before the file is deleted, so even if the delete raises, this provider
  // no longer hands out the revoked identity.
  FIdentity.reset();
  DeleteStoreFile();
}

TBytes TqxStoredEnrollmentProvider::BuildStoreText(const PqxDeviceIdentity& AIdentity, const TBytes& APrivateKey,
                                                   const std::string& ACreated) {
  PJSON json = NewJSONObject();
  json->PutS("peer", AIdentity->GetPeerID());
  json->PutBytes("pub", AIdentity->GetPublicKey());
  json->PutBytes("prv", APrivateKey);
  json->PutS("created", ACreated);
  return json->AsJSONBytes();
}

bool TqxStoredEnrollmentProvider::TryParseStoreText(const TBytes& AText, TqxPeerID& APeerID, TBytes& APublicKey,
                                                    TBytes& APrivateKey) {
  bool ok = false;
  PJSON json = ParseJSONText(std::string_view(reinterpret_cast<const char*>(AText.data()), AText.size()), ok);
  if (!ok || !json || !json->IsObject()) return false;
  APeerID = json->GetSDefault("peer", "");
  APublicKey = json->GetBytes("pub");
  APrivateKey = json->GetBytes("prv");
  // Without "prv" the identity could not be restored, only replaced under the old name.
  return !APeerID.empty() && !APublicKey.empty() && !APrivateKey.empty();
}

PqxDeviceIdentity TqxStoredEnrollmentProvider::TryLoad() {
  TBytes protectedData, plain, publicKey, privateKey;
  PqxDeviceIdentity result;
  try {
    TqxPeerID peer;
    if (ReadStoreFile(protectedData)) {
      plain = Unprotect(protectedData);
      // CreateIdentity raises when the stored blob's X and Y do not match its d; the catch below
      // treats that like any other damaged file.
      if (!plain.empty() && TryParseStoreText(plain, peer, publicKey, privateKey))
        result = TqxRemoteCryptoRegistry::Crypto()->CreateIdentity(peer, privateKey, true);
    }
  } catch (const std::exception&) {
    result.reset();  // a damaged or foreign file means a new identity
  }
  SecureZero(plain);
  SecureZero(privateKey);
  return result;
}

void TqxStoredEnrollmentProvider::Save(const PqxDeviceIdentity& AIdentity, const TBytes& APrivateKey) {
  TBytes text = BuildStoreText(AIdentity, APrivateKey, CreatedText());
  // The plain JSON carries the private key, so it is wiped on both the success and the failure
  // path; the error is then rethrown to ObtainIdentity, which stops persisting.
  try {
    TBytes protectedData = Protect(text);
    SecureZero(text);
    WriteStoreFile(protectedData);
  } catch (...) {
    SecureZero(text);
    throw;
  }
}

}  // namespace qx
