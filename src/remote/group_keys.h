#pragma once
#include <cstdint>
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

 private:
  std::mutex FLock;
  uint32_t FEpoch = 0;
  std::map<uint32_t, TBytes> FKeys;
};

}  // namespace qx
