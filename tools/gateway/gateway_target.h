#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx {

// "%XX" decoded (an incomplete or non-hex escape stays as it is); "+" is a space in queries.
std::string PercentDecoded(std::string_view AText, bool APlusIsSpace);

// A request target ("/path?name=value&...") as path and query pairs, both percent-decoded.
void ParseRequestTarget(std::string_view ATarget, std::string& APath,
                        std::vector<std::pair<std::string, std::string>>& AQuery);

}  // namespace qx
