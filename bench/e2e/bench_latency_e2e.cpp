// Latency of the whole chain on loopback: qxgateway, Fernwartung.exe -AUTORUN and
// qxpatternapp under wine, a technician's qxviewer natively.
//   input: the viewer sends a click on the test program's button -> the button's WM_COMMAND
//   frame: the test program repaints a block -> the viewer's decoded picture shows it
//   console: the same clicks from the browser console (headless Chromium through the gateway)
// Both ends write wall-clock stamps (the viewer's "wall", the program's --stamp), so the
// figures include everything between them: relay, host poll, capture tick, JPEG, decode.
// Needs DISPLAY and WINEPREFIX with a running wine server: scripts/bench latency sets them up.
//   bench_latency_e2e [--samples N] [--flip-ms MS] [--click-gap-ms MS]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../../tests/windows/pattern_app_layout.h"
#include "http_test_server.h"
#include "peer_process.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "wine_paths.h"

using namespace qx;
using namespace qx::test;
namespace pa = qx::pattern_app;

namespace {

constexpr int kAppX = 40, kAppY = 40;
constexpr int kStartMs = 120000;

struct TOptions {
  int Samples = 40;
  // Not a multiple of the host's 200 ms tick, so the flips fall on every phase of it.
  int FlipMs = 1070;
  int ClickGapMs = 500;
};

struct TStamped {
  double Wall = 0;
  std::string Text;
};

double WallClockMs() {
  return double(
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count()) /
         1000.0;
}

// The test program's --stamp lines: "<unix ms> <event>".
std::vector<TStamped> StampedLines(const std::string& AFile) {
  std::vector<TStamped> r;
  std::istringstream in(ReadText(AFile));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    char* end = nullptr;
    const double wall = std::strtod(line.c_str(), &end);
    if (end != line.c_str() + blank) continue;
    r.push_back({wall, line.substr(blank + 1)});
  }
  return r;
}

size_t CountLines(const std::vector<TStamped>& ALines, const std::string& AText) {
  return size_t(std::count_if(ALines.begin(), ALines.end(), [&](const TStamped& l) { return l.Text == AText; }));
}

// Nearest rank: with few samples p99 is the largest but one or the largest.
double Percentile(const std::vector<double>& ASorted, double APercent) {
  const size_t rank = size_t(std::ceil(APercent / 100.0 * double(ASorted.size())));
  return ASorted[std::clamp<size_t>(rank, 1, ASorted.size()) - 1];
}

void PrintRow(const char* AName, std::vector<double> AValues, size_t AAttempts) {
  if (AValues.empty()) {
    std::printf("%-28s %4d/%-4d  no samples\n", AName, 0, int(AAttempts));
    return;
  }
  std::sort(AValues.begin(), AValues.end());
  std::printf("%-28s %4d/%-4d %8.1f %8.1f %8.1f %8.1f\n", AName, int(AValues.size()), int(AAttempts), AValues.front(),
              Percentile(AValues, 50), Percentile(AValues, 99), AValues.back());
}

bool ParseOptions(int argc, char** argv, TOptions& AOptions) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const int value = std::atoi(argv[++i]);
    if (value <= 0) return false;
    if (arg == "--samples")
      AOptions.Samples = value;
    else if (arg == "--flip-ms")
      AOptions.FlipMs = value;
    else if (arg == "--click-gap-ms")
      AOptions.ClickGapMs = value;
    else
      return false;
  }
  return true;
}

// The viewer's script: frame samples (the block's colour alternates, each step waits for the
// next one), then input samples (a mark just before each click gives its send time).
std::string Script(const TOptions& AOptions) {
  const pa::TRectI block = pa::BlockRect(pa::kFlipBlock), button = pa::kButtonRect;
  std::string s = "wait state=running timeout=60\nwait secure timeout=60\nwait-frame timeout=60\nmark text=frames\n";
  // One step more: the first may find its colour already shown.
  for (int i = 0; i <= AOptions.Samples; ++i) {
    const uint32_t rgb = i % 2 == 0 ? pa::kFlipColour : pa::kBlockColours[pa::kFlipBlock];
    s += Format("pixel x=%d y=%d rgb=%.6X tolerance=60 timeout=15\n", kAppX + block.CenterX(), kAppY + block.CenterY(),
                rgb);
  }
  for (int i = 0; i < AOptions.Samples; ++i)
    s += Format("mark text=click\nclick x=%d y=%d\nsleep ms=%d\n", kAppX + button.CenterX(), kAppY + button.CenterY(),
                AOptions.ClickGapMs);
  return s + "close\n";
}

