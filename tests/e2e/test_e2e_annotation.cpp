// Drawing, pointing and showing under wine: a technician with the real qxviewer draws on the
// user's screen through the real qxgateway, and shows the user a picture of his own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "../windows/pattern_app_layout.h"
#include "peer_process.h"
#include "screen/posix/png_reader.h"
#include "screen/posix/png_writer.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "wine_host.h"

using namespace qx;
using namespace qx::test;

namespace {

namespace pa = qx::pattern_app;

constexpr uint32_t kRed = 0xFF0000;  // the first technician's colour
// The test program's window lies under the rectangle's top edge: its blocks show what a
// drawing covers.
constexpr int kAppX = 420, kAppY = 220;

void AppendLine(const std::string& AFile, const std::string& ALine) {
  // The temporary stream is flushed and closed at the end of the statement, so the script's
  // wait-file step can see the line straight away.
  std::ofstream(AFile, std::ios::app) << ALine << "\n";
}

// What the X server shows (the user's screen), as a picture.
struct TShot {
  TqxPicture Picture;
  // Pixels are four bytes with blue in p[0] and red in p[2], giving 0xRRGGBB: bytes 10, 20 and 30
  // give 0x1E140A. Outside the picture the result is 0xFFFFFFFF.
  uint32_t Rgb(int32_t AX, int32_t AY) const {
    if (AX < 0 || AY < 0 || AX >= Picture.Width || AY >= Picture.Height) return 0xFFFFFFFF;
    const uint8_t* p = Picture.Pixels.data() + (size_t(AY) * Picture.Width + AX) * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  }
};

bool TakeShot(const std::string& AFile, TShot& AShot, const std::string& ACrop = "") {
  ::unlink(AFile.c_str());
  std::vector<std::string> args{"-window", "root"};
  // ACrop uses ImageMagick's WxH+X+Y geometry, and +repage drops the crop's page offset from the
  // result.
  if (!ACrop.empty()) args.insert(args.end(), {"-crop", ACrop, "+repage"});
  args.push_back(AFile);
  TPeerProcess import(FindProgram("import"), args);
  auto code = import.Wait(kStepMs);
  std::string error;
  return code && *code == 0 && TryReadPngFile(AFile, AShot.Picture, error);
}

void KeepArtifact(const std::string& AFile, const std::string& AName) {
  TBytes b;
  ::mkdir(QX_E2E_ARTIFACTS, 0755);
  if (ReadFileBytes(AFile, b)) WriteFileBytes(std::string(QX_E2E_ARTIFACTS) + "/" + AName, b);
}

// Where along a line across an edge the colour shows: the middle of the run of pixels near
// AColour among APositions, or NAN when none is.
template <class F>
double RunCentre(F APixel, int32_t AFrom, int32_t ATo, uint32_t AColour, int ATolerance = 70) {
  // Averages the first and last matching positions, so a gap inside the run does not move the
  // centre. For example, red at 297 to 302 gives 299.5, which lies within 2 of an edge at 300.
  int32_t first = -1, last = -1;
  for (int32_t i = AFrom; i <= ATo; ++i)
    if (NearColour(APixel(i), AColour, ATolerance)) {
      if (first < 0) first = i;
      last = i;
    }
  return first < 0 ? NAN : (first + last) / 2.0;
}

// Each test gets its own folder, gateway, optional pattern program and wine host. TearDown kills
// the host and the program, and the gateway ends with its destructor.
class AnnotationEndToEnd : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::string HostLog = Dir.File("host.log");
  // Hands steps between the test and the technician's script: the test appends a line, and the
  // script's wait-file step waits for it.
  std::string Control = Dir.File("control.txt");
  std::string AppOut = Dir.File("pattern.out");
  std::unique_ptr<TGatewayProcess> Gateway;
  std::unique_ptr<TPeerProcess> App;
  std::unique_ptr<TWineHost> Host;

