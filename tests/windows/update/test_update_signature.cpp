/*
 * Tests the check that an update file is Authenticode-signed by the expected maker, using signed
 * test files when the build provides them. For the duration of each test, the fixture adds the
 * test chain's root to the machine's trusted root store and removes it in TearDown. The one test
 * whose name contains "WithoutTheTrustedRoot" leaves the store alone. Without the test files,
 * every test is skipped.
 */
#include <windows.h>

#include <wincrypt.h>

#include <gtest/gtest.h>

#include "test_support.h"
#include "update/update_agent.h"
#include "update/win/update_platform_win.h"
#include "utils/file_io.h"

using namespace qx;
using qx::test::RunningUnderWine;

namespace {

#ifdef QX_SIGNED_UPDATES
const std::string kDir = QX_SIGNED_UPDATES;
#endif

// The test chain's root in the machine's trusted roots for the time of one test.
class UpdateSignature : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef QX_SIGNED_UPDATES
    GTEST_SKIP() << "osslsigncode or openssl missing on the build machine: no signed test files";
#else
    // The test without a trusted root must not have the root added, so SetUp stops here.
    if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).find("WithoutTheTrustedRoot") !=
        std::string::npos)
      return;
    TBytes root;
    ASSERT_TRUE(ReadFileBytes(kDir + "/root.cer", root));
    FStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    ASSERT_NE(FStore, nullptr);
    // REPLACE_EXISTING lets a root left by an earlier run be overwritten, and FRoot receives the
    // context that TearDown deletes.
    ASSERT_TRUE(CertAddEncodedCertificateToStore(FStore, X509_ASN_ENCODING, root.data(),
                                                 static_cast<DWORD>(root.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                 &FRoot));
#endif
  }
  void TearDown() override {
    if (FRoot) CertDeleteCertificateFromStore(FRoot);  // frees the context too
    if (FStore) CertCloseStore(FStore, 0);
  }

  std::string File(const char* AName) const { return FDir + "/" + AName; }

  HCERTSTORE FStore = nullptr;
  PCCERT_CONTEXT FRoot = nullptr;
#ifdef QX_SIGNED_UPDATES
  std::string FDir = kDir;
#else
  std::string FDir;
#endif
  // The platform accepts only signers with this serial and country.
  TqxWinUpdatePlatform FPlatform{"HRB 74215", "DE"};
};

}  // namespace

TEST_F(UpdateSignature, UnsignedAndTamperedFilesAreRefused) {
  std::string error, notice;
  EXPECT_FALSE(FPlatform.VerifySignature(File("unsigned.exe"), error, notice));
  EXPECT_EQ(error, "Die Datei ist nicht signiert.");
  EXPECT_FALSE(FPlatform.VerifySignature(File("tampered.exe"), error, notice));
  EXPECT_EQ(error, "Die Datei wurde nach dem Signieren verändert.");
}

TEST_F(UpdateSignature, TheMakersSignatureIsTakenAndAnotherCompanysIsNot) {
  bool hasSigner = false;
  std::string organisation, serial, country;
  const uint32_t result = ReadAuthenticodeSigner(File("signed.exe"), hasSigner, organisation, serial, country);
  std::string error, notice;
  // A zero result or a revocation check that could not reach its server still counts as trusted;
  // any other result means this system rejects the test chain, so the test is skipped.
  if (result != 0 && result != kTrustRevocationOffline) {
    JudgeTrustResult(result, error, notice);
    GTEST_SKIP() << "the trust provider does not accept the test chain here: " << error;
  }
  ASSERT_TRUE(hasSigner);
  EXPECT_EQ(organisation, "velmora GmbH");
  EXPECT_EQ(serial, "HRB 74215");
  EXPECT_EQ(country, "DE");
  EXPECT_TRUE(FPlatform.VerifySignature(File("signed.exe"), error, notice)) << error;

  // A file signed by another company is refused, and the error names that signer's details.
  EXPECT_FALSE(FPlatform.VerifySignature(File("foreign.exe"), error, notice));
  EXPECT_EQ(error, "Die Datei ist nicht von velmora signiert (Fremdfirma GmbH, HRB 1, DE).");
  // A valid signature from the same company with a different expected serial is refused as well.
  EXPECT_FALSE(TqxWinUpdatePlatform("HRB 74216", "DE").VerifySignature(File("signed.exe"), error, notice));
  EXPECT_EQ(error, "Die Datei ist nicht von velmora signiert (velmora GmbH, HRB 74215, DE).");
}

// The root is never put in: the chain must end at an untrusted root. Wine 8's trust
// provider takes any chain that ends in a self-signed root, so this holds on Windows only.
TEST_F(UpdateSignature, WithoutTheTrustedRootTheChainEndsNowhere) {
  // Under wine, the chain is accepted without the root, so the refusal cannot be tested there.
  if (RunningUnderWine())
    GTEST_SKIP() << "wine 8's WinVerifyTrust accepts a chain whose root is not in the trusted root store";
  std::string error, notice;
  EXPECT_FALSE(FPlatform.VerifySignature(File("signed.exe"), error, notice));
  EXPECT_EQ(error, "Die Signatur führt zu keiner vertrauenswürdigen Stammzertifizierungsstelle.");
}
