#pragma once
#include <string_view>

#include "utils/bytes.h"

namespace qx {

// A public key written as Base64 in a configuration: line breaks, blanks and tabs are
// ignored; an empty text gives an empty key.
TBytes KeyFromBase64Text(std::string_view AText);

}  // namespace qx
