/*
 * Exercises the path rules and the access policy behind file transfer, along with attribute
 * transport and folder collection. TryNormalizeRelativePath, the device-name and group-ID checks,
 * and PeerFullPath decide which relative and absolute paths from the other side are accepted at
 * all. TqxFileTransferPolicy then uses its shared roots, one-time grants and switches to decide
 * whether a folder may be listed, a file read, or a file of a given size written.
 * TqxFileAttributes carries two times and three attribute bits through JSON and onto files, and
 * CollectFolder walks a folder within a file-count limit and a byte limit. Cases that need
 * symbolic links are skipped where the system will not create them.
 */
#include "files/file_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "files/file_platform.h"
#include "test_support.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/unicode.h"

using namespace qx;
using namespace qx::test;
namespace fs = std::filesystem;

namespace {

// Joins with the platform's separator, so expected paths match what the code under test builds.
std::string Join(const std::string& A, const std::string& B) { return Utf8FromPath(PathFromUtf8(A) / PathFromUtf8(B)); }

// Creates missing parent folders first. ASSERT_TRUE inside a void helper ends only this helper on
// failure, not the calling test.
void MakeFile(const std::string& APath, size_t ASize = 3) {
  fs::create_directories(PathFromUtf8(APath).parent_path());
  ASSERT_TRUE(WriteFileBytes(APath, TBytes(ASize, 'x')));
}

// Links need rights Windows does not always give; the rows that use one are skipped then.
bool TryDirectoryLink(const std::string& ATarget, const std::string& ALink) {
  std::error_code ec;
  // The error_code overload reports a refused link instead of throwing, so the caller can skip the
  // test.
  fs::create_directory_symlink(PathFromUtf8(ATarget), PathFromUtf8(ALink), ec);
  return !ec;
}
bool TryFileLink(const std::string& ATarget, const std::string& ALink) {
  std::error_code ec;
  fs::create_symlink(PathFromUtf8(ATarget), PathFromUtf8(ALink), ec);
  return !ec;
}

}  // namespace

TEST(FilePathRules, RelativePathsThatCouldLeaveTheirFolderAreRejected) {
  std::string parts64, parts65;
  // 64 one-letter segments joined by backslashes; parts65 adds a 65th, one past the segment limit
  // these cases show.
  for (int i = 0; i < 64; ++i) parts64 += (i ? "\\" : "") + std::string("p");
  parts65 = parts64 + "\\p";
  // 1020 + 4 characters ("\b.x") = 1024, the longest accepted; long1025 is one more.
  const std::string long1024 = std::string(1020, 'a') + "\\b.x";
  const std::string long1025 = std::string(1021, 'a') + "\\b.x";
  // Characters as Windows counts them (UTF-16 units), not bytes: an umlaut is one, an emoji two.
  const auto repeat = [](const std::string& APart, int ACount) {
    std::string r;
    for (int i = 0; i < ACount; ++i) r += APart;
    return r;
  };
  // 4 × 200 + 218 letters, 4 separators and ".x" make 1024 UTF-16 units, although the UTF-8 byte
  // count is far larger.
  const std::string umlauts1024 = repeat("ä", 200) + "\\" + repeat("ö", 200) + "\\" + repeat("ü", 200) + "\\" +
                                  repeat("ß", 200) + "\\" + repeat("€", 218) + ".x";
  const std::string umlauts1025 = umlauts1024 + "y";
  // Five segments of 100 emoji make 1000 units; with 5 separators, 17 single-unit characters and
  // ".x" the total is 1024.
  const std::string emoji1024 = repeat("😀", 100) + "\\" + repeat("😀", 100) + "\\" + repeat("😀", 100) + "\\" +
                                repeat("😀", 100) + "\\" + repeat("😀", 100) + "\\" + repeat("中", 17) + ".x";
  const std::string emoji1025 = emoji1024 + "y";
  const struct {
    std::string Raw;
    bool Ok;
    std::string Normalized;
  } cases[] = {
      {"a/b/c.txt", true, "a\\b\\c.txt"},
      {"Ordner\\Bericht 2024.docx", true, "Ordner\\Bericht 2024.docx"},
      {"a\\com0\\lpt0", true, "a\\com0\\lpt0"},
      {parts64, true, parts64},
      {long1024, true, long1024},
      {umlauts1024, true, umlauts1024},
      {emoji1024, true, emoji1024},
      {"", false, ""},
      {"a\\\\b", false, ""},
      {"a/", false, ""},
      {"\\a", false, ""},
      {"/etc/passwd", false, ""},
      {"C:x", false, ""},
      {"C:\\Windows\\x", false, ""},
      {"a\\..\\b", false, ""},
      {"..", false, ""},
      {"../x", false, ""},
      {".\\a", false, ""},
      {"a\\b.", false, ""},
      {"a\\b ", false, ""},
      {"a\\CON.txt", false, ""},
      {"a\\ nul .log", false, ""},
      {"COM1", false, ""},
      {"a\\b*?", false, ""},
      {"a\\b\tc", false, ""},
      {"a\\b|c", false, ""},
      {"a\\\"b\"", false, ""},
      {parts65, false, ""},
      {long1025, false, ""},
      {umlauts1025, false, ""},
      {emoji1025, false, ""},
  };
  for (const auto& c : cases) {
    // Only the first 60 characters go into the trace, since some raw paths are over a thousand
    // long.
    SCOPED_TRACE(c.Raw.substr(0, 60));
    // The sentinel shows that a rejected path leaves the output untouched.
    std::string normalized = "unchanged";
    EXPECT_EQ(TryNormalizeRelativePath(c.Raw, normalized), c.Ok);
    EXPECT_EQ(normalized, c.Ok ? c.Normalized : "unchanged");
  }
}

