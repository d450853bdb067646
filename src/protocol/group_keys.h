#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "utils/bytes.h"

namespace qx {

// The group keys of one crypto instance by epoch. Only the current and the previous
// epoch are kept (for envelopes sealed just before a change); dropped keys are zeroed.
class TqxGroupKeyTable {
 public:
  ~TqxGroupKeyTable();
  // An empty key only carries an epoch number and installs nothing.
  void Set(uint32_t AEpoch, const TBytes& AKey);
  bool Has(uint32_t AEpoch);
  uint32_t Current();
  void RaiseFloor(uint32_t AEpoch);
  // A copy of the current epoch's key; EqxRemoteSecurity when there is none.
  TBytes CurrentKey();
  bool TryKey(uint32_t AEpoch, TBytes& AKey);
  // Seal and open with a copy of a key that is zeroed afterwards, also when the suite raises.
  TBytes SealWithCurrent(const std::function<TBytes(const TBytes& AKey)>& ASeal);
  // False (APlain cleared) without a key for AEpoch.
  bool OpenWithEpoch(uint32_t AEpoch, TBytes& APlain, const std::function<bool(const TBytes& AKey)>& AOpen);

 private:
  std::mutex FLock;
  uint32_t FEpoch = 0;
  std::map<uint32_t, TBytes> FKeys;
};

}  // namespace qx
