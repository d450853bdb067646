/*
 * Tests TqxIncomingTransfer on its own inside a temporary directory. The constructor creates the
 * target's folder and a ".qxpart" file, and AcceptChunk takes chunks strictly in index order while
 * refusing bytes beyond the offered size. Finish checks the size and the hash before the target
 * appears. An abort, or a failed Finish followed by destruction, leaves no file behind. A
 * completed transfer replaces an existing file and applies the attributes set on it beforehand.
 */
#include "files/incoming_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "test_support.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/hash.h"
#include "utils/unicode.h"

using namespace qx;
using namespace qx::test;
namespace fs = std::filesystem;

namespace {

// Every file under a folder, relative, sorted: what a transfer left behind.
std::vector<std::string> FilesIn(const std::string& AFolder) {
  // This iterator throws on a missing folder; callers only pass the TTempDir root, which exists.
  std::vector<std::string> r;
  for (const auto& e : fs::recursive_directory_iterator(PathFromUtf8(AFolder)))
    if (e.is_regular_file()) r.push_back(Utf8FromPath(fs::relative(e.path(), PathFromUtf8(AFolder))));
  std::sort(r.begin(), r.end());
  return r;
}

// The Eingang subfolder does not exist yet, so the constructor has to create it.
std::string Target(const TTempDir& ADir) { return Utf8FromPath(PathFromUtf8(ADir.Path()) / "Eingang" / "bericht.txt"); }

}  // namespace

TEST(IncomingTransfer, CompleteOnlyWhenSizeAndHashMatch) {
  const TBytes content = BytesOf("Hallo Welt, Grüße!");
  // Splits at byte 6: "Hallo " and the rest. The whole text is 20 bytes because ü and ß take two
  // bytes each.
  const TBytes first(content.begin(), content.begin() + 6), rest(content.begin() + 6, content.end());
  const std::string hash = HexText(Sha256(content));
  const struct {
    std::string Name;
    std::vector<TBytes> Chunks;
    int64_t Size;
    std::string Hash;
    std::string Error;  // empty: completes
  } cases[] = {
      {"good", {first, rest}, static_cast<int64_t>(content.size()), hash, ""},
      {"upper-case hash", {first, rest}, static_cast<int64_t>(content.size()), AsciiUpper(hash), ""},
      {"empty chunk on the way", {first, TBytes(), rest}, static_cast<int64_t>(content.size()), hash, ""},
      {"empty file", {}, 0, HexText(Sha256(TBytes())), ""},
      {"short",
       {first},
       static_cast<int64_t>(content.size()),
       hash,
       Format("Die Größe stimmt nicht: erwartet %d, empfangen 6.", static_cast<int64_t>(content.size()))},
      {"wrong hash",
       {first, rest},
       static_cast<int64_t>(content.size()),
       HexText(Sha256(first)),
       "Die Prüfsumme stimmt nicht."},
      {"no hash", {first, rest}, static_cast<int64_t>(content.size()), "", "Die Prüfsumme stimmt nicht."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    const std::string target = Target(dir);
    {
      TqxIncomingTransfer t("ID", target, c.Size, c.Hash, 0);
      EXPECT_TRUE(fs::exists(PathFromUtf8(target + ".qxpart"))) << "the folder is created and the file written";
      int64_t index = 0;
      for (const auto& chunk : c.Chunks) EXPECT_TRUE(t.AcceptChunk(index++, chunk));
      std::string error;
      // Finish returns false and fills error on a mismatch; the upper-case case shows that the
      // hash comparison ignores letter case.
      EXPECT_EQ(t.Finish(error), c.Error.empty());
      EXPECT_EQ(error, c.Error);
      // A failed Finish leaves the state at tfRunning, not at a failed state.
      EXPECT_EQ(t.GetState(), c.Error.empty() ? tfCompleted : tfRunning);
      EXPECT_EQ(fs::exists(PathFromUtf8(target)), c.Error.empty());
    }
    if (c.Error.empty()) {
      EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{Utf8FromPath(fs::path("Eingang") / "bericht.txt")}));
      TBytes written;
      ASSERT_TRUE(ReadFileBytes(target, written));
      EXPECT_EQ(written, c.Size ? content : TBytes());
    } else {
      EXPECT_TRUE(FilesIn(dir.Path()).empty()) << "nothing half-written stays";
    }
  }
}

