/*
 * Unit tests for the JSON value type and its text reader and writer: building objects and arrays,
 * compact and indented writing, string escaping, typed reads with their conversions, the number
 * forms kept after reading, Base64 bytes, date-times, and how the reader fails. Most checks build
 * a value with the Put and Add calls, write it with AsJSON and read it back through ParseJSONText,
 * so writer and reader are checked against each other. The first AsJSON argument selects the
 * indented form and the second escapes non-ASCII characters. The randomised tests use fixed seeds,
 * so every run sees the same inputs.
 */
#include <gtest/gtest.h>

#include <random>

#include "test_support.h"
#include "utils/json.h"

using namespace qx;

namespace {
// Parses text that must be valid and records a test failure naming the text otherwise; the result
// is returned even on failure, and callers dereference it directly.
PJSON Parse(const std::string& AText) {
  bool ok = false;
  PJSON r = ParseJSONText(AText, ok);
  EXPECT_TRUE(ok) << AText;
  return r;
}
}  // namespace

TEST(Json, CompactWriterKeepsMemberOrder) {
  PJSON o = NewJSONObject();
  o->PutS("type", "ping").PutI("n", 1);
  EXPECT_EQ(o->AsJSON(), R"({"type":"ping","n":1})");
  o->PutS("type", "pong");  // replacing keeps the position
  EXPECT_EQ(o->AsJSON(), R"({"type":"pong","n":1})");
  EXPECT_EQ(NewJSONObject()->AsJSON(), "{}");
  EXPECT_EQ(NewJSONArray()->AsJSON(), "[]");
  PJSON a = NewJSONArray();
  // Add(nullptr) stores a JSON null, as the expected output shows.
  a->AddI(1).AddS("x").Add(nullptr).Add(IJSONObject::Bool(false));
  o->PutO("a", a);
  // A null object member is written as null rather than dropped.
  o->PutO("none", nullptr);
  EXPECT_EQ(o->AsJSON(), R"({"type":"pong","n":1,"a":[1,"x",null,false],"none":null})");
}

TEST(Json, IndexedLargeObjectsStillKeepOrderAndReplace) {
  PJSON o = NewJSONObject();
  // Forty members put the object in the large, indexed case the test is named for; order and
  // replacement must still behave as for a small object.
  for (int i = 0; i < 40; ++i) o->PutI("k" + std::to_string(i), i);
  o->PutI("k3", 300);
  EXPECT_EQ(o->GetIDefault("k3", 0), 300);
  // Replacing k3 kept it at position 3, where it was first inserted.
  EXPECT_EQ(o->Member(3).first, "k3");
  // Removal must keep the lookup in step: k39 is still found afterwards and the count drops from
  // 40 to 39.
  EXPECT_TRUE(o->Remove("k0"));
  EXPECT_EQ(o->GetIDefault("k39", 0), 39);
  EXPECT_EQ(o->MemberCount(), 39u);
}

TEST(Json, EscapeRules) {
  PJSON o = NewJSONObject();
  // The value holds every character JSON escapes by name, a NUL, another control byte and one
  // non-ASCII character.
  o->PutS("t", std::string("a\"b\\c/d\b\t\n\f\r") + std::string(1, '\0') + "\x01" + "ä");
  EXPECT_EQ(o->AsJSON(), "{\"t\":\"a\\\"b\\\\c\\/d\\b\\t\\n\\f\\r\\u0000\\u0001ä\"}");
  EXPECT_EQ(o->AsJSON(false, true), "{\"t\":\"a\\\"b\\\\c\\/d\\b\\t\\n\\f\\r\\u0000\\u0001\\u00e4\"}");
  PJSON emoji = NewJSONObject();
  emoji->PutS("e", "\xF0\x9F\x98\x80");
  EXPECT_EQ(emoji->AsJSON(false, true), R"({"e":"\ud83d\ude00"})");
  PJSON back = Parse(o->AsJSON());
  EXPECT_EQ(back->GetSDefault("t", ""), o->GetSDefault("t", ""));
  // An unescaped solidus is accepted on reading.
  EXPECT_EQ(Parse(R"({"p":"a/b"})")->GetSDefault("p", ""), "a/b");
  EXPECT_EQ(Parse(R"({"e":"\ud83d\ude00 \u00e4"})")->GetSDefault("e", ""), "\xF0\x9F\x98\x80 ä");
}

