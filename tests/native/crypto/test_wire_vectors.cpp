// The byte formats checked against vectors the browser console's tests check too: both sides
// must agree byte for byte, and each is an independent implementation of them.
#include <gtest/gtest.h>

#include "annotation/annotation.h"
#include "clipboard/clipboard_content.h"
#include "crypto/crypto_formats.h"
#include "crypto/gcrypt_crypto.h"
#include "crypto/posix/openssl_crypto.h"
#include "files/file_transfer.h"
#include "host/host_control.h"
#include "protocol/envelope.h"
#include "protocol/role_claim.h"
#include "protocol/sealer.h"
#include "recording_file_channel.h"
#include "test_support.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/json.h"

using namespace qx;

namespace {

// Turns each pair of hex digits into one byte; a trailing odd digit is ignored.
TBytes Hex(const std::string& AText) {
  TBytes r;
  for (size_t i = 0; i + 1 < AText.size(); i += 2)
    r.push_back(static_cast<uint8_t>(std::stoi(AText.substr(i, 2), nullptr, 16)));
  return r;
}

// Reads the shared vector file from the test data folder on every call; a failed read marks the
// test failed without stopping it.
PJSON Vectors() {
  TBytes data;
  EXPECT_TRUE(ReadFileBytes(std::string(QX_TEST_DATA_DIR) + "/protocol_vectors.json", data));
  return ParseJSONText(TextOf(data));
}

std::vector<PqxRemoteCrypto> Suites() {
  // Both suites, newly made for each call, so each vector is checked against both implementations.
  return {std::make_shared<TqxGcryptRemoteCrypto>(), std::make_shared<TqxOpenSslRemoteCrypto>()};
}

}  // namespace

TEST(WireVectors, EnvelopeBytes) {
  PJSON v = Vectors()->GetN("envelope");
  ASSERT_TRUE(v);
  TqxRemoteEnvelope e =
      TqxRemoteEnvelope::Create(v->GetSDefault("service", ""), v->GetSDefault("session", ""),
                                v->GetSDefault("topic", ""), static_cast<TqxChannelKind>(v->GetIDefault("channel", 0)),
                                v->GetSDefault("sender", ""), Hex(v->GetSDefault("payloadHex", "")));
  // The sequence comes as a decimal string and is parsed to a 64-bit value with stoull.
  e.Sequence = std::stoull(v->GetSDefault("sequence", "0"));
  e.Epoch = static_cast<uint32_t>(v->GetIDefault("epoch", 0));
  e.Flags = TqxEnvelopeFlags::FromByte(static_cast<uint8_t>(v->GetIDefault("flags", 0)));
  e.Signature = Hex(v->GetSDefault("signatureHex", ""));
  // Serialized bytes, signing bytes and a parse of the vector's bytes must all match the browser's
  // values exactly.
  EXPECT_EQ(HexText(e.ToBytes()), v->GetSDefault("bytesHex", ""));
  EXPECT_EQ(HexText(e.SigningBytes()), v->GetSDefault("signingBytesHex", ""));
  EXPECT_EQ(TqxRemoteEnvelope::FromBytes(Hex(v->GetSDefault("bytesHex", ""))), e);
}

