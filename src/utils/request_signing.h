#pragma once
#include <string>
#include <string_view>

#include "utils/bytes.h"

namespace qx {

// Lower-case hex SHA-256 of APath + ASecret + ATimestamp (UTF-8, no separators): the
// "hash" header that proves knowledge of the API secret without sending it.
std::string RequestHash(std::string_view APath, std::string_view ASecret, std::string_view ATimestamp);

// A relay request also carries the sending peer's proof: its device key's signature over
// PeerProofBytes, with the time it signed at (RequestTimestamp form) in its own header.
// The API key only says "some customer's program"; the proof says "this peer".
inline constexpr std::string_view PeerProofHeader = "X-qx-Proof";
inline constexpr std::string_view PeerProofTimeHeader = "X-qx-Proof-Time";

// Method, path, peer, timestamp and the body's SHA-256, one per line behind a version
// tag: a proof fits exactly one request and cannot be moved to another body or peer.
TBytes PeerProofBytes(std::string_view AMethod, std::string_view APath, std::string_view APeer,
                      std::string_view ATimestamp, const uint8_t* ABody, size_t ABodySize);
inline TBytes PeerProofBytes(std::string_view AMethod, std::string_view APath, std::string_view APeer,
                             std::string_view ATimestamp, const TBytes& ABody) {
  return PeerProofBytes(AMethod, APath, APeer, ATimestamp, ABody.data(), ABody.size());
}

}  // namespace qx
