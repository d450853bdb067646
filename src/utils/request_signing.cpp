#include "utils/request_signing.h"

#include "utils/base64.h"
#include "utils/bytes.h"
#include "utils/hash.h"

namespace qx {

std::string RequestHash(std::string_view APath, std::string_view ASecret, std::string_view ATimestamp) {
  TSha256 h;
  h.Update(reinterpret_cast<const uint8_t*>(APath.data()), APath.size());
  h.Update(reinterpret_cast<const uint8_t*>(ASecret.data()), ASecret.size());
  h.Update(reinterpret_cast<const uint8_t*>(ATimestamp.data()), ATimestamp.size());
  return HexText(h.Final());
}

}  // namespace qx