TEST(Json, IndentedForm) {
  PJSON o = NewJSONObject();
  PJSON a = NewJSONArray();
  a->AddI(1);
  o->PutS("a", "b").PutO("l", a);
  // Indented form uses CRLF line breaks, two spaces per nesting level and a space after each
  // colon.
  EXPECT_EQ(o->AsJSON(true), "{\r\n  \"a\": \"b\",\r\n  \"l\": [\r\n    1\r\n  ]\r\n}");
}

TEST(Json, TypedReadsFollowTheConversionTable) {
  PJSON o = Parse(R"({"joined":"false","lease":"30","bad":"30s","n":null,"d":2.5,"big":1e3,
                      "t":true,"o":{"x":1},"arr":[1,2],"neg":"-12","s":"txt","e":""})");
  EXPECT_TRUE(o->GetBDefault("joined", false));  // a non-empty string is true
  EXPECT_EQ(o->GetIDefault("lease", 0), 30);
  // A string that is not a whole number reads as 0, not as the default; only null or an absent
  // member gives the default here.
  EXPECT_EQ(o->GetIDefault("bad", 7), 0);
  EXPECT_EQ(o->GetIDefault("n", 7), 7);  // null reads like absent
  EXPECT_EQ(o->GetIDefault("missing", 7), 7);
  EXPECT_EQ(o->GetSDefault("n", "def"), "def");
  EXPECT_EQ(o->GetIDefault("d", 0), 3);  // rounded (2.5 is stored as fixed point)
  EXPECT_EQ(o->GetSDefault("d", ""), "2.5");
  EXPECT_EQ(o->GetIDefault("big", 0), 1000);
  EXPECT_EQ(o->GetIDefault("t", 0), 1);
  EXPECT_EQ(o->GetSDefault("t", ""), "true");
  EXPECT_EQ(o->GetSDefault("o", ""), R"({"x":1})");
  // An object read as an integer gives 0, not the default 5.
  EXPECT_EQ(o->GetIDefault("o", 5), 0);
  // An array reads as false even though the default is true.
  EXPECT_FALSE(o->GetBDefault("arr", true));
  EXPECT_TRUE(o->_hasArray("arr"));
  EXPECT_FALSE(o->_hasArray("o"));
  // GetN gives the nested object; for a string member it gives nullptr.
  EXPECT_EQ(o->GetN("o")->GetIDefault("x", 0), 1);
  EXPECT_EQ(o->GetN("s"), nullptr);
  EXPECT_EQ(o->GetIDefault("neg", 0), -12);
  // An empty string reads as false, unlike the non-empty "false" above.
  EXPECT_FALSE(o->GetBDefault("e", true));
  EXPECT_DOUBLE_EQ(o->GetDDefault("neg", 0), -12.0);
  // Like integers, a non-numeric string reads as 0 rather than the default 9.
  EXPECT_DOUBLE_EQ(o->GetDDefault("bad", 9), 0.0);
}