TEST(IncomingTransfer, ChunksOutOfOrderOrBeyondTheSizeAreRefused) {
  TTempDir dir;
  // The hash "00" is never reached because Finish is not called.
  TqxIncomingTransfer t("ID", Target(dir), 10, "00", 0);
  // Index 1 before index 0, and the negative index, are both refused without counting any bytes.
  EXPECT_FALSE(t.AcceptChunk(1, BytesOf("abc")));
  EXPECT_FALSE(t.AcceptChunk(-1, BytesOf("abc")));
  EXPECT_EQ(t.GetReceivedBytes(), 0);
  EXPECT_TRUE(t.AcceptChunk(0, BytesOf("abcdef")));
  // Repeating index 0 is refused, so GetNextIndex stays at 1.
  EXPECT_FALSE(t.AcceptChunk(0, BytesOf("abcdef")));
  EXPECT_EQ(t.GetNextIndex(), 1);
  try {
    // 6 + 5 = 11 bytes would exceed the offered 10, so this throws instead of returning false, and
    // the 5 bytes are not counted.
    t.AcceptChunk(1, BytesOf("ghijk"));
    FAIL() << "more than offered was written";
  } catch (const EqxFileTransfer& e) {
    EXPECT_STREQ(e.what(), "Die Größe stimmt nicht: erwartet 10, empfangen 11.");
  }
  EXPECT_EQ(t.GetReceivedBytes(), 6);
}

TEST(IncomingTransfer, AbortLeavesNothingBehind) {
  TTempDir dir;
  const std::string target = Target(dir);
  TqxIncomingTransfer t("ID", target, 100, "00", 0);
  // Stops at 50 of the 100 offered bytes; Abort then removes the partial file and the folder ends
  // up empty.
  ASSERT_TRUE(t.AcceptChunk(0, TBytes(50, 'x')));
  t.Abort();
  EXPECT_EQ(t.GetState(), tfAborted);
  EXPECT_TRUE(FilesIn(dir.Path()).empty());
  EXPECT_THROW(t.AcceptChunk(1, TBytes(1, 'x')), EqxFileTransfer);
  std::string error;
  EXPECT_FALSE(t.Finish(error));
  EXPECT_FALSE(fs::exists(PathFromUtf8(target)));
}

TEST(IncomingTransfer, ReplacesAnOlderFileOnlyWhenComplete) {
  TTempDir dir;
  const std::string target = dir.File("a.txt");
  ASSERT_TRUE(WriteFileBytes(target, BytesOf("alt")));
  const TBytes content = BytesOf("neu");
  {
    // Hashing "xxx" guarantees a mismatch with "neu", so the old "alt" must survive.
    TqxIncomingTransfer t("ID", target, 3, HexText(Sha256(BytesOf("xxx"))), 0);
    ASSERT_TRUE(t.AcceptChunk(0, content));
    std::string error;
    EXPECT_FALSE(t.Finish(error));
  }
  TBytes now;
  ASSERT_TRUE(ReadFileBytes(target, now));
  EXPECT_EQ(TextOf(now), "alt");

  TqxIncomingTransfer t("ID", target, 3, HexText(Sha256(content)), 0);
  TqxFileAttributes attr;
  attr.ModifiedUtc = TDateTime::FromUnixMs(1714566896000);
  // Attributes are set before the chunks; the check at the end shows that the modification time
  // was applied when the file completed.
  t.SetAttributes(attr);
  ASSERT_TRUE(t.AcceptChunk(0, content));
  std::string error;
  ASSERT_TRUE(t.Finish(error)) << error;
  ASSERT_TRUE(ReadFileBytes(target, now));
  EXPECT_EQ(TextOf(now), "neu");
  EXPECT_EQ(TqxFileAttributes::FromFile(target).ModifiedUtc.ToUnixMs(), 1714566896000);
  // Only a.txt remains, so the ".qxpart" file was moved or removed.
  EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"a.txt"}));
}

// Because the parent path is a regular file, the folder cannot be created and the constructor
// throws.
TEST(IncomingTransfer, ATargetThatCannotBeCreatedRaises) {
  TTempDir dir;
  ASSERT_TRUE(WriteFileBytes(dir.File("datei"), BytesOf("x")));
  // The target's folder would have to be where a file is.
  EXPECT_THROW(TqxIncomingTransfer("ID", Utf8FromPath(PathFromUtf8(dir.File("datei")) / "a.txt"), 1, "", 0),
               EqxFileTransfer);
}