TEST(FilePathRules, DeviceNamesGroupIdsAndNames) {
  // Device names match regardless of case or extension and after trimming spaces, and such a name
  // is never a valid segment.
  for (const char* name : {"con.txt", "Nul", "lpt3.log", " aux .txt", "COM9", "prn"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsReservedDeviceName(name));
    EXPECT_FALSE(IsValidFileNameSegment(name));
  }
  // Near misses are not reserved: the digit 0, a two-digit number, a longer word, the bare "lpt"
  // and the empty name.
  for (const char* name : {"console", "COM0", "LPT0", "com10", "", "auxiliary.txt", "lpt"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsReservedDeviceName(name));
  }

  // Braces and hyphens are allowed in a group ID, and 64 characters is the longest accepted.
  EXPECT_TRUE(IsValidGroupID("{6F2C0B41-5F0E-4B4E-9D3A-9C2F6B6A1D01}"));
  EXPECT_TRUE(IsValidGroupID(std::string(64, 'a')));
  // An empty ID, 65 characters, a space, a separator or a non-ASCII letter each make the ID
  // invalid.
  for (const std::string& id : {std::string(), std::string("a b"), std::string(65, 'a'), std::string("a/b"),
                                std::string("..\\x"), std::string("grün")}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(IsValidGroupID(id));
  }

  // The file name is whatever follows the last '\', '/' or drive colon. Climbing parts and drives
  // drop away, and a trailing separator leaves an empty name.
  EXPECT_EQ(ExtractFileNameAny("..\\x.txt"), "x.txt");
  EXPECT_EQ(ExtractFileNameAny("C:evil.txt"), "evil.txt");
  EXPECT_EQ(ExtractFileNameAny("a/b\\c"), "c");
  EXPECT_EQ(ExtractFileNameAny("dir\\"), "");
}

