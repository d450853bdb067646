#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qx {

using TqxIPv4Address = std::array<uint8_t, 4>;

// The machine's addresses as the gateway shows them: at most four, written "a.b.c.d",
// without loopback (127.x), link-local (169.254.x) and repeats, joined with ", ".
std::string HostIPv4AddressList(const std::vector<TqxIPv4Address>& AAddresses);

}  // namespace qx
