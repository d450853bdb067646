#pragma once
#include <map>
#include <memory>
#include <mutex>

#include "utils/bytes.h"

namespace qx {

// Public keys imported once per blob instead of once per call: a session checks every
// envelope of the same few peers. A blob that does not import is not kept; the cache starts
// over when it is full, so a stream of new keys cannot grow it.
template <class TKey>
class TqxKeyCache {
 public:
  using PKey = std::shared_ptr<TKey>;

  // AImport() -> PKey, nullptr for a blob that is no key; it runs without the lock held.
  template <class TImport>
  PKey Get(const TBytes& ABlob, TImport&& AImport) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      auto it = FKeys.find(ABlob);
      if (it != FKeys.end()) return it->second;
    }
    PKey key = AImport();
    if (!key) return nullptr;
    std::lock_guard<std::mutex> lock(FLock);
    if (FKeys.size() >= kMaxKeys) FKeys.clear();
    return FKeys.emplace(ABlob, std::move(key)).first->second;
  }

 private:
  static constexpr size_t kMaxKeys = 1024;
  std::mutex FLock;
  std::map<TBytes, PKey> FKeys;
};

}  // namespace qx
