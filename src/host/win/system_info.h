#pragma once
#include <string>

namespace qx {

// The machine's IPv4 addresses by its host name: at most four, without loopback and
// link-local ones, joined with ", "; empty when nothing can be resolved.
std::string LocalIPv4Addresses();

}  // namespace qx