// From each click's mark to the program's click line: the latest mark before the line,
// each mark used once.
std::vector<double> InputLatencies(const std::vector<PJSON>& AEvents, const std::vector<TStamped>& AApp) {
  std::vector<double> marks, r;
  for (const PJSON& e : AEvents)
    if (e->GetSDefault("event", "") == "mark" && e->GetSDefault("text", "") == "click")
      marks.push_back(e->GetDDefault("wall", 0));
  std::vector<bool> used(marks.size(), false);
  for (const TStamped& line : AApp) {
    if (line.Text != "click") continue;
    size_t best = marks.size();
    for (size_t i = 0; i < marks.size(); ++i)
      if (marks[i] <= line.Wall) best = i;
    if (best == marks.size() || used[best]) continue;
    used[best] = true;
    r.push_back(line.Wall - marks[best]);
  }
  return r;
}

// From each flip to the end of the pixel step that waited for its colour. A step counts only
// when the flip came after the step began, i.e. the step saw the change arrive.
std::vector<double> FrameLatencies(const std::vector<PJSON>& AEvents, const std::vector<TStamped>& AApp,
                                   size_t& AAttempts) {
  std::vector<double> r;
  AAttempts = 0;
  double began = -1;
  for (const PJSON& e : AEvents) {
    const std::string event = e->GetSDefault("event", "");
    if (event == "mark" && e->GetSDefault("text", "") == "frames") began = e->GetDDefault("wall", 0);
    if (event != "pixel" || began < 0) continue;
    const double seen = e->GetDDefault("wall", 0);
    ++AAttempts;
    if (e->GetBDefault("ok", false)) {
      const std::string flip = "flip " + e->GetSDefault("expected", "");
      double flipped = -1;
      for (const TStamped& line : AApp)
        if (line.Text == flip && line.Wall <= seen) flipped = line.Wall;
      if (flipped > began) r.push_back(seen - flipped);
    }
    began = seen;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: bench_latency_e2e [--samples N] [--flip-ms MS] [--click-gap-ms MS]\n");
    return 2;
  }
  if (!std::getenv("DISPLAY") || !std::getenv("WINEPREFIX")) {
    std::fprintf(stderr, "bench_latency_e2e needs DISPLAY and WINEPREFIX (run it through scripts/bench latency)\n");
    return 2;
  }
  ::setenv("WINEDEBUG", "-all", 0);
  const std::string wine = FindProgram("wine");
  TTempDir dir;
  const std::string appOut = dir.File("pattern.out"), hostLog = dir.File("host.log");

  const std::string chromium = FindProgram("chromium"), node = FindProgram("node");
  const bool withConsole =
      FileExists(node) && ConsoleTestBlocker(chromium, QX_CONSOLE_SOURCE, QX_CONSOLE_DIR, QX_WINDOWS_HOST_EXE).empty();
  TGatewayProcess gateway(withConsole ? std::vector<std::string>{"--console-dir", QX_CONSOLE_DIR}
                                      : std::vector<std::string>{});
  if (gateway.Port() == 0) {
    std::fprintf(stderr, "qxgateway did not start\n%s", gateway.Process().Output().c_str());
    return 1;
  }
  const std::string ini = dir.File("host.ini");
  WriteFileBytes(
      ini, BytesOf("[Gateway]\r\nUrl=" + gateway.Url() + "\r\nApiKey=" + TGatewayProcess::kApiKey +
                   "\r\nApiSecret=" + TGatewayProcess::kApiSecret + "\r\n[Log]\r\nFile=" + WinePath(hostLog) + "\r\n"));

  const double appLaunched = WallClockMs();
  TPeerProcess app(wine, {QX_PATTERN_APP_EXE, "--x", std::to_string(kAppX), "--y", std::to_string(kAppY), "--out",
                          WinePath(appOut), "--stamp", "--flip", std::to_string(options.FlipMs), "--seconds", "900"});
  std::vector<TStamped> lines;
  auto ready = [&] {
    lines = StampedLines(appOut);
    return std::any_of(lines.begin(), lines.end(), [](const TStamped& l) { return l.Text.rfind("ready ", 0) == 0; });
  };
  if (!WaitUntil(ready, kStartMs)) {
    std::fprintf(stderr, "qxpatternapp did not start\n%s", app.Output().c_str());
    return 1;
  }
  // Both clocks must be the same one, or every figure below is meaningless.
  const double readySeen = WallClockMs();
  for (const TStamped& l : lines)
    if (l.Text.rfind("ready ", 0) == 0 && (l.Wall < appLaunched || l.Wall > readySeen)) {
      std::fprintf(stderr, "the test program's clock differs from this one: ready at %.1f, not within %.1f..%.1f\n",
                   l.Wall, appLaunched, readySeen);
      return 1;
    }

  TPeerProcess host(wine, {QX_WINDOWS_HOST_EXE, "/ini:" + WinePath(ini), "-AUTORUN"});
  static const std::regex registered("Sitzung ([0-9]+): Host \\S+ angemeldet \\(");
  std::smatch match;
  std::string gatewayOut;
  if (!WaitUntil(
          [&] {
            gatewayOut = gateway.Process().Output();
            return std::regex_search(gatewayOut, match, registered);
          },
          kStartMs)) {
    std::fprintf(stderr, "the host did not register\n%s\n%s", gatewayOut.c_str(), ReadText(hostLog).c_str());
    return 1;
  }
  const std::string session = match[1];

  std::vector<std::string> viewerArgs = gateway.ViewerArgs();
  for (const char* a : {"--join", session.c_str(), "--role", "controller", "--quiet"}) viewerArgs.push_back(a);
  auto viewer = StartViewer(viewerArgs, Script(options));
  const int budgetMs = kStartMs + options.Samples * (options.FlipMs * 3 + options.ClickGapMs + 2000);
  const auto code = viewer->Wait(budgetMs);
  // The last click may still be on its way.
  WaitUntil([&] { return CountLines(StampedLines(appOut), "click") >= size_t(options.Samples); }, 5000);

  // The same clicks from the browser console, once the viewer has gone.
  std::vector<double> consoleInputs;
  if (withConsole) {
    PJSON job = NewJSONObject();
    job->PutS("chromium", chromium).PutS("url", gateway.Url()).PutS("user", TGatewayProcess::kOperator);
    job->PutS("secret", TGatewayProcess::kOperatorSecret).PutS("session", session).PutS("name", "Konsole");
    PJSON button = NewJSONObject();
    button->PutI("x", kAppX + pa::kButtonRect.CenterX()).PutI("y", kAppY + pa::kButtonRect.CenterY());
    job->PutO("button", button).PutI("samples", options.Samples).PutI("gapMs", options.ClickGapMs);
    const size_t before = CountLines(StampedLines(appOut), "click");
    TPeerProcess browser(node, {QX_CONSOLE_SOURCE "/e2e/latency.mjs", job->AsJSON()});
    const auto browserCode = browser.Wait(kStartMs + options.Samples * (options.ClickGapMs + 2000));
    WaitUntil([&] { return CountLines(StampedLines(appOut), "click") >= before + size_t(options.Samples); }, 5000);
    // Only the program's lines after the console's first mark are its clicks.
    const std::vector<PJSON> consoleEvents = browser.Events();
    double first = -1;
    for (const PJSON& e : consoleEvents)
      if (first < 0 && e->GetSDefault("event", "") == "mark") first = e->GetDDefault("wall", 0);
    std::vector<TStamped> after;
    for (const TStamped& l : StampedLines(appOut))
      if (first >= 0 && l.Wall >= first) after.push_back(l);
    consoleInputs = InputLatencies(consoleEvents, after);
    if (!browserCode || *browserCode != 0)
      std::fprintf(stderr, "the console driver %s\n%s", browserCode ? "failed" : "did not finish",
                   browser.Output().c_str());
  }
  host.Signal(SIGKILL);
  app.Signal(SIGKILL);

  const std::vector<PJSON> events = viewer->Events();
  lines = StampedLines(appOut);
  size_t frameAttempts = 0;
  const std::vector<double> frames = FrameLatencies(events, lines, frameAttempts);
  const std::vector<double> inputs = InputLatencies(events, lines);

  std::printf("latency on loopback under wine, host frame interval 200 ms (its default), flip every %d ms\n",
              options.FlipMs);
  std::printf("%-28s %9s %8s %8s %8s %8s   (ms)\n", "", "n/sent", "min", "p50", "p99", "max");
  PrintRow("input: click -> WM_COMMAND", inputs, size_t(options.Samples));
  if (withConsole)
    PrintRow("input: console click", consoleInputs, size_t(options.Samples));
  else
    std::printf(
        "input: console click          left out (chromium, console/node_modules or the built console missing)\n");
  PrintRow("frame: paint -> decoded", frames, frameAttempts);
  if (!code || *code != 0) {
    std::fprintf(stderr, "qxviewer %s\n%s", code ? "failed" : "did not finish", viewer->Output().c_str());
    return 1;
  }
  return inputs.empty() || frames.empty() ? 1 : 0;
}
