/*
 * Checks the binary envelope codec against a layout written out byte for byte, then probes its
 * size limits and error texts. HandEnvelope builds the same fields as kWire, so encoding it must
 * give kWire exactly and decoding kWire must give it back. kSigningWire holds the same bytes with
 * an empty signature. DecodeError and EncodeError turn a thrown EqxRemoteProtocol into its
 * message. IsDocumentedDecodeError lists every text a decode may produce, and the closing fuzz
 * loop requires that of every failure.
 */
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <set>

#include "protocol/envelope.h"
#include "test_support.h"

using namespace qx;

namespace {

// A reliable envelope written out by hand, field by field, from the wire layout.
const TBytes kWire = {
    'Q',  'X',  'R',  'E',                           // magic
    0x01, 0x02, 0x11, 0x00,                          // version 1, reliable, keyframe + fragment-last, reserved
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // sequence 0x0102030405060708
    0x0D, 0x0C, 0x0B, 0x0A,                          // epoch 0x0A0B0C0D
    0x02, 0x00, 'r',  'c',                           // service
    0x02, 0x00, 'S',  '1',                           // session
    0x04, 0x00, 'f',  'i',  'l',  'e',               // topic
    0x01, 0x00, 'P',                                 // sender
    0x03, 0x00, 0xAA, 0xBB, 0xCC,                    // signature
    0x02, 0x00, 0x00, 0x00, 'h',  'i',               // payload
};

// Identical to kWire except that the signature block has length 0 and no bytes, which is exactly
// what SigningBytes must produce.
const TBytes kSigningWire = {
    'Q',  'X',  'R',  'E',  0x01, 0x02, 0x11, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03,
    0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0x02, 0x00, 'r',  'c',  0x02, 0x00, 'S',  '1',
    0x04, 0x00, 'f',  'i',  'l',  'e',  0x01, 0x00, 'P',  0x00, 0x00,  // signature length 0, no signature bytes
    0x02, 0x00, 0x00, 0x00, 'h',  'i',
};

// Carries exactly the values spelled out in kWire; a change here must be mirrored in both byte
// tables.
TqxRemoteEnvelope HandEnvelope() {
  TqxRemoteEnvelope e = TqxRemoteEnvelope::Create("rc", "S1", "file", ckReliable, "P", BytesOf("hi"));
  e.Flags = TqxEnvelopeFlags({efKeyframe, efFragmentLast});
  e.Sequence = 0x0102030405060708ull;
  e.Epoch = 0x0A0B0C0Du;
  e.Signature = {0xAA, 0xBB, 0xCC};
  return e;
}

TBytes Prefix(const TBytes& A, size_t ACount) { return TBytes(A.begin(), A.begin() + ACount); }

// Takes the vector by value, so the shared tables stay untouched.
TBytes With(TBytes A, size_t AAt, uint8_t AValue) {
  A[AAt] = AValue;
  return A;
}

// Returns the exception text, or the marker "(decoded)" when decoding succeeds, so one string
// comparison covers both outcomes.
std::string DecodeError(const TBytes& ABytes) {
  try {
    TqxRemoteEnvelope::FromBytes(ABytes);
  } catch (const EqxRemoteProtocol& e) {
    return e.what();
  }
  return "(decoded)";
}

std::string EncodeError(const TqxRemoteEnvelope& AEnvelope) {
  try {
    AEnvelope.ToBytes();
  } catch (const EqxRemoteProtocol& e) {
    return e.what();
  }
  return "(encoded)";
}

// Two of the messages carry a number, so they are matched as patterns rather than as exact texts.
bool IsDocumentedDecodeError(const std::string& AText) {
  static const std::set<std::string> fixed = {
      "Envelope ist zu kurz.",
      "Envelope-Magic stimmt nicht.",
      "Envelope enthält einen unbekannten Kanaltyp.",
      "Envelope enthält überzählige Daten.",
      "Envelope ist unvollständig (Byte).",
      "Envelope ist unvollständig (Word).",
      "Envelope ist unvollständig (Cardinal).",
      "Envelope ist unvollständig (UInt64).",
      "Envelope ist unvollständig (Block).",
      "Envelope enthält eine negative Blocklaenge.",
  };
  static const std::regex version("Envelope-Version [0-9]+ wird nicht unterstuetzt\\.");
  static const std::regex payload("Envelope-Payload ist mit [0-9]+ Byte zu groß\\.");
  return fixed.count(AText) || std::regex_match(AText, version) || std::regex_match(AText, payload);
}

}  // namespace