  // With AWithApp, the pattern program starts first at kAppX, kAppY and must write "ready" before
  // the host starts. Returns the newest session id, or an empty string after a failure has already
  // been added to the test.
  std::string Start(bool AWithApp) {
    Gateway = std::make_unique<TGatewayProcess>();
    if (AWithApp) {
      App = std::make_unique<TPeerProcess>(
          FindProgram("wine"),
          std::vector<std::string>{QX_PATTERN_APP_EXE, "--x", std::to_string(kAppX), "--y", std::to_string(kAppY),
                                   "--out", WinePath(AppOut), "--seconds", "300"});
      if (!WaitUntil([&] { return ReadText(AppOut).find("ready") != std::string::npos; }, kStartMs)) {
        ADD_FAILURE() << "the test program did not start\n" << App->Output();
        return {};
      }
    }
    const std::string ini = Dir.File("host.ini");
    EXPECT_TRUE(WriteFileBytes(ini, BytesOf("[Gateway]\r\nUrl=" + Gateway->Url() + "\r\nApiKey=" +
                                            TGatewayProcess::kApiKey + "\r\nApiSecret=" + TGatewayProcess::kApiSecret +
                                            "\r\n[Log]\r\nFile=" + WinePath(HostLog) + "\r\n")));
    Host = std::make_unique<TWineHost>(ini, std::vector<std::string>{"-AUTORUN"});
    if (!WaitUntil([&] { return !GatewaySessions(Gateway->Process()).empty(); }, kStartMs)) {
      ADD_FAILURE() << "the host did not register\n" << Gateway->Process().Output();
      return {};
    }
    return GatewaySessions(Gateway->Process()).back();
  }

  std::unique_ptr<TPeerProcess> Technician(const std::string& ASession, const std::string& AScript) {
    // Joins as controller under the name that the host log is later searched for.
    return StartViewer(
        Args(Gateway->ViewerArgs(), {"--join", ASession, "--role", "controller", "--name", "Anna Berger", "--quiet"}),
        AScript);
  }

  bool HostLogHas(const std::string& ALine) { return ReadText(HostLog).find(ALine) != std::string::npos; }

  PJSON Probe(const std::string& AVerb) {
    // Runs the host probe under wine once. The result is null when the probe does not end within
    // kStepMs or prints no JSON object; otherwise it is the probe's first event.
    TPeerProcess probe(FindProgram("wine"), {QX_HOST_PROBE_EXE, AVerb});
    if (!probe.Wait(kStepMs)) return nullptr;
    auto events = probe.Events();
    return events.empty() ? nullptr : events.front();
  }

  void TearDown() override {
    // Host or App may be null when Start stopped early, or when the test ran without the program.
    for (TPeerProcess* p : {Host ? &Host->Process() : nullptr, App.get()}) {
      if (!p) continue;
      p->Signal(SIGKILL);
      p->Wait(kStepMs);
    }
  }
};

}  // namespace

