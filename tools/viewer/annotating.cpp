/*
 * Checks the arguments of script steps that draw over the shared picture and turns them into
 * annotation protocol messages. TryCheckAnnotationStep validates a whole step first.
 * TryDrawMessages, TryLaserMessage and ClearMessage then build the messages, with pixel points
 * converted to fractions of the picture size. DescribeAnnotation renders a message as a JSON
 * event. TqxShareEncoder and PaintSharePattern produce the tile-encoded frames and the moving test
 * picture used for sharing.
 */
#include "annotating.h"

#include <charconv>

#include "steering.h"
#include "utils/format.h"

namespace qx {

namespace {

// Stroke points after the first are sent in aoPoints messages of at most this many.
constexpr size_t kPointsPerMessage = 1000;

bool TryTool(const TqxScriptStep& AStep, TqxAnnotTool& ATool, std::string& AError) {
  if (TryParseAnnotTool(AStep.Text("shape"), ATool)) return true;
  AError = Format("shape=%s: erwartet pen, arrow, rect, marker oder text", AStep.Text("shape"));
  return false;
}

// Accepts 0 to Width and 0 to Height inclusive, so results lie in [0, 1]; in a 640 x 480 picture,
// (320, 120) becomes (0.5, 0.25).
bool TryNormalise(const TSize& APicture, int64_t AX, int64_t AY, TqxAnnotPoint& APoint, std::string& AError) {
  if (APicture.Width <= 0 || APicture.Height <= 0) {
    AError = "Noch kein Bild: Zeichenschritte brauchen seine Größe (vorher screenshot oder wait-frame)";
    return false;
  }
  if (AX < 0 || AY < 0 || AX > APicture.Width || AY > APicture.Height) {
    AError = Format("Punkt (%d/%d) liegt außerhalb des Bildes %d x %d", AX, AY, APicture.Width, APicture.Height);
    return false;
  }
  APoint = AnnotPoint(double(AX) / APicture.Width, double(AY) / APicture.Height);
  return true;
}

}  // namespace

bool IsAnnotationStep(std::string_view AVerb) {
  return AVerb == "draw" || AVerb == "laser" || AVerb == "clear" || AVerb == "undo";
}

// Numbers may be separated by any run of commas, spaces and semicolons, so "10,20 30,40" and
// "10;20;;30;40" both give two points. A sign, a fraction or a trailing character fails, because
// from_chars must consume the whole token and negatives are refused.
bool TryParsePoints(std::string_view AText, std::vector<std::pair<int64_t, int64_t>>& APoints, std::string& AError) {
  APoints.clear();
  std::vector<int64_t> numbers;
  size_t i = 0;
  while (i < AText.size()) {
    if (AText[i] == ',' || AText[i] == ' ' || AText[i] == ';') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < AText.size() && AText[end] != ',' && AText[end] != ' ' && AText[end] != ';') ++end;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(AText.data() + i, AText.data() + end, v);
    if (ec != std::errc() || ptr != AText.data() + end || v < 0) {
      AError = Format("points=: \"%s\" ist keine Bildpunktzahl", std::string(AText.substr(i, end - i)));
      return false;
    }
    numbers.push_back(v);
    i = end;
  }
  // Empty text also fails here, so every draw step has at least one point.
  if (numbers.empty() || numbers.size() % 2 != 0) {
    AError = "points= erwartet Paare x,y";
    return false;
  }
  if (numbers.size() / 2 > AnnotMaxPoints) {
    AError = Format("points= hat mehr als %d Punkte", AnnotMaxPoints);
    return false;
  }
  for (size_t k = 0; k < numbers.size(); k += 2) APoints.emplace_back(numbers[k], numbers[k + 1]);
  return true;
}

