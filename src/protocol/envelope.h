#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/types.h"
#include "utils/bytes.h"

namespace qx {

inline constexpr size_t kEnvelopeHeaderSize = 20;         // magic up to and including the epoch
inline constexpr size_t kEnvelopeMinSize = 34;            // all texts, signature and payload empty
inline constexpr size_t kEnvelopeMaxText = 4096;          // UTF-8 bytes of one text field
inline constexpr size_t kEnvelopeMaxSignature = 65535;    // bytes
inline constexpr size_t kEnvelopeMaxPayload = 0x4000000;  // 64 MiB
inline constexpr uint8_t kEnvelopeVersion = 1;

// One message on the wire: routing header, opaque payload and the sender's signature.
// A value record; copies own their strings and bytes.
struct TqxRemoteEnvelope {
  uint8_t Version = 0;  // 0 is written as the current version
  TqxChannelKind Channel = ckControl;
  TqxEnvelopeFlags Flags;
  uint64_t Sequence = 0;
  uint32_t Epoch = 0;
  TqxServiceID Service;
  TqxSessionID SessionID;
  TqxTopicID Topic;
  TqxPeerID SenderID;
  TBytes Signature;
  TBytes Payload;

  static TqxRemoteEnvelope Create(TqxServiceID AService, TqxSessionID ASessionID, TqxTopicID ATopic,
                                  TqxChannelKind AChannel, TqxPeerID ASenderID, TBytes APayload);

  // The full encoding. Raises EqxRemoteProtocol for a field that does not fit the format.
  TBytes ToBytes() const;
  // The encoding with an empty signature: what the signature covers.
  TBytes SigningBytes() const;
  // Exact size of ToBytes (without checking the limits).
  size_t EncodedSize() const;

  // Raise EqxRemoteProtocol with the decoder's text.
  static TqxRemoteEnvelope FromBytes(const TBytes& ABuffer);
  static TqxRemoteEnvelope FromBytes(const uint8_t* AData, size_t ASize);
  // False (and an all-empty AEnvelope) for bytes that are no envelope; AError, when given,
  // receives the decoder's text. Only protocol errors are turned into false.
  static bool TryFromBytes(const TBytes& ABuffer, TqxRemoteEnvelope& AEnvelope);
  static bool TryFromBytes(const uint8_t* AData, size_t ASize, TqxRemoteEnvelope& AEnvelope,
                           std::string* AError = nullptr);

  bool IsSigned() const { return !Signature.empty(); }
  size_t PayloadSize() const { return Payload.size(); }
  // "S/file#12 [reliable] P 300 Byte"
  std::string Describe() const;

  bool operator==(const TqxRemoteEnvelope& O) const = default;

 private:
  TBytes Encode(bool AWithSignature) const;
};

}  // namespace qx
