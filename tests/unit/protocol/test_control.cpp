/*
 * Exercises the control protocol: the kind names, the JSON body each message writes, the defaults
 * the readers fill in for missing or malformed members, and round trips over the full envelope
 * wire path. Parse wraps raw JSON in a control-channel envelope and reads it back as a message.
 * OverTheWire encodes a message into an envelope, serialises it to bytes and decodes both again,
 * so every round-trip check also covers the envelope codec. A fixed-seed fuzz loop feeds random
 * and mutated bodies to every reader, and a separate test pins the gateway proof HMAC to known
 * digests.
 */
#include <gtest/gtest.h>

#include <random>

#include "protocol/control.h"
#include "test_support.h"

using namespace qx;

namespace {

// Builds the envelope a gateway would send on the control channel, so FromEnvelope takes the same
// path as live traffic; the payload is the raw text, whether it is valid JSON or not.
TqxControlMessage Parse(std::string_view AJSON) {
  TqxRemoteEnvelope e = TqxRemoteEnvelope::Create("rc", "S", "ctl", ckControl, "gateway", BytesOf(AJSON));
  return TqxControlMessage::FromEnvelope(e);
}

// Through the whole wire path: envelope, bytes, envelope, message.
TqxControlMessage OverTheWire(const TqxControlMessage& AMessage) {
  TBytes wire = AMessage.ToEnvelope("rc", "S", "me").ToBytes();
  return TqxControlMessage::FromEnvelope(TqxRemoteEnvelope::FromBytes(wire));
}

// Reads an ISO 8601 text into a TDateTime; every expected instant passes the same true flag, so
// all comparisons use one convention.
TDateTime Utc(const char* AText) { return ParseISODateTime(AText, true); }

}  // namespace

TEST(ControlKind, NamesAndParsing) {
  const char* names[] = {"",
                         "register",
                         "registered",
                         "join",
                         "joined",
                         "membership",
                         "close",
                         "closed",
                         "resync",
                         "ping",
                         "pong",
                         "ack",
                         "key-offer",
                         "key-grant",
                         "quit-host",
                         "handover",
                         "handover-granted",
                         "handover-cancel",
                         "error"};
  // Index k doubles as the enum value, so the names array must stay in enum order with the empty
  // name at 0 for mkNone. k = 0 is not parsed back because the empty text reads as mkNone anyway,
  // as the last loop checks.
  for (int k = 0; k <= kControlKindLast; ++k) {
    EXPECT_EQ(ControlKindName(static_cast<TqxControlKind>(k)), names[k]);
    if (k > 0) {
      EXPECT_EQ(ParseControlKind(names[k]), k);
    }
  }
  // Parsing ignores case: both mixed-case forms map to their kinds.
  EXPECT_EQ(ParseControlKind("KEY-OFFER"), mkKeyOffer);
  EXPECT_EQ(ParseControlKind("Handover-Granted"), mkHandoverGranted);
  // An inner space, a trailing space and an extra suffix are all rejected, so matching is exact
  // apart from case.
  for (const char* t : {"", "none", "Key Offer", "key-offer ", "handovers"})
    EXPECT_EQ(ParseControlKind(t), mkNone) << t;
}

TEST(ControlMessage, PingEnvelope) {
  TqxRemoteEnvelope e = TqxControlMessage::Create(mkPing).ToEnvelope("rc", "S7", "peer-1");
  // A message that carries no data writes a compact JSON body holding only the type member.
  EXPECT_EQ(TextOf(e.Payload), R"({"type":"ping"})");
  EXPECT_EQ(e.Topic, "ctl");
  EXPECT_EQ(e.Channel, ckControl);
  EXPECT_EQ(e.Service, "rc");
  EXPECT_EQ(e.SessionID, "S7");
  EXPECT_EQ(e.SenderID, "peer-1");
  // ToEnvelope does not number control envelopes: they start at sequence 0 and version 1.
  EXPECT_EQ(e.Sequence, 0u);
  EXPECT_EQ(e.Version, 1);

  TqxControlMessage none;
  // A default message has no kind and writes an empty payload rather than a body without a type.
  EXPECT_TRUE(none.ToEnvelope("rc", "S", "p").Payload.empty());
  EXPECT_FALSE(none.IsValid());
}

