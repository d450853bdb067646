/*
 * Encodes a TqxRemoteEnvelope into a fixed little-endian wire layout and decodes it back. Encode
 * writes the magic, version, channel, masked flags, a zero reserved byte, the 8-byte sequence and
 * the 4-byte epoch. It then writes four texts with 2-byte lengths, a signature with a 2-byte
 * length and a payload with a 4-byte length. TEnvelopeReader reads the same fields in the same
 * order, so both sides must change together. ToBytes and SigningBytes differ only in whether the
 * signature bytes are written. FromBytes raises EqxRemoteProtocol with the reader's text, while
 * TryFromBytes returns false instead.
 */
#include "protocol/envelope.h"

#include <cstring>
#include <utility>

#include "utils/format.h"
#include "utils/unicode.h"

namespace qx {

namespace {

// The first four bytes of every encoding; Read rejects any other start before it looks at further
// fields.
constexpr uint8_t kMagic[4] = {'Q', 'X', 'R', 'E'};
// Applied on both write and read, so flag bits above the low five never reach the wire or a
// decoded envelope.
constexpr uint8_t kFlagMask = 0x1F;  // efKeyframe .. efFragmentLast

void PutU8(TBytes& AOut, uint8_t AValue) { AOut.push_back(AValue); }

// Writes the low ABytes bytes of AValue, least significant first, and drops the higher ones; for
// example 0x1234 with ABytes 1 gives 0x34, which is why Encode checks the limits first.
void PutLE(TBytes& AOut, uint64_t AValue, int ABytes) {
  for (int i = 0; i < ABytes; ++i) AOut.push_back(static_cast<uint8_t>(AValue >> (8 * i)));
}

// An empty block adds nothing, and AData is not read in that case.
void PutBlock(TBytes& AOut, const uint8_t* AData, size_t ASize) {
  if (ASize > 0) AOut.insert(AOut.end(), AData, AData + ASize);
}

// The limit counts UTF-8 bytes, not characters.
void CheckText(const std::string& AText) {
  if (AText.size() > kEnvelopeMaxText)
    throw EqxRemoteProtocol(Format("Envelope-Textfeld ist mit %d Byte zu lang.", AText.size()));
}

// CheckText must have passed first, because the 2-byte length would silently cut any larger size.
void PutText(TBytes& AOut, const std::string& AText) {
  PutLE(AOut, AText.size(), 2);
  PutBlock(AOut, reinterpret_cast<const uint8_t*>(AText.data()), AText.size());
}

// Reads the wire form without throwing, so that rejecting garbage from the network
// costs no exception. Every read checks the remaining bytes before it touches or
// allocates anything.
class TEnvelopeReader {
 public:
  // Holds only a view of AData, so the caller's buffer must outlive the reader; FPos starts at 0
  // and only moves forward.
  TEnvelopeReader(const uint8_t* AData, size_t ASize) : FData(AData), FSize(ASize) {}

  // The size check rejects anything under 20 bytes at once (4 magic, 4 single bytes, 8 sequence, 4
  // epoch). Fields are stored into AEnvelope as they are read, so on false it may be partly
  // filled; both callers therefore decode into a local record.
  bool Read(TqxRemoteEnvelope& AEnvelope) {
    if (FSize < kEnvelopeHeaderSize) return Fail("Envelope ist zu kurz.");
    for (uint8_t expected : kMagic) {
      uint8_t b;
      if (!ReadU8(b)) return false;
      if (b != expected) return Fail("Envelope-Magic stimmt nicht.");
    }
    uint8_t version, channel, flags, reserved;
    if (!ReadU8(version)) return false;
    if (version != kEnvelopeVersion) return Fail(Format("Envelope-Version %d wird nicht unterstuetzt.", version));
    if (!ReadU8(channel)) return false;
    // The cast below is reached only for values not above ckReliable.
    if (channel > ckReliable) return Fail("Envelope enthält einen unbekannten Kanaltyp.");
    // The reserved byte is read only to keep the offsets, and its value is ignored; Encode always
    // writes 0 there.
    if (!ReadU8(flags) || !ReadU8(reserved)) return false;
    uint64_t sequence;
    uint32_t epoch;
    if (!ReadU64(sequence) || !ReadU32(epoch)) return false;
    AEnvelope.Version = version;
    AEnvelope.Channel = static_cast<TqxChannelKind>(channel);
    AEnvelope.Flags = TqxEnvelopeFlags::FromByte(static_cast<uint8_t>(flags & kFlagMask));
    AEnvelope.Sequence = sequence;
    AEnvelope.Epoch = epoch;
    if (!ReadText(AEnvelope.Service) || !ReadText(AEnvelope.SessionID) || !ReadText(AEnvelope.Topic) ||
        !ReadText(AEnvelope.SenderID))
      return false;
    uint16_t sigLength;
    if (!ReadU16(sigLength) || !ReadBlock(sigLength, AEnvelope.Signature)) return false;
    uint32_t payloadLength;
    if (!ReadU32(payloadLength)) return false;
    // Rejects payloads over 64 MiB even when the buffer holds them, matching the limit Encode
    // enforces.
    if (payloadLength > kEnvelopeMaxPayload)
      return Fail(Format("Envelope-Payload ist mit %u Byte zu groß.", payloadLength));
    if (!ReadBlock(payloadLength, AEnvelope.Payload)) return false;
    // The encoding must fill the buffer exactly: a 34-byte envelope inside a 35-byte buffer is
    // refused.
    if (FPos != FSize) return Fail("Envelope enthält überzählige Daten.");
    return true;
  }

