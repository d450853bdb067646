/*
 * Exercises TqxDropGroups, which gathers the files of one dropped folder in a staging folder named
 * after its group, then hands the top folder's path and the drop point to a placement callback and
 * removes the staging folder. The fixture feeds each completed file through TrackFile with
 * metadata naming the group, the relative path, the expected file count and the empty folders to
 * recreate. Expire takes a clock value and a query for files still arriving, and decides when an
 * incomplete group is placed anyway. The callbacks record what was placed and what was logged, so
 * each test checks both the folder's contents and the messages.
 */
#include "files/drop_groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "test_support.h"
#include "utils/file_io.h"
#include "utils/unicode.h"

using namespace qx;
using namespace qx::test;
namespace fs = std::filesystem;

namespace {

struct TPlaced {
  std::string Path;
  double X, Y;
  std::vector<std::string> Entries;  // what the placed folder held, relative, sorted
};

struct TFixture {
  TTempDir Dir;
  std::vector<TPlaced> Placed;
  std::vector<std::string> Logs;
  // The place callback takes its snapshot of the folder's entries at the moment of the call,
  // because the staging folder is gone afterwards. Separators are turned into '/' so the expected
  // lists hold on every platform.
  TqxDropGroups Groups{Dir.Path(),
                       [this](const std::string& APath, double AX, double AY) {
                         TPlaced p{APath, AX, AY, {}};
                         for (const auto& e : fs::recursive_directory_iterator(PathFromUtf8(APath))) {
                           std::string rel = Utf8FromPath(fs::relative(e.path(), PathFromUtf8(APath)));
                           std::replace(rel.begin(), rel.end(), '\\', '/');
                           p.Entries.push_back(rel);
                         }
                         std::sort(p.Entries.begin(), p.Entries.end());
                         Placed.push_back(p);
                       },
                       [this](const std::string& AText) { Logs.push_back(AText); }};

  // As the transfer service leaves a completed group file: under the drop folder by group and rel.
  void Arrive(const std::string& AGroup, const std::string& ARel, int64_t ANow, int64_t ACount = 0,
              const std::string& ADirs = "") {
    std::string rel = ARel;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // On disk the file goes under '/' separators, while the metadata keeps the rel exactly as
    // given, backslashes included.
    const auto file = PathFromUtf8(Dir.Path()) / AGroup / PathFromUtf8(rel);
    fs::create_directories(file.parent_path());
    // Each file holds its own rel text, which is enough to tell the files apart.
    WriteFileBytes(Utf8FromPath(file), BytesOf(ARel));
    PJSON meta = NewJSONObject();
    meta->PutS("purpose", "drop").PutS("group", AGroup).PutS("rel", ARel).PutI("count", ACount);
    meta->PutD("x", 0.25).PutD("y", 0.75);
    if (!ADirs.empty()) meta->PutS("dirs", ADirs);
    Groups.TrackFile(meta, ANow);
  }
};

}  // namespace

TEST(DropGroups, AFolderWithAllItsFilesIsPlacedAtOnceWithItsEmptyFolders) {
  TFixture f;
  // "dirs" is a '|'-separated list. The empty item, the one that climbs out with "..", and the one
  // under another top folder must all be left out, so only "leer" and "x/y" (with its parent "x")
  // appear under "Projekt".
  f.Arrive("g1", "Projekt\\a.txt", 0, 2, "Projekt\\leer|Projekt\\x\\y||..\\draussen|Anders\\z");
  // With a count of 2, the first file alone leaves the group open.
  EXPECT_TRUE(f.Placed.empty());
  f.Arrive("g1", "Projekt\\sub\\b.txt", 100, 2);
  ASSERT_EQ(f.Placed.size(), 1u);
  EXPECT_EQ(f.Placed[0].X, 0.25);
  EXPECT_EQ(f.Placed[0].Y, 0.75);
  // Only the empty folders inside the dropped folder; none outside it.
  EXPECT_EQ(f.Placed[0].Entries, (std::vector<std::string>{"a.txt", "leer", "sub", "sub/b.txt", "x", "x/y"}));
  EXPECT_EQ(f.Logs, std::vector<std::string>{"Ordner \"Projekt\" empfangen (2 Datei(en)), wird abgelegt."});
  EXPECT_FALSE(fs::exists(PathFromUtf8(f.Dir.Path()) / "g1")) << "the group's staging folder goes";
  EXPECT_FALSE(fs::exists(PathFromUtf8(f.Dir.Path()) / "draussen"));
  EXPECT_FALSE(f.Groups.Contains("g1"));
}

TEST(DropGroups, AnIncompleteFolderSettlesFiveSecondsAfterItsLastFile) {
  TFixture f;
  f.Arrive("g2", "Fotos\\1.jpg", 1000, 3);
  f.Arrive("g2", "Fotos\\2.jpg", 2000, 3);
  bool running = true;
  const auto hasIncoming = [&](const std::string&) { return running; };
  // The last file arrived at 2000, so the group settles at 2000 + 5000 = 7000. At 8000 that time
  // has passed, but a file is still reported as incoming, and that holds the group back.
  f.Groups.Expire(8000, hasIncoming);
  EXPECT_TRUE(f.Placed.empty()) << "a file of the group is still arriving";
  running = false;
  f.Groups.Expire(6999, hasIncoming);
  EXPECT_TRUE(f.Placed.empty()) << "not yet 5 s since the last file";
  f.Groups.Expire(7000, hasIncoming);
  ASSERT_EQ(f.Placed.size(), 1u);
  EXPECT_EQ(f.Placed[0].Entries, (std::vector<std::string>{"1.jpg", "2.jpg"}));
  // The shortfall of one file is logged before the placement message.
  EXPECT_EQ(f.Logs, (std::vector<std::string>{"Ordner \"Fotos\": nur 2 von 3 Datei(en) angekommen - der Rest fehlt.",
                                              "Ordner \"Fotos\" empfangen (2 Datei(en)), wird abgelegt."}));
}

TEST(DropGroups, MalformedGroupsAndPathsAreIgnored) {
  TFixture f;
  for (const auto& [group, rel] : std::vector<std::pair<std::string, std::string>>{
           {"g/3", "Ordner\\a.txt"}, {"", "Ordner\\a.txt"}, {"g4", "..\\a.txt"}, {"g5", "C:\\a.txt"}}) {
    PJSON meta = NewJSONObject();
    meta->PutS("group", group).PutS("rel", rel).PutI("count", 1);
    f.Groups.TrackFile(meta, 0);
    EXPECT_FALSE(f.Groups.Contains(group)) << group << " " << rel;
  }
  // A null metadata object is ignored rather than raising.
  f.Groups.TrackFile(nullptr, 0);
  EXPECT_TRUE(f.Placed.empty());
  // A group whose root is a file, not a folder, is not placed but still cleaned up.
  f.Arrive("g6", "einzeln.txt", 0, 1);
  EXPECT_TRUE(f.Placed.empty());
  EXPECT_FALSE(fs::exists(PathFromUtf8(f.Dir.Path()) / "g6"));
}