TEST(Json, NumbersByForm) {
  bool ok = true;
  // One unrepresentable number fails the whole text: the result is nullptr and ok turns false,
  // although it started true.
  EXPECT_EQ(ParseJSONText("[1, 1E400]", ok), nullptr);  // not representable: a clear failure
  EXPECT_FALSE(ok);
  PJSON a = Parse(
      "[0.5, 0.123456, 1.5e-3, 9223372036854775807, -9223372036854775808, 12345678901234567890, "
      "0.12345678901, -0.00005]");
  ASSERT_NE(a, nullptr);
  EXPECT_DOUBLE_EQ(a->Item(0)->AsDouble(), 0.5);
  // Plain decimals are kept as fixed point with four decimals, so 0.123456 reads back as 0.1235.
  EXPECT_DOUBLE_EQ(a->Item(1)->AsDouble(), 0.1235);
  // A number in exponent form stays a double and keeps its exact value.
  EXPECT_EQ(a->Item(2)->Kind(), TJSONKind::jkDouble);
  EXPECT_DOUBLE_EQ(a->Item(2)->AsDouble(), 0.0015);
  // The full 64-bit signed range is kept as integers at both ends.
  EXPECT_EQ(a->Item(3)->AsInt(), INT64_MAX);
  EXPECT_EQ(a->Item(4)->AsInt(), INT64_MIN);
  EXPECT_EQ(a->Item(5)->Kind(), TJSONKind::jkDouble);  // beyond 64 bits
  EXPECT_EQ(a->Item(6)->Kind(), TJSONKind::jkDouble);  // more than 10 fraction digits
  // Fixed-point rounding takes -0.00005 away from zero, to -0.0001.
  EXPECT_DOUBLE_EQ(a->Item(7)->AsDouble(), -0.0001);
  PJSON o = NewJSONObject();
  o->PutD("x", 0.1).PutD("big", 1e20).PutD("small", 1.25e-7).PutD("third", 1.0 / 3);
  // Doubles are written with up to fifteen significant digits, and 1e20 and 1.25e-7 in exponent
  // form with a sign and at least two exponent digits.
  EXPECT_EQ(o->AsJSON(), R"({"x":0.1,"big":1e+20,"small":1.25e-07,"third":0.333333333333333})");
}

TEST(Json, BytesAsBase64Lines) {
  TBytes data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  PJSON o = NewJSONObject();
  o->PutBytes("b", data);
  std::string text = o->GetSDefault("b", "");
  // 100 bytes give ceil(100 / 3) * 4 = 136 Base64 characters; a line holds 76, so one CRLF is
  // inserted, making 138.
  ASSERT_EQ(text.size(), 136u + 2);
  EXPECT_EQ(text.find("\r\n"), 76u);
  // find and rfind agree, so there is exactly one line break.
  EXPECT_EQ(text.rfind("\r\n"), 76u);
  EXPECT_EQ(o->GetBytes("b"), data);
  // With the line break removed, and below with spaces and a tab scattered in, the text must still
  // decode to the same bytes.
  std::string joined = text.substr(0, 76) + text.substr(78);
  o->PutS("b", joined);
  EXPECT_EQ(o->GetBytes("b"), data);
  o->PutS("b", " " + joined.substr(0, 10) + " \t" + joined.substr(10) + " ");
  EXPECT_EQ(o->GetBytes("b"), data);
  // An absent member gives no bytes rather than failing.
  EXPECT_TRUE(o->GetBytes("absent").empty());
  EXPECT_EQ(Parse(o->AsJSON())->GetBytes("b"), data);
}

// Bytes are written straight from the bytes: it must give exactly what the general string
// writer gives for their Base64 text ("/" and the line breaks escaped), in both escape
// modes, and read back to the same bytes. Every size up to four lines meets each place of
// the last group and the line ends; bytes of 0xFF put "/" into many groups.
TEST(Json, BulkBase64WritingMatchesTheStringWriter) {
  std::mt19937 random(99);
  std::vector<size_t> sizes(240);
  // All sizes from 0 to 239, plus a 1000-byte and a 100 KiB buffer.
  for (size_t i = 0; i < sizes.size(); ++i) sizes[i] = i;
  sizes.insert(sizes.end(), {1000, 100 * 1024});
  for (size_t size : sizes) {
    TBytes data(size);
    // About one byte in three is 0xFF; the rest are random.
    for (auto& b : data) b = static_cast<uint8_t>(random() % 3 == 0 ? 0xFF : random());
    PJSON bytes = NewJSONObject();
    bytes->PutBytes("e", data);
    PJSON text = NewJSONObject();
    // The same Base64 text stored as an ordinary string is the reference the bulk writer must
    // match.
    text->PutS("e", bytes->GetSDefault("e", ""));
    for (bool escape : {false, true}) ASSERT_EQ(bytes->AsJSON(false, escape), text->AsJSON(false, escape)) << size;
    PJSON array = NewJSONArray();
    array->Add(bytes);
    // Reading back goes through an indented array, so the decoder meets indentation and nesting
    // around the Base64 string.
    ASSERT_EQ(Parse(array->AsJSON(true))->Item(0)->GetBytes("e"), data) << size;
  }
}