  // Meaningful only after Read returned false; it is returned by reference so TryFromBytes can
  // move the text out.
  std::string& Error() { return FError; }

 private:
  bool Fail(std::string AText) {
    FError = std::move(AText);
    return false;
  }
  // Every advance of FPos is preceded by a Need for that count, so FPos never exceeds FSize and
  // the subtraction cannot wrap.
  bool Need(size_t ACount, const char* AText) {
    if (FSize - FPos < ACount) return Fail(AText);
    return true;
  }
  // Does no bounds check itself, so it must only follow a successful Need.
  uint64_t TakeLE(int ABytes) {
    uint64_t v = 0;
    for (int i = 0; i < ABytes; ++i) v |= static_cast<uint64_t>(FData[FPos + i]) << (8 * i);
    FPos += static_cast<size_t>(ABytes);
    return v;
  }
  bool ReadU8(uint8_t& AValue) {
    if (!Need(1, "Envelope ist unvollständig (Byte).")) return false;
    AValue = FData[FPos++];
    return true;
  }
  bool ReadU16(uint16_t& AValue) {
    if (!Need(2, "Envelope ist unvollständig (Word).")) return false;
    AValue = static_cast<uint16_t>(TakeLE(2));
    return true;
  }
  bool ReadU32(uint32_t& AValue) {
    if (!Need(4, "Envelope ist unvollständig (Cardinal).")) return false;
    AValue = static_cast<uint32_t>(TakeLE(4));
    return true;
  }
  bool ReadU64(uint64_t& AValue) {
    if (!Need(8, "Envelope ist unvollständig (UInt64).")) return false;
    AValue = TakeLE(8);
    return true;
  }
  bool ReadBlock(int64_t ALength, TBytes& AOut) {
    if (ALength < 0) return Fail("Envelope enthält eine negative Blocklaenge.");
    if (!Need(static_cast<size_t>(ALength), "Envelope ist unvollständig (Block).")) return false;
    AOut.assign(FData + FPos, FData + FPos + ALength);
    FPos += static_cast<size_t>(ALength);
    return true;
  }
  bool ReadText(std::string& AOut) {
    uint16_t length;
    if (!ReadU16(length)) return false;
    if (!Need(length, "Envelope ist unvollständig (Block).")) return false;
    std::string_view raw(reinterpret_cast<const char*>(FData + FPos), length);
    FPos += length;
    // Malformed sequences become U+FFFD, as any UTF-8 decoder of the peers does.
    AOut = IsValidUtf8(raw) ? std::string(raw) : Utf16ToUtf8(Utf8ToUtf16(raw));
    return true;
  }

  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
  std::string FError;
};

}  // namespace

// Flags, Sequence and Epoch keep their defaults and Signature stays empty; a Sequence of 0 is
// passed through unordered by TqxReassemblyStream.
TqxRemoteEnvelope TqxRemoteEnvelope::Create(TqxServiceID AService, TqxSessionID ASessionID, TqxTopicID ATopic,
                                            TqxChannelKind AChannel, TqxPeerID ASenderID, TBytes APayload) {
  TqxRemoteEnvelope e;
  e.Version = kEnvelopeVersion;
  e.Channel = AChannel;
  e.Service = std::move(AService);
  e.SessionID = std::move(ASessionID);
  e.Topic = std::move(ATopic);
  e.SenderID = std::move(ASenderID);
  e.Payload = std::move(APayload);
  return e;
}

// Adds the fixed 34 bytes to each variable field's length; for example texts of 3, 8, 4 and 6
// bytes, no signature and 300 payload bytes give 355.
size_t TqxRemoteEnvelope::EncodedSize() const {
  return kEnvelopeMinSize + Service.size() + SessionID.size() + Topic.size() + SenderID.size() + Signature.size() +
         Payload.size();
}

TBytes TqxRemoteEnvelope::Encode(bool AWithSignature) const {
  CheckText(Service);
  CheckText(SessionID);
  CheckText(Topic);
  CheckText(SenderID);
  // The length fields cannot express more; writing a cut length would corrupt the stream.
  if (AWithSignature && Signature.size() > kEnvelopeMaxSignature)
    throw EqxRemoteProtocol(Format("Envelope-Signatur ist mit %d Byte zu lang.", Signature.size()));
  if (Payload.size() > kEnvelopeMaxPayload)
    throw EqxRemoteProtocol(Format("Envelope-Payload ist mit %u Byte zu groß.", Payload.size()));

  TBytes out;
  // EncodedSize includes the signature, which the signing form leaves out.
  out.reserve(EncodedSize() - (AWithSignature ? 0 : Signature.size()));
  PutBlock(out, kMagic, sizeof(kMagic));
  PutU8(out, Version == 0 ? kEnvelopeVersion : Version);
  PutU8(out, static_cast<uint8_t>(Channel));
  PutU8(out, static_cast<uint8_t>(Flags.ToByte() & kFlagMask));
  PutU8(out, 0);
  PutLE(out, Sequence, 8);
  PutLE(out, Epoch, 4);
  PutText(out, Service);
  PutText(out, SessionID);
  PutText(out, Topic);
  PutText(out, SenderID);
  // The signing form writes a length of 0 in place of the signature, so the signature covers every
  // other field, including sequence, epoch and flags.
  if (AWithSignature) {
    PutLE(out, Signature.size(), 2);
    PutBlock(out, Signature.data(), Signature.size());
  } else {
    PutLE(out, 0, 2);
  }
  PutLE(out, Payload.size(), 4);
  PutBlock(out, Payload.data(), Payload.size());
  return out;
}

TBytes TqxRemoteEnvelope::ToBytes() const { return Encode(true); }

TBytes TqxRemoteEnvelope::SigningBytes() const { return Encode(false); }

TqxRemoteEnvelope TqxRemoteEnvelope::FromBytes(const TBytes& ABuffer) {
  return FromBytes(ABuffer.data(), ABuffer.size());
}

TqxRemoteEnvelope TqxRemoteEnvelope::FromBytes(const uint8_t* AData, size_t ASize) {
  TqxRemoteEnvelope e;
  TEnvelopeReader reader(AData, ASize);
  // The record e is local, so no partly decoded envelope reaches the caller when this raises.
  if (!reader.Read(e)) throw EqxRemoteProtocol(reader.Error());
  return e;
}

bool TqxRemoteEnvelope::TryFromBytes(const TBytes& ABuffer, TqxRemoteEnvelope& AEnvelope) {
  return TryFromBytes(ABuffer.data(), ABuffer.size(), AEnvelope);
}

// Decodes into a local record, so on failure AEnvelope is replaced by a default record rather than
// left half filled.
bool TqxRemoteEnvelope::TryFromBytes(const uint8_t* AData, size_t ASize, TqxRemoteEnvelope& AEnvelope,
                                     std::string* AError) {
  TqxRemoteEnvelope e;
  TEnvelopeReader reader(AData, ASize);
  if (!reader.Read(e)) {
    AEnvelope = TqxRemoteEnvelope();
    if (AError) *AError = std::move(reader.Error());
    return false;
  }
  AEnvelope = std::move(e);
  if (AError) AError->clear();
  return true;
}

std::string TqxRemoteEnvelope::Describe() const {
  return Format("%s/%s#%d [%s] %s %d Byte", SessionID, Topic, Sequence, ChannelKindName(Channel), SenderID,
                PayloadSize());
}

}  // namespace qx