bool TryDrawColor(const TqxScriptStep& AStep, uint32_t& AColorRef, bool& AHas, std::string& AError) {
  AHas = AStep.Has("color");
  if (!AHas) return true;
  uint32_t rgb = 0;
  if (!TryParseRgb(AStep.Text("color"), rgb)) {
    AError = Format("color=%s: erwartet sechs Hex-Ziffern RRGGBB", AStep.Text("color"));
    return false;
  }
  // The RRGGBB value is stored with red in the low byte: "FF8000" gives 0xFF8000, which becomes
  // 0x0080FF.
  AColorRef = ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF);
  if (IsAnnotPaletteColor(AColorRef)) return true;
  AError = Format("color=%s ist keine Farbe der Palette", AStep.Text("color"));
  return false;
}

bool TryCheckAnnotationStep(const TqxScriptStep& AStep, std::string& AError) {
  if (AStep.Verb == "laser") {
    // "hide" alone is enough; otherwise both coordinates must be present, and their values are
    // checked only when the message is built.
    if (AStep.Has("hide") || (AStep.Has("x") && AStep.Has("y"))) return true;
    AError = "laser braucht x= und y= oder hide";
    return false;
  }
  if (AStep.Verb == "wait-drawing") {
    for (const char* name : {"enabled", "exclude"})
      if (AStep.Has(name) && AStep.Text(name) != "true" && AStep.Text(name) != "false") {
        AError = Format("%s= erwartet true oder false", name);
        return false;
      }
    return true;
  }
  if (AStep.Verb == "share") {
    // Without fps= the default 5 is in range; width= and height= are checked only when they are
    // given.
    const int64_t fps = AStep.Number("fps", 5);
    if (fps < 1 || fps > 30) {
      AError = "fps= erwartet 1 bis 30 Bilder je Sekunde";
      return false;
    }
    for (const char* name : {"width", "height"})
      if (AStep.Has(name) && (AStep.Number(name, 0) < 16 || AStep.Number(name, 0) > 4096)) {
        AError = Format("%s= erwartet 16 bis 4096 Bildpunkte", name);
        return false;
      }
    return true;
  }
  // Verbs other than laser, wait-drawing, share and draw have nothing to check and pass.
  if (AStep.Verb != "draw") return true;
  TqxAnnotTool tool = atPen;
  std::vector<std::pair<int64_t, int64_t>> points;
  uint32_t color = 0;
  bool hasColor = false;
  if (!TryTool(AStep, tool, AError) || !TryParsePoints(AStep.Text("points"), points, AError) ||
      !TryDrawColor(AStep, color, hasColor, AError))
    return false;
  // Pen, marker and text work with a single point, while rect and arrow need a second one.
  if ((tool == atRect || tool == atArrow) && points.size() < 2) {
    AError = Format("shape=%s braucht zwei Punkte", AStep.Text("shape"));
    return false;
  }
  if (tool == atText && AStep.Text("text").empty()) {
    AError = "shape=text braucht text=";
    return false;
  }
  return true;
}