TEST(FilePathRules, PeerPathsThatNoWindowsPathHoldsRaise) {
  TTempDir dir;
  // Every one of these must raise: the empty path, a colon suffix after a file name, wildcards, a
  // namespace prefix, a device name as the last or a middle segment, a control character, a
  // non-letter drive, and a device name with an extension inside a real folder.
  for (const std::string& path :
       {std::string(), std::string("C:\\Daten\\x.txt:geheim"), std::string("C:\\a*b"), std::string("C:\\x?"),
        std::string("\\\\?\\C:\\x"), std::string("C:\\Daten\\CON"), std::string("C:\\Daten\\nul.txt\\x"),
        std::string("a\x01"), std::string("\xC3\x28"), std::string("1:\\x"), Join(dir.Path(), "LPT1.txt")}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(PeerFullPath(path), EqxFileTransfer);
  }
  // The message quotes the refused path exactly as it was given.
  try {
    PeerFullPath("C:\\x|y");
    FAIL() << "no error";
  } catch (const EqxFileTransfer& e) {
    EXPECT_STREQ(e.what(), "Der Pfad \"C:\\x|y\" ist nicht zulässig.");
  }
  // "." and ".." resolve as written, so a later open cannot take another turn.
  EXPECT_EQ(PeerFullPath(Join(Join(dir.Path(), "a"), "../b")), Join(dir.Path(), "b"));
}

// A shared folder "Daten" with files and a sub-folder, a sibling "Daten2" whose name
// starts like it, and a secret file beside both.
class FilePolicyTest : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::string Root = Join(Dir.Path(), "Daten");
  std::string Sibling = Join(Dir.Path(), "Daten2");
  std::string Secret = Join(Dir.Path(), "geheim.txt");
  // Each test starts with Root as the only shared folder. It is added in SetUp after its files
  // exist, since AddRoot ignores a missing folder.
  TqxFileTransferPolicy Policy;

  void SetUp() override {
    MakeFile(Join(Root, "a.txt"));
    MakeFile(Join(Join(Root, "sub"), "b.txt"));
    MakeFile(Join(Sibling, "c.txt"));
    MakeFile(Secret);
    Policy.AddRoot(Root);
  }
};

TEST_F(FilePolicyTest, RootsAreFullPathsWithASeparatorAndMustExist) {
  TqxFileTransferPolicy p;
  // A missing folder and an empty string are both ignored, so no root is added.
  p.AddRoot(Join(Dir.Path(), "fehlt"));
  p.AddRoot("");
  EXPECT_TRUE(p.Roots().empty());
  // "sub/.." resolves to Root itself. The stored root ends in a separator, so a plain prefix test
  // cannot accept "Daten2".
  p.AddRoot(Join(Join(Root, "sub"), ".."));
  ASSERT_EQ(p.Roots().size(), 1u);
  const std::string root = p.Roots()[0];
  EXPECT_EQ(root.substr(0, root.size() - 1), Root);
  EXPECT_TRUE(root.back() == '/' || root.back() == '\\');
  std::string reason;
  EXPECT_TRUE(p.MayList(Root, reason));
  // With every root cleared, even the former root is refused, and the reason says that nothing is
  // shared.
  p.ClearRoots();
  EXPECT_FALSE(p.MayList(Root, reason));
  EXPECT_EQ(reason, "Es ist kein Verzeichnis freigegeben.");
}

TEST_F(FilePolicyTest, ListingStaysInsideTheRoots) {
  // An upper-case copy of Root passes only where the platform compares paths without case.
  std::string upper = Root;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string Path;
    bool Ok;
  } cases[] = {
      {Root, true},
      {Root + "/", true},
      {Join(Root, "sub"), true},
      {Join(Join(Root, "sub"), ".."), true},
      {Join(Join(Root, ".."), "Daten"), true},
      {Join(Root, "fehlt"), true},  // under the root: listing it reports the error
      {Join(Join(Root, ".."), "Daten2"), false},
      {Sibling, false},
      {Dir.Path(), false},
      {Join(Root, ".."), false},
      {upper, kPlatformPathsIgnoreCase},
  };
  // On success the reason stays empty; every refusal gets the single "not shared" text, whether
  // the path is the parent, the sibling or a path leading to it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    std::string reason;
    EXPECT_EQ(Policy.MayList(c.Path, reason), c.Ok);
    EXPECT_EQ(reason, c.Ok ? "" : "Dieses Verzeichnis ist nicht freigegeben.");
  }
}