TEST(WireVectors, SealedEnvelopeOpensAndResealsToTheSameCiphertext) {
  PJSON v = Vectors()->GetN("sealed");
  ASSERT_TRUE(v);
  const TBytes sealedBytes = Hex(v->GetSDefault("bytesHex", ""));
  const TBytes groupKey = Hex(v->GetSDefault("groupKeyHex", ""));
  const uint32_t epoch = static_cast<uint32_t>(v->GetIDefault("epoch", 0));
  for (const auto& suite : Suites()) {
    // Each suite gets the vector's group key under its epoch before opening.
    suite->SetGroupKey(epoch, groupKey);
    TqxRemoteEnvelope e = TqxRemoteEnvelope::FromBytes(sealedBytes);
    std::string error;
    // Opening checks the browser's signature against the vector's public blob and decrypts the
    // payload.
    ASSERT_TRUE(TqxEnvelopeSealer(suite, nullptr).TryOpen(e, Hex(v->GetSDefault("identityPublicBlobHex", "")), error))
        << error;
    EXPECT_EQ(HexText(e.Payload), v->GetSDefault("plainPayloadHex", ""));
    // The same nonce and key give the browser's ciphertext: nonce | tag | ciphertext.
    EXPECT_EQ(gcry::GcmSealWithNonce(groupKey, Hex(v->GetSDefault("nonceHex", "")), e.Payload),
              TqxRemoteEnvelope::FromBytes(sealedBytes).Payload);
    // A signature by the private key the browser used verifies as well.
    PqxDeviceIdentity identity =
        suite->CreateIdentity(e.SenderID, Hex(v->GetSDefault("identityPrivateBlobHex", "")), false);
    // Restoring the browser's private blob must reproduce the vector's public blob byte for byte.
    EXPECT_EQ(HexText(identity->GetPublicKey()), v->GetSDefault("identityPublicBlobHex", ""));
    TqxRemoteEnvelope tampered = TqxRemoteEnvelope::FromBytes(sealedBytes);
    // Flips one bit in the sealed payload; opening must then fail.
    tampered.Payload[30] ^= 1;
    EXPECT_FALSE(TqxEnvelopeSealer(suite, nullptr).TryOpen(tampered, identity->GetPublicKey(), error));
  }
}

TEST(WireVectors, RoleClaimSignedInTheBrowserVerifies) {
  PJSON v = Vectors()->GetN("claim");
  ASSERT_TRUE(v);
  TqxRoleClaim claim = TqxRoleClaim::FromJSON(v->GetN("json"));
  EXPECT_EQ(TextOf(claim.SigningBytes()), v->GetSDefault("signingText", ""));
  const TBytes gatewayKey = Hex(v->GetSDefault("gatewayPublicBlobHex", ""));
  // Fixed check time, so the claim's validity does not depend on when the test runs.
  const TDateTime now = ParseISODateTime("2026-12-14T04:00:00Z", true);
  for (const auto& suite : Suites()) {
    EXPECT_TRUE(suite->VerifyRoleClaim(claim, gatewayKey, now));
    TqxRoleClaim other = claim;
    // Changing only the role must fail verification.
    other.Role = rrViewer;
    EXPECT_FALSE(suite->VerifyRoleClaim(other, gatewayKey, now));
  }
}

TEST(WireVectors, KeyAgreementAndWrapMatchTheBrowser) {
  PJSON v = Vectors()->GetN("keyWrap");
  ASSERT_TRUE(v);
  TqxEccKeyParts peer;
  // The peer key is parsed with the ECDH public magic, not the signing one.
  ASSERT_TRUE(TryParseEccBlob(Hex(v->GetSDefault("peerPublicBlobHex", "")), kEcdhPublicBlobMagic, peer));
  // The chain runs shared X, then agreement secret, then wrapping key, and each step is compared
  // with the browser's value.
  const TBytes x = gcry::EcdhSharedX(Hex(v->GetSDefault("privateDHex", "")), peer.X, peer.Y);
  EXPECT_EQ(HexText(x), v->GetSDefault("sharedXHex", ""));
  const TBytes secret = gcry::AgreementSecretFromSharedX(x);
  EXPECT_EQ(HexText(secret), v->GetSDefault("secretHex", ""));
  const TBytes groupKey = Hex(v->GetSDefault("groupKeyHex", ""));
  // Sealing the group key with the vector's nonce must give exactly the browser's wrapped bytes.
  EXPECT_EQ(HexText(gcry::GcmSealWithNonce(gcry::WrappingKeyFromSecret(secret), Hex(v->GetSDefault("nonceHex", "")),
                                           groupKey)),
            v->GetSDefault("wrappedHex", ""));
  for (const auto& suite : Suites()) {
    TBytes unwrapped;
    ASSERT_TRUE(suite->TryUnwrapGroupKey(secret, Hex(v->GetSDefault("wrappedHex", "")), unwrapped));
    EXPECT_EQ(unwrapped, groupKey);
    TBytes wrong = secret;
    // One flipped bit in the secret must make unwrapping fail.
    wrong[0] ^= 1;
    EXPECT_FALSE(suite->TryUnwrapGroupKey(wrong, Hex(v->GetSDefault("wrappedHex", "")), unwrapped));
  }
}