TEST(Envelope, EncodesTheHandWrittenLayout) {
  TqxRemoteEnvelope e = HandEnvelope();
  EXPECT_EQ(e.ToBytes(), kWire);
  EXPECT_EQ(e.SigningBytes(), kSigningWire);
  // EncodedSize must agree with the length that ToBytes produces.
  EXPECT_EQ(e.EncodedSize(), kWire.size());

  TqxRemoteEnvelope d = TqxRemoteEnvelope::FromBytes(kWire);
  EXPECT_EQ(d, e);
  EXPECT_EQ(d.Version, 1);
  EXPECT_EQ(d.Channel, ckReliable);
  EXPECT_EQ(d.Sequence, 0x0102030405060708ull);
  EXPECT_EQ(d.Epoch, 0x0A0B0C0Du);
  EXPECT_TRUE(d.IsSigned());
  EXPECT_EQ(d.PayloadSize(), 2u);

  TqxRemoteEnvelope unsigned_ = e;
  unsigned_.Signature.clear();
  // Encoding with an empty signature yields exactly the bytes that get signed.
  EXPECT_EQ(unsigned_.ToBytes(), e.SigningBytes());
  EXPECT_FALSE(unsigned_.IsSigned());
}

// 34 bytes is 20 fixed header bytes, five 2-byte lengths for the texts and the signature, and a
// 4-byte payload length.
TEST(Envelope, EmptyEnvelopeIs34BytesAndDefaultsAreNormalised) {
  TqxRemoteEnvelope e;  // version 0
  TBytes wire = e.ToBytes();
  ASSERT_EQ(wire.size(), 34u);
  // The written version is 1 even though the field holds 0, so the decoded copy has Version 1.
  EXPECT_EQ(wire[4], 1) << "version 0 is written as 1";
  TqxRemoteEnvelope d = TqxRemoteEnvelope::FromBytes(wire);
  e.Version = 1;
  EXPECT_EQ(d, e);

  TqxRemoteEnvelope created = TqxRemoteEnvelope::Create("rc", "", "ctl", ckControl, "me", {});
  EXPECT_EQ(created.Version, 1);
  EXPECT_TRUE(created.Flags.Empty());
  EXPECT_EQ(created.Sequence, 0u);
  EXPECT_EQ(created.Epoch, 0u);

  // Bits 5..7 of the flag set never travel; the reader drops them too.
  TqxRemoteEnvelope f = HandEnvelope();
  f.Flags = TqxEnvelopeFlags({efEncrypted, efReserved5, efReserved7});
  TBytes fw = f.ToBytes();
  // Only the encrypted bit remains in byte 6; the reserved bits 5 and 7 are cleared on writing.
  EXPECT_EQ(fw[6], 0x04);
  EXPECT_EQ(TqxRemoteEnvelope::FromBytes(fw).Flags, TqxEnvelopeFlags({efEncrypted}));
  // All eight bits set read back as 0x1F: the low five flag bits are kept and the top three are
  // dropped.
  EXPECT_EQ(TqxRemoteEnvelope::FromBytes(With(fw, 6, 0xFF)).Flags.ToByte(), 0x1F);
  // The reserved byte is ignored.
  EXPECT_EQ(TqxRemoteEnvelope::FromBytes(With(kWire, 7, 0x5A)), HandEnvelope());
}