TEST(ControlMessage, InvalidPayloads) {
  // Covers empty text, non-JSON, a missing type, an unknown or empty type, a non-object top level,
  // a numeric type and a cut-off document. Each must give an invalid message whose kind is mkNone.
  for (const char* text : {"", "kein json", "{\"n\":1}", "{\"type\":\"hello\"}", "{\"type\":\"\"}", "[1,2]", "\"ping\"",
                           "{\"type\":9}", "{\"type\":"}) {
    TqxControlMessage m = Parse(text);
    EXPECT_FALSE(m.IsValid()) << text;
    EXPECT_EQ(m.Kind, mkNone) << text;
  }
  // The reader is lenient about case and trailing text.
  TqxControlMessage m = Parse(R"({"type":"PING"} trailing)");
  EXPECT_TRUE(m.IsValid());
  EXPECT_EQ(m.Kind, mkPing);
  // Malformed UTF-8 inside a text does not make the message unreadable.
  TqxControlMessage e = Parse(
      "{\"type\":\"error\",\"message\":\"M\xFC"
      "ll\"}");
  ASSERT_EQ(e.Kind, mkError);
  // The invalid byte 0xFC is replaced by EF BF BD, the UTF-8 form of U+FFFD, so the text reads as
  // M, the replacement character, then ll.
  EXPECT_EQ(TqxErrorMessage::From(e).Message, "M\xEF\xBF\xBDll");
}

TEST(ControlMessage, ReadersApplyTheReceiversDefaults) {
  // Only the session is present, so every other member falls back to the receiver's default.
  TqxRegisteredMessage r = TqxRegisteredMessage::From(Parse(R"({"type":"registered","session":"123-456"})"));
  EXPECT_EQ(r.SessionID, "123-456");
  // 90 is the lease used when leaseSeconds is absent; the next check shows that a given value
  // replaces it.
  EXPECT_EQ(r.LeaseSeconds, 90);
  EXPECT_TRUE(r.Members.empty());
  EXPECT_EQ(r.Claim, TqxRoleClaim());
  EXPECT_EQ(TqxRegisteredMessage::From(Parse(R"({"type":"registered","leaseSeconds":30})")).LeaseSeconds, 30);

  // A missing code reads as crUserRequested and a known code such as 7 maps to its reason. An
  // unknown code such as 99 also falls back to crUserRequested, while an explicit 0 stays crNone,
  // so absent and zero are kept apart.
  EXPECT_EQ(TqxCloseMessage::From(Parse(R"({"type":"close"})")).Code, crUserRequested);
  EXPECT_EQ(TqxCloseMessage::From(Parse(R"({"type":"close","code":7,"reason":"x"})")).Code, crHandshakeFailed);
  EXPECT_EQ(TqxCloseMessage::From(Parse(R"({"type":"close","code":99})")).Code, crUserRequested);
  EXPECT_EQ(TqxCloseMessage::From(Parse(R"({"type":"close","code":0})")).Code, crNone);

  // Negative or missing counters clamp to 0. An epoch beyond 32 bits, such as 9999999999, clamps
  // to 0xFFFFFFFF instead of wrapping.
  EXPECT_EQ(TqxAckMessage::From(Parse(R"({"type":"ack","seq":-5})")).Sequence, 0u);
  EXPECT_EQ(TqxAckMessage::From(Parse(R"({"type":"ack"})")).Sequence, 0u);
  EXPECT_EQ(TqxKeyOfferMessage::From(Parse(R"({"type":"key-offer","epoch":-1})")).Epoch, 0u);
  EXPECT_EQ(TqxKeyOfferMessage::From(Parse(R"({"type":"key-offer","epoch":9999999999})")).Epoch, 0xFFFFFFFFu);

  // A membership body that names only the peer reads as not joined, with zero members, epoch 0 and
  // an unknown role.
  TqxMembershipMessage m = TqxMembershipMessage::From(Parse(R"({"type":"membership","peer":"v1"})"));
  EXPECT_FALSE(m.Joined);
  EXPECT_EQ(m.Members, 0);
  EXPECT_EQ(m.Epoch, 0u);
  EXPECT_EQ(m.Role, rrUnknown);

  // A body of the wrong shape or none at all reads as defaults.
  TqxControlMessage empty;
  // A message with no body at all reads as a default register message instead of failing.
  EXPECT_EQ(TqxRegisterMessage::From(empty), TqxRegisterMessage());
  // The registered reader also accepts a joined message. A claim given as an array and members
  // given as an object are ignored, which leaves the list empty.
  EXPECT_EQ(TqxRegisteredMessage::From(Parse(R"({"type":"joined","claim":[1],"members":{"a":1}})")).Members.size(), 0u);
}