// Strings are read in blocks of 16 characters and the rest one by one: quotes, escapes and
// non-ASCII characters at every place around the block edges.
TEST(Json, SpecialCharactersAtEveryPlaceAroundTheBlocks) {
  std::mt19937 random(7);
  const std::string pieces[] = {"A", "z", "/", "\r", "\n", "\"", "\\", "\t", "\x01", "\xC3\xA4", "\xF0\x9F\x98\x80"};
  // Round r builds a string of r % 90 pieces, so the lengths 0 to 89 cross several 16-character
  // blocks.
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Mostly plain, so that whole plain blocks occur too.
    for (int i = round % 90; i > 0; --i)
      text += pieces[random() % 4 != 0 ? random() % 2 : random() % std::size(pieces)];
    PJSON o = NewJSONObject();
    o->PutS("t", text);
    const std::string written = o->AsJSON();
    ASSERT_EQ(Parse(written)->GetSDefault("t", "?"), text) << written;
  }
  // A control character or broken UTF-8 is refused wherever it stands.
  for (size_t at = 0; at < 40; ++at)
    for (const std::string& bad : {std::string("\x01"), std::string("\xC3"), std::string("\xFF")}) {
      std::string text = "\"" + std::string(40, 'a') + "\"";
      // Position at is replaced with the bad byte; 40 positions cover two whole blocks and the
      // characters after them that are read one by one.
      text.replace(1 + at, 1, bad);
      bool ok = true;
      EXPECT_EQ(ParseJSONText(text, ok), nullptr) << at;
      EXPECT_FALSE(ok);
    }
}

TEST(Json, DateTimes) {
  PJSON o = NewJSONObject();
  // The written form keeps the milliseconds of the first value, writes a value parsed from a bare
  // date as the date alone, and writes an empty TDateTime as an empty string.
  TDateTime t = ParseISODateTime("2024-05-01T12:00:00.250Z", true);
  o->PutDT("t", t).PutDT("d", ParseISODateTime("2024-05-01", true)).PutDT("z", TDateTime());
  EXPECT_EQ(o->AsJSON(), R"({"t":"2024-05-01T12:00:00.250Z","d":"2024-05-01","z":""})");
  PJSON back = Parse(o->AsJSON());
  EXPECT_EQ(back->GetDTDefault("t", TDateTime()), t);
  EXPECT_EQ(o->GetIDefault("t", 0), 45413);  // whole days
  // A member put with PutDT reads through GetSDefault as its JSON text with the quotes, as the
  // number and object members do above.
  EXPECT_EQ(o->GetSDefault("d", ""), "\"2024-05-01\"");
}

TEST(Json, LenientReaderAcceptsValidJsonAndTrailingText) {
  // Spaces around every token are accepted, and text after the first complete value is ignored.
  EXPECT_EQ(Parse("  {\"a\" : [ 1 , { } , [ ] , \"\" ] }  trailing")->AsJSON(), R"({"a":[1,{},[],""]})");
  // A top-level scalar is a complete document too.
  EXPECT_EQ(Parse("\"top\"")->AsText(), "top");
  EXPECT_EQ(Parse("-0")->AsInt(), 0);
  EXPECT_TRUE(Parse("null")->IsNull());
}

