/*
 * Tests the crypto registry and the null crypto suite. The Registry fixture resets the
 * process-wide registry before and after each test, so one test's registration cannot leak into
 * the next. The NullCrypto tests pin the pass-through behaviour: epochs, group keys, label
 * expansion, identities, key agreement and role-claim time windows. The RoleClaim tests pin the
 * canonical signing bytes and the JSON form that gateway claims are read from.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "crypto/crypto.h"
#include "utils/base64.h"

using namespace qx;

namespace {

// Lets test tables write instants as ISO text.
TDateTime Utc(const char* AText) { return ParseISODateTime(AText, true); }

// Keeps all null-suite behaviour but reports a chosen algorithm name, which is what the registry's
// strength check is exercised with here.
class TNamedCrypto : public TqxNullRemoteCrypto {
 public:
  explicit TNamedCrypto(std::string AName) : FName(std::move(AName)) {}
  std::string GetAlgorithmName() override { return FName; }

 private:
  std::string FName;
};

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  // Registering nullptr for both the suite and the factory returns the registry to its default,
  // where Crypto() and CreateInstance() fall back to the null crypto.
  static void Clear() {
    TqxRemoteCryptoRegistry::RegisterCrypto(nullptr);
    TqxRemoteCryptoRegistry::RegisterFactory(nullptr);
  }
  // Turns RequireStrong's exception into its message, or "(strong)" when nothing is thrown, so
  // each test compares one string.
  static std::string RequireStrongError() {
    try {
      TqxRemoteCryptoRegistry::RequireStrong();
    } catch (const EqxRemoteSecurity& e) {
      return e.what();
    }
    return "(strong)";
  }
};

// The exact message RequireStrong raises while only the null crypto is in use.
const char* kOnlyNull = "Es ist nur die Krypto-Attrappe registriert. Ein Produktionsbuild darf so nicht starten.";

}  // namespace

// Crypto() creates one shared null instance and keeps it. CreateInstance makes a fresh object on
// every call, distinct from the shared one and from each other.
TEST_F(Registry, WithNothingRegisteredEverythingIsTheNullCrypto) {
  PqxRemoteCrypto shared = TqxRemoteCryptoRegistry::Crypto();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->GetAlgorithmName(), "null");
  EXPECT_EQ(TqxRemoteCryptoRegistry::Crypto(), shared) << "the created instance is kept";
  PqxRemoteCrypto a = TqxRemoteCryptoRegistry::CreateInstance();
  PqxRemoteCrypto b = TqxRemoteCryptoRegistry::CreateInstance();
  EXPECT_EQ(a->GetAlgorithmName(), "null");
  EXPECT_NE(a, b);
  EXPECT_NE(a, shared);
  EXPECT_FALSE(TqxRemoteCryptoRegistry::IsStrong());
  EXPECT_EQ(RequireStrongError(), kOnlyNull);
}

// IsStrong needs both a shared suite whose name is not "null" and a registered factory. Dropping
// the factory makes it false again. A factory that returns an empty pointer makes CreateInstance
// throw instead of handing out nothing.
TEST_F(Registry, StrongNeedsAStrongSharedSuiteAndAFactory) {
  std::atomic<int> made{0};
  TqxRemoteCryptoRegistry::RegisterFactory([&] {
    ++made;
    return std::make_shared<TNamedCrypto>("cng-p256-aesgcm");
  });
  TqxRemoteCryptoRegistry::RegisterCrypto(std::make_shared<TNamedCrypto>("NULL"));
  EXPECT_FALSE(TqxRemoteCryptoRegistry::IsStrong()) << "the name is compared case-insensitively";

  auto strong = std::make_shared<TNamedCrypto>("cng-p256-aesgcm");
  TqxRemoteCryptoRegistry::RegisterCrypto(strong);
  EXPECT_EQ(TqxRemoteCryptoRegistry::Crypto(), strong);
  EXPECT_TRUE(TqxRemoteCryptoRegistry::IsStrong());
  EXPECT_EQ(RequireStrongError(), "(strong)");

  PqxRemoteCrypto a = TqxRemoteCryptoRegistry::CreateInstance();
  PqxRemoteCrypto b = TqxRemoteCryptoRegistry::CreateInstance();
  // The factory runs once per CreateInstance call, so two calls count 2 and give two distinct
  // objects.
  EXPECT_EQ(made.load(), 2);
  EXPECT_NE(a, b);
  EXPECT_NE(a, strong);
  EXPECT_EQ(a->GetAlgorithmName(), "cng-p256-aesgcm");

  // Without a factory every session would fall back to the null crypto.
  TqxRemoteCryptoRegistry::RegisterFactory(nullptr);
  EXPECT_EQ(TqxRemoteCryptoRegistry::CreateInstance()->GetAlgorithmName(), "null");
  EXPECT_FALSE(TqxRemoteCryptoRegistry::IsStrong());
  EXPECT_EQ(RequireStrongError(), kOnlyNull);

  TqxRemoteCryptoRegistry::RegisterFactory([] { return PqxRemoteCrypto(); });
  EXPECT_THROW(TqxRemoteCryptoRegistry::CreateInstance(), EqxRemoteSecurity);
}

// CurrentEpoch follows the highest epoch seen from keys and floors: 0, key 5 gives 5, floor 3
// leaves 5, floor 7 lifts it to 7, key 6 stays at 7, and a key-less 9 gives 9. HasGroupKey is true
// even for an epoch never set. Wrap, unwrap, encrypt and decrypt return their input bytes. Sign
// gives empty bytes, and Verify accepts an empty signature.
TEST(NullCrypto, EpochsAndGroupKeys) {
  TqxNullRemoteCrypto c;
  EXPECT_EQ(c.CurrentEpoch(), 0u);
  c.SetGroupKey(5, TBytes(32, 1));
  EXPECT_EQ(c.CurrentEpoch(), 5u);
  c.RaiseEpochFloor(3);
  EXPECT_EQ(c.CurrentEpoch(), 5u);
  c.RaiseEpochFloor(7);
  EXPECT_EQ(c.CurrentEpoch(), 7u);
  c.SetGroupKey(6, TBytes(32, 2));
  EXPECT_EQ(c.CurrentEpoch(), 7u) << "an older key never lowers the epoch";
  c.SetGroupKey(9, {});
  EXPECT_EQ(c.CurrentEpoch(), 9u) << "a key-less call records the epoch";
  EXPECT_TRUE(c.HasGroupKey(1234));

  TBytes k = c.NewGroupKey(), unwrapped, plain;
  EXPECT_EQ(k.size(), 32u);
  TBytes wrapped = c.WrapGroupKey(TBytes(32, 9), k);
  EXPECT_EQ(wrapped, k);
  EXPECT_TRUE(c.TryUnwrapGroupKey(TBytes(32, 8), wrapped, unwrapped));
  EXPECT_EQ(unwrapped, k);
  EXPECT_EQ(c.Encrypt(BytesOf("klar")), BytesOf("klar"));
  EXPECT_TRUE(c.TryDecrypt(77, BytesOf("klar"), plain));
  EXPECT_EQ(plain, BytesOf("klar"));
  EXPECT_TRUE(c.Sign(nullptr, BytesOf("x")).empty());
  EXPECT_TRUE(c.Verify({}, BytesOf("x"), {}));
}

// At a length of 32 the output is exactly the first block, which the second check compares against
// a direct hash. At a length of 0 it is empty.
TEST(NullCrypto, ExpandLabelBytes) {
  // Reference: SHA-256(01 02 03 "lbl#0") followed by SHA-256(01 02 03 "lbl#1"), cut to 40 bytes.
  TBytes seed = {1, 2, 3};
  EXPECT_EQ(HexText(ExpandLabelBytes(seed, "lbl", 40)),
            "5cdbdb572da74d93fcc2676397fe58f9048861f95a258b651d60e031fffc3fcc993347bdc6e7677c");
  EXPECT_EQ(TqxNullRemoteCrypto::ExpandLabelBytes(seed, "lbl", 32), Sha256(TBytes{1, 2, 3, 'l', 'b', 'l', '#', '0'}));
  EXPECT_TRUE(ExpandLabelBytes(seed, "lbl", 0).empty());
}

// A null identity holds a fresh 32-byte private key, and its public key is 32 label-expanded bytes
// of that key. Restoring the same private key therefore reproduces the same public key. The
// persistent flag simply follows the argument, and Sign returns empty bytes.
TEST(NullCrypto, IdentitiesAndKeyAgreement) {
  TqxNullRemoteCrypto c;
  PqxDeviceIdentity id = c.CreateIdentity("peer-1", {}, false);
  EXPECT_EQ(id->GetPeerID(), "peer-1");
  EXPECT_FALSE(id->GetIsPersistent());
  TBytes priv = id->ExportPrivateKey();
  ASSERT_EQ(priv.size(), 32u);
  EXPECT_EQ(id->GetPublicKey(), ExpandLabelBytes(priv, "identity-public", 32));
  EXPECT_TRUE(id->Sign(BytesOf("data")).empty());
  PqxDeviceIdentity restored = c.CreateIdentity("peer-1", priv, true);
  EXPECT_EQ(restored->GetPublicKey(), id->GetPublicKey());
  EXPECT_TRUE(restored->GetIsPersistent());
  EXPECT_NE(c.CreateIdentity("peer-2", {}, false)->GetPublicKey(), id->GetPublicKey());

  // The shared secret is deterministic for the same pair and peer key and changes with another
  // peer key. The handle must come from this suite: a null handle or a foreign TqxKeyPair subclass
  // raises EqxRemoteSecurity. DestroyKeyPair resets the caller's handle to null.
  TBytes pubA, pubB;
  TqxKeyPairHandle a = c.CreateEphemeralKeyPair(pubA);
  TqxKeyPairHandle b = c.CreateEphemeralKeyPair(pubB);
  EXPECT_EQ(pubA.size(), 32u);
  EXPECT_NE(pubA, pubB);
  TBytes s = c.DeriveSharedSecret(a, pubB);
  EXPECT_EQ(s.size(), 32u);
  EXPECT_EQ(c.DeriveSharedSecret(a, pubB), s);
  EXPECT_NE(c.DeriveSharedSecret(a, pubA), s);

  try {
    c.DeriveSharedSecret(nullptr, pubB);
    FAIL() << "a null handle must raise";
  } catch (const EqxRemoteSecurity& e) {
    EXPECT_STREQ(e.what(), "Ungültiges Schlüsselpaar.");
  }
  class TForeignPair : public TqxKeyPair {};
  EXPECT_THROW(c.DeriveSharedSecret(std::make_shared<TForeignPair>(), pubB), EqxRemoteSecurity);

  c.DestroyKeyPair(a);
  EXPECT_EQ(a, nullptr);
  c.DestroyKeyPair(a);  // a null handle is ignored
}

// Only the role and the time window count here; the signature key passed is empty. Zero times mean
// no bound. NotAfter is inclusive, so "expires now" is valid, while a NotBefore one minute ahead
// is not.
TEST(NullCrypto, VerifyRoleClaimChecksRoleAndWindowOnly) {
  TqxNullRemoteCrypto c;
  TDateTime now = Utc("2024-05-01T12:00:00Z");
  struct Case {
    const char* what;
    TqxRemoteRole role;
    TDateTime nbf, exp;
    bool valid;
  } cases[] = {
      {"no window", rrHost, {}, {}, true},
      {"unknown role", rrUnknown, {}, {}, false},
      {"expired a minute ago", rrController, {}, now.AddSeconds(-60), false},
      {"expires now", rrController, {}, now, true},
      {"valid from in a minute", rrViewer, now.AddSeconds(60), {}, false},
      {"inside the window", rrViewer, now.AddSeconds(-60), now.AddSeconds(60), true},
  };
  for (const auto& k : cases) {
    TqxRoleClaim claim{"S", "P", k.role, k.nbf, k.exp, {}};
    EXPECT_EQ(c.VerifyRoleClaim(claim, {}, now), k.valid) << k.what;
  }
}

// Spaces, tabs, CR and LF anywhere are dropped before decoding. The 72 key bytes encode to 96
// characters, split here 40/30/26. Input that is only whitespace decodes to empty.
TEST(KeyFromBase64Text, IgnoresLayout) {
  TBytes key(72);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7);
  std::string flat = Base64Encode(key);
  std::string broken =
      "  " + flat.substr(0, 40) + "\r\n\t    " + flat.substr(40, 30) + "\n  " + flat.substr(70) + " \r\n";
  EXPECT_EQ(KeyFromBase64Text(flat), key);
  EXPECT_EQ(KeyFromBase64Text(broken), key);
  EXPECT_TRUE(KeyFromBase64Text("").empty());
  EXPECT_TRUE(KeyFromBase64Text(" \t\r\n  ").empty());
}

// Fields are joined by '|', the role is written as its lower-case name, and times are UTC ISO with
// milliseconds. A zero time renders as 1899-12-30, the zero point of TDateTime. FromJSON
// normalises the +02:00 offset, the upper-case role and the space-separated time, so the parsed
// claim equals c byte for byte.
TEST(RoleClaim, SigningBytesAreCanonical) {
  TqxRoleClaim c{"S", "P", rrController, Utc("2024-05-01T12:00:00Z"), Utc("2024-05-01T13:00:00.5Z"), {1, 2, 3}};
  EXPECT_EQ(TextOf(c.SigningBytes()), "S|P|controller|2024-05-01T12:00:00.000Z|2024-05-01T13:00:00.500Z");
  TqxRoleClaim open{"S", "", rrHost, {}, {}, {}};
  EXPECT_EQ(TextOf(open.SigningBytes()), "S||host|1899-12-30T00:00:00.000Z|1899-12-30T00:00:00.000Z");

  // Whatever form the gateway used, the signing bytes are rebuilt canonically.
  PJSON json = ParseJSONText(R"({"session":"S","peer":"P","role":"CONTROLLER","nbf":"2024-05-01T14:00:00+02:00",)"
                             R"("exp":"2024-05-01 13:00:00.5Z","sig":"AQID"})");
  TqxRoleClaim parsed = TqxRoleClaim::FromJSON(json);
  EXPECT_EQ(parsed.SigningBytes(), c.SigningBytes());
  EXPECT_EQ(parsed, c);
}

// ToJSON leaves out nbf and exp when they are zero but always writes sig, even when it is empty.
// FromJSON(nullptr) gives a default claim. An unknown role, an unparseable date or a numeric exp
// become rrUnknown and zero times rather than an error.
TEST(RoleClaim, JsonForm) {
  TqxRoleClaim c{"S", "P", rrViewer, Utc("2024-05-01T12:00:00Z"), Utc("2024-05-01T13:00:00Z"), {1, 2, 3}};
  EXPECT_EQ(c.ToJSON()->AsJSON(), R"({"session":"S","peer":"P","role":"viewer","nbf":"2024-05-01T12:00:00.000Z",)"
                                  R"("exp":"2024-05-01T13:00:00.000Z","sig":"AQID"})");
  EXPECT_EQ(TqxRoleClaim::FromJSON(c.ToJSON()), c);

  TqxRoleClaim open{"S", "P", rrHost, {}, {}, {}};
  EXPECT_EQ(open.ToJSON()->AsJSON(), R"({"session":"S","peer":"P","role":"host","sig":""})");
  EXPECT_EQ(TqxRoleClaim::FromJSON(open.ToJSON()), open);

  EXPECT_EQ(TqxRoleClaim::FromJSON(nullptr), TqxRoleClaim());
  TqxRoleClaim odd = TqxRoleClaim::FromJSON(ParseJSONText(R"({"role":"operator","nbf":"gestern","exp":17})"));
  EXPECT_EQ(odd.Role, rrUnknown);
  EXPECT_TRUE(odd.NotBefore.IsZero());
  EXPECT_TRUE(odd.NotAfter.IsZero());
}