bool TryDrawMessages(const TqxScriptStep& AStep, const TSize& APicture, const std::string& AScreen,
                     const std::string& AId, std::vector<TqxAnnotationMessage>& AMessages, std::string& AError) {
  AMessages.clear();
  // The step is validated here, so the results of the repeated TryTool, TryParsePoints and
  // TryDrawColor calls below can be ignored.
  if (!TryCheckAnnotationStep(AStep, AError)) return false;
  TqxAnnotTool tool = atPen;
  TryTool(AStep, tool, AError);
  std::vector<std::pair<int64_t, int64_t>> pixels;
  TryParsePoints(AStep.Text("points"), pixels, AError);
  std::vector<TqxAnnotPoint> points;
  for (const auto& [x, y] : pixels) {
    TqxAnnotPoint p;
    // Points are converted only now, against the current picture size; the first point outside the
    // picture aborts with AMessages still empty.
    if (!TryNormalise(APicture, x, y, p, AError)) return false;
    points.push_back(p);
  }
  uint32_t color = 0;
  bool hasColor = false;
  TryDrawColor(AStep, color, hasColor, AError);
  // A color= step yields one extra aoColor message, placed before the drawing's own messages.
  if (hasColor) {
    TqxAnnotationMessage wish = TqxAnnotationMessage::Create(aoColor);
    wish.Color = color;
    AMessages.push_back(wish);
  }
  // Pen and marker become a stroke of begin, points and end messages; every other tool is a single
  // aoShape that carries all its points.
  const bool stroke = tool == atPen || tool == atMarker;
  TqxAnnotationMessage first = TqxAnnotationMessage::Create(stroke ? aoBegin : aoShape);
  // id= overrides the caller's AId, and this same ID ties the stroke's later messages to this one.
  first.ID = AStep.Text("id", AId);
  first.Tool = tool;
  first.Width = static_cast<int32_t>(AStep.Number("width", 4));
  first.FadeMs = static_cast<int32_t>(AStep.Number("fade", 0));
  first.Screen = AScreen;
  first.Text = AStep.Text("text");
  if (!stroke) {
    first.Points = points;
    AMessages.push_back(first);
    return true;
  }
  first.Points = {points.front()};
  AMessages.push_back(first);
  // Chunks start at the second point. 2501 points give a begin with one point, aoPoints of 1000,
  // 1000 and 500, then aoEnd; a single point gives just begin and end.
  for (size_t i = 1; i < points.size(); i += kPointsPerMessage) {
    TqxAnnotationMessage more = TqxAnnotationMessage::Create(aoPoints);
    more.ID = first.ID;
    more.Points.assign(points.begin() + static_cast<ptrdiff_t>(i),
                       points.begin() + static_cast<ptrdiff_t>(std::min(points.size(), i + kPointsPerMessage)));
    AMessages.push_back(more);
  }
  TqxAnnotationMessage end = TqxAnnotationMessage::Create(aoEnd);
  end.ID = first.ID;
  AMessages.push_back(end);
  return true;
}

bool TryLaserMessage(const TqxScriptStep& AStep, const TSize& APicture, const std::string& AScreen,
                     TqxLaserMessage& AMessage, std::string& AError) {
  AMessage = TqxLaserMessage{};
  AMessage.Screen = AScreen;
  // A hidden laser keeps the message's default position and visibility, and only Screen is set.
  if (AStep.Has("hide")) return true;
  TqxAnnotPoint p;
  // A missing x= or y= becomes -1 and is refused as outside the picture.
  if (!TryNormalise(APicture, AStep.Number("x", -1), AStep.Number("y", -1), p, AError)) return false;
  AMessage.X = p.X;
  AMessage.Y = p.Y;
  AMessage.Visible = true;
  return true;
}

TqxAnnotationMessage ClearMessage(const TqxScriptStep& AStep) {
  TqxAnnotationMessage m = TqxAnnotationMessage::Create(aoClear);
  m.ClearAll = AStep.Has("all");
  return m;
}

// Picks the device of the first screen in the summary's "screens" array that is marked active and
// names a device. A null summary, a missing array or no such screen gives AnnotScreenDesktop.
std::string ActiveScreenDevice(const IJSONObject* ASummary) {
  PJSON screens = ASummary ? ASummary->GetN("screens") : nullptr;
  for (size_t i = 0; screens && i < screens->Length(); ++i) {
    PJSON s = screens->Item(i);
    if (s && s->IsObject() && s->GetBDefault("active", false) && !s->GetSDefault("device", "").empty())
      return s->GetSDefault("device", "");
  }
  return std::string(AnnotScreenDesktop);
}

std::string ColorRefText(uint32_t AColorRef) {
  // Reverses the byte swap in TryDrawColor, so 0x0080FF gives the text for 0xFF8000; AnnotNoColor
  // gives "".
  if (AColorRef == AnnotNoColor) return "";
  return RgbText(((AColorRef & 0xFF) << 16) | (AColorRef & 0xFF00) | ((AColorRef >> 16) & 0xFF));
}

