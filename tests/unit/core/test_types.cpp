/*
 * Pins the contract of core/types.h: role parsing and naming, the display texts for channel kinds,
 * close reasons and states, the numeric values of enums and envelope flag bytes, the
 * role-and-topic publish table, and the format of generated GUID text. Every test calls free
 * functions or value types only, so there is no shared state and no required call order.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/types.h"

using namespace qx;

// ParseRole ignores case and turns empty or unlisted names into rrUnknown. RoleName maps rrUnknown
// back to an empty string, so an unknown name does not survive a round trip.
TEST(Types, RoleNamesAndParsing) {
  EXPECT_EQ(ParseRole("HOST"), rrHost);
  EXPECT_EQ(ParseRole("Controller"), rrController);
  EXPECT_EQ(ParseRole("viewer"), rrViewer);
  EXPECT_EQ(ParseRole(""), rrUnknown);
  EXPECT_EQ(ParseRole("operator"), rrUnknown);
  EXPECT_EQ(RoleName(rrUnknown), "");
  EXPECT_EQ(RoleName(rrController), "controller");
}

// The display texts are German user-facing strings compared verbatim. crNone maps to an empty
// string, so callers can detect "no reason" by emptiness.
TEST(Types, DisplayTexts) {
  EXPECT_EQ(ChannelKindName(ckControl), "control");
  EXPECT_EQ(ChannelKindName(ckConflated), "conflated");
  EXPECT_EQ(ChannelKindName(ckReliable), "reliable");
  EXPECT_EQ(CloseReasonText(crNone), "");
  EXPECT_EQ(CloseReasonText(crBackPressure), "Empfänger zu langsam (Queue-Überlauf)");
  EXPECT_EQ(CloseReasonText(crHandoverExpired), "Fernwartung kam nach dem Neustart nicht rechtzeitig zurück");
  EXPECT_EQ(SessionStateText(ssIdle), "bereit");
  EXPECT_EQ(SessionStateText(ssLeasePending), "Wiederverbindung");
  EXPECT_EQ(SessionStateText(ssHostHandover), "Neustart beim Kunden");
  EXPECT_EQ(TransportStateText(tsClosed), "geschlossen");
  EXPECT_EQ(TransportStateText(tsFaulted), "gestört");
  EXPECT_EQ(TransportStateText(tsReconnecting), "verbinde neu");
}

// These ordinals are wire values, so reordering the enums would change what peers receive.
// FromByte(0x07).Without(efEncrypted) giving 0x03 shows efEncrypted is 0x04, and so efKeyframe is
// 0x01 in the 0x05 case.
TEST(Types, OrdinalsAreWireValues) {
  EXPECT_EQ(int(crHandshakeFailed), 7);
  EXPECT_EQ(int(ssClosed), 6);
  EXPECT_EQ(int(tsFaulted), 4);
  EXPECT_EQ(TqxEnvelopeFlags({efKeyframe, efEncrypted}).ToByte(), 0x05);
  EXPECT_EQ(TqxEnvelopeFlags({efFragmentLast}).ToByte(), 0x10);
  EXPECT_TRUE(TqxEnvelopeFlags::FromByte(0x02).Has(efResyncRequest));
  EXPECT_EQ(TqxEnvelopeFlags::FromByte(0x07).Without(efEncrypted).ToByte(), 0x03);
}

// In this table rrUnknown may publish nothing, and "gateway" is refused for every role.
TEST(Types, RoleMayPublishTable) {
  struct Case {
    TqxRemoteRole role;
    const char* topic;
    bool allowed;
  } cases[] = {
      {rrHost, "desktop", true},       {rrViewer, "desktop", false},     {rrHost, "share", false},
      {rrViewer, "clip", false},       {rrViewer, "laser", true},        {rrController, "Desktop", false},
      {rrHost, "gateway", false},      {rrController, "gateway", false}, {rrController, "input", true},
      {rrHost, "input", false},        {rrViewer, "hostctl", false},     {rrController, "share", true},
      {rrViewer, "share", true},       {rrHost, "clip", true},           {rrController, "clip", true},
      {rrViewer, "chat", true},        {rrViewer, "file", true},         {rrViewer, "ctl", true},
      {rrUnknown, "chat", false},      {rrUnknown, "annot", false},      {rrHost, "screens", true},
      {rrController, "cursor", false}, {rrHost, "sysinfo", true},        {rrHost, "hostevent", true},
  };
  // The streamed role name and topic identify the failing row, since the comparison itself only
  // shows true or false.
  for (const auto& c : cases)
    EXPECT_EQ(RoleMayPublish(c.role, c.topic), c.allowed) << RoleName(c.role) << " on " << c.topic;
}

// Each of 100 results must be 36 characters long, with no braces, dashes at offsets 8, 13, 18 and
// 23, and no lower-case a to f. The set then proves that no two results collide.
TEST(Types, NewGuidTextIsCanonicalAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string g = NewGuidText();
    ASSERT_EQ(g.size(), 36u);
    EXPECT_EQ(g.find_first_of("{}"), std::string::npos);
    for (size_t at : {8, 13, 18, 23}) EXPECT_EQ(g[at], '-');
    EXPECT_EQ(g.find_first_of("abcdef"), std::string::npos) << "upper-case hexadecimal digits";
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 100u);
}
