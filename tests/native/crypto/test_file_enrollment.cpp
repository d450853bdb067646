/*
 * Tests the file-backed device identity provider against a temporary directory. The fixture points
 * every provider at one store path and can plant files with chosen text and permission bits. It
 * also reads the stored JSON back. The tests cover storing and reloading an identity, and
 * replacing stores that are incomplete, malformed, too open, owned by another user or symlinked.
 * They also cover running without persistence, revoking, a store path that cannot be created, the
 * default path taken from XDG_DATA_HOME, and random damage to a good store. SetUp selects the
 * gcrypt suite before any provider is built.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "crypto/gcrypt_crypto.h"
#include "crypto/posix/file_enrollment.h"
#include "test_support.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/json.h"

using namespace qx;
using namespace qx::test;

namespace {

class FileEnrollment : public ::testing::Test {
 protected:
  void SetUp() override {
    // The suite is registered first, because the signing check in the first test fetches the
    // crypto from the registry and expects it to be the one providers used.
    qxUseGcryptCrypto();
    // The store sits two folders below the fresh temp dir, so the provider has to create the
    // missing folders itself; the first test then checks their mode.
    FPath = FDir.Path() + "/profile/quandor/device.identity";
  }
  PqxDeviceIdentity Obtain(bool APersist = true) {
    // Each call builds a new provider with no pinned gateway key, so a second Obtain shows what a
    // fresh process loads from the file rather than a cached identity.
    return TqxOwnerFileEnrollmentProvider({}, APersist, FPath).ObtainIdentity();
  }
  PJSON ReadJson() {
    TBytes data;
    EXPECT_TRUE(ReadFileBytes(FPath, data));
    return ParseJSONText(TextOf(data));
  }
  // Writes the store first and sets AMode afterwards, because the mode of a new file depends on
  // the umask; a failing ASSERT here ends only this helper.
  void Plant(const std::string& AText, mode_t AMode = 0600) {
    std::filesystem::create_directories(std::filesystem::path(FPath).parent_path());
    ASSERT_TRUE(WriteFileBytes(FPath, BytesOf(AText)));
    ASSERT_EQ(::chmod(FPath.c_str(), AMode), 0);
  }
  static mode_t Mode(const std::string& APath) {
    struct stat st {};
    // Returns just the permission bits, or 0 when stat fails, so a missing file never compares
    // equal to 0600 or 0700.
    return ::stat(APath.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  TTempDir FDir;
  std::string FPath;
};

}  // namespace

TEST_F(FileEnrollment, PersistentIdentityIsStoredOwnerOnlyAndLoadedAgain) {
  TqxOwnerFileEnrollmentProvider first(BytesOf("gateway-key"), true, FPath);
  PqxDeviceIdentity a = first.ObtainIdentity();
  // The same provider hands back the identical identity pointer on a second call, not merely an
  // equal key.
  EXPECT_EQ(first.ObtainIdentity(), a);
  EXPECT_TRUE(a->GetIsPersistent());
  EXPECT_EQ(first.GetPinnedGatewayKey(), BytesOf("gateway-key"));
  EXPECT_EQ(Mode(FPath), 0600u);
  EXPECT_EQ(Mode(FDir.Path() + "/profile"), 0700u) << "folders the provider made are private";

  TBytes raw;
  ASSERT_TRUE(ReadFileBytes(FPath, raw));
  const std::string text = TextOf(raw);
  // The members must appear in the file text in this order: peer, pub, prv, created.
  EXPECT_LT(text.find("\"peer\""), text.find("\"pub\""));
  EXPECT_LT(text.find("\"pub\""), text.find("\"prv\""));
  EXPECT_LT(text.find("\"prv\""), text.find("\"created\""));
  // Looks for the escaped CR LF pair inside the JSON strings, which shows the Base64 values were
  // wrapped before being stored.
  EXPECT_NE(text.find("\\r\\n"), std::string::npos) << "Base64 broken into lines of 76";
  EXPECT_FALSE(ReadJson()->GetSDefault("created", "").empty());

  PqxDeviceIdentity b = Obtain();
  EXPECT_EQ(b->GetPeerID(), a->GetPeerID());
  EXPECT_EQ(b->GetPublicKey(), a->GetPublicKey());
  EXPECT_TRUE(b->GetIsPersistent());
  auto crypto = TqxRemoteCryptoRegistry::Crypto();
  // A signature made with the reloaded private key verifies under the first public key, so the
  // stored prv really belongs to pub.
  EXPECT_TRUE(crypto->Verify(a->GetPublicKey(), BytesOf("x"), crypto->Sign(b, BytesOf("x"))));
}

TEST_F(FileEnrollment, StoreWithoutLineBreaksIsRead) {
  PqxDeviceIdentity a = Obtain();
  PJSON json = ReadJson();
  // Rebuilds the store with single-line Base64 and no created member, so the reader must accept
  // both unwrapped values and a missing timestamp.
  PJSON flat = NewJSONObject();
  flat->PutS("peer", json->GetSDefault("peer", ""));
  flat->PutS("pub", Base64Encode(json->GetBytes("pub")));
  flat->PutS("prv", Base64Encode(json->GetBytes("prv")));
  Plant(flat->AsJSON());
  EXPECT_EQ(Obtain()->GetPublicKey(), a->GetPublicKey());
}

TEST_F(FileEnrollment, UntrustedOrUnusableFilesLeadToANewIdentity) {
  PqxDeviceIdentity original = Obtain();
  PJSON good = ReadJson();
  auto without = [&](const char* AMember) {
    // Round-trips the good store through its text, so each removal starts from the full object and
    // leaves good itself unchanged.
    PJSON j = ParseJSONText(good->AsJSON());
    j->Remove(AMember);
    return j->AsJSON();
  };
  struct TCase {
    const char* Name;
    std::string Text;
    mode_t Mode;
  };
  const TCase cases[] = {
      {"no pub", without("pub"), 0600},
      {"no prv", without("prv"), 0600},
      {"no peer", without("peer"), 0600},
      {"not JSON", "{\"peer\":", 0600},
      {"empty", "", 0600},
      {"readable by the group", good->AsJSON(), 0640},
      {"readable by all", good->AsJSON(), 0644},
  };
  // Each case overwrites whatever the previous round stored. The provider must then create a new
  // identity, reset the mode to 0600, write the new peer into the file, and let the next provider
  // load it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Plant(c.Text, c.Mode);
    PqxDeviceIdentity fresh = Obtain();
    EXPECT_NE(fresh->GetPeerID(), original->GetPeerID());
    EXPECT_EQ(Mode(FPath), 0600u);
    EXPECT_EQ(ReadJson()->GetSDefault("peer", ""), fresh->GetPeerID()) << "the file was replaced";
    // A second fresh provider must load the replacement instead of generating yet another
    // identity.
    EXPECT_EQ(Obtain()->GetPeerID(), fresh->GetPeerID());
  }
}

TEST_F(FileEnrollment, AnotherUsersFileIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  PqxDeviceIdentity original = Obtain();
  // Gives the store to another uid and gid; as root the process can still read it, so only an
  // ownership check makes the provider reject it.
  ASSERT_EQ(::chown(FPath.c_str(), 4242, 4242), 0);
  PqxDeviceIdentity fresh = Obtain();
  EXPECT_NE(fresh->GetPeerID(), original->GetPeerID());
  struct stat st {};
  ASSERT_EQ(::stat(FPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid()) << "the replacement belongs to the user";
}

TEST_F(FileEnrollment, SymlinkIsNeitherFollowedNorWrittenThrough) {
  const std::string target = FDir.File("elsewhere");
  ASSERT_TRUE(WriteFileBytes(target, BytesOf("untouched")));
  std::filesystem::create_directories(std::filesystem::path(FPath).parent_path());
  // The store path is a symlink to a file outside the profile folder; afterwards the target is
  // unchanged and the path is a regular file.
  std::filesystem::create_symlink(target, FPath);
  Obtain();
  TBytes data;
  ASSERT_TRUE(ReadFileBytes(target, data));
  EXPECT_EQ(TextOf(data), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(FPath));
}

TEST_F(FileEnrollment, WithoutPersistenceNothingIsReadOrWritten) {
  // Two non-persistent identities differ, and neither creates the store path.
  PqxDeviceIdentity a = Obtain(false), b = Obtain(false);
  EXPECT_NE(a->GetPeerID(), b->GetPeerID());
  EXPECT_FALSE(a->GetIsPersistent());
  EXPECT_FALSE(std::filesystem::exists(FPath));
  PqxDeviceIdentity stored = Obtain(true);
  // Even with a stored identity present, a non-persistent provider generates its own instead of
  // loading the file.
  EXPECT_NE(Obtain(false)->GetPeerID(), stored->GetPeerID());
}

TEST_F(FileEnrollment, RevokeDeletesTheFileAndForgetsTheIdentity) {
  TqxOwnerFileEnrollmentProvider provider({}, true, FPath);
  PqxDeviceIdentity a = provider.ObtainIdentity();
  // Revoke removes the file and clears the cached identity. The same provider then generates and
  // stores a new one, which a fresh provider loads.
  provider.Revoke();
  EXPECT_FALSE(std::filesystem::exists(FPath));
  PqxDeviceIdentity b = provider.ObtainIdentity();
  EXPECT_NE(b->GetPeerID(), a->GetPeerID());
  EXPECT_EQ(Obtain()->GetPeerID(), b->GetPeerID());
}

TEST_F(FileEnrollment, SaveFailureKeepsTheIdentityWithoutStoringIt) {
  ASSERT_TRUE(WriteFileBytes(FDir.File("plainfile"), BytesOf("x")));
  // The parent of the store path is a regular file, so saving must fail; the provider then reports
  // persistence off and keeps serving the in-memory identity.
  TqxOwnerFileEnrollmentProvider provider({}, true, FDir.File("plainfile") + "/device.identity");
  PqxDeviceIdentity id = provider.ObtainIdentity();
  ASSERT_TRUE(id);
  EXPECT_FALSE(provider.GetPersist());
  EXPECT_EQ(provider.ObtainIdentity(), id);
}

TEST_F(FileEnrollment, DefaultStorePathFollowsXdgDataHome) {
  const char* oldXdg = std::getenv("XDG_DATA_HOME");
  // Copies the old value before setenv, because the pointer from getenv is not guaranteed to stay
  // valid once the environment changes.
  const std::string saved = oldXdg ? oldXdg : "";
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(TqxOwnerFileEnrollmentProvider::DefaultStorePath(), "/srv/data/quandor/Fernwartung/device.identity");
  EXPECT_EQ(TqxOwnerFileEnrollmentProvider({}, false).StorePath(), "/srv/data/quandor/Fernwartung/device.identity");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  const char* home = std::getenv("HOME");
  // A relative XDG_DATA_HOME is ignored and the path falls back to HOME/.local/share, or to /tmp
  // when HOME is unset or empty.
  EXPECT_EQ(TqxOwnerFileEnrollmentProvider::DefaultStorePath(),
            std::string(home && *home ? home : "/tmp") + "/.local/share/quandor/Fernwartung/device.identity");
  // Restores the variable so later tests in the same process see the original environment.
  if (oldXdg)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

TEST_F(FileEnrollment, MutatedStoresNeverCrash) {
  Obtain();
  TBytes good;
  ASSERT_TRUE(ReadFileBytes(FPath, good));
  // A fixed seed makes the 100 inputs the same on every run.
  std::mt19937 rng(99);
  for (int i = 0; i < 100; ++i) {
    // Odd rounds mutate the good store; even rounds plant 400 random bytes.
    const TBytes bad = i % 2 ? Mutate(rng, good) : RandomTestBytes(rng, 400);
    Plant(TextOf(bad));
    PqxDeviceIdentity id = Obtain();
    ASSERT_TRUE(id);
    // Whatever was planted, the provider yields a working identity with a full-length public key
    // rather than an empty or partial one.
    EXPECT_EQ(id->GetPublicKey().size(), 72u);
  }
}
