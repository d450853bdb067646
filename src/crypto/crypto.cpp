/*
 * Holds the process-wide crypto registry, the in-memory identity, the null crypto suite and
 * helpers that do not depend on a suite. One mutex guards the shared instance and the session
 * factory, and every registry call copies or replaces them under it. The null suite derives its
 * keys with ExpandLabelBytes and passes data through unchanged. RoleClaimIsCurrent and
 * HkdfSha256With serve any suite.
 */
#include "crypto/crypto.h"

#include <utility>

#include "utils/base64.h"
#include "utils/unicode.h"

namespace qx {

// ---- registry ----

namespace {

struct TRegistryState {
  std::mutex Lock;
  PqxRemoteCrypto Crypto;
  TqxRemoteCryptoFactory Factory;
};

TRegistryState& Registry() {
  static TRegistryState state;
  return state;
}

}  // namespace

void TqxRemoteCryptoRegistry::RegisterCrypto(PqxRemoteCrypto ACrypto) {
  auto& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  r.Crypto = std::move(ACrypto);
}

void TqxRemoteCryptoRegistry::RegisterFactory(TqxRemoteCryptoFactory AFactory) {
  auto& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  r.Factory = std::move(AFactory);
}

PqxRemoteCrypto TqxRemoteCryptoRegistry::Crypto() {
  auto& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  // The first read with nothing registered creates a null crypto and keeps it, so later calls
  // return that same instance until RegisterCrypto replaces it.
  if (!r.Crypto) r.Crypto = std::make_shared<TqxNullRemoteCrypto>();
  return r.Crypto;
}

PqxRemoteCrypto TqxRemoteCryptoRegistry::CreateInstance() {
  TqxRemoteCryptoFactory factory;
  {
    auto& r = Registry();
    std::lock_guard<std::mutex> lock(r.Lock);
    // Copies the factory and calls it only after the lock is released, so a factory may itself
    // call the registry without deadlocking on the non-recursive mutex.
    factory = r.Factory;
  }
  if (!factory) return std::make_shared<TqxNullRemoteCrypto>();
  PqxRemoteCrypto c = factory();
  // Falling back to the null crypto here would quietly turn off protection.
  if (!c) throw EqxRemoteSecurity("Die Krypto-Fabrik hat keine Instanz geliefert.");
  return c;
}

bool TqxRemoteCryptoRegistry::IsStrong() {
  bool hasFactory;
  {
    auto& r = Registry();
    std::lock_guard<std::mutex> lock(r.Lock);
    // The lock is released before Crypto() runs, because Crypto() takes the same non-recursive
    // mutex.
    hasFactory = static_cast<bool>(r.Factory);
  }
  // Without a factory every session would run on the null crypto, whatever the shared suite is.
  return hasFactory && !SameTextAscii(Crypto()->GetAlgorithmName(), "null");
}

void TqxRemoteCryptoRegistry::RequireStrong() {
  if (!IsStrong())
    throw EqxRemoteSecurity("Es ist nur die Krypto-Attrappe registriert. Ein Produktionsbuild darf so nicht starten.");
}

// ---- memory identity ----

TqxMemoryDeviceIdentity::TqxMemoryDeviceIdentity(TqxPeerID APeerID, TBytes APublicKey, TBytes APrivateKey,
                                                 bool AIsPersistent)
    : FPeerID(std::move(APeerID)),
      FPublicKey(std::move(APublicKey)),
      FPrivateKey(std::move(APrivateKey)),
      FIsPersistent(AIsPersistent) {}

TqxMemoryDeviceIdentity::~TqxMemoryDeviceIdentity() { SecureZero(FPrivateKey); }

TBytes TqxMemoryDeviceIdentity::Sign(const TBytes&) { return TBytes(); }

// ---- null crypto ----

TBytes ExpandLabelBytes(const TBytes& ASeed, std::string_view ALabel, size_t ALength) {
  TBytes out;
  out.reserve(ALength + 32);
  // Each round hashes seed, label, '#' and the decimal counter into 32 bytes. ALength 40 takes
  // rounds 0 and 1, 64 bytes, cut to 40. ALength 0 runs no round and returns empty.
  for (uint64_t k = 0; out.size() < ALength; ++k) {
    TBytes block = ASeed;
    block.insert(block.end(), ALabel.begin(), ALabel.end());
    block.push_back('#');
    std::string counter = std::to_string(k);
    block.insert(block.end(), counter.begin(), counter.end());
    TBytes h = Sha256(block);
    out.insert(out.end(), h.begin(), h.end());
  }
  out.resize(ALength);
  return out;
}

namespace {

class TNullKeyPair : public TqxKeyPair {
 public:
  explicit TNullKeyPair(TBytes ASecret) : Secret(std::move(ASecret)) {}
  ~TNullKeyPair() override { SecureZero(Secret); }
  TBytes Secret;
};

std::string LocalTimeText() { return FormatIsoUtc(NowLocalDateTime()); }

}  // namespace

PqxDeviceIdentity TqxNullRemoteCrypto::CreateIdentity(const TqxPeerID& APeerID, const TBytes& APrivateKey,
                                                      bool AIsPersistent) {
  // Without a stored key, the private key is derived from the peer ID and the current time text.
  // The public key always follows from the private one, so importing an exported key restores the
  // same public key.
  TBytes priv = APrivateKey.empty() ? ExpandLabelBytes(BytesOf(APeerID + "|" + LocalTimeText()), "identity-private", 32)
                                    : APrivateKey;
  TBytes pub = ExpandLabelBytes(priv, "identity-public", 32);
  return std::make_shared<TqxMemoryDeviceIdentity>(APeerID, std::move(pub), std::move(priv), AIsPersistent);
}

TqxKeyPairHandle TqxNullRemoteCrypto::CreateEphemeralKeyPair(TBytes& APublicKey) {
  // 32 random bytes form the secret, and the public value is derived from them. The pair lives
  // until its last handle is released.
  auto pair = std::make_shared<TNullKeyPair>(RandomBytes(32));
  APublicKey = ExpandLabelBytes(pair->Secret, "dh-public", 32);
  return pair;
}

TBytes TqxNullRemoteCrypto::DeriveSharedSecret(const TqxKeyPairHandle& AHandle, const TBytes& APeerPublicKey) {
  // A handle holding another suite's record type, or an empty handle, fails the cast and raises
  // EqxRemoteSecurity.
  auto* pair = dynamic_cast<const TNullKeyPair*>(AHandle.get());
  if (!pair) throw EqxRemoteSecurity("Ungültiges Schlüsselpaar.");
  std::string a = HexText(Sha256(pair->Secret));
  std::string b = HexText(Sha256(APeerPublicKey));
  // Ordering the two hex texts makes the joined text independent of which hash came from which
  // argument.
  std::string joined = a < b ? a + b : b + a;
  return ExpandLabelBytes(BytesOf(joined), "dh-shared", 32);
}

TBytes TqxNullRemoteCrypto::NewGroupKey() { return ExpandLabelBytes(BytesOf(LocalTimeText()), "group-key", 32); }

void TqxNullRemoteCrypto::SetGroupKey(uint32_t AEpoch, const TBytes& AKey) {
  std::lock_guard<std::mutex> lock(FLock);
  // The key of every epoch stays stored, but the current epoch only rises. Setting epoch 3 after
  // epoch 5 stores key 3 and keeps 5 as current.
  FKeys[AEpoch] = AKey;
  if (AEpoch > FEpoch) FEpoch = AEpoch;
}

uint32_t TqxNullRemoteCrypto::CurrentEpoch() {
  std::lock_guard<std::mutex> lock(FLock);
  return FEpoch;
}

void TqxNullRemoteCrypto::RaiseEpochFloor(uint32_t AEpoch) {
  std::lock_guard<std::mutex> lock(FLock);
  if (AEpoch > FEpoch) FEpoch = AEpoch;
}

bool TqxNullRemoteCrypto::TryUnwrapGroupKey(const TBytes&, const TBytes& AWrapped, TBytes& AGroupKey) {
  AGroupKey = AWrapped;
  return true;
}

bool TqxNullRemoteCrypto::TryDecrypt(uint32_t, const TBytes& ACipher, TBytes& APlain) {
  APlain = ACipher;
  return true;
}

bool TqxNullRemoteCrypto::VerifyRoleClaim(const TqxRoleClaim& AClaim, const TBytes&, TDateTime ANowUtc) {
  return RoleClaimIsCurrent(AClaim, ANowUtc);
}

// ---- unit functions ----

bool RoleClaimIsCurrent(const TqxRoleClaim& AClaim, TDateTime ANowUtc) {
  // A claim with rrUnknown is never current, whatever its dates.
  if (AClaim.Role == rrUnknown) return false;
  // Both bounds are inclusive: a claim with NotAfter T is still current at exactly T and rejected
  // just after it.
  if (!AClaim.NotAfter.IsZero() && ANowUtc > AClaim.NotAfter) return false;
  if (!AClaim.NotBefore.IsZero() && ANowUtc < AClaim.NotBefore) return false;
  return true;
}

TBytes KeyFromBase64Text(std::string_view AText) {
  std::string clean;
  clean.reserve(AText.size());
  for (char c : AText)
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') clean.push_back(c);
  if (clean.empty()) return TBytes();
  return Base64Decode(clean);
}

TBytes HkdfSha256With(const TqxHmacSha256& AHmac, const TBytes& AKeyMaterial, const TBytes& ASalt, const TBytes& AInfo,
                      size_t ALength) {
  // 255 blocks of 32 bytes, 8160 in total, is the most the one-byte counter can number, so asking
  // for 8161 raises.
  if (ALength > 255 * 32) throw EqxRemoteSecurity("HKDF: die gewünschte Schlüssellänge ist zu groß.");
  // An empty salt is replaced by 32 zero bytes.
  TBytes prk = AHmac(ASalt.empty() ? TBytes(32, 0) : ASalt, AKeyMaterial);
  TBytes result, block, input;
  for (uint8_t counter = 1; result.size() < ALength; ++counter) {
    // Each block chains the previous block, the info and the counter. ALength 40 runs counters 1
    // and 2, producing 64 bytes cut to 40.
    input = block;
    input.insert(input.end(), AInfo.begin(), AInfo.end());
    input.push_back(counter);
    SecureZero(block);
    block = AHmac(prk, input);
    result.insert(result.end(), block.begin(), block.end());
  }
  result.resize(ALength);
  SecureZero(prk);
  SecureZero(block);
  SecureZero(input);
  return result;
}

}  // namespace qx
