/*
 * Builds request authenticators: a hex SHA-256 over path, secret and timestamp, and the
 * newline-separated text a peer signs for one relay request.
 */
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

TBytes PeerProofBytes(std::string_view AMethod, std::string_view APath, std::string_view APeer,
                      std::string_view ATimestamp, const uint8_t* ABody, size_t ABodySize) {
  std::string text = "qx-peer-proof/1\n";
  for (std::string_view part : {AMethod, APath, APeer, ATimestamp}) {
    text.append(part);
    text += '\n';
  }
  // Only the body's hex digest goes in, so the signed text stays short whatever the body's size.
  // The text ends with that digest and no trailing newline.
  text += HexText(Sha256(ABody, ABodySize));
  return BytesOf(text);
}

}  // namespace qx