TEST(Envelope, DecodingErrors) {
  // A 42-byte prefix ends right after the signature, where the 4-byte payload length begins. Four
  // 0xFF bytes then announce 4294967295.
  TBytes payloadTooLarge = Prefix(kWire, 42);
  payloadTooLarge.insert(payloadTooLarge.end(), 4, 0xFF);
  TBytes payloadShort = Prefix(kWire, 42);
  // E8 03 00 00 is little-endian 1000, but only two payload bytes follow.
  for (int b : {0xE8, 0x03, 0x00, 0x00, int('h'), int('i')})
    payloadShort.push_back(static_cast<uint8_t>(b));  // 1000 announced
  TBytes extra = kWire;
  extra.push_back(0);

  struct Case {
    const char* what;
    TBytes bytes;
    const char* error;
  } cases[] = {
      {"empty", {}, "Envelope ist zu kurz."},
      {"19 bytes", Prefix(kWire, 19), "Envelope ist zu kurz."},
      {"magic", With(kWire, 2, 'X'), "Envelope-Magic stimmt nicht."},
      {"version 2", With(kWire, 4, 2), "Envelope-Version 2 wird nicht unterstuetzt."},
      {"version 0", With(kWire, 4, 0), "Envelope-Version 0 wird nicht unterstuetzt."},
      {"channel 3", With(kWire, 5, 3), "Envelope enthält einen unbekannten Kanaltyp."},
      {"20 bytes", Prefix(kWire, 20), "Envelope ist unvollständig (Word)."},
      {"half a length", Prefix(kWire, 21), "Envelope ist unvollständig (Word)."},
      {"inside the service", Prefix(kWire, 23), "Envelope ist unvollständig (Block)."},
      {"25 bytes", Prefix(kWire, 25), "Envelope ist unvollständig (Word)."},
      {"inside the signature", Prefix(kWire, 40), "Envelope ist unvollständig (Block)."},
      {"inside the payload length", Prefix(kWire, 44), "Envelope ist unvollständig (Cardinal)."},
      {"inside the payload", Prefix(kWire, 47), "Envelope ist unvollständig (Block)."},
      {"payload longer than the buffer", payloadShort, "Envelope ist unvollständig (Block)."},
      {"payload length above the limit", payloadTooLarge, "Envelope-Payload ist mit 4294967295 Byte zu groß."},
      {"one extra byte", extra, "Envelope enthält überzählige Daten."},
  };
  // The offsets follow kWire: 20 header bytes, then the service length at 20, session at 24, topic
  // at 28, sender at 34, signature length at 37 and payload length at 42. A cut inside a length
  // reports Word or Cardinal, a cut inside its data reports Block, and fewer than 20 bytes is too
  // short.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeError(c.bytes), c.error) << c.what;
    TqxRemoteEnvelope e = HandEnvelope();
    std::string error;
    // TryFromBytes must report the same text that FromBytes throws.
    EXPECT_FALSE(TqxRemoteEnvelope::TryFromBytes(c.bytes.data(), c.bytes.size(), e, &error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    // Even a partly filled envelope is reset, and its version is 0, not the 1 that Create sets.
    EXPECT_EQ(e, TqxRemoteEnvelope()) << c.what << ": a failed decode leaves an all-empty envelope";
    EXPECT_EQ(e.Version, 0);
  }
}

TEST(Envelope, PayloadLimitIsCheckedBeforeThePayloadIsRead) {
  // 64 MiB are accepted, one byte more is refused although the buffer holds it.
  TqxRemoteEnvelope big =
      TqxRemoteEnvelope::Create("rc", "S", "desktop", ckConflated, "P", TBytes(kEnvelopeMaxPayload, 7));
  TBytes wire = big.ToBytes();
  EXPECT_EQ(TqxRemoteEnvelope::FromBytes(wire).PayloadSize(), kEnvelopeMaxPayload);

  // The payload length sits in the 4 bytes just before the payload. Its lowest, little-endian byte
  // goes from 0x00 to 0x01, turning 0x04000000 into 0x04000001.
  size_t lengthAt = wire.size() - kEnvelopeMaxPayload - 4;
  wire[lengthAt] = 0x01;  // 0x04000001
  // The extra byte makes the buffer long enough, so the refusal can only come from the limit.
  wire.push_back(7);
  EXPECT_EQ(DecodeError(wire), "Envelope-Payload ist mit 67108865 Byte zu groß.");

  big.Payload.push_back(7);
  // The writer enforces the same limit with the same message.
  EXPECT_EQ(EncodeError(big), "Envelope-Payload ist mit 67108865 Byte zu groß.");
}

TEST(Envelope, FieldLimitsWhenEncoding) {
  TqxRemoteEnvelope e = HandEnvelope();
  // A text field may hold up to 4096 bytes; one byte more makes ToBytes throw.
  e.Topic = std::string(4096, 't');
  EXPECT_EQ(TqxRemoteEnvelope::FromBytes(e.ToBytes()).Topic, e.Topic);
  e.Topic.push_back('t');
  EXPECT_EQ(EncodeError(e), "Envelope-Textfeld ist mit 4097 Byte zu lang.");
  // SigningBytes checks the text fields too, because they are part of the signed bytes.
  EXPECT_THROW(e.SigningBytes(), EqxRemoteProtocol);

  e = HandEnvelope();
  std::string umlauts;
  // Each ä is two UTF-8 bytes, so 2049 characters make 4098 bytes; the limit counts bytes, not
  // characters.
  for (int i = 0; i < 2049; ++i) umlauts += "ä";  // 2049 characters, 4098 bytes
  e.SenderID = umlauts;
  EXPECT_EQ(EncodeError(e), "Envelope-Textfeld ist mit 4098 Byte zu lang.");

  // A longer signature cannot be expressed by its 16-bit length.
  e = HandEnvelope();
  // 65535 is the largest signature length the 16-bit field can hold.
  e.Signature.assign(65535, 1);
  EXPECT_EQ(TqxRemoteEnvelope::FromBytes(e.ToBytes()).Signature, e.Signature);
  e.Signature.push_back(1);
  EXPECT_EQ(EncodeError(e), "Envelope-Signatur ist mit 65536 Byte zu lang.");
  // SigningBytes does not fail on the oversized signature because the signature is not part of it,
  // so its size equals kSigningWire.
  EXPECT_EQ(e.SigningBytes().size(), kSigningWire.size()) << "the signing bytes leave the signature out";
}

TEST(Envelope, TextsAreUtf8) {
  TqxRemoteEnvelope e = HandEnvelope();
  e.SenderID = "Prüfer";
  TBytes wire = e.ToBytes();
  // Byte 34 holds the sender's length. Prüfer has 6 characters, but ü takes two bytes, giving 7.
  EXPECT_EQ(wire[34], 7) << "length counts UTF-8 bytes";
  EXPECT_EQ(TqxRemoteEnvelope::FromBytes(wire).SenderID, "Prüfer");

  // A malformed sequence is decoded as the replacement character.
  TBytes bad = kWire;
  // Byte 36 is the sender's single character.
  bad[36] = 0xFF;  // sender "P" -> invalid byte
  EXPECT_EQ(TqxRemoteEnvelope::FromBytes(bad).SenderID, "\xEF\xBF\xBD");
}

TEST(Envelope, Describe) {
  TqxRemoteEnvelope e = TqxRemoteEnvelope::Create("rc", "S", "file", ckReliable, "P", TBytes(300, 0));
  e.Sequence = 12;
  // Describe gives session/topic#sequence, the channel in brackets, the sender, then the payload
  // size in bytes; an empty session leaves the slash first.
  EXPECT_EQ(e.Describe(), "S/file#12 [reliable] P 300 Byte");
  TqxRemoteEnvelope c = TqxRemoteEnvelope::Create("rc", "", "ctl", ckControl, "gateway", {});
  EXPECT_EQ(c.Describe(), "/ctl#0 [control] gateway 0 Byte");
}

TEST(Envelope, RandomAndMutatedInputOnlyGiveDocumentedErrors) {
  // The fixed seed keeps the run reproducible.
  std::mt19937 rng(20240501);
  std::vector<TBytes> seeds = {kWire, TqxRemoteEnvelope().ToBytes(), HandEnvelope().SigningBytes()};
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    TBytes input;
    if (i % 4 == 0) {
      input = test::RandomTestBytes(rng, 96);
      // Every eighth input gets the real magic so that it reaches the checks behind it; the size
      // test guards shorter random buffers.
      if (i % 8 == 0 && input.size() >= 4) std::copy(kWire.begin(), kWire.begin() + 4, input.begin());
    } else {
      input = test::Mutate(rng, seeds[rng() % seeds.size()]);
    }
    TqxRemoteEnvelope e;
    std::string error;
    bool ok = TqxRemoteEnvelope::TryFromBytes(input.data(), input.size(), e, &error);
    // Both decoding entry points must agree on every input.
    std::string thrown = DecodeError(input);
    if (!ok) {
      ASSERT_TRUE(IsDocumentedDecodeError(error)) << error;
      ASSERT_EQ(thrown, error);
      // A failed decode must also leave the envelope all-empty.
      ASSERT_EQ(e, TqxRemoteEnvelope());
      continue;
    }
    ++decoded;
    ASSERT_EQ(thrown, "(decoded)");
    // Whatever decodes encodes again to an envelope with the same fields.
    ASSERT_EQ(TqxRemoteEnvelope::FromBytes(e.ToBytes()), e);
  }
  EXPECT_GT(decoded, 100) << "the mutations should leave some envelopes readable";
}
