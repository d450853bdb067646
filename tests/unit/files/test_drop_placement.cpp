/*
 * Exercises TqxDropPlacement, which moves a received item out of a staging folder to where the
 * technician dropped it. Without a point it goes to the incoming folder; otherwise it goes to the
 * folder of the window under the point, or to the desktop with its icon set at that point. Every
 * shell access goes through TqxDropShell callbacks, so the fixture fakes a 1920x1080 screen, an
 * Explorer window on the left half and a move whose outcome each test picks. When the shell move
 * fails or throws, the item is still moved without the shell under a free numbered name; when the
 * user skips, the received copy is deleted. NumberedName builds those numbered names.
 */
#include "files/drop_placement.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"
#include "utils/file_io.h"
#include "utils/unicode.h"

using namespace qx;
using namespace qx::test;
namespace fs = std::filesystem;

namespace {

std::string Content(const std::string& APath) {
  TBytes b;
  // A missing file reads as "(fehlt)", so a failed expectation shows that the file is absent
  // instead of showing an empty string.
  return ReadFileBytes(APath, b) ? TextOf(b) : std::string("(fehlt)");
}

// Each value picks one outcome of the fake shell move: success, failure with a system code, the
// user skipping, or an exception.
enum TShellAnswer { saMoves, saFails, saUserSkips, saRaises };

struct TFixture {
  TTempDir Dir;
  std::string Staging = Dir.File("Ablage"), Incoming = Dir.File("Eingang"), Explorer = Dir.File("Projekte"),
              Desktop = Dir.File("Desktop");
  TShellAnswer Answer = saMoves;
  std::vector<std::string> Logs;
  std::vector<std::string> Positioned;
  TqxScreenPoint PositionedAt;
  std::unique_ptr<TqxDropPlacement> Placement;

  TFixture() {
    // All four folders exist before any placement, because the fake move renames into them.
    for (const auto& d : {Staging, Incoming, Explorer, Desktop}) fs::create_directories(PathFromUtf8(d));
    TqxDropShell shell;
    shell.Move = [this](const std::string& ASource, const std::string& AFolder, int32_t& ACode, bool& AAborted) {
      ACode = 0;
      AAborted = false;
      switch (Answer) {
        case saMoves:
          // The fake moves the item into the target folder under its own name.
          fs::rename(PathFromUtf8(ASource), PathFromUtf8(AFolder) / PathFromUtf8(ASource).filename());
          return true;
        case saFails: ACode = 124; return false;
        case saUserSkips: AAborted = true; return false;
        case saRaises: throw EqxRemote("Shell kaputt");
      }
      return false;
    };
    // Left half of the screen shows an Explorer window, the right half the desktop.
    shell.FolderUnderPoint = [this](TqxScreenPoint APoint) { return APoint.X < 960 ? Explorer : Desktop; };
    shell.DesktopFolder = [this] { return Desktop; };
    shell.PositionOnDesktop = [this](const std::vector<std::string>& APaths, TqxScreenPoint APoint) {
      Positioned = APaths;
      PositionedAt = APoint;
      return true;
    };
    shell.ScreenPoint = [](double AX, double AY, TqxScreenPoint& APoint) {
      // Normalized drop coordinates are scaled to the fake 1920x1080 screen, so x 0.75 becomes
      // pixel 1440.
      APoint = {static_cast<int32_t>(AX * 1920), static_cast<int32_t>(AY * 1080)};
      return true;
    };
    // The placement uses the incoming folder for drops without a point and reports through the log
    // callback.
    Placement = std::make_unique<TqxDropPlacement>(shell, Incoming,
                                                   [this](const std::string& AText) { Logs.push_back(AText); });
  }
  // Puts a freshly received item into the staging folder and returns its path. A file holds "neu";
  // a folder gets one nested file under "innen".
  std::string Received(const std::string& AName, bool AFolder = false) {
    const std::string path = Staging + "/" + AName;
    if (AFolder) {
      fs::create_directories(PathFromUtf8(path) / "innen");
      WriteFileBytes(path + "/innen/x.txt", BytesOf("x"));
    } else {
      WriteFileBytes(path, BytesOf("neu"));
    }
    return path;
  }
};

}  // namespace