TEST(ControlMessage, ReadsGatewayMessagesWrittenByHand) {
  // This hand-written gateway JSON mixes timestamp forms, a plain Z time and one with milliseconds
  // and a +02:00 offset, and its members array holds a stray number 7.
  TqxControlMessage reg =
      Parse(R"({"type":"registered","claim":{"session":"S","peer":"host-1","role":"host","nbf":"2024-05-01T12:00:00Z",)"
            R"("exp":"2024-05-01T14:00:00.000+02:00","sig":"AQID"},"session":"S","leaseSeconds":45,)"
            R"("members":[{"peer":"v1","pk":"BAUG","name":"Anna","user":"anna","role":"controller"},7,)"
            R"({"peer":"v2","role":"viewer"}]})");
  ASSERT_EQ(reg.Kind, mkRegistered);
  TqxRegisteredMessage r = TqxRegisteredMessage::From(reg);
  EXPECT_EQ(r.Claim.PeerID, "host-1");
  EXPECT_EQ(r.Claim.Role, rrHost);
  EXPECT_EQ(r.Claim.NotBefore, Utc("2024-05-01T12:00:00.000Z"));
  // 14:00 at +02:00 is 12:00 UTC, so the offset is applied when NotAfter is read.
  EXPECT_EQ(r.Claim.NotAfter, Utc("2024-05-01T12:00:00.000Z"));
  EXPECT_EQ(r.Claim.Signature, (TBytes{1, 2, 3}));
  EXPECT_EQ(r.LeaseSeconds, 45);
  // The number 7 in the members array is skipped, leaving the two object entries.
  ASSERT_EQ(r.Members.size(), 2u);
  EXPECT_EQ(r.Members[0], (TqxMemberInfo{"v1", {4, 5, 6}, "Anna", "anna", rrController}));
  // A member without pk, name or user reads those as empty values but keeps its role.
  EXPECT_EQ(r.Members[1], (TqxMemberInfo{"v2", {}, "", "", rrViewer}));

  TqxMembershipMessage h = TqxMembershipMessage::From(
      Parse(R"({"type":"membership","peer":"host-1","role":"host","joined":false,"handover":true,"kind":"elevate",)"
            R"("expiresSeconds":120,"members":2,"epoch":4})"));
  // joined false together with handover true marks a host handover in progress, not a resumed
  // host.
  EXPECT_TRUE(h.IsHostHandover());
  EXPECT_FALSE(h.IsHostResumed());
  EXPECT_EQ(h.HandoverKind, "elevate");
  EXPECT_EQ(h.ExpiresSeconds, 120);
  EXPECT_EQ(h.Members, 2);
  EXPECT_EQ(h.Epoch, 4u);

  TqxHandoverGrantedMessage g = TqxHandoverGrantedMessage::From(
      Parse(R"({"type":"handover-granted","kind":"reboot","ticket":"T-1","expiresSeconds":300})"));
  EXPECT_EQ(g, (TqxHandoverGrantedMessage{"reboot", "T-1", 300}));
}

