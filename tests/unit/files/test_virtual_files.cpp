/*
 * Checks how DescribeVirtualFile turns one TqxVirtualFile entry into the descriptor fields: flags,
 * attributes, a 64-bit size split into 32-bit halves, times counted in 100 ns units, and a UTF-16
 * name of at most 259 units. Each case is run under its own trace name, so a failing field shows
 * which entry it came from.
 */
#include "files/virtual_files.h"

#include <gtest/gtest.h>

#include "files/file_platform.h"
#include "utils/unicode.h"

using namespace qx;

// What the shell reads about each entry before it asks for any content: a wrong flag or
// bit makes it show a wrong size, lose the times, or create a file where a folder was.
TEST(VirtualFiles, DescriptorFieldsFollowTheEntry) {
  const TDateTime created = TDateTime::FromUnixMs(1700000000000), modified = TDateTime::FromUnixMs(1710000000123);
  const struct {
    const char* Name;
    TqxVirtualFile File;
    uint32_t Flags, Attributes, SizeHigh, SizeLow;
  } cases[] = {
      {"plain file, times unknown", {"a.txt", 5, {}, {}, 0, false}, 0x4044, 0x80, 0, 5},
      {"both times", {"b.txt", 1, created, modified, 0, false}, 0x4044 | 0x8 | 0x20, 0x80, 0, 1},
      {"read-only and hidden lose normal",
       {"c.txt", 0, {}, modified, kFileAttrReadOnly | kFileAttrHidden, false},
       0x4064,
       0x3,
       0,
       0},
      {"unknown bits are not passed on", {"d.txt", 0, {}, {}, 0x100 | kFileAttrSystem, false}, 0x4044, 0x4, 0, 0},
      {"over 4 GiB", {"e.iso", (int64_t{5} << 30), {}, {}, 0, false}, 0x4044, 0x80, 1, 1u << 30},
      {"folder", {"Ordner\\Unter", 99, created, {}, 0, true}, 0x4004 | 0x8, 0x10, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TqxFileDescriptorFields f = DescribeVirtualFile(c.File);
    EXPECT_EQ(f.Flags, c.Flags);
    EXPECT_EQ(f.Attributes, c.Attributes);
    // The size splits at 4 GiB. For example, 5 << 30 bytes gives a high half of 1 (4 GiB) and a
    // low half of 1 << 30 (the remaining 1 GiB).
    EXPECT_EQ(f.SizeHigh, c.SizeHigh);
    EXPECT_EQ(f.SizeLow, c.SizeLow);
    EXPECT_EQ(f.Name, Utf8ToUtf16(c.File.Name));
  }
  const TqxFileDescriptorFields f = DescribeVirtualFile({"x", 0, created, modified, 0, false});
  // 2023-11-14 22:13:20 UTC in 100 ns since 1601, no zone shift.
  EXPECT_EQ(f.CreationTime, 116444736000000000ULL + 1700000000000ULL * 10000);
  // Milliseconds times 10000 gives 100 ns units, so the .123 ms tail of the write time becomes
  // 1230000 units and is kept, not rounded away.
  EXPECT_EQ(f.WriteTime, 116444736000000000ULL + 1710000000123ULL * 10000);
}

// 258 letters plus one 4-byte UTF-8 character would need 260 UTF-16 units, because that character
// becomes a surrogate pair. Keeping only its first half would fit in 259 but leave a lone high
// surrogate, so the whole pair is dropped and 258 units remain.
TEST(VirtualFiles, LongNamesAreCutWithoutSplittingACharacter) {
  const std::string base(258, 'a');
  const struct {
    std::string Name;
    size_t Length;
  } cases[] = {{std::string(259, 'b'), 259}, {std::string(300, 'c'), 259}, {base + "\xF0\x9F\x93\x81", 258}};
  for (const auto& c : cases) {
    const std::u16string name = DescribeVirtualFile({c.Name, 0, {}, {}, 0, false}).Name;
    EXPECT_EQ(name.size(), c.Length);
    EXPECT_FALSE(name.back() >= 0xD800 && name.back() <= 0xDBFF);
  }
}