TEST_F(FilePolicyTest, ReadingNeedsAFileInsideTheRootsOrAGrant) {
  const struct {
    std::string Path;
    bool Ok;
    std::string Reason;
  } cases[] = {
      {Join(Root, "a.txt"), true, ""},
      {Join(Join(Root, "sub"), "b.txt"), true, ""},
      {Join(Join(Root, "sub"), "../a.txt"), true, ""},
      {Join(Root, "fehlt.txt"), false, "Die Datei wurde nicht gefunden."},
      {Join(Root, "sub"), false, "Die Datei wurde nicht gefunden."},
      {Secret, false, "Dieses Verzeichnis ist nicht freigegeben."},
      {Join(Join(Root, ".."), "geheim.txt"), false, "Dieses Verzeichnis ist nicht freigegeben."},
      {Join(Sibling, "c.txt"), false, "Dieses Verzeichnis ist nicht freigegeben."},
      // Outside the roots the answer must not tell whether a file exists.
      {Join(Dir.Path(), "fehlt.txt"), false, "Dieses Verzeichnis ist nicht freigegeben."},
  };
  // Inside the roots, a missing file and a folder both read as not found. Outside them every path
  // gets the same refusal, existing or not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    std::string reason;
    EXPECT_EQ(Policy.MayRead(c.Path, reason), c.Ok);
    EXPECT_EQ(reason, c.Reason);
  }
  std::string reason;
  // With downloads switched off, a file that would otherwise pass is refused with its own reason.
  Policy.SetAllowDownload(false);
  EXPECT_FALSE(Policy.MayRead(Join(Root, "a.txt"), reason));
  EXPECT_EQ(reason, "Das Herunterladen ist gesperrt.");
}

TEST_F(FilePolicyTest, AGrantIsUsedUpByTheFirstRead) {
  std::string reason;
  Policy.GrantFileOnce(Secret);
  Policy.GrantFileOnce(Secret);  // no second grant
  // The first read uses up the grant. The second falls back to the roots, which do not hold the
  // secret file.
  EXPECT_TRUE(Policy.MayRead(Secret, reason));
  EXPECT_FALSE(Policy.MayRead(Secret, reason));
  EXPECT_EQ(reason, "Dieses Verzeichnis ist nicht freigegeben.");

  // A grant of a file that is gone stays until the file is there.
  const std::string later = Join(Dir.Path(), "später.txt");
  Policy.GrantFileOnce(later);
  // The refused read answers "not found", unlike a path outside the roots without a grant, and the
  // grant survives it.
  EXPECT_FALSE(Policy.MayRead(later, reason));
  EXPECT_EQ(reason, "Die Datei wurde nicht gefunden.");
  MakeFile(later);
  EXPECT_TRUE(Policy.MayRead(later, reason));

  // With no roots at all, the grant still allows one read. After it, the reason is the "nothing
  // shared" text, not the outside-roots one.
  TqxFileTransferPolicy noRoots;
  noRoots.GrantFileOnce(Secret);
  EXPECT_TRUE(noRoots.MayRead(Secret, reason));
  EXPECT_FALSE(noRoots.MayRead(Secret, reason));
  EXPECT_EQ(reason, "Es ist kein Verzeichnis freigegeben.");
}