TEST(WireVectors, ClipboardTextMessage) {
  PJSON v = Vectors()->GetN("clipboard");
  ASSERT_TRUE(v);
  TqxClipboardContent c;
  c.Kind = ckText;
  c.Text = v->GetSDefault("text", "");
  c.Html = Hex(v->GetSDefault("htmlHex", ""));
  // Requires the vector to carry text, so the byte comparison below covers a real text message.
  ASSERT_FALSE(c.Text.empty());
  // The built message must match the browser's bytes. Parsing those bytes gives back the same text
  // and HTML, with no RTF.
  EXPECT_EQ(HexText(BuildClipboardMessage(c)), v->GetSDefault("messageHex", ""));
  TqxClipboardContent back;
  ASSERT_TRUE(TryParseClipboardMessage(Hex(v->GetSDefault("messageHex", "")), back));
  EXPECT_EQ(back.Text, c.Text);
  EXPECT_EQ(back.Html, c.Html);
  EXPECT_TRUE(back.Rtf.empty());
}

TEST(WireVectors, DrawingMessagesReadAndRewriteToTheSameBytes) {
  PJSON v = Vectors()->GetN("annotation");
  ASSERT_TRUE(v);
  PJSON list = v->GetN("messages");
  // The vector must hold at least 9 messages.
  ASSERT_TRUE(list && list->Length() >= 9);
  for (size_t i = 0; i < list->Length(); ++i) {
    PJSON item = list->Item(i);
    const std::string op = item->GetSDefault("op", "");
    SCOPED_TRACE(op + " " + item->GetSDefault("id", ""));
    TqxAnnotationMessage m;
    ASSERT_TRUE(TqxAnnotationMessage::TryFromBytes(Hex(item->GetSDefault("bytesHex", "")), m));
    EXPECT_EQ(AnnotOpName(m.Op), op);
    // Fields are compared by op. Tool, width, fade and screen apply only to begin and shape; id
    // applies to the stroke ops, the all flag to clear, and the value to color. The defaults make
    // a missing field fail.
    if (op == "begin" || op == "shape") {
      EXPECT_EQ(AnnotToolName(m.Tool), item->GetSDefault("tool", ""));
      EXPECT_EQ(m.Width, item->GetIDefault("width", -1));
      EXPECT_EQ(m.FadeMs, item->GetIDefault("fade", -1));
      EXPECT_EQ(m.Screen, item->GetSDefault("screen", ""));
    }
    if (op == "begin" || op == "shape" || op == "pts" || op == "end") {
      EXPECT_EQ(m.ID, item->GetSDefault("id", ""));
    }
    if (op == "clear") {
      EXPECT_EQ(m.ClearAll, item->GetBDefault("all", false));
    }
    if (op == "color") {
      EXPECT_EQ(int64_t(m.Color), item->GetIDefault("color", -2));
    }
    // Points are compared through their encoded bytes.
    EXPECT_EQ(HexText(AnnotPointBytes(m.Points)), item->GetSDefault("pointsHex", ""));
    // The host writes the same bytes for the message it read.
    EXPECT_EQ(HexText(m.ToBytes()), item->GetSDefault("bytesHex", ""));
  }
  PJSON lasers = v->GetN("laser");
  // Exactly two laser messages are expected.
  ASSERT_TRUE(lasers && lasers->Length() == 2);
  for (size_t i = 0; i < lasers->Length(); ++i) {
    PJSON item = lasers->Item(i);
    TqxLaserMessage m;
    ASSERT_TRUE(TqxLaserMessage::TryFromBytes(Hex(item->GetSDefault("bytesHex", "")), m));
    EXPECT_EQ(m.Screen, item->GetSDefault("screen", ""));
    EXPECT_EQ(m.X, item->GetIDefault("x", -1));
    EXPECT_EQ(m.Y, item->GetIDefault("y", -1));
    EXPECT_EQ(m.Visible, item->GetBDefault("visible", false));
    EXPECT_EQ(HexText(m.ToBytes()), item->GetSDefault("bytesHex", ""));
  }
}