TEST(ControlMessage, HostMessagesCarryExactlyTheWireMembers) {
  TqxRegisterMessage reg;
  reg.Service = "rc";
  reg.PublicKey = {1, 2, 3};
  reg.Info = TqxHostInfo{"PC-7", "PC-7", "anna", "", "", false};
  // The empty or false host fields (version, address, elevated) and the absent resume block are
  // left out of the JSON entirely. Members are written in a fixed order.
  EXPECT_EQ(reg.ToMessage().Body->AsJSON(),
            R"({"type":"register","service":"rc","pk":"AQID","info":{"name":"PC-7","host":"PC-7","user":"anna"}})");
  reg.Info.Version = "2.1";
  reg.Info.Address = "10.0.0.5";
  reg.Info.Elevated = true;
  reg.Resume = TqxResumeInfo{"S-old", "ticket-9"};
  EXPECT_EQ(
      reg.ToMessage().Body->AsJSON(),
      R"({"type":"register","service":"rc","pk":"AQID","info":{"name":"PC-7","host":"PC-7","user":"anna",)"
      R"("version":"2.1","address":"10.0.0.5","elevated":true},"resume":{"session":"S-old","ticket":"ticket-9"}})");

  TqxJoinMessage join{"rc", "S", rrController, "Bernd", {9}, "", "geheim"};
  // With User empty, no secret is written even though one is set. Once User is filled in, both
  // user and secret appear after pk.
  EXPECT_EQ(join.ToMessage().Body->AsJSON(),
            R"({"type":"join","service":"rc","session":"S","role":"controller","name":"Bernd","pk":"CQ=="})");
  join.User = "bernd";
  EXPECT_EQ(join.ToMessage().Body->AsJSON(),
            R"({"type":"join","service":"rc","session":"S","role":"controller","name":"Bernd","pk":"CQ==",)"
            R"("user":"bernd","secret":"geheim"})");

  EXPECT_EQ((TqxAckMessage{"v1", "file", 7}).ToMessage().Body->AsJSON(),
            R"({"type":"ack","to":"v1","topic":"file","seq":7})");
  EXPECT_EQ((TqxKeyGrantMessage{"v1", 3, {1}, {2}}).ToMessage().Body->AsJSON(),
            R"({"type":"key-grant","to":"v1","epoch":3,"dh":"AQ==","key":"Ag=="})");
  // An empty reason is omitted, and crLeaseExpired travels as code 2.
  EXPECT_EQ((TqxCloseMessage{crLeaseExpired, ""}).ToMessage().Body->AsJSON(), R"({"type":"close","code":2})");
  EXPECT_EQ(TqxControlMessage::Create(mkHandoverCancel).Body->AsJSON(), R"({"type":"handover-cancel"})");
}

