#pragma once
#include <string>
#include <string_view>

namespace qx {

// Lower-case hex SHA-256 of APath + ASecret + ATimestamp (UTF-8, no separators): the
// "hash" header that proves knowledge of the API secret without sending it.
std::string RequestHash(std::string_view APath, std::string_view ASecret, std::string_view ATimestamp);

}  // namespace qx
