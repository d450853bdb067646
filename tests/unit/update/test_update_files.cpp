/*
 * Exercises the self-update file steps in a temporary program folder: swapping a downloaded file
 * in for the running program, the marker that counts starts of the new version and rolls back
 * after too many, confirmation and clean-up, and the command line for a restart. Each file holds a
 * short known text, and the fake platform pairs each text with a version, so a content check shows
 * which program sits where. Apply does the replace and then writes a marker with zero starts. The
 * marker tests and RunPendingUpdateStep build on that state, so Apply must run first.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_update_platform.h"
#include "test_support.h"
#include "update/update_files.h"
#include "utils/file_io.h"

using namespace qx;
using namespace qx::test;

namespace {

// Returns "<missing>" when the read fails, so an absent file never compares equal to an empty one.
std::string Content(const std::string& AFile) {
  TBytes bytes;
  return ReadFileBytes(AFile, bytes) ? TextOf(bytes) : std::string("<missing>");
}

bool Exists(const std::string& AFile) { return std::filesystem::exists(PathFromUtf8(AFile)); }

// A program folder with the running "old" program and a verified "new" one beside it.
class UpdateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    FProgram = FDir.File("Fernwartung.exe");
    FNew = FDir.File("download.exe");
    ASSERT_TRUE(WriteFileBytes(FProgram, BytesOf("old program")));
    ASSERT_TRUE(WriteFileBytes(FNew, BytesOf("new program")));
    FPlatform.Program = FProgram;
    FPlatform.Versions = {{"old program", "1.0.0.0"}, {"new program", "1.1.0.0"}};
  }

  // What Apply leaves behind: the new file in place, the old one kept, a fresh marker.
  std::string Apply() {
    // The marker records where the old file went, the from and to versions, and a start count of
    // zero. EXPECT is used rather than ASSERT because gtest's fatal assertions cannot be used in a
    // function that returns a value.
    std::string oldPath, error;
    EXPECT_TRUE(ReplaceProgramFile(FProgram, FNew, oldPath, error)) << error;
    EXPECT_TRUE(WriteUpdateMarker(FProgram, {oldPath, "1.0.0.0", "1.1.0.0", 0}, error)) << error;
    return oldPath;
  }

  TTempDir FDir;
  std::string FProgram, FNew;
  TFakeUpdatePlatform FPlatform;
};

}  // namespace

// A plain replace moves the old file to the program path plus ".old" and leaves no ".new" file
// behind.
TEST_F(UpdateFiles, ReplaceKeepsTheOldFileAndFindsAFreeNameWhenNeeded) {
  const std::string oldPath = Apply();
  EXPECT_EQ(oldPath, FProgram + ".old");
  EXPECT_EQ(Content(FProgram), "new program");
  EXPECT_EQ(Content(oldPath), "old program");
  EXPECT_FALSE(Exists(FProgram + ".new"));

  // An ".old" that cannot go (here: a folder of that name) leaves room for a dated one.
  std::filesystem::remove(PathFromUtf8(oldPath));
  // A non-empty folder now holds the ".old" name, so the second replace has to choose another
  // name.
  std::filesystem::create_directories(PathFromUtf8(FProgram + ".old") / "busy");
  std::string second, error;
  ASSERT_TRUE(WriteFileBytes(FNew, BytesOf("newer program")));
  ASSERT_TRUE(ReplaceProgramFile(FProgram, FNew, second, error)) << error;
  EXPECT_NE(second, FProgram + ".old");
  EXPECT_EQ(second.rfind(FProgram + ".", 0), 0u);
  // The chosen name is the program path, a dot, 14 characters and ".old". For a 30-character
  // program path that gives 30 + 1 + 14 + 4 = 49 characters.
  EXPECT_EQ(second.size(), FProgram.size() + 1 + 14 + 4) << second;
  // The earlier "new program" is now the kept copy, and the newest content is in place.
  EXPECT_EQ(Content(second), "new program");
  EXPECT_EQ(Content(FProgram), "newer program");
}

// A missing source fails with a message that starts with a fixed prefix. oldPath stays empty, the
// program is untouched and no ".new" file is left.
TEST_F(UpdateFiles, ReplaceWithAMissingFileChangesNothing) {
  std::string oldPath, error;
  EXPECT_FALSE(ReplaceProgramFile(FProgram, FDir.File("nothing.exe"), oldPath, error));
  EXPECT_EQ(error.rfind("Der Programmordner ", 0), 0u) << error;
  EXPECT_TRUE(oldPath.empty());
  EXPECT_EQ(Content(FProgram), "old program");
  EXPECT_FALSE(Exists(FProgram + ".new"));
}

// Each start under the marker counts up. Starts 1 and 2 return mrCounted, and the third restores
// the kept old file, keeps the new one as ".failed" and deletes the marker.
TEST_F(UpdateFiles, MarkerCountsTwoStartsAndRollsBackOnTheThird) {
  const std::string oldPath = Apply();
  std::string message;
  EXPECT_EQ(CheckUpdateMarker(FProgram, "1.1.0.0", message), mrCounted);
  EXPECT_EQ(message, "Aktualisiert von 1.0.0.0 auf 1.1.0.0 (Start 1).");
  EXPECT_EQ(CheckUpdateMarker(FProgram, "1.1", message), mrCounted) << "versions compare as versions";
  EXPECT_EQ(message, "Aktualisiert von 1.0.0.0 auf 1.1.0.0 (Start 2).");
  EXPECT_EQ(CheckUpdateMarker(FProgram, "1.1.0.0", message), mrRolledBack);
  EXPECT_EQ(message, "Update auf 1.1.0.0 hat sich nach 3 Starts nicht bestätigt - Version 1.0.0.0 wiederhergestellt.");
  EXPECT_EQ(Content(FProgram), "old program");
  EXPECT_EQ(Content(FProgram + ".failed"), "new program");
  EXPECT_FALSE(Exists(oldPath));
  EXPECT_FALSE(Exists(UpdateMarkerFile(FProgram)));
  // The old program's next start finds nothing to do and tidies up.
  EXPECT_EQ(CheckUpdateMarker(FProgram, "1.0.0.0", message), mrNothing);
  CleanUpUpdateFiles(FProgram);
  EXPECT_FALSE(Exists(FProgram + ".failed"));
}

// ConfirmUpdate removes the marker, the kept old file and a stamped ".old" copy of this program. A
// ".old" file belonging to another program stays.
TEST_F(UpdateFiles, ConfirmationEndsTheUpdateAndStrayMarkersAreDropped) {
  const std::string oldPath = Apply();
  std::string message;
  ASSERT_EQ(CheckUpdateMarker(FProgram, "1.1.0.0", message), mrCounted);
  ASSERT_TRUE(WriteFileBytes(FProgram + ".20250101120000.old", BytesOf("older")));
  ASSERT_TRUE(WriteFileBytes(FDir.File("Other.exe.old"), BytesOf("not ours")));
  ConfirmUpdate(FProgram);
  EXPECT_FALSE(Exists(UpdateMarkerFile(FProgram)));
  EXPECT_FALSE(Exists(oldPath));
  EXPECT_FALSE(Exists(FProgram + ".20250101120000.old"));
  EXPECT_TRUE(Exists(FDir.File("Other.exe.old")));
  EXPECT_EQ(Content(FProgram), "new program");

  struct TCase {
    const char* what;
    std::string text;
  };
  // A marker that is not JSON, or that names a version other than the running one, yields
  // mrNothing and is deleted.
  const TCase stray[] = {{"not JSON", "starts=1"}, {"another version", R"({"to":"9.9","starts":0})"}};
  for (const TCase& c : stray) {
    ASSERT_TRUE(WriteFileBytes(UpdateMarkerFile(FProgram), BytesOf(c.text)));
    EXPECT_EQ(CheckUpdateMarker(FProgram, "1.1.0.0", message), mrNothing) << c.what;
    EXPECT_FALSE(Exists(UpdateMarkerFile(FProgram))) << c.what;
  }
  // A byte-order mark is read past.
  ASSERT_TRUE(WriteFileBytes(UpdateMarkerFile(FProgram),
                             BytesOf("\xEF\xBB\xBF{\"old\":\"x\",\"from\":\"1.0\",\"to\":\"1.1\",\"starts\":0}")));
  EXPECT_EQ(CheckUpdateMarker(FProgram, "1.1.0.0", message), mrCounted);
}

// Any updated switch is dropped, whatever its prefix character or letter case and with or without
// a value. The exact RESUME and resumepipe switches go too, while "-RESUMEX" and an unprefixed
// "RESUME" stay. Empty arguments and those containing a space or tab are quoted, and embedded
// quotes are removed, so "a\"b c" becomes "ab c". The extra text comes next, then the suffix
// exactly as passed, with its own leading space.
TEST(UpdateRestart, ArgumentsDropTheUpdateAndResumeSwitchesAndQuote) {
  struct TCase {
    std::vector<std::string> args;
    std::string extra;
    std::string expected;
  };
  const TCase cases[] = {
      {{"/updated:77", "-ini:C:\\Program Files\\x.ini", "-RESUME", "/resumepipe=abc", "-AUTORUN"},
       "",
       "\"-ini:C:\\Program Files\\x.ini\" -AUTORUN /updated:4242"},
      {{"-RESUMEX", "-Updated", "", "a\"b c"}, "-AUTORUN", "-RESUMEX \"\" \"ab c\" -AUTORUN /updated:4242"},
      {{"RESUME", "x\ty"}, "", "RESUME \"x\ty\" /updated:4242"},
  };
  for (const TCase& c : cases) EXPECT_EQ(RestartArguments(c.args, c.extra, " /updated:4242"), c.expected);
  // An empty suffix adds nothing, not even a space.
  EXPECT_EQ(RestartArguments({"-updated:1", "-AUTORUN"}, "", ""), "-AUTORUN");
}

// The first call waits for process 77 because of -updated:77, counts start 1 and returns false.
// The second call counts start 2 without restarting. The third call rolls back, starts the program
// (recorded as path|arguments, with -AUTORUN kept) and returns true.
TEST_F(UpdateFiles, StartUpStepWaitsCountsAndRestartsAfterARollback) {
  Apply();
  FPlatform.Args = {"-updated:77", "-AUTORUN"};
  std::string notice;
  EXPECT_FALSE(RunPendingUpdateStep(FPlatform, notice));
  EXPECT_EQ(FPlatform.WaitedFor, std::vector<uint32_t>{77});
  EXPECT_EQ(notice, "Aktualisiert von 1.0.0.0 auf 1.1.0.0 (Start 1).");
  FPlatform.Args = {"-AUTORUN"};
  EXPECT_FALSE(RunPendingUpdateStep(FPlatform, notice));
  EXPECT_TRUE(FPlatform.Started.empty());
  EXPECT_TRUE(RunPendingUpdateStep(FPlatform, notice));
  EXPECT_EQ(FPlatform.Started, std::vector<std::string>{FProgram + "|-AUTORUN"});
  EXPECT_EQ(Content(FProgram), "old program");
  // The old program starts: no marker, leftovers go.
  EXPECT_FALSE(RunPendingUpdateStep(FPlatform, notice));
  // Args still hold only -AUTORUN, so no process id is given and WaitedFor keeps the single entry
  // from the first call.
  EXPECT_TRUE(notice.empty());
  EXPECT_FALSE(Exists(FProgram + ".failed"));
  EXPECT_EQ(FPlatform.WaitedFor.size(), 1u) << "only a positive process id is waited for";
}