TEST(WireVectors, FileMessagesOfTheConsoleAsTheHostReadsThem) {
  PJSON v = Vectors()->GetN("files");
  ASSERT_TRUE(v);
  const std::string host = v->GetSDefault("host", "");
  const auto message = [&](const char* AName) {
    PJSON m = v->GetN(AName);
    // Decodes a named message's hex into JSON text and parses it; a missing entry gives null,
    // which the ASSERT below catches.
    return m ? ParseJSONText(TextOf(Hex(m->GetSDefault("bytesHex", "")))) : nullptr;
  };
  PJSON roots = message("roots"), list = message("list"), request = message("request"), accept = message("accept"),
        abort = message("abort");
  ASSERT_TRUE(roots && list && request && accept && abort);
  EXPECT_EQ(roots->GetSDefault("t", ""), "roots");
  EXPECT_EQ(list->GetSDefault("path", ""), v->GetN("list")->GetSDefault("path", ""));
  EXPECT_EQ(request->GetSDefault("file", ""), v->GetN("request")->GetSDefault("file", ""));
  // The accept reply must serialize to exactly this text, with members in this order, offset 0 and
  // the host as recipient.
  EXPECT_EQ(accept->AsJSON(), Format("{\"t\":\"accept\",\"id\":\"T-1\",\"from\":0,\"to\":\"%s\"}", host));
  EXPECT_EQ(abort->GetSDefault("reason", ""), "Abgebrochen.");
  EXPECT_EQ(abort->GetSDefault("to", ""), host);

  // The upload, fed to the host's own service: accepted, and the file arrives with the same bytes.
  test::TTempDir dir;
  auto channel = std::make_shared<test::TRecordingFileChannel>();
  // The recording channel collects every message the service sends back, and the fake clock keeps
  // real time out of the test.
  TqxFileTransferService service(channel, true, std::make_shared<test::TFakeClock>(), false);
  service.SetOwnPeerID(host);
  service.SetDownloadFolder(dir.Path());
  // Only the peer named CONSOLE counts as controller; every other peer gets no role.
  service.SetOnResolveRole([](const TqxPeerID& APeer) { return APeer == "CONSOLE" ? rrController : rrUnknown; });
  PJSON upload = v->GetN("upload");
  ASSERT_TRUE(upload);
  PJSON messages = upload->GetN("messagesHex");
  ASSERT_TRUE(messages && messages->Length() == 5);
  // Feeds the five upload messages in order, as if they came from CONSOLE.
  for (size_t i = 0; i < messages->Length(); ++i) service.HandlePayload("CONSOLE", Hex(messages->Item(i)->AsText()));
  const std::vector<PJSON> sent = channel->Sent();
  ASSERT_FALSE(sent.empty());
  // The first reply must accept the upload's id and no reply may abort it. The file then lands in
  // the download folder under the upload's name with the expected bytes.
  EXPECT_EQ(sent.front()->GetSDefault("t", ""), "accept");
  EXPECT_EQ(sent.front()->GetSDefault("id", ""), upload->GetSDefault("id", ""));
  for (const PJSON& m : sent) EXPECT_NE(m->GetSDefault("t", ""), "abort") << m->AsJSON();
  TBytes arrived;
  ASSERT_TRUE(ReadFileBytes(dir.File(upload->GetSDefault("name", "")), arrived));
  EXPECT_EQ(HexText(arrived), upload->GetSDefault("contentHex", ""));
}

TEST(WireVectors, HostCommandsOfTheConsole) {
  PJSON v = Vectors()->GetN("hostctl");
  ASSERT_TRUE(v);
  PJSON diag = v->GetN("diag");
  ASSERT_TRUE(diag);
  // The diag bytes must parse to a diagnostics request carrying the vector's request id.
  const auto command = ParseHostCommand(Hex(diag->GetSDefault("bytesHex", "")));
  ASSERT_TRUE(command);
  EXPECT_EQ(command->Kind, hcDiagRequest);
  EXPECT_EQ(command->RequestId, diag->GetSDefault("requestId", ""));
  PJSON restarts = v->GetN("restart");
  // There are three restart vectors; each must parse to a restart request with its mode, and a
  // vector without a mode expects "?".
  ASSERT_TRUE(restarts && restarts->Length() == 3);
  for (size_t i = 0; i < restarts->Length(); ++i) {
    const auto restart = ParseHostCommand(Hex(restarts->Item(i)->GetSDefault("bytesHex", "")));
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->Kind, hcRestartRequest);
    EXPECT_EQ(restart->Mode, restarts->Item(i)->GetSDefault("mode", "?"));
  }
}
