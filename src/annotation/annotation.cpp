/*
 * Turns annotation and laser messages into compact JSON and back, and defines the palette and the
 * order in which its colours are handed out. ToBytes writes only the keys its operation needs.
 * FromBytes rejects an unknown operation or a stroke without an ID by throwing EqxRemoteProtocol,
 * and cuts or clamps every other field to the header's limits, so input from a peer is bounded
 * before it reaches a board. Points travel as base64 of little-endian words, and only as much text
 * is decoded as the point limit needs. A missing colour is written as -1.
 */
#include "annotation/annotation.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "utils/base64.h"
#include "utils/format.h"
#include "utils/json.h"
#include "utils/unicode.h"

namespace qx {

namespace {

// Index equals the TqxAnnotTool value; AnnotToolName and TryParseAnnotTool rely on this order.
constexpr std::string_view kToolNames[] = {"pen", "arrow", "rect", "marker", "text"};
// Index equals the TqxAnnotOp value; the empty entry at aoNone is never matched when parsing.
constexpr std::string_view kOpNames[] = {"",     "begin", "pts",   "end",    "shape",
                                         "undo", "clear", "color", "colors", "state"};

// At most AMax code points; never splits a UTF-8 sequence.
std::string CutChars(const std::string& AText, size_t AMax) {
  size_t chars = 0;
  for (size_t i = 0; i < AText.size(); ++i) {
    // Continuation bytes (10xxxxxx) are skipped, so only lead bytes count as characters.
    if ((static_cast<uint8_t>(AText[i]) & 0xC0) == 0x80) continue;
    // Cuts before the lead byte of character AMax + 1; for "aé" with AMax 1 it returns "a".
    if (chars++ == AMax) return AText.substr(0, i);
  }
  return AText;
}

// At most AMax bytes, cut before a UTF-8 sequence that would not fit.
std::string CutBytes(const std::string& AText, size_t AMax) {
  if (AText.size() <= AMax) return AText;
  size_t n = AMax;
  while (n > 0 && (static_cast<uint8_t>(AText[n]) & 0xC0) == 0x80) --n;
  return AText.substr(0, n);
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Only as much of the text as the first AMaxBytes decoded bytes need, so a huge point
// list costs no more than a full one.
TBytes DecodeBase64Prefix(std::string_view AText, size_t AMaxBytes) {
  // Every 3 decoded bytes need 4 base64 characters; for AMaxBytes 4 this is 8 characters, which
  // decode to 6 bytes and are trimmed to 4 below.
  const size_t wanted = (AMaxBytes + 2) / 3 * 4;
  size_t seen = 0, end = 0;
  while (end < AText.size() && seen < wanted) {
    // Padding ends the scan; characters outside the alphabet are passed on to the decoder but do
    // not count towards the limit.
    if (AText[end] == '=') break;
    if (IsBase64Char(AText[end])) ++seen;
    ++end;
  }
  TBytes bytes = Base64Decode(AText.substr(0, end));
  if (bytes.size() > AMaxBytes) bytes.resize(AMaxBytes);
  return bytes;
}

uint32_t ColorFromInt(int64_t AValue) {
  // Anything outside 32 bits becomes AnnotNoColor, and so does -1, the value ColorToInt writes for
  // "no colour".
  return AValue < 0 || AValue > int64_t(0xFFFFFFFF) ? AnnotNoColor : static_cast<uint32_t>(AValue);
}

int64_t ColorToInt(uint32_t AColor) { return AColor == AnnotNoColor ? -1 : int64_t(AColor); }

PJSON ParseObject(const TBytes& AData) {
  bool ok = false;
  PJSON o = ParseJSONText(std::string_view(reinterpret_cast<const char*>(AData.data()), AData.size()), ok);
  // Text that does not parse, or JSON that is not an object, gives nullptr, which callers treat as
  // an unusable message.
  return ok && o && o->IsObject() ? o : nullptr;
}

}  // namespace

const std::array<uint32_t, AnnotPaletteSize> AnnotPalette = {
    0x000000, 0x003399, 0x003333, 0x003300, 0x336600, 0x800000, 0x993333, 0x333333, 0x000080, 0x0066FF,
    0x008080, 0x008000, 0x808000, 0xFF0000, 0x996666, 0x808080, 0x0000FF, 0x0099FF, 0x00CC99, 0x669933,
    0xCCCC33, 0xFF6633, 0x800080, 0x999999, 0xFF00FF, 0x00CCFF, 0x00FFFF, 0x00FF00, 0xFFFF00, 0xFFCC00,
    0x663399, 0xCCCCCC, 0xCC99FF, 0x99CCFF, 0x99FFFF, 0xCCFFCC, 0xFFFFCC, 0xFFCCCC, 0xFF99CC, 0xFFFFFF};

const std::array<uint8_t, AnnotPaletteSize> AnnotAssignmentOrder = {
    16, 13, 11, 17, 24, 20, 22, 26, 9,  21, 18, 19, 25, 27, 28, 29, 30, 12, 10, 8,
    5,  6,  14, 1,  2,  3,  4,  15, 23, 7,  31, 32, 33, 34, 35, 36, 37, 38, 0,  39};

// The first colour in assignment order, which TqxAnnotationColors::Assign also hands out first.
uint32_t AnnotDefaultColor() { return AnnotPalette[AnnotAssignmentOrder[0]]; }

bool IsAnnotPaletteColor(uint32_t AColor) {
  return std::find(AnnotPalette.begin(), AnnotPalette.end(), AColor) != AnnotPalette.end();
}

std::string AnnotToolName(TqxAnnotTool ATool) {
  // An out-of-range tool is written as "pen".
  return ATool <= atText ? std::string(kToolNames[ATool]) : std::string(kToolNames[0]);
}

bool TryParseAnnotTool(std::string_view AName, TqxAnnotTool& ATool) {
  for (size_t i = 0; i < std::size(kToolNames); ++i)
    if (SameTextAscii(AName, kToolNames[i])) {
      ATool = static_cast<TqxAnnotTool>(i);
      return true;
    }
  return false;
}

// aoNone and out-of-range values give an empty name, which TryParseAnnotOp rejects.
std::string AnnotOpName(TqxAnnotOp AOp) { return AOp <= aoState ? std::string(kOpNames[AOp]) : std::string(); }

bool TryParseAnnotOp(std::string_view AName, TqxAnnotOp& AOp) {
  // Starting the loop at 1 also keeps the empty aoNone name from matching.
  if (AName.empty()) return false;
  for (size_t i = 1; i < std::size(kOpNames); ++i)
    if (SameTextAscii(AName, kOpNames[i])) {
      AOp = static_cast<TqxAnnotOp>(i);
      return true;
    }
  return false;
}

uint16_t NormalisedCoord(double AValue) {
  if (std::isnan(AValue) || AValue <= 0) return 0;
  if (AValue >= 1) return 65535;
  // Rounds to the nearest step: 0.5 gives lround(32767.5) = 32768.
  return static_cast<uint16_t>(std::lround(AValue * 65535.0));
}

bool SameScreen(std::string_view A, std::string_view B) { return SameTextAscii(A, B); }

TBytes AnnotPointBytes(const std::vector<TqxAnnotPoint>& APoints) {
  TBytes r;
  r.reserve(APoints.size() * 4);
  for (const TqxAnnotPoint& p : APoints) {
    // Low byte first for X, then for Y: four bytes per point.
    r.push_back(static_cast<uint8_t>(p.X & 0xFF));
    r.push_back(static_cast<uint8_t>(p.X >> 8));
    r.push_back(static_cast<uint8_t>(p.Y & 0xFF));
    r.push_back(static_cast<uint8_t>(p.Y >> 8));
  }
  return r;
}

std::vector<TqxAnnotPoint> AnnotPointsFromBytes(const TBytes& AData) {
  // A trailing partial point is dropped by the division, and the count is capped at
  // AnnotMaxPoints.
  const size_t count = std::min(AData.size() / 4, AnnotMaxPoints);
  std::vector<TqxAnnotPoint> r(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* b = AData.data() + i * 4;
    r[i].X = static_cast<uint16_t>(b[0] | (b[1] << 8));
    r[i].Y = static_cast<uint16_t>(b[2] | (b[3] << 8));
  }
  return r;
}

TqxAnnotationMessage TqxAnnotationMessage::Create(TqxAnnotOp AOp) {
  TqxAnnotationMessage m;
  m.Op = AOp;
  return m;
}

TBytes TqxAnnotationMessage::ToBytes() const {
  PJSON o = NewJSONObject();
  o->PutS("op", AnnotOpName(Op));
  switch (Op) {
    case aoBegin:
    case aoShape:
      // Begin and shape carry every stroke field; "text" is written only when set.
      o->PutS("id", ID).PutS("tool", AnnotToolName(Tool)).PutI("w", Width).PutI("fade", FadeMs).PutS("scr", Screen);
      o->PutBytes("pts", AnnotPointBytes(Points));
      if (!Text.empty()) o->PutS("text", Text);
      break;
    case aoPoints: o->PutS("id", ID).PutBytes("pts", AnnotPointBytes(Points)); break;
    case aoEnd: o->PutS("id", ID); break;
    case aoClear: o->PutB("all", ClearAll); break;
    case aoColor: o->PutI("c", ColorToInt(Color)); break;
    case aoColors: {
      PJSON list = NewJSONArray();
      for (const TqxAnnotColorEntry& e : Colors) {
        PJSON item = NewJSONObject();
        item->PutS("peer", e.Peer).PutI("c", ColorToInt(e.Color)).PutS("name", e.Name);
        list->Add(item);
      }
      o->PutO("colors", list);
      break;
    }
    case aoState: o->PutB("enabled", Enabled).PutB("exclude", Exclude); break;
    case aoNone:
    case aoUndo: break;
  }
  return o->AsJSONBytes();
}

TqxAnnotationMessage TqxAnnotationMessage::FromBytes(const TBytes& AData) {
  PJSON o = ParseObject(AData);
  // Also thrown for JSON that is not an object.
  if (!o) throw EqxRemoteProtocol("Zeichnen: leere Nachricht.");
  const std::string opName = o->GetSDefault("op", "");
  TqxAnnotationMessage m;
  if (!TryParseAnnotOp(opName, m.Op)) throw EqxRemoteProtocol(Format("Zeichnen: unbekannte Operation \"%s\".", opName));
  auto points = [&] {
    PJSON p = o->Get("pts");
    // A missing "pts" key, or one that is not a string, leaves Points empty; the decode stops at
    // AnnotMaxPoints * 4 bytes.
    if (p && p->IsString()) m.Points = AnnotPointsFromBytes(DecodeBase64Prefix(p->AsText(), AnnotMaxPoints * 4));
  };
  switch (m.Op) {
    case aoBegin:
    case aoShape: {
      m.ID = CutBytes(o->GetSDefault("id", ""), AnnotMaxIdBytes);
      // An ID that is empty, or missing, is rejected; an over-long one is cut at a character
      // boundary.
      if (m.ID.empty()) throw EqxRemoteProtocol("Zeichnen: Strich ohne Kennung.");
      const std::string tool = o->GetSDefault("tool", "pen");
      if (!TryParseAnnotTool(tool, m.Tool))
        throw EqxRemoteProtocol(Format("Zeichnen: unbekanntes Werkzeug \"%s\".", tool));
      // A missing width defaults to 4; any value is clamped to 1..100.
      m.Width = static_cast<int32_t>(std::clamp<int64_t>(o->GetIDefault("w", 4), AnnotMinWidth, AnnotMaxWidth));
      // Negative fades become 0, which means the stroke stays.
      m.FadeMs = static_cast<int32_t>(std::clamp<int64_t>(o->GetIDefault("fade", 0), 0, INT32_MAX));
      m.Screen = CutBytes(o->GetSDefault("scr", ""), AnnotMaxScreenBytes);
      m.Text = CutChars(o->GetSDefault("text", ""), AnnotMaxTextChars);
      points();
      break;
    }
    case aoPoints:
      m.ID = CutBytes(o->GetSDefault("id", ""), AnnotMaxIdBytes);
      if (m.ID.empty()) throw EqxRemoteProtocol("Zeichnen: Punkte ohne Kennung.");
      points();
      break;
    case aoEnd:
      m.ID = CutBytes(o->GetSDefault("id", ""), AnnotMaxIdBytes);
      if (m.ID.empty()) throw EqxRemoteProtocol("Zeichnen: Ende ohne Kennung.");
      break;
    case aoClear: m.ClearAll = o->GetBDefault("all", false); break;
    case aoColor: m.Color = ColorFromInt(o->GetIDefault("c", -1)); break;
    case aoColors:
      if (PJSON list = o->GetN("colors"); list && list->IsArray()) {
        // Skipped entries do not count towards the cap of AnnotMaxColorEntries.
        for (size_t i = 0; i < list->Length() && m.Colors.size() < AnnotMaxColorEntries; ++i) {
          PJSON item = list->Item(i);
          if (!item || !item->IsObject()) continue;
          TqxAnnotColorEntry e;
          e.Peer = CutBytes(item->GetSDefault("peer", ""), AnnotMaxIdBytes);
          if (e.Peer.empty()) continue;
          e.Color = ColorFromInt(item->GetIDefault("c", -1));
          e.Name = CutChars(item->GetSDefault("name", ""), AnnotMaxTextChars);
          m.Colors.push_back(std::move(e));
        }
      }
      break;
    case aoState:
      // A state message without "enabled" turns drawing on.
      m.Enabled = o->GetBDefault("enabled", true);
      m.Exclude = o->GetBDefault("exclude", false);
      break;
    case aoNone:
    case aoUndo: break;
  }
  return m;
}

// Only EqxRemoteProtocol is caught; exceptions of any other type pass through.
bool TqxAnnotationMessage::TryFromBytes(const TBytes& AData, TqxAnnotationMessage& AMessage) {
  try {
    AMessage = FromBytes(AData);
    return true;
  } catch (const EqxRemoteProtocol&) {
    return false;
  }
}

TBytes TqxLaserMessage::ToBytes() const {
  PJSON o = NewJSONObject();
  o->PutS("scr", Screen).PutI("x", X).PutI("y", Y).PutB("v", Visible);
  return o->AsJSONBytes();
}

bool TqxLaserMessage::TryFromBytes(const TBytes& AData, TqxLaserMessage& AMessage) {
  PJSON o = ParseObject(AData);
  if (!o) return false;
  TqxLaserMessage m;
  m.Screen = CutBytes(o->GetSDefault("scr", ""), AnnotMaxScreenBytes);
  // Coordinates are clamped to 0..65535, so a bad value moves the laser instead of rejecting the
  // message.
  m.X = static_cast<uint16_t>(std::clamp<int64_t>(o->GetIDefault("x", 0), 0, 65535));
  m.Y = static_cast<uint16_t>(std::clamp<int64_t>(o->GetIDefault("y", 0), 0, 65535));
  m.Visible = o->GetBDefault("v", false);
  AMessage = std::move(m);
  return true;
}

}  // namespace qx
