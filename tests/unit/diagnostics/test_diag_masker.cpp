/*
 * Checks TqxDiagMasker, which replaces personal data in text with a replacement string and keeps a
 * running count of replacements. It is built from extra patterns, a replacement and a reference
 * year, and dates from the year before that year onward stay readable. The tests cover a catalog
 * pattern beside the built-in ones, the default replacement, counts under concurrent calls and
 * input that is not valid UTF-8.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "diag_fakes.h"
#include "diagnostics/diag_catalog.h"
#include "diagnostics/diag_masker.h"
#include "utils/datetime.h"
#include "utils/format.h"

using namespace qx;
using namespace qx::test;

TEST(DiagMasker, BuiltInAndCatalogPatternsAndOlderDates) {
  TRegisteredTypes types;
  types.Add("fake-mask", "Maske", [](const std::shared_ptr<IqxDiagContext>&) { return TqxDiagResult(); });
  TqxDiagCatalog catalog;
  std::string error;
  ASSERT_TRUE(TqxDiagCatalog::Parse(R"({"masking":{"patterns":["Kunde-\\d{5}"],"replace":"[entfernt]"},)"
                                    R"("collectors":[{"type":"fake-mask"}]})",
                                    catalog, error))
      << error;
  // Reference year 2025 makes 2024 the oldest plain year, so below 1975, 1999 and 2023 are masked
  // while 2024, 2025 and 2124 stay.
  TqxDiagMasker masker(catalog.MaskPatterns, catalog.MaskReplace, 2025);
  EXPECT_EQ(masker.OldestPlainYear(), 2024);

  struct TCase {
    const char* Text;
    const char* Masked;
    int Count;
  };
  // Each case gives input, expected output and how many replacements it adds; Kunde-7 stays
  // because the catalog pattern needs five digits.
  const TCase cases[] = {
      {"Mail an max.muster@example.com bitte", "Mail an [entfernt] bitte", 1},
      {"SVNR 1234 567890 und 1234567890, nicht 12345", "SVNR [entfernt] und [entfernt], nicht 12345", 2},
      {"Ausweis L123456789 / l123456789", "Ausweis [entfernt] / l123456789", 1},
      {"IBAN DE89 3704 0044 0532 0130 00.", "IBAN [entfernt].", 1},
      {"AT611904300234573201 und CH9300762011623852957", "[entfernt] und CH9300762011623852957", 1},
      {"Akte Kunde-00042 und Kunde-7", "Akte [entfernt] und Kunde-7", 1},
      {"geboren 3.4.1975, Termin 01.02.2024 und 31.12.2025", "geboren [entfernt], Termin 01.02.2024 und 31.12.2025", 1},
      {"1.1.2023 12.12.1999 5.6.2124", "[entfernt] [entfernt] 5.6.2124", 2},
      {"Größe 3 – nichts Persönliches", "Größe 3 – nichts Persönliches", 0},
  };
  int total = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    // MaskedCount is cumulative over the masker's life, so each case is measured as a difference.
    const int before = masker.MaskedCount();
    EXPECT_EQ(masker.Mask(c.Text), c.Masked);
    EXPECT_EQ(masker.MaskedCount() - before, c.Count);
    total += c.Count;
  }
  EXPECT_EQ(masker.MaskedCount(), total);
}

TEST(DiagMasker, DatesOfThisAndLastYearStayReadable) {
  const int year = DecodeDateTime(NowLocalDateTime()).Year;
  // Year 0 makes the current local year the reference, and an empty replacement falls back to ***.
  TqxDiagMasker masker({}, "", 0);
  EXPECT_EQ(masker.Replacement(), "***");
  const std::string text = Format("am 3.4.%d, am 28.2.%d und am 1.1.%d", year, year - 1, year - 2);
  EXPECT_EQ(masker.Mask(text), Format("am 3.4.%d, am 28.2.%d und am ***", year, year - 1));
  EXPECT_EQ(masker.MaskedCount(), 1);
}

TEST(DiagMasker, CountsFromSeveralThreadsAddUp) {
  TqxDiagMasker masker({}, "***", 2025);
  const std::string line = "a@b.de 1.1.1990 ";
  std::string text;
  for (int i = 0; i < 100; ++i) text += line;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) masker.Mask(text);
    });
  for (auto& t : threads) t.join();
  // Each copy of the line holds one mail and one 1990 date: 4 threads × 10 calls × 100 copies × 2
  // = 8000, so no increment may be lost.
  EXPECT_EQ(masker.MaskedCount(), 4 * 10 * 100 * 2);
}

TEST(DiagMasker, InvalidUtf8IsMaskedAroundNotRefused) {
  TqxDiagMasker masker({}, "***", 2025);
  // Bytes that are not valid UTF-8 pass through unchanged while the mail between them is still
  // replaced.
  EXPECT_EQ(masker.Mask("\xFF\xFE x@y.de \xC3"), "\xFF\xFE *** \xC3");
}
