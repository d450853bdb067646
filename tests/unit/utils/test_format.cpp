#include <gtest/gtest.h>

#include "utils/format.h"

using qx::Format;

TEST(Format, PlaceholdersOfTheDesign) {
  EXPECT_EQ(Format("%s hat %d Dateien", std::string("Anna"), 3), "Anna hat 3 Dateien");
  EXPECT_EQ(Format("%u", 4000000000u), "4000000000");
  EXPECT_EQ(Format("%.1f MB/s", 12.345), "12.3 MB/s");
  EXPECT_EQ(Format("0x%.8x", 0xC000000Du), "0xc000000d");
  EXPECT_EQ(Format("%d%%", 50), "50%");
  EXPECT_EQ(Format("%5s|%-5s|", "ab", "cd"), "   ab|cd   |");
  // Widths count characters: umlauts line up like plain letters.
  EXPECT_EQ(Format("%-7s|%6s|%.2s|", "Größe", "Dämon", "äöü"), "Größe  | Dämon|äö|");
  EXPECT_EQ(Format("%c", 'A'), "A");
  EXPECT_EQ(Format("%d", int64_t(-9000000000)), "-9000000000");
  EXPECT_EQ(Format("%s", "ä ö ü"), "ä ö ü");
}

TEST(Format, MismatchedOrMissingArgumentsNeverReadGarbage) {
  EXPECT_EQ(Format("%d", "zwölf"), "zwölf");              // text where a number was expected
  EXPECT_EQ(Format("%s", 42), "42");                      // number where a text was expected
  EXPECT_EQ(Format("%.1f", 3), "3.0");                    // integer for a float
  EXPECT_EQ(Format("%s und %s", "eins"), "eins und %s");  // missing argument stays visible
  EXPECT_EQ(Format("ohne", 1, 2), "ohne");                // extra arguments are ignored
  EXPECT_EQ(Format("100%"), "100%");                      // a trailing percent sign is kept
}

TEST(Format, LongTextsAreNotCut) {
  std::string big(5000, 'x');
  EXPECT_EQ(Format("[%s]", big), "[" + big + "]");
  EXPECT_EQ(Format("[%10s]", big).size(), big.size() + 2);
}