TEST(ControlMessage, EveryMessageRoundTripsOverTheWire) {
  // NotBefore carries 250 ms, so the round trip must keep sub-second precision. The 72- and
  // 100-byte blocks encode to more than 76 base64 characters, so their line-broken form must read
  // back.
  TqxRoleClaim claim{
      "S", "v1", rrViewer, Utc("2024-05-01T12:00:00.250Z"), Utc("2024-05-01T13:00:00Z"), TBytes(64, 0xAB)};
  // The non-ASCII host name checks that UTF-8 text survives both the JSON layer and the envelope
  // layer.
  TqxRegisterMessage reg{"rc", TBytes(72, 1), TqxHostInfo{"Näme", "H", "U", "1.0", "10.0.0.1", true},
                         TqxResumeInfo{"S0", "T"}};
  TqxRegisteredMessage registered{
      claim, "S", 30, {{"v1", TBytes(100, 2), "Anna", "a", rrController}, {"v2", {}, "", "", rrViewer}}};
  TqxJoinMessage join{"rc", "S", rrViewer, "Bernd", {1, 2}, "bernd", "pw"};
  TqxMembershipMessage joined{"v1", rrController, true, {3}, "Anna", "a", false, "", 0, false, 2, 5};
  TqxMembershipMessage left{"h", rrHost, false, {}, "", "", true, "reboot", 300, false, 1, 6};
  TqxMembershipMessage back{"h", rrHost, true, {4}, "PC", "u", false, "", 0, true, 3, 7};

  EXPECT_EQ(TqxRegisterMessage::From(OverTheWire(reg.ToMessage())), reg);
  EXPECT_EQ(TqxRegisteredMessage::From(OverTheWire(registered.ToMessage())), registered);
  // ToMessage with mkJoined writes the same body under another kind, and the registered reader
  // accepts it unchanged.
  TqxControlMessage joinedMsg = OverTheWire(registered.ToMessage(mkJoined));
  EXPECT_EQ(joinedMsg.Kind, mkJoined);
  EXPECT_EQ(TqxRegisteredMessage::From(joinedMsg), registered);
  EXPECT_EQ(TqxJoinMessage::From(OverTheWire(join.ToMessage())), join);
  for (const auto& m : {joined, left, back}) EXPECT_EQ(TqxMembershipMessage::From(OverTheWire(m.ToMessage())), m);
  // back is the only one of the three membership cases expected to read as a resumed host.
  EXPECT_TRUE(TqxMembershipMessage::From(OverTheWire(back.ToMessage())).IsHostResumed());

  TqxCloseMessage close{crGatewayShutdown, "Wartung"};
  TqxResyncMessage resync{"desktop"};
  // A sequence above 32 bits checks that the ack counter travels as a full 64-bit number.
  TqxAckMessage ack{"v1", "file", 123456789012ull};
  TqxKeyOfferMessage offer{TBytes(72, 9), 4};
  TqxKeyGrantMessage grant{"v1", 5, TBytes(72, 8), TBytes(60, 7)};
  TqxHandoverMessage handover{"elevate"};
  TqxHandoverGrantedMessage granted{"elevate", "ticket", 120};
  TqxErrorMessage error{"Sitzung unbekannt"};
  EXPECT_EQ(TqxCloseMessage::From(OverTheWire(close.ToMessage())), close);
  EXPECT_EQ(TqxResyncMessage::From(OverTheWire(resync.ToMessage())), resync);
  EXPECT_EQ(TqxAckMessage::From(OverTheWire(ack.ToMessage())), ack);
  EXPECT_EQ(TqxKeyOfferMessage::From(OverTheWire(offer.ToMessage())), offer);
  EXPECT_EQ(TqxKeyGrantMessage::From(OverTheWire(grant.ToMessage())), grant);
  EXPECT_EQ(TqxHandoverMessage::From(OverTheWire(handover.ToMessage())), handover);
  EXPECT_EQ(TqxHandoverGrantedMessage::From(OverTheWire(granted.ToMessage())), granted);
  EXPECT_EQ(TqxErrorMessage::From(OverTheWire(error.ToMessage())), error);

  struct KindCase {
    TqxControlMessage message;
    TqxControlKind kind;
  } kinds[] = {
      {reg.ToMessage(), mkRegister},   {join.ToMessage(), mkJoin},         {close.ToMessage(), mkClose},
      {resync.ToMessage(), mkResync},  {ack.ToMessage(), mkAck},           {offer.ToMessage(), mkKeyOffer},
      {grant.ToMessage(), mkKeyGrant}, {handover.ToMessage(), mkHandover}, {granted.ToMessage(), mkHandoverGranted},
      {error.ToMessage(), mkError}};
  // Each kind must survive the wire path, not only the body fields checked above.
  for (const auto& k : kinds) EXPECT_EQ(OverTheWire(k.message).Kind, k.kind) << ControlKindName(k.kind);
}

TEST(ControlMessage, LongBytesAreBrokenIntoLinesAndReadBack) {
  TqxKeyOfferMessage offer{TBytes(100, 0x5A), 1};
  // 100 bytes give 136 base64 characters, and the writer breaks them with CRLF after the first 76.
  std::string dh = offer.ToMessage().Body->GetSDefault("dh", "");
  EXPECT_EQ(dh.find("\r\n"), 76u);
  // The reader skips the line break when decoding.
  EXPECT_EQ(TqxKeyOfferMessage::From(OverTheWire(offer.ToMessage())).Dh, offer.Dh);
}