void DescribeAnnotation(const TqxAnnotationMessage& AMessage, IJSONObject& AEvent) {
  AEvent.PutS("op", AnnotOpName(AMessage.Op));
  switch (AMessage.Op) {
    case aoBegin:
    case aoShape:
      AEvent.PutS("tool", AnnotToolName(AMessage.Tool)).PutS("screen", AMessage.Screen).PutI("width", AMessage.Width);
      AEvent.PutI("fade", AMessage.FadeMs);
      if (!AMessage.Text.empty()) AEvent.PutS("text", AMessage.Text);
      // Begin and shape also report the id, the point count and the first and last points, just as
      // a points message does.
      [[fallthrough]];
    case aoPoints:
      AEvent.PutS("id", AMessage.ID).PutI("points", static_cast<int64_t>(AMessage.Points.size()));
      if (!AMessage.Points.empty()) {
        PJSON first = NewJSONObject(), last = NewJSONObject();
        first->PutI("x", AMessage.Points.front().X).PutI("y", AMessage.Points.front().Y);
        last->PutI("x", AMessage.Points.back().X).PutI("y", AMessage.Points.back().Y);
        AEvent.PutO("first", first).PutO("last", last);
      }
      break;
    case aoEnd: AEvent.PutS("id", AMessage.ID); break;
    case aoClear: AEvent.PutB("all", AMessage.ClearAll); break;
    case aoColor: AEvent.PutS("color", ColorRefText(AMessage.Color)); break;
    case aoState: AEvent.PutB("enabled", AMessage.Enabled).PutB("exclude", AMessage.Exclude); break;
    case aoColors: {
      PJSON list = NewJSONArray();
      for (const TqxAnnotColorEntry& e : AMessage.Colors) {
        PJSON o = NewJSONObject();
        o->PutS("peer", e.Peer).PutS("color", ColorRefText(e.Color)).PutS("name", e.Name);
        list->Add(o);
      }
      AEvent.PutO("colors", list);
      break;
    }
    case aoNone:
    case aoUndo: break;
  }
}

TqxShareEncoder::TqxShareEncoder(TqxPicture APicture, int32_t ATileSize, int32_t AQuality)
    : FPicture(std::move(APicture)), FGrid(ATileSize), FEncoder(AQuality) {}

TBytes TqxShareEncoder::NextFrame(bool AKeyframe, bool& AIsKeyframe) {
  const auto tiles = FGrid.Diff(FPicture.Surface(), AKeyframe, AIsKeyframe);
  // An unchanged picture gives an empty result rather than a frame.
  if (tiles.empty()) return {};
  int64_t area = 0;
  return EncodeTileFrame(FGrid, FEncoder, FPicture.Surface(), tiles, AIsKeyframe, FPicture.Width, FPicture.Height,
                         area);
}

// Paints six vertical color bars and a white square of side max(8, h / 5), centred vertically,
// that moves 16 pixels per frame and wraps. In a 640 x 480 picture the square is 96 wide and at
// frame 40 starts at x = 640 % 544 = 96. Pixels must hold Width * Height * 4 bytes; only the first
// three bytes of each pixel are written, lowest color byte first.
void PaintSharePattern(TqxPicture& APicture, int64_t AFrame) {
  static const uint32_t kBars[] = {0xE04040, 0x40C040, 0x4060E0, 0xE0C040, 0x40C0C0, 0xC040C0};
  const int32_t w = APicture.Width, h = APicture.Height;
  const int32_t block = std::max(8, h / 5);
  const int32_t bx = static_cast<int32_t>((AFrame * 16) % std::max(1, w - block));
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      // x * 6 / w maps each column to a bar index from 0 to 5.
      uint32_t c = kBars[(x * 6) / std::max(1, w)];
      if (x >= bx && x < bx + block && y >= (h - block) / 2 && y < (h + block) / 2) c = 0xFFFFFF;
      uint8_t* p = APicture.Pixels.data() + (size_t(y) * size_t(w) + size_t(x)) * 4;
      p[0] = uint8_t(c);
      p[1] = uint8_t(c >> 8);
      p[2] = uint8_t(c >> 16);
    }
}

}  // namespace qx