TEST_F(AnnotationEndToEnd, ARectangleShowsOnTheUsersScreenAndFadesAway) {
  // The script draws a red rectangle from (500,300) to (1100,700), 6 wide, with fade 5000. After
  // each control line it goes on: resync and its own screenshot after "seen", closing after
  // "done".
  const std::string session = Start(true);
  ASSERT_FALSE(session.empty());
  const std::string techShot = Dir.File("technician.png");
  const std::string control = "file=\"" + Control + "\"";
  // The test writes "seen" into the control file once the user's screen shows the drawing.
  auto tech = Technician(session,
                         "wait state=running\nwait secure\nwait-screens count=1 timeout=60\n"
                         "wait-frame fresh=1 timeout=60\nwait-drawing enabled=true timeout=60\n"
                         "draw shape=rect points=\"500,300 1100,700\" width=6 fade=5000\n"
                         "wait-file " +
                             control +
                             " line=seen timeout=60\n"
                             "resync topic=desktop\nscreenshot file=\"" +
                             techShot +
                             "\" fresh=1 timeout=60\n"
                             "laser x=300 y=850\n"
                             "wait-file " +
                             control + " line=done timeout=90\nclose\n");

  // The rectangle on the X display, where the technician put it.
  const std::string shot = Dir.File("screen.png");
  TShot screen;
  // Two points on different edges: (800,300) lies on the top edge and (500,500) on the left one.
  const auto rectangleShown = [&] {
    return TakeShot(shot, screen) && NearColour(screen.Rgb(800, 300), kRed, 70) &&
           NearColour(screen.Rgb(500, 500), kRed, 70);
  };
  ASSERT_TRUE(WaitUntil(rectangleShown, 90000)) << tech->Output() << ReadText(HostLog);
  KeepArtifact(shot, "annotation-user-screen.png");
  // column(x) and row(y) turn the screen into one-argument pixel readers for RunCentre. They read
  // screen by reference, so they always see the last shot taken.
  const auto column = [&](int32_t AX) { return [&, AX](int32_t AY) { return screen.Rgb(AX, AY); }; };
  const auto row = [&](int32_t AY) { return [&, AY](int32_t AX) { return screen.Rgb(AX, AY); }; };
  // Each scan covers 20 pixels either side of a drawn edge, and the centre of the red run must lie
  // within 2 pixels of the drawn coordinate.
  const std::pair<double, double> edges[] = {
      {RunCentre(column(800), 280, 320, kRed), 300},
      {RunCentre(column(800), 680, 720, kRed), 700},
      {RunCentre(row(500), 480, 520, kRed), 500},
      {RunCentre(row(500), 1080, 1120, kRed), 1100},
  };
  for (const auto& [seen, wanted] : edges) EXPECT_NEAR(seen, wanted, 2.0) << "an edge of the rectangle";
  // The inside at (800,500) and a point above the top edge at (800,250) must not be red.
  EXPECT_FALSE(NearColour(screen.Rgb(800, 500), kRed, 70)) << "a rectangle, not a filled box";
  EXPECT_FALSE(NearColour(screen.Rgb(800, 250), kRed, 70));
  AppendLine(Control, "seen");

  // What the technician's own picture shows must be what the host said about it.
  PJSON state = tech->WaitForEvent(IsEvent("drawingState"), kStepMs);
  ASSERT_TRUE(state) << tech->Output();
  EXPECT_TRUE(state->GetBDefault("enabled", false));
  ASSERT_TRUE(
      tech->WaitForEvent([](const IJSONObject& e) { return e.GetSDefault("event", "") == "screenshot"; }, 60000))
      << tech->Output();
  KeepArtifact(techShot, "annotation-technician-view.png");
  uint32_t w = 0, h = 0;
  // Under the top edge: the test program's green and white blocks.
  const uint32_t green = pa::kBlockColours[1], white = pa::kBlockColours[3];
  // Both points lie on the top edge of the rectangle, over the pattern program's green and white
  // blocks.
  const uint32_t onGreen = ReadPngPixel(techShot, 600, 300, w, h), onWhite = ReadPngPixel(techShot, 820, 300, w, h);
  const bool strokeInPicture = NearColour(onGreen, kRed, 70) && NearColour(onWhite, kRed, 70);
  // The stroke must be in the technician's picture exactly when the host reports exclude as false.
  // A missing exclude field expects no stroke here but skips the block checks below.
  EXPECT_EQ(strokeInPicture, !state->GetBDefault("exclude", true))
      << "drawing state: " << state->AsJSON() << "; the stroke is " << (strokeInPicture ? "" : "not ")
      << "in the technician's picture";
  if (state->GetBDefault("exclude", false)) {
    EXPECT_TRUE(NearColour(onGreen, green, 40)) << Format("%.6x", onGreen);
    EXPECT_TRUE(NearColour(onWhite, white, 40)) << Format("%.6x", onWhite);
  }

  // The laser dot shows with the technician's name and goes once it stops moving.
  ASSERT_TRUE(WaitUntil([&] { return TakeShot(shot, screen) && NearColour(screen.Rgb(300, 850), kRed, 90); }, 30000))
      << tech->Output();
  KeepArtifact(shot, "annotation-laser.png");

  // After five seconds the rectangle is gone and the overlay hides.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return TakeShot(shot, screen) && !NearColour(screen.Rgb(800, 300), kRed, 70) &&
               !NearColour(screen.Rgb(500, 500), kRed, 70) && !NearColour(screen.Rgb(300, 850), kRed, 90);
      },
      30000));
  KeepArtifact(shot, "annotation-faded.png");
  EXPECT_TRUE(WaitUntil(
      [&] {
        // At least one overlay window must exist while none is visible; a missing visible field
        // reads -1 and does not pass.
        PJSON o = Probe("overlays");
        return o && o->GetIDefault("count", 0) >= 1 && o->GetIDefault("visible", -1) == 0;
      },
      kStepMs));
  // Releases the script's last wait-file, after which it closes and the viewer should exit with
  // code 0.
  AppendLine(Control, "done");
  ExpectSuccess(*tech, "technician", kStartMs);

  EXPECT_TRUE(HostLogHas("Anna Berger zeichnet auf dem Bildschirm.")) << ReadText(HostLog);
  const std::string log = ReadText(HostLog);
  // Where the system refuses to keep the overlay out of captures (wine does), the capture does.
  const bool refused = log.find(
                           "Hinweis: Diese Windows-Version kann die Zeichenebene nicht aus der "
                           "Bildübertragung ausnehmen.") != std::string::npos;
  EXPECT_EQ(log.find("Die Bildübertragung rechnet die Zeichnungen stattdessen selbst heraus.") != std::string::npos,
            refused);
  PJSON colors = tech->WaitForEvent(IsEvent("colors"), kStepMs);
  ASSERT_TRUE(colors);
  // The first technician's own colour comes back as hex text without a '#'.
  EXPECT_EQ(colors->GetSDefault("own", ""), "FF0000") << colors->AsJSON();
}