TEST(Json, RejectsBrokenInput) {
  // Each case is invalid: unfinished structures, numbers with a leading zero or missing digits,
  // bad escapes, a raw line break inside a string, an unquoted key, a misspelt literal, broken or
  // disallowed UTF-8, and a missing separator.
  const std::string cases[] = {"",      "{",     "[1,",      "{\"a\"}",  "{\"a\":}",         "[01]",
                               "[1.]",  "[.5]",  "[1e]",     "\"abc",    "\"\\x\"",          "\"a\nb\"",
                               "{a:1}", "[tru]", "\"\xC3\"", "\"\xFF\"", "\"\xED\xA0\x80\"", "\"\\u12G4\"",
                               "[1 2]", "-"};
  for (const auto& text : cases) {
    bool ok = true;
    // Failure always pairs nullptr with ok = false.
    EXPECT_EQ(ParseJSONText(text, ok), nullptr) << text;
    EXPECT_FALSE(ok) << text;
  }
}

TEST(Json, DeepNestingFailsCleanly) {
  bool ok = true;
  // A hundred thousand open brackets must end in an error rather than exhaust the stack.
  EXPECT_EQ(ParseJSONText(std::string(100000, '['), ok), nullptr);
  EXPECT_FALSE(ok);
  // Exactly kMaxJSONDepth nested arrays are accepted; one more level is refused.
  std::string deepOk = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  EXPECT_NE(ParseJSONText(deepOk, ok), nullptr);
  std::string tooDeep = "[" + deepOk + "]";
  EXPECT_EQ(ParseJSONText(tooDeep, ok), nullptr);
}

TEST(Json, RobustAgainstRandomAndMutatedInput) {
  std::mt19937 rng(1234);
  const std::string seeds[] = {R"({"type":"ping","n":1,"a":[1.5,true,null,"x\u00e4"],"o":{"d":"2024-05-01"}})",
                               R"([{"b":"QUJD\r\nREVG"},-1e5,0.123456,"\ud83d\ude00"])"};
  for (int round = 0; round < 20000; ++round) {
    // Every third round uses random bytes; the others use mutations of the two seeds, which hold
    // nesting, escapes, a Base64 string and a surrogate pair.
    TBytes input = round % 3 == 0 ? test::RandomTestBytes(rng, 64)
                                  : test::Mutate(rng, BytesOf(seeds[static_cast<size_t>(round) % 2]));
    bool ok = false;
    PJSON v = ParseJSONText(TextOf(input), ok);
    // ok and a non-null result must agree in every round.
    EXPECT_EQ(ok, v != nullptr);
    if (v) {
      // Whatever was accepted writes out as JSON that reads again; the second write is a
      // fixed point (a long decimal may first become a shorter fixed-point number).
      std::string first = v->AsJSON();
      PJSON again = ParseJSONText(first, ok);
      ASSERT_TRUE(ok) << first;
      std::string second = again->AsJSON();
      // The single-argument ParseJSONText overload is used where ok is not needed.
      EXPECT_EQ(ParseJSONText(second)->AsJSON(), second);
    }
  }
}

TEST(JSON, DoublesWithMoreThanFourDecimalsReadBackExactly) {
  // A file time in days: 8.64 seconds per ten-thousandth of a day.
  for (double value : {45604.1234567891, 0.123456, 1.5, -2.00001}) {
    // Each value goes through PutD, AsJSON and ParseJSONText and must come back equal as a double,
    // including one with ten fraction digits.
    PJSON o = NewJSONObject();
    o->PutD("v", value);
    bool ok = false;
    PJSON back = ParseJSONText(o->AsJSON(), ok);
    ASSERT_TRUE(ok) << o->AsJSON();
    EXPECT_DOUBLE_EQ(back->GetDDefault("v", 0), value) << o->AsJSON();
  }
}
