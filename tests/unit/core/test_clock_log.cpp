/*
 * Tests for the system clock and the file log: timing, the line layout and byte-order mark, the
 * enable switch, creating missing folders, lines written from several threads, and where the
 * default log file goes. Each log test writes into a temporary folder and reads the file back as
 * text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/clock.h"
#include "core/platform.h"
#include "test_support.h"
#include "utils/file_io.h"

using namespace qx;

namespace {
// A file that cannot be read yields an empty string, so checks on it fail instead of crashing.
std::string ReadText(const std::string& APath) {
  TBytes b;
  return ReadFileBytes(APath, b) ? TextOf(b) : std::string();
}
}  // namespace

TEST(SystemClock, ElapsedIsMonotonicAndSleepWaits) {
  TqxSystemClock clock;
  int64_t a = clock.ElapsedMs();
  clock.Sleep(20);
  int64_t b = clock.ElapsedMs();
  // One millisecond of slack under the 20 ms sleep allows for timer granularity.
  EXPECT_GE(b - a, 19);
  // Zero and negative sleeps must return without waiting or failing.
  clock.Sleep(0);
  clock.Sleep(-5);
  TDateTime now = clock.NowUtc();
  // The clock's UTC time must be within two seconds of the library's.
  EXPECT_LE(std::llabs(MillisecondsBetween(now, NowUtcDateTime())), 2000);
}

TEST(FileLog, LineFormatBomAndCallback) {
  test::TTempDir dir;
  std::string file = dir.File("host.log");
  std::vector<std::string> seen;
  TqxFileLog log(file, [&](const std::string& t) { seen.push_back(t); });
  log.Write("Verbindung wurde freigegeben.");
  log.Write("%s: %d", std::string("Techniker"), 2);
  log.WriteFileOnly("nur Datei");
  std::string text = ReadText(file);
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  // The mark is written once, when the file is created, not before every line.
  EXPECT_EQ(text.find("\xEF\xBB\xBF", 3), std::string::npos) << "one byte-order mark only";
  // "yyyy-mm-dd hh:nn:ss.zzz [thread] text" CR LF
  std::string first = text.substr(3, text.find("\r\n") - 3);
  ASSERT_GT(first.size(), 26u);
  // Positions 4, 10, 19 and 23 are the date dash, the space before the time, the dot before
  // milliseconds and the space before the bracketed thread number.
  EXPECT_EQ(first[4], '-');
  EXPECT_EQ(first[10], ' ');
  EXPECT_EQ(first[19], '.');
  EXPECT_EQ(first.substr(23, 2), " [");
  EXPECT_NE(first.find("] Verbindung wurde freigegeben."), std::string::npos);
  EXPECT_NE(first.find(std::to_string(CurrentThreadNumber())), std::string::npos);
  EXPECT_NE(text.find("] Techniker: 2\r\n"), std::string::npos);
  EXPECT_NE(text.find("] nur Datei\r\n"), std::string::npos);
  // WriteFileOnly lines reach the file but not the callback; formatted lines reach the callback
  // already filled in.
  EXPECT_EQ(seen, (std::vector<std::string>{"Verbindung wurde freigegeben.", "Techniker: 2"}));
}

TEST(FileLog, DisabledWritesNothingAndResumes) {
  test::TTempDir dir;
  std::string file = dir.File("x.log");
  int calls = 0;
  TqxFileLog log(file, [&](const std::string&) { ++calls; });
  log.SetEnabled(false);
  log.Write("eins");
  EXPECT_EQ(calls, 0);
  // Writing while disabled does not even create the file.
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(file)));
  log.SetEnabled(true);
  log.Write("zwei");
  EXPECT_EQ(calls, 1);
  EXPECT_NE(ReadText(file).find("zwei"), std::string::npos);
}

TEST(FileLog, MissingFoldersAreMadeAnUnwritableFileStillCallsBack) {
  test::TTempDir dir;
  int calls = 0;
  // An empty path writes no file but still calls back.
  TqxFileLog noFile("", [&](const std::string&) { ++calls; });
  noFile.Write("a");
  // The configuration may name a log folder that does not exist yet.
  TqxFileLog nested(dir.File("logs/heute/x.log"), [&](const std::string&) { ++calls; });
  nested.Write("b");
  EXPECT_NE(ReadText(dir.File("logs/heute/x.log")).find("] b\r\n"), std::string::npos);
  ASSERT_TRUE(WriteFileBytes(dir.File("blocker"), TBytes{1}));
  // A regular file stands where a folder is needed, so the write fails, yet the callback still
  // runs: three calls in all.
  TqxFileLog badFile(dir.File("blocker/x.log"), [&](const std::string&) { ++calls; });
  badFile.Write("c");
  EXPECT_EQ(calls, 3);
}

TEST(FileLog, ConcurrentLinesNeverInterleave) {
  test::TTempDir dir;
  std::string file = dir.File("mt.log");
  TqxFileLog log(file, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) log.Write(std::string(200, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  // The three-byte mark is skipped before splitting into CR LF lines.
  std::string text = ReadText(file).substr(3);
  size_t lines = 0, pos = 0;
  while ((pos = text.find("\r\n")) != std::string::npos) {
    std::string line = text.substr(0, pos);
    text.erase(0, pos + 2);
    ++lines;
    std::string body = line.substr(line.find("] ") + 2);
    // A line mixing letters would show that two writes interleaved.
    EXPECT_EQ(body, std::string(200, body[0]));
  }
  // 4 × 50 = 200 complete lines.
  EXPECT_EQ(lines, 200u);
}

TEST(DefaultLogFileName, BesideProgramOrInLocalAppData) {
  test::TTempDir dir;
  std::string program = dir.File("Fernwartung.exe");
  // A writable program folder gets the log beside the program; the probe used to test writability
  // must be gone afterwards.
  EXPECT_EQ(DefaultLogFileName(program, dir.File("appdata")), dir.File("Fernwartung.log"));
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(dir.File("Fernwartung.log")))) << "probe file removed again";
  // A program folder that cannot be written to: the log goes to local app data.
  std::string unwritable = dir.File("no-such-folder/Fernwartung.exe");
  std::string expected =
      Utf8FromPath(PathFromUtf8(dir.File("appdata")) / "velmora" / "Fernwartung" / "Fernwartung.log");
  EXPECT_EQ(DefaultLogFileName(unwritable, dir.File("appdata")), expected);
  // The fallback folder under app data is created by the call itself.
  EXPECT_TRUE(std::filesystem::is_directory(PathFromUtf8(dir.File("appdata")) / "velmora" / "Fernwartung"));
}
