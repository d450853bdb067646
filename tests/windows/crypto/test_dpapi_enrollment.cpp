/*
 * Tests the DPAPI per-user protect/unprotect helpers and the enrollment provider that keeps a
 * device identity as DPAPI-protected JSON in a file. The fixture registers the CNG suite and
 * points the provider at a path inside a fresh temporary folder, so each test starts with no
 * stored identity. The tests cover storing and reloading, the replacement of damaged or
 * unprotected files, revocation, non-persistent mode and the default path under APPDATA.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "crypto/win/cng_crypto.h"
#include "crypto/win/dpapi_enrollment.h"
#include "test_support.h"
#include "utils/file_io.h"

using namespace qx;
using namespace qx::test;

namespace {

class DpapiEnrollment : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registers the suite first, because the identities and the sign/verify check below come from
    // TqxRemoteCryptoRegistry.
    qxUseCngCrypto();
    FPath = FDir.File("roaming\\quandor\\Fernwartung\\device.identity");
  }
  PqxDeviceIdentity Obtain(bool APersist = true) {
    return TqxDpapiEnrollmentProvider({}, APersist, FPath).ObtainIdentity();
  }
  TTempDir FDir;
  std::string FPath;
};

// Searches raw bytes for a text, so it works on DPAPI output as well as on JSON.
bool Contains(const TBytes& AHaystack, std::string_view ANeedle) {
  return std::search(AHaystack.begin(), AHaystack.end(), ANeedle.begin(), ANeedle.end()) != AHaystack.end();
}

}  // namespace

TEST(Dpapi, ProtectAndUnprotectForUser) {
  const TBytes secret = BytesOf("{\"peer\":\"p\",\"prv\":\"geheim\"}");
  const TBytes sealed = ProtectForUser(secret, "quandor Fernwartung");
  ASSERT_FALSE(sealed.empty());
  // The secret text must not show up in the protected bytes.
  EXPECT_FALSE(Contains(sealed, "geheim"));
  EXPECT_EQ(UnprotectForUser(sealed), secret);
  // Empty input gives empty output in both directions.
  EXPECT_TRUE(ProtectForUser({}, "x").empty());
  EXPECT_TRUE(UnprotectForUser({}).empty());
  TBytes damaged = sealed;
  damaged[damaged.size() - 1] ^= 1;  // wine checks the body and signature, not the header
  // A damaged blob or bytes that are no DPAPI blob give an empty result and do not throw.
  EXPECT_TRUE(UnprotectForUser(damaged).empty());
  EXPECT_TRUE(UnprotectForUser(BytesOf("no DPAPI blob")).empty());
  const TBytes withEntropy = ProtectForUser(secret, "Fernwartung", BytesOf("entropy"));
  EXPECT_EQ(UnprotectForUser(withEntropy, BytesOf("entropy")), secret);
  // Data protected with extra entropy opens only when the same entropy is given again.
  EXPECT_TRUE(UnprotectForUser(withEntropy).empty());
}

TEST_F(DpapiEnrollment, PersistentIdentityIsProtectedAndLoadedAgain) {
  PqxDeviceIdentity a = Obtain();
  TBytes file;
  ASSERT_TRUE(ReadFileBytes(FPath, file));
  // The file must hold protected bytes; unprotecting them must show the peer ID and a "created"
  // field.
  EXPECT_FALSE(Contains(file, "\"peer\"")) << "the file holds DPAPI output, not the JSON text";
  const TBytes plain = UnprotectForUser(file);
  EXPECT_TRUE(Contains(plain, "\"peer\":\"" + a->GetPeerID() + "\""));
  EXPECT_TRUE(Contains(plain, "\"created\""));

  // A second Obtain must load the stored identity, with the same peer ID and key, and its
  // signatures must verify under the first public key.
  PqxDeviceIdentity b = Obtain();
  EXPECT_EQ(b->GetPeerID(), a->GetPeerID());
  EXPECT_EQ(b->GetPublicKey(), a->GetPublicKey());
  auto crypto = TqxRemoteCryptoRegistry::Crypto();
  EXPECT_TRUE(crypto->Verify(a->GetPublicKey(), BytesOf("x"), crypto->Sign(b, BytesOf("x"))));
}

TEST_F(DpapiEnrollment, DamagedOrUnprotectedFileIsReplaced) {
  PqxDeviceIdentity original = Obtain();
  TBytes file;
  ASSERT_TRUE(ReadFileBytes(FPath, file));
  file[file.size() - 1] ^= 0x40;
  // Writes in turn the damaged blob, whatever UnprotectForUser makes of it, and a bare JSON object
  // that was never protected. Each must yield a new identity that is then stored and loaded again.
  for (const TBytes& bad : {file, UnprotectForUser(file), BytesOf("{\"peer\":\"p\"}")}) {
    ASSERT_TRUE(WriteFileBytes(FPath, bad));
    PqxDeviceIdentity fresh = Obtain();
    EXPECT_NE(fresh->GetPeerID(), original->GetPeerID());
    EXPECT_EQ(Obtain()->GetPeerID(), fresh->GetPeerID()) << "the new identity was stored";
  }
}

TEST_F(DpapiEnrollment, RevokeAndNonPersistentMode) {
  TqxDpapiEnrollmentProvider provider({}, true, FPath);
  PqxDeviceIdentity a = provider.ObtainIdentity();
  // Revoke deletes the file, and the next ObtainIdentity creates a different identity.
  provider.Revoke();
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(FPath)));
  EXPECT_NE(provider.ObtainIdentity()->GetPeerID(), a->GetPeerID());
  const std::string other = FDir.File("none\\device.identity");
  // With persistence off, no file is written.
  TqxDpapiEnrollmentProvider(BytesOf("k"), false, other).ObtainIdentity();
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(other)));
}

TEST(DpapiEnrollmentPath, DefaultIsInTheRoamingProfile) {
  const std::string path = TqxDpapiEnrollmentProvider::DefaultStorePath();
  const char* appdata = std::getenv("APPDATA");
  ASSERT_TRUE(appdata);
  EXPECT_EQ(PathFromUtf8(path), PathFromUtf8(appdata) / "quandor" / "Fernwartung" / "device.identity");
  EXPECT_EQ(TqxDpapiEnrollmentProvider({}, false).StorePath(), path);
}