TEST(GatewayProof, KnownValuesAndSensitivity) {
  // Reference values computed independently (HMAC-SHA-256 over "text|nonce").
  EXPECT_EQ(GatewayProof("abc123", "n0nce", "geheim"),
            "b3f3c1bdc69279cf3857e027c91796a5ed022817fd0dc238ed707b2aaefe80d6");
  // Non-ASCII text, nonce and secret pin the byte encoding the proof uses for its inputs.
  EXPECT_EQ(GatewayProof("prüfung", "xyz", "schlüssel"),
            "ba7623763cc07b24fd56c77324b0e0571d987ba8c6871e48c6ea0e51f4dbf5b7");
  std::string base = GatewayProof("abc123", "n0nce", "geheim");
  // Changing one character of the text, the nonce or the secret must give an unrelated digest.
  for (const std::string& other : {GatewayProof("abc124", "n0nce", "geheim"), GatewayProof("abc123", "n0ncf", "geheim"),
                                   GatewayProof("abc123", "n0nce", "geheiM")}) {
    // The proof is lowercase hex of a 32-byte HMAC, so it is exactly 64 characters long.
    ASSERT_EQ(other.size(), 64u);
    EXPECT_EQ(other.find_first_not_of("0123456789abcdef"), std::string::npos);
    int same = 0;
    for (size_t i = 0; i < 64; ++i) same += other[i] == base[i];
    // Two unrelated digests match at any one position with chance 1/16, about 4 of 64 positions.
    // 16 or more matches would mean the changed input barely affects the output.
    EXPECT_LT(same, 16) << other;
  }
}

TEST(ControlMessage, RandomAndMutatedPayloadsNeverBreakTheReaders) {
  // The fixed seed 7 makes the 20000 inputs the same on every run, so a failure reproduces.
  std::mt19937 rng(7);
  std::vector<TBytes> seeds;
  TqxRoleClaim claim{"S", "v1", rrViewer, Utc("2024-05-01T12:00:00Z"), {}, {1, 2}};
  seeds.push_back(
      TqxRegisteredMessage{claim, "S", 30, {{"v1", {2}, "A", "a", rrController}}}.ToMessage().Body->AsJSONBytes());
  seeds.push_back(
      TqxMembershipMessage{"h", rrHost, false, {}, "", "", true, "r", 3, true, 1, 2}.ToMessage().Body->AsJSONBytes());
  seeds.push_back(TqxRegisterMessage{"rc", {1}, {"n", "h", "u", "v", "a", true}, TqxResumeInfo{"s", "t"}}
                      .ToMessage()
                      .Body->AsJSONBytes());
  seeds.push_back(TqxKeyGrantMessage{"v", 1, {1}, {2}}.ToMessage().Body->AsJSONBytes());
  int valid = 0;
  for (int i = 0; i < 20000; ++i) {
    // Every fifth input is random bytes with limit 64; the rest are mutations of one of the four
    // encoded seed bodies.
    TBytes payload = i % 5 == 0 ? test::RandomTestBytes(rng, 64) : test::Mutate(rng, seeds[rng() % seeds.size()]);
    TqxControlMessage m = TqxControlMessage::FromPayload(payload.data(), payload.size());
    if (!m.IsValid()) {
      // An unreadable payload must come back with kind mkNone, never a half-parsed kind.
      ASSERT_EQ(m.Kind, mkNone);
      continue;
    }
    ++valid;
    // Every reader must cope with every body, whatever its kind claims.
    TqxRegisterMessage::From(m);
    TqxRegisteredMessage::From(m);
    TqxJoinMessage::From(m);
    TqxMembershipMessage::From(m);
    TqxCloseMessage c = TqxCloseMessage::From(m);
    // Whatever code the body holds, the close reader must map it into the enum's range.
    ASSERT_LE(static_cast<int>(c.Code), kCloseReasonLast);
    TqxAckMessage::From(m);
    TqxKeyOfferMessage::From(m);
    TqxKeyGrantMessage::From(m);
    TqxHandoverGrantedMessage::From(m);
    TqxRoleClaim::FromJSON(m.Body->GetN("claim"));
    // A valid message must re-encode and decode to the same kind.
    ASSERT_EQ(OverTheWire(m).Kind, m.Kind);
  }
  // More than 1000 valid messages shows that the mutations still reach the readers and do not only
  // hit the rejection path.
  EXPECT_GT(valid, 1000);
}
