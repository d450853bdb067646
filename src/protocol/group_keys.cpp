/*
 * Stores group keys per epoch under one mutex, treats the highest epoch seen as current, and
 * zeroes key bytes when they are replaced, pruned or destroyed. Sealing and opening pass a
 * temporary key copy to a callback and wipe it afterwards.
 */
#include "protocol/group_keys.h"

#include "core/types.h"

namespace qx {

TqxGroupKeyTable::~TqxGroupKeyTable() {
  for (auto& [epoch, key] : FKeys) SecureZero(key);
}

void TqxGroupKeyTable::Set(uint32_t AEpoch, const TBytes& AKey) {
  // Returns before locking, so an empty key changes neither the keys nor the epoch.
  if (AKey.empty()) return;
  std::lock_guard<std::mutex> lock(FLock);
  SecureZero(FKeys[AEpoch]);
  FKeys[AEpoch] = AKey;
  if (AEpoch > FEpoch) FEpoch = AEpoch;
  for (auto it = FKeys.begin(); it != FKeys.end();) {
    // Keeps only FEpoch and FEpoch-1: with FEpoch 5, epochs 3 and below are wiped and erased, even
    // a key that was just set. The FEpoch >= 1 test stops FEpoch-1 from wrapping at 0.
    if (FEpoch >= 1 && it->first < FEpoch - 1) {
      SecureZero(it->second);
      it = FKeys.erase(it);
    } else {
      ++it;
    }
  }
}

bool TqxGroupKeyTable::Has(uint32_t AEpoch) {
  std::lock_guard<std::mutex> lock(FLock);
  return FKeys.count(AEpoch) != 0;
}

uint32_t TqxGroupKeyTable::Current() {
  std::lock_guard<std::mutex> lock(FLock);
  return FEpoch;
}

// Does not prune; CurrentKey raises until a key for the raised epoch is Set.
void TqxGroupKeyTable::RaiseFloor(uint32_t AEpoch) {
  std::lock_guard<std::mutex> lock(FLock);
  if (AEpoch > FEpoch) FEpoch = AEpoch;
}

TBytes TqxGroupKeyTable::CurrentKey() {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FKeys.find(FEpoch);
  if (it == FKeys.end())
    throw EqxRemoteSecurity("Es liegt kein Gruppenschlüssel vor. Die Schlüsseleinigung ist noch nicht abgeschlossen.");
  return it->second;
}

bool TqxGroupKeyTable::TryKey(uint32_t AEpoch, TBytes& AKey) {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FKeys.find(AEpoch);
  if (it == FKeys.end()) return false;
  AKey = it->second;
  return true;
}

namespace {
// The destructor wipes the copy even when the callback raises.
struct TKeyCopy {
  TBytes Key;
  ~TKeyCopy() { SecureZero(Key); }
};
}  // namespace

TBytes TqxGroupKeyTable::SealWithCurrent(const std::function<TBytes(const TBytes& AKey)>& ASeal) {
  TKeyCopy copy{CurrentKey()};
  return ASeal(copy.Key);
}

bool TqxGroupKeyTable::OpenWithEpoch(uint32_t AEpoch, TBytes& APlain,
                                     const std::function<bool(const TBytes& AKey)>& AOpen) {
  TKeyCopy copy;
  if (!TryKey(AEpoch, copy.Key)) {
    APlain.clear();
    return false;
  }
  return AOpen(copy.Key);
}

}  // namespace qx