TEST_F(FilePolicyTest, LinksInsideARootDoNotLeadOut) {
  const std::string outside = Join(Dir.Path(), "draußen");
  MakeFile(Join(outside, "d.txt"));
  // Three links: a folder link from inside Root to outside, a file link from inside Root to the
  // secret file, and a folder link from the sibling into Root.
  const bool dirLink = TryDirectoryLink(outside, Join(Root, "verweis"));
  const bool fileLink = TryFileLink(Secret, Join(Root, "geheim-verweis.txt"));
  const bool inLink = TryDirectoryLink(Join(Root, "sub"), Join(Sibling, "nach-innen"));
  if (!dirLink || !fileLink || !inLink) GTEST_SKIP() << "this system does not let the test create links";
  std::string final;
  // Skipped where the final-path query fails or returns the link path unchanged, since the policy
  // could then not see through a link.
  if (!PlatformTryFinalPath(Join(Root, "verweis"), final) || SamePath(final, Join(Root, "verweis")))
    GTEST_SKIP() << "this system makes links it does not resolve for the final path";
  std::string reason;
  // The link's target is checked, not where the link is written, so a link inside Root that points
  // outside is refused for listing and for reading.
  EXPECT_FALSE(Policy.MayList(Join(Root, "verweis"), reason));
  EXPECT_FALSE(Policy.MayRead(Join(Join(Root, "verweis"), "d.txt"), reason));
  EXPECT_EQ(reason, "Dieses Verzeichnis ist nicht freigegeben.");
  EXPECT_FALSE(Policy.MayRead(Join(Root, "geheim-verweis.txt"), reason));
  EXPECT_EQ(reason, "Dieses Verzeichnis ist nicht freigegeben.");
  // As written the path is outside: it is refused before the link is followed.
  EXPECT_FALSE(Policy.MayRead(Join(Join(Sibling, "nach-innen"), "b.txt"), reason));
}