TEST_F(AnnotationEndToEnd, ASharedPictureShowsUntilTheUserClosesItsWindow) {
  // Shares a 640x400 picture built here with fps=4. It then checks the user's view on the X
  // screen, drawing and pointing in both directions, and that closing the view ends the share.
  const std::string session = Start(false);
  ASSERT_FALSE(session.empty());
  // Four coloured quarters with a white square in the middle.
  const uint32_t quarters[4] = {0xE03030, 0x30B040, 0x3050E0, 0xE0D040};
  TqxPicture picture;
  picture.Resize(640, 400);
  for (int32_t y = 0; y < 400; ++y)
    for (int32_t x = 0; x < 640; ++x) {
      // The index (y>=200)*2 + (x>=320) gives 0 top left, 1 top right, 2 bottom left and 3 bottom
      // right; for example, (400,100) gives 1, green 0x30B040. The points where |x-320| and
      // |y-200| are both below 40 are white.
      uint32_t c = quarters[(y >= 200) * 2 + (x >= 320)];
      if (std::abs(x - 320) < 40 && std::abs(y - 200) < 40) c = 0xFFFFFF;
      uint8_t* p = picture.Pixels.data() + (size_t(y) * 640 + x) * 4;
      // Stored as blue, green and red in the first three bytes of each pixel, the same order
      // TShot::Rgb reads; the fourth byte keeps what Resize left there.
      p[0] = uint8_t(c), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c >> 16);
    }
  const std::string png = Dir.File("shared.png");
  std::string error;
  ASSERT_TRUE(TryWritePngFile(png, picture.Surface(), error)) << error;
  KeepArtifact(png, "share-picture.png");

  const std::string control = "file=\"" + Control + "\"";
  auto tech = Technician(session, "wait state=running\nwait secure\nshare file=\"" + png + "\" fps=4\n" + "wait-file " +
                                      control + " line=shown timeout=120\n" +
                                      "draw shape=rect points=\"80,50 560,350\" screen=share width=8\n" + "wait-file " +
                                      control + " line=closed timeout=120\nclose\n");

  // The view opens by itself and shows the picture, scaled into its window.
  const std::string viewText =
      "Der Servicemitarbeiter zeigt Ihnen etwas. Sie sehen nur zu - Ihre Maus und Tastatur wirken nicht dort.";
  PJSON view;
  ASSERT_TRUE(WaitUntil(
      [&] {
        view = Probe("share-view");
        PJSON bar = view ? view->GetN("draw") : nullptr;
        // The picture's place is known once the window has its bar.
        return view && view->GetBDefault("visible", false) && view->GetSDefault("status", "") == viewText && bar &&
               bar->GetBDefault("visible", false);
      },
      kStartMs))
      << (view ? view->AsJSON() : "no share view") << "\n"
      << tech->Output() << ReadText(HostLog);
  EXPECT_EQ(view->GetSDefault("caption", ""), "Der Service zeigt Ihnen etwas");
  for (auto [button, caption] : {std::pair{"laser", "Zeigen"}, {"draw", "Zeichnen"}, {"clear", "Löschen"}}) {
    PJSON b = view->GetN(button);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->GetSDefault("text", ""), caption);
    EXPECT_TRUE(b->GetBDefault("visible", false)) << button;
  }
  // screenLeft, screenTop, screenWidth and screenHeight give the on-screen box that the picture is
  // scaled into.
  const int32_t left = int32_t(view->GetIDefault("screenLeft", 0)), top = int32_t(view->GetIDefault("screenTop", 0));
  const int32_t boxW = int32_t(view->GetIDefault("screenWidth", 0)),
                boxH = int32_t(view->GetIDefault("screenHeight", 0));
  // The picture keeps its aspect ratio. A 960x480 box gives min(1.5, 1.2) = 1.2, so at(320,200)
  // lands at left+384, top+240.
  const double scale = std::min(boxW / 640.0, boxH / 400.0);
  const auto at = [&](double AX, double AY) {
    return std::pair<int32_t, int32_t>{left + int32_t(std::lround(AX * scale)), top + int32_t(std::lround(AY * scale))};
  };
  const std::string shot = Dir.File("share.png");
  TShot screen;
  const auto pictureShown = [&] {
    if (!TakeShot(shot, screen)) return false;
    // The centre of each quarter, in the order of quarters, and then the white middle square.
    const std::pair<double, double> centres[4] = {{120, 80}, {520, 80}, {120, 320}, {520, 320}};
    for (int i = 0; i < 4; ++i) {
      auto [x, y] = at(centres[i].first, centres[i].second);
      if (!NearColour(screen.Rgb(x, y), quarters[i], 40)) return false;
    }
    auto [cx, cy] = at(320, 200);
    return NearColour(screen.Rgb(cx, cy), 0xFFFFFF, 40);
  };
  ASSERT_TRUE(WaitUntil(pictureShown, 60000)) << view->AsJSON();
  // The view window's own rectangle in import's WxH+X+Y form, used for the window pictures that
  // are kept.
  const std::string crop =
      Format("%dx%d+%d+%d", int32_t(view->GetIDefault("width", 0)), int32_t(view->GetIDefault("height", 0)),
             int32_t(view->GetIDefault("left", 0)), int32_t(view->GetIDefault("top", 0)));
  TShot window;
  ASSERT_TRUE(TakeShot(Dir.File("share-window.png"), window, crop));
  KeepArtifact(Dir.File("share-window.png"), "share-view.png");
  AppendLine(Control, "shown");

  // The technician's rectangle on the shared picture shows in the view.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // (320,50) is a point on the top edge of the rectangle the script draws on the share
        // screen.
        auto [x, y] = at(320, 50);
        return TakeShot(shot, screen) && NearColour(screen.Rgb(x, y), kRed, 70);
      },
      60000))
      << tech->Output() << ReadText(HostLog) << [&] {
           // This lambda runs only when the assertion fails: it keeps the failing screenshot and
           // adds nothing to the message.
           KeepArtifact(shot, "share-view-failed.png");
           return "";
         }();
  TakeShot(Dir.File("share-window.png"), window, crop);
  KeepArtifact(Dir.File("share-window.png"), "share-view-drawing.png");

  // The user draws on it and points at it: the technician gets both, on the screen "share".
  ASSERT_TRUE(Host->Probe({"share-click", "draw"}));
  auto [fromX, fromY] = at(100, 250);
  auto [toX, toY] = at(260, 330);
  ASSERT_TRUE(Host->Probe(
      {"pointer", "drag", std::to_string(fromX), std::to_string(fromY), std::to_string(toX), std::to_string(toY)}));
  const auto annotation = [&](const std::string& AOp) {
    return tech->WaitForEvent(
        [&](const IJSONObject& e) {
          return e.GetSDefault("event", "") == "annotation" && e.GetSDefault("op", "") == AOp;
        },
        kStepMs);
  };
  PJSON begin = annotation("begin");
  ASSERT_TRUE(begin) << tech->Output();
  EXPECT_EQ(begin->GetSDefault("screen", ""), "share");
  // A stroke the user draws on the share screen carries a fade of 8000.
  EXPECT_EQ(begin->GetIDefault("fade", 0), 8000);
  EXPECT_TRUE(annotation("end")) << tech->Output();
  ASSERT_TRUE(Host->Probe({"share-click", "laser"}));
  auto [laserX, laserY] = at(500, 100);
  ASSERT_TRUE(Host->Probe({"pointer", "move", std::to_string(laserX), std::to_string(laserY)}));
  PJSON laser = tech->WaitForEvent(
      [](const IJSONObject& e) { return e.GetSDefault("event", "") == "laser" && e.GetBDefault("visible", false); },
      kStepMs);
  ASSERT_TRUE(laser) << tech->Output();
  EXPECT_EQ(laser->GetSDefault("screen", ""), "share");
  // x is scaled to 0..65535 over the picture's width, so 500 of 640 gives about 51199, with a
  // slack of 3 picture pixels (about 307).
  EXPECT_NEAR(double(laser->GetIDefault("x", 0)), 500.0 / 640 * 65535, 65535.0 * 3 / 640);
  // The user sees his own dot (in the host's colour, blue) where the pointer is.
  EXPECT_TRUE(WaitUntil([&] { return TakeShot(shot, screen) && NearColour(screen.Rgb(laserX, laserY), 0x0000FF, 90); },
                        kStepMs))
      << tech->Output();
  TakeShot(Dir.File("share-window.png"), window, crop);
  KeepArtifact(Dir.File("share-window.png"), "share-view-user.png");

  // The user closes the window: the technician hears of it and stops showing.
  ASSERT_TRUE(Host->Probe({"close-share-view"}));
  // Closing the view must reach the technician both as a share-closed hostevent and as the end of
  // the share with reason "closed".
  PJSON closed = tech->WaitForEvent(
      [](const IJSONObject& e) {
        return e.GetSDefault("event", "") == "hostevent" && e.GetSDefault("name", "") == "share-closed";
      },
      kStepMs);
  EXPECT_TRUE(closed) << tech->Output();
  EXPECT_TRUE(tech->WaitForEvent(
      [](const IJSONObject& e) {
        return e.GetSDefault("event", "") == "share" && e.GetSDefault("reason", "") == "closed";
      },
      kStepMs))
      << tech->Output();
  EXPECT_TRUE(WaitUntil(
      [&] {
        PJSON v = Probe("share-view");
        // Counts as closed when the probe finds no view window, or finds one that is not visible.
        return v && (!v->GetBDefault("found", true) || !v->GetBDefault("visible", true));
      },
      kStepMs));
  AppendLine(Control, "closed");
  ExpectSuccess(*tech, "technician", kStartMs);
  // While sharing, the host reported at least one keyframe, and share-closed arrived exactly once.
  EXPECT_TRUE(tech->CountEvents([](const IJSONObject& e) {
    return e.GetSDefault("event", "") == "hostevent" && e.GetSDefault("name", "") == "share-keyframe";
  }) >= 1);
  EXPECT_EQ(tech->CountEvents([](const IJSONObject& e) {
    return e.GetSDefault("event", "") == "hostevent" && e.GetSDefault("name", "") == "share-closed";
  }),
            1u);
  for (const char* line : {"Der Servicemitarbeiter zeigt Ihnen ein Fenster oder einen Bildschirmbereich.",
                           "Der Benutzer hat das Zeige-Fenster geschlossen; das Zeigen wird beendet."})
    EXPECT_TRUE(HostLogHas(line)) << line << "\n" << ReadText(HostLog);
}
