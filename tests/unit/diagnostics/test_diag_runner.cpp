/*
 * Drives TqxDiagRunner end to end with fake collector types and checks the package functions
 * beneath it. The runner takes a catalog, an optional selection of entry ids, a target folder, a
 * host name and path variables. Start runs the collectors in catalog order, reports each through
 * OnProgress and ends with OnDone carrying the result. A successful run writes one zip with each
 * collector's files below collectors/ plus manifest.json, summary.json and summary.txt. Further
 * tests cover selection, the size limit, timeouts, cancelling, an unwritable folder, byte-exact
 * summary files and the zip round trip.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "diag_fakes.h"
#include "diagnostics/diag_package.h"
#include "diagnostics/diag_runner.h"
#include "test_support.h"
#include "utils/file_io.h"
#include "utils/hash.h"

using namespace qx;
using namespace qx::test;

namespace {

// Collects what the two callbacks delivered; Done is set only by OnDone.
struct TRunOutcome {
  bool Done = false;
  TqxDiagRunResult Result;
  std::vector<std::string> Progress;
};

// Starts the runner and waits for OnDone (bounded, as a hang guard only).
TRunOutcome RunToEnd(TqxDiagRunner& ARunner, const std::function<void()>& AAfterStart = {}) {
  // Outcome and latch are held by shared_ptr inside the callbacks, so they stay valid as long as
  // the runner keeps those callbacks, even after this function returns.
  auto out = std::make_shared<TRunOutcome>();
  auto done = std::make_shared<TLatch>();
  ARunner.OnProgress = [out](int AIndex, int ACount, const std::string& ATitle) {
    out->Progress.push_back(std::to_string(AIndex) + "/" + std::to_string(ACount) + " " + ATitle);
  };
  ARunner.OnDone = [out, done](const TqxDiagRunResult& AResult) {
    out->Result = AResult;
    out->Done = true;
    done->Open();
  };
  // Callbacks are assigned before Start so the first progress report cannot be missed.
  ARunner.Start();
  // Runs on the test thread while the run proceeds, which lets a test cancel mid-run.
  if (AAfterStart) AAfterStart();
  // On timeout the test is marked failed but the partial outcome is still returned, so later
  // assertions show what arrived.
  EXPECT_TRUE(done->Wait(std::chrono::seconds(120))) << "runner did not finish";
  return *out;
}

TqxDiagCatalog CatalogOf(const std::string& AJson) {
  TqxDiagCatalog c;
  std::string error;
  EXPECT_TRUE(TqxDiagCatalog::Parse(AJson, c, error)) << error;
  return c;
}

// Lowercase two-digit hex per byte, the form the manifest uses for sha256 values.
std::string HexOf(const TBytes& AData) {
  std::string r;
  for (uint8_t b : AData) r += Format("%.2x", b);
  return r;
}

// Linear search by exact name; nullptr when absent, which tests use to assert that a file is
// missing.
const TqxDiagFile* Entry(const std::vector<TqxDiagFile>& AEntries, const std::string& AName) {
  for (const TqxDiagFile& e : AEntries)
    if (e.Name == AName) return &e;
  return nullptr;
}

// Lists only direct children ending in .zip; with the error_code overload a missing folder yields
// an empty list.
std::vector<std::string> ZipFilesIn(const std::string& AFolder) {
  std::vector<std::string> r;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(PathFromUtf8(AFolder), ec))
    if (e.path().extension() == ".zip") r.push_back(Utf8FromPath(e.path()));
  return r;
}

}  // namespace

TEST(DiagRunner, RunWritesAZipWhoseManifestMatchesItsEntries) {
  TRegisteredTypes types;
  // a\b/../c.txt comes out as a/b/_/c.txt: backslashes become slashes and the .. step becomes _;
  // the leading / of /leer.txt is dropped and the empty file is still accepted.
  types.Add("fake-files", "Dateien", [](const std::shared_ptr<IqxDiagContext>& C) {
    EXPECT_TRUE(C->AddText("a\\b/../c.txt", "Kontakt: x@y.de"));
    EXPECT_TRUE(C->AddText("/leer.txt", ""));
    TqxDiagResult r;
    r.Add("Mail", "x@y.de", dlOk);
    r.Add("Ordner", C->ExpandPath("{temp}\\log"), dlWarning);
    r.Summary = "Zwei Dateien für x@y.de.";
    return r;
  });
  // A throwing collector does not end the run; its section gets level error and the summary
  // Fehler: kaputt.
  types.Add("fake-fail", "Fehlerhaft",
            [](const std::shared_ptr<IqxDiagContext>&) -> TqxDiagResult { throw std::runtime_error("kaputt"); });
  // An unavailable type still takes a progress step and ends as skipped.
  types.AddUnavailable("fake-none", "Nicht da");
  TTempDir dir;
  // The target folder does not exist yet, so the runner must create both levels.
  const std::string folder = dir.File("neu/ordner");
  TqxDiagRunner runner(
      CatalogOf(R"j({"collectors":[{"type":"fake-files"},{"type":"fake-fail"},{"type":"fake-none"}]})j"), {}, folder,
      "PC-01", {{"temp", "C:\\Temp"}});
  const TRunOutcome out = RunToEnd(runner);
  ASSERT_TRUE(out.Result.Success) << out.Result.Error;
  // Progress is 1-based, counts the entries that run and shows each type's registered title.
  EXPECT_EQ(out.Progress, (std::vector<std::string>{"1/3 Dateien", "2/3 Fehlerhaft", "3/3 Nicht da"}));
  EXPECT_TRUE(std::regex_match(out.Result.ZipFile, std::regex(".*Diagnose-PC-01-[0-9]{8}-[0-9]{6}\\.zip")))
      << out.Result.ZipFile;
  EXPECT_EQ(ZipFilesIn(folder), std::vector<std::string>{out.Result.ZipFile});
  // Three replacements: the mail in c.txt, in the Mail item's value and in the summary; the
  // expanded {temp} path is not masked.
  EXPECT_EQ(out.Result.MaskedCount, 3);

  std::vector<TqxDiagFile> entries;
  ASSERT_TRUE(ReadDiagZip(out.Result.ZipFile, entries));
  std::vector<std::string> names;
  for (const TqxDiagFile& e : entries) names.push_back(e.Name);
  // Collector files come first, then the three summary files.
  EXPECT_EQ(names, (std::vector<std::string>{"collectors/fake-files/a/b/_/c.txt", "collectors/fake-files/leer.txt",
                                             "manifest.json", "summary.json", "summary.txt"}));
  EXPECT_EQ(TextOf(entries[0].Data), "Kontakt: ***");

  const PJSON manifest = ParseJSONText(TextOf(Entry(entries, "manifest.json")->Data));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->GetIDefault("maskedCount", -1), 3);
  EXPECT_FALSE(manifest->GetBDefault("truncated", true));
  const PJSON files = manifest->GetN("files");
  ASSERT_TRUE(files);
  // The files list covers only collector files, not the manifest or the summaries.
  ASSERT_EQ(files->Length(), 2u);
  for (size_t i = 0; i < files->Length(); ++i) {
    const PJSON f = files->Item(i);
    const TqxDiagFile* e = Entry(entries, f->GetSDefault("name", ""));
    ASSERT_TRUE(e) << f->AsJSON();
    // Each listed size and digest must match the bytes actually stored in the zip.
    EXPECT_EQ(f->GetIDefault("size", -1), static_cast<int64_t>(e->Data.size()));
    EXPECT_EQ(f->GetSDefault("sha256", ""), HexOf(Sha256(e->Data)));
  }
  const PJSON collectors = manifest->GetN("collectors");
  ASSERT_EQ(collectors->Length(), 3u);
  EXPECT_EQ(collectors->Item(0)->GetN("files")->AsJSON(),
            R"j(["collectors\/fake-files\/a\/b\/_\/c.txt","collectors\/fake-files\/leer.txt"])j");
  EXPECT_EQ(collectors->Item(1)->GetSDefault("level", ""), "error");
  EXPECT_EQ(collectors->Item(2)->GetSDefault("level", ""), "skipped");

  // summary.json in the zip is exactly the text of the result's Summary.
  EXPECT_EQ(TextOf(Entry(entries, "summary.json")->Data), out.Result.Summary->AsJSON());
  const PJSON sections = out.Result.Summary->GetN("sections");
  ASSERT_EQ(sections->Length(), 3u);
  EXPECT_EQ(sections->Item(0)->GetSDefault("summary", ""), "Zwei Dateien für ***.");
  // The collector set no level, yet the section reports warning, matching its Ordner item.
  EXPECT_EQ(sections->Item(0)->GetSDefault("level", ""), "warning");
  // Item order is kept, {temp} expands to C:\Temp and the mail is masked.
  EXPECT_EQ(
      sections->Item(0)->GetN("items")->AsJSON(),
      R"j([{"label":"Mail","value":"***","level":"ok"},{"label":"Ordner","value":"C:\\Temp\\log","level":"warning"}])j");
  EXPECT_EQ(sections->Item(1)->GetSDefault("summary", ""), "Fehler: kaputt");
  EXPECT_EQ(sections->Item(2)->GetSDefault("summary", ""), "Sammler nicht verfügbar.");
}

TEST(DiagRunner, OnlyTheSelectedEntriesRun) {
  std::atomic<int> runs{0};
  TRegisteredTypes types;
  // Atomic because the collector may run on a thread other than the test's.
  types.Add("fake-count", "Zähler", [&runs](const std::shared_ptr<IqxDiagContext>&) {
    ++runs;
    return TqxDiagResult();
  });
  TTempDir dir;
  // Ids match case-insensitively, and the second and third entries of one type carry -2 and -3;
  // the unknown id fehlt is ignored.
  TqxDiagRunner runner(
      CatalogOf(
          R"j({"collectors":[{"type":"fake-count"},{"type":"fake-count","title":"Zweiter"},{"type":"fake-count"}]})j"),
      {"FAKE-COUNT-3", "fake-count-2", "fehlt"}, dir.Path(), "PC", {});
  const TRunOutcome out = RunToEnd(runner);
  ASSERT_TRUE(out.Result.Success) << out.Result.Error;
  EXPECT_EQ(runs.load(), 2);
  // Progress follows catalog order, not selection order, and counts only the two selected entries.
  EXPECT_EQ(out.Progress, (std::vector<std::string>{"1/2 Zweiter", "2/2 Zähler"}));
}

TEST(DiagRunner, SizeLimitRefusesAFileInTheMiddleAndMarksThePackageTruncated) {
  TRegisteredTypes types;
  // AddText answers false for a file that would push the collector files past maxPackageBytes, and
  // that answer becomes each item's value.
  types.Add("fake-big", "Groß", [](const std::shared_ptr<IqxDiagContext>& C) {
    TqxDiagResult r;
    // 40 + 50 fit into 100 bytes, 20 more do not, a last 10 still do.
    for (const auto& [name, size] :
         std::vector<std::pair<std::string, size_t>>{{"a.txt", 40}, {"b.txt", 50}, {"c.txt", 20}, {"d.txt", 10}})
      r.Add(name, C->AddText(name, std::string(size, 'x')) ? "aufgenommen" : "abgewiesen", dlOk);
    return r;
  });
  TTempDir dir;
  TqxDiagRunner runner(CatalogOf(R"j({"maxPackageBytes":100,"collectors":[{"type":"fake-big"}]})j"), {}, dir.Path(),
                       "PC", {});
  const TRunOutcome out = RunToEnd(runner);
  ASSERT_TRUE(out.Result.Success) << out.Result.Error;
  // One refused file marks the whole package truncated, in the summary and in the manifest.
  EXPECT_TRUE(out.Result.Summary->GetBDefault("truncated", false));
  EXPECT_EQ(
      out.Result.Summary->GetN("sections")->Item(0)->GetN("items")->AsJSON(),
      R"j([{"label":"a.txt","value":"aufgenommen","level":"ok"},{"label":"b.txt","value":"aufgenommen","level":"ok"},)j"
      R"j({"label":"c.txt","value":"abgewiesen","level":"ok"},{"label":"d.txt","value":"aufgenommen","level":"ok"}])j");
  std::vector<TqxDiagFile> entries;
  ASSERT_TRUE(ReadDiagZip(out.Result.ZipFile, entries));
  // Six entries: a, b and d plus the three summary files, so the summaries are not counted against
  // the 100-byte limit.
  ASSERT_EQ(entries.size(), 6u);
  // d.txt directly follows b.txt; the refused c.txt leaves no entry.
  EXPECT_EQ(entries[2].Name, "collectors/fake-big/d.txt");
  EXPECT_NE(TextOf(Entry(entries, "manifest.json")->Data).find("\"truncated\":true,\"maxPackageBytes\":100"),
            std::string::npos);
}

TEST(DiagRunner, ACollectorPastItsLimitIsAbandonedAndTheRunGoesOn) {
  // Held by shared_ptr in the collector's lambda so it stays valid however long the abandoned
  // thread runs.
  struct TSleeper {
    TLatch Release;
    TLatch Finished;
    // Starts true so that only a refusing AddText can make it false.
    std::atomic<bool> LateAddAccepted{true};
    std::atomic<bool> SawCancelled{false};
  };
  auto sleeper = std::make_shared<TSleeper>();
  std::atomic<int> nextRan{0};
  TRegisteredTypes types;
  types.Add("fake-sleep", "Schläfer", [sleeper](const std::shared_ptr<IqxDiagContext>& C) {
    EXPECT_TRUE(C->AddText("early.txt", "vor dem Zeitlimit"));
    // Blocks past the 1 s limit until the test releases it after the runner is destroyed.
    sleeper->Release.Wait();
    sleeper->SawCancelled = C->Cancelled();
    sleeper->LateAddAccepted = C->AddText("late.txt", "nach dem Zeitlimit: a@b.de");
    // Mask and ExpandPath must still work on the context with no runner behind it.
    C->Mask(C->ExpandPath("{TEMP}"));
    sleeper->Finished.Open();
    TqxDiagResult r;
    r.Summary = "zu spät";
    return r;
  });
  types.Add("fake-next", "Danach", [&nextRan](const std::shared_ptr<IqxDiagContext>& C) {
    ++nextRan;
    C->AddText("next.txt", "weiter");
    return TqxDiagResult();
  });
  TTempDir dir;
  TRunOutcome out;
  {
    // timeoutSec 1 bounds the sleeper; fake-next must still run after the sleeper is abandoned.
    TqxDiagRunner runner(CatalogOf(R"j({"collectors":[{"type":"fake-sleep","timeoutSec":1},{"type":"fake-next"}]})j"),
                         {}, dir.Path(), "PC", {{"TEMP", "C:\\Temp"}});
    // Leaving the block destroys the runner while the sleeper is still blocked, so destruction
    // must not wait for abandoned collectors.
    out = RunToEnd(runner);
  }
  // The runner is gone; the abandoned collector still uses its context.
  sleeper->Release.Open();
  ASSERT_TRUE(sleeper->Finished.Wait());
  // After the timeout the context reports Cancelled and refuses new files.
  EXPECT_TRUE(sleeper->SawCancelled.load());
  EXPECT_FALSE(sleeper->LateAddAccepted.load());

  ASSERT_TRUE(out.Result.Success) << out.Result.Error;
  EXPECT_EQ(nextRan.load(), 1);
  const PJSON sections = out.Result.Summary->GetN("sections");
  ASSERT_EQ(sections->Length(), 2u);
  EXPECT_EQ(sections->Item(0)->GetSDefault("level", ""), "error");
  // The summary names the limit in seconds and says the result was discarded.
  EXPECT_EQ(sections->Item(0)->GetSDefault("summary", ""), "Zeitlimit von 1 s überschritten - Ergebnis verworfen.");
  EXPECT_EQ(sections->Item(1)->GetSDefault("level", ""), "ok");
  std::vector<TqxDiagFile> entries;
  ASSERT_TRUE(ReadDiagZip(out.Result.ZipFile, entries));
  const PJSON manifest = ParseJSONText(TextOf(Entry(entries, "manifest.json")->Data));
  const PJSON first = manifest->GetN("collectors")->Item(0);
  EXPECT_TRUE(first->GetBDefault("timedOut", false));
  // A file added before the limit stays in the manifest and in the package, while the late file
  // never arrives.
  EXPECT_EQ(first->GetN("files")->AsJSON(), R"j(["collectors\/fake-sleep\/early.txt"])j");
  EXPECT_FALSE(manifest->GetN("collectors")->Item(1)->GetBDefault("timedOut", true));
  EXPECT_FALSE(Entry(entries, "collectors/fake-sleep/late.txt"));
  EXPECT_TRUE(Entry(entries, "collectors/fake-next/next.txt"));
}

TEST(DiagRunner, CancellingEndsTheRunWithoutAPackage) {
  auto started = std::make_shared<TLatch>();
  std::atomic<int> laterRan{0};
  TRegisteredTypes types;
  // started signals that the collector is inside its loop, so Cancel hits a running collector.
  types.Add("fake-wait", "Wartend", [started](const std::shared_ptr<IqxDiagContext>& C) {
    started->Open();
    // Polls like a collector between its steps; the entry's limit bounds it.
    while (!C->Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return TqxDiagResult();
  });
  types.Add("fake-later", "Später", [&laterRan](const std::shared_ptr<IqxDiagContext>&) {
    ++laterRan;
    return TqxDiagResult();
  });
  TTempDir dir;
  // With a 600 s limit only Cancel can end the first collector within the 120 s wait.
  TqxDiagRunner runner(CatalogOf(R"j({"collectors":[{"type":"fake-wait","timeoutSec":600},{"type":"fake-later"}]})j"),
                       {}, dir.Path(), "PC", {});
  const TRunOutcome out = RunToEnd(runner, [&] {
    ASSERT_TRUE(started->Wait());
    runner.Cancel();
  });
  EXPECT_FALSE(out.Result.Success);
  EXPECT_EQ(out.Result.Error, "Die Diagnose wurde abgebrochen.");
  // After cancelling, no later entry starts and no zip is written.
  EXPECT_EQ(laterRan.load(), 0);
  EXPECT_TRUE(ZipFilesIn(dir.Path()).empty());
}

TEST(DiagRunner, AnUnwritableFolderFailsWithItsMessage) {
  TRegisteredTypes types;
  types.Add("fake-ok", "Gut", [](const std::shared_ptr<IqxDiagContext>&) { return TqxDiagResult(); });
  TTempDir dir;
  // A plain file at the target path makes creating the folder fail.
  const std::string blocker = dir.File("datei");
  ASSERT_TRUE(WriteFileBytes(blocker, BytesOf("kein Ordner")));
  TqxDiagRunner runner(CatalogOf(R"j({"collectors":[{"type":"fake-ok"}]})j"), {}, blocker, "PC", {});
  const TRunOutcome out = RunToEnd(runner);
  EXPECT_FALSE(out.Result.Success);
  // The message must start with the fixed prefix and contain the failure phrase; the text between
  // them is not checked.
  EXPECT_EQ(out.Result.Error.rfind("Das Diagnosepaket ", 0), 0u) << out.Result.Error;
  EXPECT_NE(out.Result.Error.find("konnte nicht angelegt werden."), std::string::npos) << out.Result.Error;
}

TEST(DiagPackage, TheThreeSummaryFilesByteForByte) {
  // DiagPackageEntries builds the entries straight from this input, with no runner involved.
  TqxDiagPackageInput in;
  in.Host = "PC-01";
  in.CollectedUtc = ParseISODateTime("2024-05-01T12:00:00.000Z", true);
  in.MaskedCount = 2;
  // 20971520 is 20 × 1024 × 1024.
  in.MaxPackageBytes = 20971520;
  TqxDiagSection disks;
  disks.ID = disks.TypeName = "disks";
  disks.Title = "Laufwerke";
  disks.Level = dlWarning;
  disks.Summary = "Auf einem Laufwerk wird der Platz knapp.";
  disks.Items = {{"C:", "5 GB frei von 100 GB (5 %)", dlWarning}, {"Größe", "3", dlOk}};
  disks.DurationMs = 12;
  disks.Files = {"collectors/disks/disks.txt"};
  TqxDiagSection services;
  services.ID = services.TypeName = "services";
  services.Title = "Dienste";
  services.Level = dlSkipped;
  // services has no summary, items, files or duration, which shows the defaults each file writes.
  in.Sections = {disks, services};
  in.Files = {{"collectors/disks/disks.txt", BytesOf("abc")}};

  const std::vector<TqxDiagFile> entries = DiagPackageEntries(in);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Name, "collectors/disks/disks.txt");
  EXPECT_EQ(entries[1].Name, "manifest.json");
  // Manifest key order is fixed; the sha256 is the digest of the three bytes abc.
  EXPECT_EQ(
      TextOf(entries[1].Data),
      R"j({"format":1,"catalogVersion":1,"host":"PC-01","createdUtc":"2024-05-01T12:00:00.000Z","maskedCount":2,)j"
      R"j("truncated":false,"maxPackageBytes":20971520,"collectors":[{"id":"disks","type":"disks",)j"
      R"j("title":"Laufwerke","level":"warning","durationMs":12,"timedOut":false,)j"
      R"j("files":["collectors\/disks\/disks.txt"]},{"id":"services","type":"services","title":"Dienste",)j"
      R"j("level":"skipped","durationMs":0,"timedOut":false,"files":[]}],"files":[{"name":"collectors\/disks\/disks.txt",)j"
      R"j("size":3,"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}]})j");
  EXPECT_EQ(entries[2].Name, "summary.json");
  EXPECT_EQ(TextOf(entries[2].Data),
            R"j({"host":"PC-01","collectedUtc":"2024-05-01T12:00:00.000Z","maskedCount":2,"truncated":false,)j"
            R"j("sections":[{"id":"disks","title":"Laufwerke","level":"warning",)j"
            R"j("summary":"Auf einem Laufwerk wird der Platz knapp.","items":[{"label":"C:",)j"
            R"j("value":"5 GB frei von 100 GB (5 %)","level":"warning"},{"label":"Größe","value":"3","level":"ok"}]},)j"
            R"j({"id":"services","title":"Dienste","level":"skipped","summary":"","items":[]}]})j");
  EXPECT_EQ(entries[3].Name, "summary.txt");
  // CRLF line ends, an uppercase level tag per section, two-space indents for summary and items
  // and a blank line between sections; a section without summary or items is only its header line.
  EXPECT_EQ(TextOf(entries[3].Data),
            "Diagnosepaket PC-01 - 2024-05-01T12:00:00.000Z (UTC)\r\n"
            "\r\n"
            "[WARNING] Laufwerke\r\n"
            "  Auf einem Laufwerk wird der Platz knapp.\r\n"
            "  C:                           5 GB frei von 100 GB (5 %)\r\n"
            "  Größe                        3\r\n"
            "\r\n"
            "[SKIPPED] Dienste\r\n");
  // The file name follows the host with the given UTC time packed as YYYYMMDD-HHMMSS.
  EXPECT_EQ(DiagPackageFileName("PC-01", ParseISODateTime("2024-05-01T08:09:10.000Z", true)),
            "Diagnose-PC-01-20240501-080910.zip");
}

TEST(DiagPackage, ZipRoundTripKeepsNamesAndBytes) {
  TTempDir dir;
  // Names with non-ASCII letters and an empty file must survive unchanged.
  std::vector<TqxDiagFile> files = {{"collectors/applogs/01-Praxis-Übersicht.log", BytesOf("Zeile 1\r\nZeile 2")},
                                    {"leer.txt", {}}};
  // 3 << 20 is 3,145,728 bytes, large enough for the size check below to tell compression from
  // storing.
  TBytes big(3 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>((i * 7919) >> 5);
  files.push_back({"groß.bin", big});
  // The space and ä in the zip's own path check non-ASCII file names on disk.
  const std::string zip = dir.File("Paket ä.zip");
  WriteDiagZip(zip, files);
  std::vector<TqxDiagFile> back;
  ASSERT_TRUE(ReadDiagZip(zip, back));
  ASSERT_EQ(back.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].Name);
    EXPECT_EQ(back[i].Name, files[i].Name);
    EXPECT_EQ(back[i].Data, files[i].Data);
  }
  TBytes raw;
  ASSERT_TRUE(ReadFileBytes(zip, raw));
  EXPECT_LT(raw.size(), big.size());  // compressed, not stored
  // Flipping one byte in the middle of the zip must make ReadDiagZip report failure.
  raw[raw.size() / 2] ^= 0xFF;
  ASSERT_TRUE(WriteFileBytes(zip, raw));
  EXPECT_FALSE(ReadDiagZip(zip, back));
}