TEST_F(FilePolicyTest, WritingIsLimitedBySizeOnly) {
  const struct {
    int64_t Size;
    bool Ok;
    std::string Reason;
  } cases[] = {
      {0, true, ""},
      {536870912, true, ""},
      {536870913, false, "Die Datei ist mit 536870913 Byte zu groß."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    std::string reason;
    // The written name is not checked here, even one that climbs out with "..": only the size
    // counts. 536870912 bytes passes and one byte more is refused, with the size in the reason.
    EXPECT_EQ(Policy.MayWrite("..\\egal.txt", c.Size, reason), c.Ok);
    EXPECT_EQ(reason, c.Reason);
  }
  std::string reason;
  // A maximum of 0 removes the size limit, so 2^40 bytes passes.
  Policy.SetMaxFileSize(0);
  EXPECT_TRUE(Policy.MayWrite("x", int64_t(1) << 40, reason));
  // With uploads switched off, even a 1-byte file is refused.
  Policy.SetAllowUpload(false);
  EXPECT_FALSE(Policy.MayWrite("x", 1, reason));
  EXPECT_EQ(reason, "Das Hochladen ist gesperrt.");
}

TEST(FileAttributes, JsonCarriesTimesAndOnlyTheThreeBits) {
  TqxFileAttributes a;
  a.CreatedUtc = TDateTime(45413.5);
  a.ModifiedUtc = TDateTime(45413.75);
  a.Attributes = kFileAttrReadOnly | kFileAttrSystem;
  // The keys are "c" for created, "m" for modified and "a" for the bits, in that order; ReadOnly |
  // System gives 5.
  EXPECT_EQ(a.ToJSON()->AsJSON(), R"({"c":45413.5,"m":45413.75,"a":5})");
  const TqxFileAttributes b = TqxFileAttributes::FromJSON(ParseJSONText(a.ToJSON()->AsJSON()));
  EXPECT_EQ(b.CreatedUtc, a.CreatedUtc);
  EXPECT_EQ(b.ModifiedUtc, a.ModifiedUtc);
  EXPECT_EQ(b.Attributes, 5);

  // Only the lowest three bits survive: 255 and -1 both become 7. Negative or huge times become 0.
  // Values of the wrong type read as 0, except that a numeric string is still read. A non-object
  // root gives all zeros.
  const struct {
    std::string JSON;
    double C, M;
    int32_t A;
  } cases[] = {
      {"{}", 0, 0, 0},
      {R"({"a":255})", 0, 0, 7},
      {R"({"c":-1,"m":1e300,"a":-1})", 0, 0, 7},
      {R"({"c":"x","m":[1],"a":"2"})", 0, 0, 2},
      {"[]", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.JSON);
    const TqxFileAttributes r = TqxFileAttributes::FromJSON(ParseJSONText(c.JSON));
    EXPECT_EQ(r.CreatedUtc.Value, c.C);
    EXPECT_EQ(r.ModifiedUtc.Value, c.M);
    EXPECT_EQ(r.Attributes, c.A);
  }
  // Null JSON yields a zero-filled result instead of raising.
  EXPECT_EQ(TqxFileAttributes::FromJSON(nullptr).Attributes, 0);
}

TEST(FileAttributes, RoundTripOnTheFileSystemAddsBitsOnly) {
  TTempDir dir;
  const std::string source = dir.File("quelle.txt"), copy = dir.File("kopie.txt");
  MakeFile(source);
  MakeFile(copy);
  TqxFileAttributes wanted;
  wanted.CreatedUtc = TDateTime::FromUnixMs(1700000000123);   // 2023-11-14 22:13:20.123
  wanted.ModifiedUtc = TDateTime::FromUnixMs(1714566896789);  // 2024-05-01 12:34:56.789
  wanted.Attributes = kFileAttrHidden | kFileAttrReadOnly;
  wanted.ApplyTo(source);

  // The modified time comes back to the millisecond. The creation time comes back only where the
  // platform keeps it, and the bits only as far as kPlatformFileAttributeBits holds them.
  const TqxFileAttributes read = TqxFileAttributes::FromFile(source);
  EXPECT_EQ(read.ModifiedUtc.ToUnixMs(), 1714566896789);
  if (kPlatformKeepsCreationTime) {
    // Wine on Linux reports a creation time of its own and drops the one set.
    if (!RunningUnderWine()) {
      EXPECT_EQ(read.CreatedUtc.ToUnixMs(), 1700000000123);
    }
  } else
    EXPECT_TRUE(read.CreatedUtc.IsZero());
  EXPECT_EQ(read.Attributes, wanted.Attributes & kPlatformFileAttributeBits);

  // What one side read, the other side sets.
  read.ApplyTo(copy);
  // Applying the values read from one file to a second file reproduces all three fields exactly.
  const TqxFileAttributes copied = TqxFileAttributes::FromFile(copy);
  EXPECT_EQ(copied.ModifiedUtc, read.ModifiedUtc);
  EXPECT_EQ(copied.CreatedUtc, read.CreatedUtc);
  EXPECT_EQ(copied.Attributes, read.Attributes);

  // No bits: the received file keeps its own; bits are never cleared.
  TqxFileAttributes none;
  none.ApplyTo(source);
  TqxFileAttributes systemOnly;
  systemOnly.Attributes = kFileAttrSystem;
  // After applying System alone, Hidden and ReadOnly are still set and System is added.
  systemOnly.ApplyTo(source);
  EXPECT_EQ(TqxFileAttributes::FromFile(source).Attributes,
            (wanted.Attributes | kFileAttrSystem) & kPlatformFileAttributeBits);
  // Zero times in the applied values leave the file's modified time as it was.
  EXPECT_EQ(TqxFileAttributes::FromFile(source).ModifiedUtc.ToUnixMs(), 1714566896789);

  // A missing file reads as zeros instead of raising.
  EXPECT_EQ(TqxFileAttributes::FromFile(dir.File("fehlt.txt")).ModifiedUtc.Value, 0);
  // Read-only files would outlive the temporary folder on Windows.
  for (const auto& f : {source, copy}) fs::permissions(PathFromUtf8(f), fs::perms::owner_write, fs::perm_options::add);
}

// Gathers the outputs of CollectFolder. Rels sorts them because the walk order is not fixed.
class FolderCollectionTest : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::vector<TqxCollectedFile> Files;
  std::vector<std::string> Folders;
  // Bytes keeps adding across calls unless a test resets it.
  int64_t Bytes = 0;

  std::vector<std::string> Rels() const {
    std::vector<std::string> r;
    for (const auto& f : Files) r.push_back(f.Rel);
    std::sort(r.begin(), r.end());
    return r;
  }
};