TEST(DropPlacement, LandsWhereItWasDropped) {
  const struct {
    const char* Name;
    double X, Y;
    bool Desktop;
    std::string Folder;  // relative to the fixture's folders: "Eingang", "Projekte", "Desktop"
  } cases[] = {
      {"no point: the incoming folder", -1, -1, false, "Eingang"},
      {"over an Explorer window", 0.25, 0.5, false, "Projekte"},
      {"on the desktop: the icon goes to the point", 0.75, 0.5, true, "Desktop"},
  };
  // Each case starts from a fresh fixture, so earlier moves and logs do not leak into the next
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFixture f;
    f.Placement->PlaceDroppedItem(f.Received("Bericht.txt"), c.X, c.Y);
    const std::string folder = f.Dir.File(c.Folder);
    EXPECT_EQ(Content(folder + "/Bericht.txt"), "neu");
    EXPECT_EQ(f.Logs,
              (std::vector<std::string>{"Datei \"Bericht.txt\" empfangen, wird nach " + folder + " verschoben.",
                                        "Datei vom Service in den Ordner " + folder + " abgelegt: Bericht.txt"}));
    EXPECT_EQ(f.Positioned.size(), c.Desktop ? 1u : 0u);
    if (c.Desktop) {
      // 0.75 of a 1920-pixel width is 1440, the x handed to PositionOnDesktop.
      EXPECT_EQ(f.PositionedAt.X, 1440);
    }
  }
  // A desktop icon that was there before keeps its place.
  TFixture f;
  // The same name is already on the desktop before the drop, so PositionOnDesktop is not called.
  WriteFileBytes(f.Desktop + "/Bericht.txt", BytesOf("alt"));
  f.Placement->PlaceDroppedItem(f.Received("Bericht.txt"), 0.75, 0.5);
  EXPECT_TRUE(f.Positioned.empty());
}

TEST(DropPlacement, TheUsersChoiceAndTheShellsFailureEndDifferently) {
  {
    SCOPED_TRACE("the shell fails: a plain move under a free name");
    TFixture f;
    // Both the plain name and "(1)" are taken, so the fallback move ends at "Bericht (2).txt" and
    // leaves the existing file as it was.
    WriteFileBytes(f.Incoming + "/Bericht.txt", BytesOf("alt"));
    WriteFileBytes(f.Incoming + "/Bericht (1).txt", BytesOf("alt 1"));
    f.Answer = saFails;
    f.Placement->PlaceDroppedItem(f.Received("Bericht.txt"), -1, -1);
    EXPECT_EQ(Content(f.Incoming + "/Bericht.txt"), "alt") << "the user's file survives";
    EXPECT_EQ(Content(f.Incoming + "/Bericht (2).txt"), "neu");
    // Three log lines: the receipt, the shell failure with its code, and the fallback placement
    // under the new name.
    ASSERT_EQ(f.Logs.size(), 3u);
    EXPECT_EQ(f.Logs[1], "Windows konnte \"Bericht.txt\" nicht nach " + f.Incoming +
                             " verschieben (Code 124) - wird ohne Windows-Dialog abgelegt.");
    EXPECT_EQ(f.Logs[2], "Datei vom Service in den Ordner " + f.Incoming + " abgelegt: Bericht (2).txt");
  }
  {
    SCOPED_TRACE("the shell raises: counted as a failure");
    TFixture f;
    f.Answer = saRaises;
    const std::string path = f.Received("Ordner", true);
    f.Placement->PlaceDroppedItem(path, -1, -1);
    // Even when the shell throws, the folder and its nested file end up in the incoming folder.
    EXPECT_TRUE(fs::exists(PathFromUtf8(f.Incoming) / "Ordner" / "innen" / "x.txt"));
    EXPECT_EQ(f.Logs.front(),
              "Datei vom Service erhalten (" + path + "); Ablage in " + f.Incoming + " nicht möglich: Shell kaputt");
  }
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "the user skips a folder" : "the user skips a file");
    TFixture f;
    f.Answer = saUserSkips;
    const std::string path = f.Received(folder ? "Ordner" : "Bericht.txt", folder);
    f.Placement->PlaceDroppedItem(path, -1, -1);
    // A skip or a cancel by the user removes the staged item instead of placing it somewhere else.
    EXPECT_FALSE(fs::exists(PathFromUtf8(path))) << "the received copy goes";
    EXPECT_EQ(f.Logs.back(), folder ? "Ordner \"Ordner\" nicht oder nicht vollständig nach " + f.Incoming +
                                          " übernommen - übersprungen oder abgebrochen."
                                    : "Datei \"Bericht.txt\" nicht nach " + f.Incoming +
                                          " übernommen - übersprungen oder abgebrochen.");
  }
}

TEST(DropPlacement, NumberedNames) {
  const struct {
    const char* Name;
    bool Folder;
    const char* Expected;
  } cases[] = {{"a.txt", false, "a (2).txt"},
               {"archiv.tar.gz", false, "archiv.tar (2).gz"},
               {".profil", false, ".profil (2)"},
               {"ohne", false, "ohne (2)"},
               {"Ordner.v2", true, "Ordner.v2 (2)"}};
  // The number goes before the last extension ("archiv.tar.gz" becomes "archiv.tar (2).gz"). A
  // name whose only dot is its first character, or one without a dot, gets the number at the end.
  // Folders always get it at the end, even with a dot.
  for (const auto& c : cases) EXPECT_EQ(NumberedName(c.Name, 2, c.Folder), c.Expected);
}
