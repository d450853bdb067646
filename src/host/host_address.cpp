/*
 * Builds a comma-separated dotted-quad list of at most four IPv4 addresses in input order,
 * skipping loopback (127.x.x.x), link-local (169.254.x.x) and repeated addresses.
 */
#include "host/host_address.h"

#include <algorithm>

#include "utils/format.h"

namespace qx {

std::string HostIPv4AddressList(const std::vector<TqxIPv4Address>& AAddresses) {
  constexpr size_t kMaxAddresses = 4;
  std::vector<TqxIPv4Address> kept;
  for (const TqxIPv4Address& a : AAddresses) {
    if (kept.size() == kMaxAddresses) break;
    if (a[0] == 127 || (a[0] == 169 && a[1] == 254)) continue;
    if (std::find(kept.begin(), kept.end(), a) != kept.end()) continue;
    kept.push_back(a);
  }
  std::string r;
  for (const TqxIPv4Address& a : kept) {
    if (!r.empty()) r += ", ";
    r += Format("%d.%d.%d.%d", int(a[0]), int(a[1]), int(a[2]), int(a[3]));
  }
  return r;
}

}  // namespace qx