TEST_F(FolderCollectionTest, WalksSubFoldersAndSkipsLinkedFolders) {
  const std::string top = Dir.File("Oben");
  MakeFile(Join(top, "a.txt"), 3);
  MakeFile(Join(Join(top, "unter"), "b.txt"), 5);
  fs::create_directories(PathFromUtf8(Join(Join(top, "unter"), "leer")));
  // c.txt lies outside "Oben" and can only be reached through the link, so its 7 bytes must not be
  // counted.
  MakeFile(Join(Dir.File("anderswo"), "c.txt"), 7);
  // Where links cannot be made, the walk is checked without one.
  if (TryDirectoryLink(Dir.File("anderswo"), Join(top, "verweis")) &&
      !PlatformIsLinkOrReparsePoint(Join(top, "verweis")))
    GTEST_SKIP() << "this system makes links it does not report as links";

  // The second argument becomes the prefix of every rel, and rels use backslashes.
  ASSERT_TRUE(CollectFolder(top, "Oben", Files, Folders, Bytes));
  EXPECT_EQ(Rels(), (std::vector<std::string>{"Oben\\a.txt", "Oben\\unter\\b.txt"}));
  std::sort(Folders.begin(), Folders.end());
  // Folders holds the top folder and every sub-folder, empty ones included, so the receiver can
  // rebuild them.
  EXPECT_EQ(Folders, (std::vector<std::string>{"Oben", "Oben\\unter", "Oben\\unter\\leer"}));
  // 3 + 5 = 8 bytes; the linked folder's 7 bytes are left out.
  EXPECT_EQ(Bytes, 8);
  for (const auto& f : Files) {
    SCOPED_TRACE(f.Rel);
    EXPECT_TRUE(fs::is_regular_file(PathFromUtf8(f.Path)));
  }
}

TEST_F(FolderCollectionTest, StopsAfterTwoThousandFiles) {
  const std::string top = Dir.File("Viele");
  fs::create_directories(PathFromUtf8(top));
  // Exactly kMaxCollectedFiles files are still collected; the limit is inclusive.
  for (size_t i = 0; i < kMaxCollectedFiles; ++i) ASSERT_TRUE(WriteFileBytes(Join(top, Format("%u.txt", i)), {}));
  EXPECT_TRUE(CollectFolder(top, "Viele", Files, Folders, Bytes));
  EXPECT_EQ(Files.size(), kMaxCollectedFiles);

  ASSERT_TRUE(WriteFileBytes(Join(top, "eine-mehr.txt"), {}));
  Files.clear();
  Folders.clear();
  // One file more makes CollectFolder return false instead of raising.
  EXPECT_FALSE(CollectFolder(top, "Viele", Files, Folders, Bytes));
}

TEST_F(FolderCollectionTest, StopsAboveTwoGibibytes) {
  const std::string top = Dir.File("Gross");
  MakeFile(Join(top, "a.bin"), 0);
  MakeFile(Join(top, "b.bin"), 0);
  // Sparse files: the sizes count, not the disk.
  fs::resize_file(PathFromUtf8(Join(top, "a.bin")), uint64_t(1) << 30);
  fs::resize_file(PathFromUtf8(Join(top, "b.bin")), uint64_t(1) << 30);
  EXPECT_TRUE(CollectFolder(top, "Gross", Files, Folders, Bytes));
  EXPECT_EQ(Bytes, kMaxCollectedBytes);

  // One byte over the limit makes CollectFolder return false.
  fs::resize_file(PathFromUtf8(Join(top, "b.bin")), (uint64_t(1) << 30) + 1);
  Files.clear();
  Bytes = 0;
  EXPECT_FALSE(CollectFolder(top, "Gross", Files, Folders, Bytes));
}

TEST_F(FolderCollectionTest, AFolderThatCannotBeReadRaisesWithItsPath) {
  const std::string missing = Dir.File("fehlt");
  try {
    CollectFolder(missing, "fehlt", Files, Folders, Bytes);
    FAIL() << "no error";
  } catch (const EqxFileTransfer& e) {
    // The message starts with the folder's path and ": ", followed by the system's text.
    EXPECT_EQ(std::string(e.what()).rfind(missing + ": ", 0), 0u) << e.what();
  }
}
