/*
 * Runs the Windows diagnostic collectors for real and checks the zip that TqxDiagRunner writes:
 * the manifest names, sizes and SHA-256 hashes against the entries, the summary sections, and each
 * collector's file. RunCatalog starts a runner, waits for its OnDone callback and reads the zip
 * back. EntryText and Section give fallback values instead of failing, so a missing entry shows up
 * in an assertion. The registry entries, the loopback sockets and a UTF-16 log held open for
 * writing are set up before a run and torn down after it, and the collectors are registered once
 * per test suite.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/win/scoped_handle.h"
#include "core/win/win_text.h"
#include "diag_fakes.h"
#include "diagnostics/diag_runner.h"
#include "diagnostics/win/windows_collectors.h"
#include "host/win/system_info.h"
#include "test_support.h"
#include "utils/file_io.h"
#include "utils/hash.h"

using namespace qx;
using namespace qx::test;

namespace {

struct TRun {
  TqxDiagRunResult Result;
  std::vector<TqxDiagFile> Entries;
  // Wall time of the run in milliseconds, printed for the record.
  int64_t Ms = 0;
};

// Runs a catalog to its end (bounded wait as a hang guard) and reads the zip back.
TRun RunCatalog(const TqxDiagCatalog& ACatalog, const std::string& AFolder, const TqxDiagPlaceholders& APlaceholders) {
  // The latch and the result live in shared_ptrs that the callback captures by value, so they stay
  // alive however long the runner keeps the callback.
  auto done = std::make_shared<TLatch>();
  auto out = std::make_shared<TqxDiagRunResult>();
  const auto start = std::chrono::steady_clock::now();
  TqxDiagRunner runner(ACatalog, {}, AFolder, "WINEPC", APlaceholders);
  runner.OnDone = [done, out](const TqxDiagRunResult& AResult) {
    *out = AResult;
    done->Open();
  };
  runner.Start();
  TRun run;
  // The wait is capped at 300 seconds. On a timeout the test fails, but the default result is
  // still returned, with Success false.
  EXPECT_TRUE(done->Wait(std::chrono::seconds(300))) << "run did not finish";
  run.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  run.Result = *out;
  // The zip is read only after a successful run; otherwise Entries stays empty.
  if (run.Result.Success) {
    EXPECT_TRUE(ReadDiagZip(run.Result.ZipFile, run.Entries)) << run.Result.ZipFile;
  }
  return run;
}

TqxDiagCatalog CatalogOf(const std::string& AJson) {
  TqxDiagCatalog c;
  std::string error;
  EXPECT_TRUE(TqxDiagCatalog::Parse(AJson, c, error)) << error;
  return c;
}

std::string EntryText(const TRun& ARun, const std::string& AName) {
  for (const TqxDiagFile& e : ARun.Entries)
    if (e.Name == AName) return TextOf(e.Data);
  // The marker names the missing entry, so a failed comparison shows which file was absent.
  return "<fehlt: " + AName + ">";
}

PJSON Section(const TRun& ARun, const std::string& AId) {
  const PJSON sections = ARun.Result.Summary ? ARun.Result.Summary->GetN("sections") : nullptr;
  for (size_t i = 0; sections && i < sections->Length(); ++i)
    if (sections->Item(i)->GetSDefault("id", "") == AId) return sections->Item(i);
  // Returns an empty object when there is no summary or no section with that id.
  return NewJSONObject();
}

// What wine answered, for the record.
void Print(const TRun& ARun) {
  const PJSON sections = ARun.Result.Summary ? ARun.Result.Summary->GetN("sections") : nullptr;
  for (size_t i = 0; sections && i < sections->Length(); ++i) {
    const PJSON s = sections->Item(i);
    std::printf("[%s] %s: %s\n", s->GetSDefault("level", "").c_str(), s->GetSDefault("id", "").c_str(),
                s->GetSDefault("summary", "").c_str());
    const PJSON items = s->GetN("items");
    // Prints at most 8 items per section.
    for (size_t j = 0; items && j < items->Length() && j < 8; ++j)
      std::printf("    %s = %s (%s)\n", items->Item(j)->GetSDefault("label", "").c_str(),
                  items->Item(j)->GetSDefault("value", "").c_str(), items->Item(j)->GetSDefault("level", "").c_str());
  }
  std::printf("run: %lld ms\n", static_cast<long long>(ARun.Ms));
}

std::string HexOf(const TBytes& AData) {
  std::string r;
  // Two lowercase hex digits per byte, the form compared with the manifest's sha256 text.
  for (uint8_t b : AData) r += Format("%.2x", b);
  return r;
}

class DiagWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterDiagCollectors(); }
  TTempDir FDir;
};

// An uninstall entry for the apps collector to find (or to leave out), removed afterwards.
class TUninstallEntry {
 public:
  // Creates the key under Uninstall in the registry view chosen by AView (0 uses the default
  // view). Each string value's byte count includes the terminating null: (size + 1) *
  // sizeof(wchar_t).
  TUninstallEntry(HKEY ARoot, REGSAM AView, const std::wstring& AKey,
                  std::vector<std::pair<std::wstring, std::wstring>> AValues, DWORD ASystemComponent = 0)
      : FRoot(ARoot), FView(AView), FKey(L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + AKey) {
    TqxScopedRegKey key;
    EXPECT_EQ(RegCreateKeyExW(ARoot, FKey.c_str(), 0, nullptr, 0, KEY_WRITE | AView, nullptr, key.Receive(), nullptr),
              ERROR_SUCCESS);
    for (const auto& [name, value] : AValues)
      RegSetValueExW(key.Get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    // SystemComponent is written as a DWORD only when it is nonzero.
    if (ASystemComponent)
      RegSetValueExW(key.Get(), L"SystemComponent", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ASystemComponent),
                     sizeof ASystemComponent);
  }
  // Deleted in the same registry view it was created in.
  ~TUninstallEntry() { RegDeleteKeyExW(FRoot, FKey.c_str(), FView, 0); }

 private:
  HKEY FRoot;
  REGSAM FView;
  std::wstring FKey;
};

}  // namespace

TEST_F(DiagWindows, BuiltInCatalogGivesAReadableZipWithMatchingHashes) {
  // Four entries: one per user, one in the 32-bit view, one marked as a system component and one
  // with a ParentKeyName. The first two must be listed and the last two left out.
  const TUninstallEntry user(HKEY_CURRENT_USER, 0, L"QxDiagTest",
                             {{L"DisplayName", L"Fernwartung Testprogramm Ä"},
                              {L"DisplayVersion", L"1.2"},
                              {L"Publisher", L"velmora"},
                              {L"InstallDate", L"20240501"}});
  const TUninstallEntry wow(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"QxDiagTest32",
                            {{L"DisplayName", L"Fernwartung 32 Bit"}, {L"DisplayVersion", L"3.0"}});
  const TUninstallEntry hidden(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"QxDiagHidden",
                               {{L"DisplayName", L"Fernwartung Bestandteil"}}, 1);
  const TUninstallEntry update(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"QxDiagUpdate",
                               {{L"DisplayName", L"Fernwartung Update"}, {L"ParentKeyName", L"QxDiagTest32"}});
  const TRun run = RunCatalog(TqxDiagCatalog::BuiltIn(), FDir.File("Diagnose"), {{"TEMP", FDir.Path()}});
  Print(run);
  ASSERT_TRUE(run.Result.Success) << run.Result.Error;
  // The zip holds the manifest's files first, then three more entries with manifest.json third
  // from the end, so the file count plus 3 equals the entry count.
  ASSERT_GE(run.Entries.size(), 4u);
  EXPECT_EQ(run.Entries[run.Entries.size() - 3].Name, "manifest.json");
  const PJSON manifest = ParseJSONText(EntryText(run, "manifest.json"));
  ASSERT_TRUE(manifest);
  const PJSON files = manifest->GetN("files");
  ASSERT_EQ(files->Length() + 3, run.Entries.size());
  // Manifest order must match zip order, entry by entry.
  for (size_t i = 0; i < files->Length(); ++i) {
    SCOPED_TRACE(files->Item(i)->GetSDefault("name", ""));
    EXPECT_EQ(files->Item(i)->GetSDefault("name", ""), run.Entries[i].Name);
    EXPECT_EQ(files->Item(i)->GetIDefault("size", -1), static_cast<int64_t>(run.Entries[i].Data.size()));
    EXPECT_EQ(files->Item(i)->GetSDefault("sha256", ""), HexOf(Sha256(run.Entries[i].Data)));
  }
  EXPECT_EQ(EntryText(run, "summary.json"), run.Result.Summary->AsJSON());

  // The system report as a file of its own, indented.
  const PJSON report = ParseJSONText(EntryText(run, "collectors/sysinfo/sysinfo.json"));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->GetN("sections")->Item(0)->GetSDefault("title", ""), "System");
  // The system report is written indented, with CRLF line ends and two-space indentation.
  EXPECT_NE(EntryText(run, "collectors/sysinfo/sysinfo.json").find("\r\n  \"sections\": ["), std::string::npos);
  EXPECT_NE(Section(run, "sysinfo")->GetN("items")->AsJSON().find("Laufzeit seit Neustart"), std::string::npos);

  const std::string apps = EntryText(run, "collectors/apps/apps.tsv");
  // One row per program with name, version, publisher and install date separated by tabs, ending
  // in CRLF. The 32-bit entry has no publisher or date, so it gives two empty fields.
  EXPECT_NE(apps.find("Fernwartung 32 Bit\t3.0\t\t\r\nFernwartung Testprogramm Ä\t1.2\tvelmora\t20240501\r\n"),
            std::string::npos)
      << apps;
  EXPECT_EQ(apps.find("Fernwartung Bestandteil"), std::string::npos) << apps;
  EXPECT_EQ(apps.find("Fernwartung Update"), std::string::npos) << apps;
  EXPECT_NE(EntryText(run, "collectors/disks/disks.txt").find("C: "), std::string::npos);
  EXPECT_NE(EntryText(run, "collectors/processes/processes.tsv").find("test_diag_windows.exe\t"), std::string::npos);
  EXPECT_EQ(Section(run, "processes")->GetN("items")->Item(0)->GetSDefault("label", ""), "Prozesse");

  // No gateway known: the target is skipped and the rest still counts as reachable.
  const PJSON net = Section(run, "net");
  EXPECT_EQ(net->GetN("items")->Item(0)->AsJSON(),
            R"({"label":"Gateway","value":"kein Ziel bekannt","level":"skipped"})");
  EXPECT_EQ(net->GetSDefault("summary", ""), "Alle Ziele erreichbar.");

  // Whatever wine's event log gives, the section says it in the collector's own words.
  const PJSON eventlog = Section(run, "eventlog");
  const std::string summary = eventlog->GetSDefault("summary", "");
  // The event log's content depends on the system, so any of the collector's three summary forms
  // is accepted.
  EXPECT_TRUE(summary.rfind("Ereignisprotokoll nicht lesbar: ", 0) == 0 ||
              summary == "Keine Fehler in den letzten 24 Stunden." ||
              summary.find("Fehler in den letzten 24") != std::string::npos)
      << summary;
  const PJSON items = eventlog->GetN("items");
  for (size_t i = 0; items && i < items->Length(); ++i) {
    const std::string value = items->Item(i)->GetSDefault("value", "");
    EXPECT_TRUE(value.rfind("nicht lesbar: ", 0) == 0 || value.find(" Fehler, ") != std::string::npos ||
                items->Item(i)->GetSDefault("label", "") == "Fehler der letzten 24 Stunden")
        << value;
  }
}

TEST_F(DiagWindows, ServicesAndHotfixesFromWine) {
  // The first collector matches every service; the second uses a pattern that matches none, and
  // its section id gets the suffix "-2".
  const TRun run =
      RunCatalog(CatalogOf(R"({"collectors":[{"type":"services","names":["*"]},)"
                           R"({"type":"services","names":["KeinDienstDieserArt*"]},{"type":"hotfixes"}]})"),
                 FDir.Path(), {});
  Print(run);
  ASSERT_TRUE(run.Result.Success) << run.Result.Error;
  const std::string all = EntryText(run, "collectors/services/services.tsv");
  EXPECT_NE(all.find("\tläuft\r\n"), std::string::npos) << all;
  EXPECT_EQ(Section(run, "services-2")->GetN("items")->AsJSON(),
            R"([{"label":"KeinDienstDieserArt*","value":"keine passenden Dienste","level":"warning"}])");
  const std::string build = Section(run, "hotfixes")->GetN("items")->Item(0)->GetSDefault("value", "");
  EXPECT_FALSE(build.empty());
  // The build shown in the hotfixes section must open the first line of windows.txt.
  EXPECT_EQ(EntryText(run, "collectors/hotfixes/windows.txt").rfind("Windows-Build: " + build + "\r\n", 0), 0u);
}

TEST_F(DiagWindows, NetReachesAListeningPortAndIsRefusedByAClosedOne) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  // Port 0 in a zeroed sockaddr_in lets the system choose a free loopback port, which getsockname
  // reads back.
  auto bound = [] {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int size = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    return std::make_pair(s, static_cast<int>(ntohs(a.sin_port)));
  };
  auto [listener, openPort] = bound();
  ASSERT_EQ(listen(listener, 4), 0);
  // The second socket is bound and then closed, so its port is free but nobody listens there, and
  // a connection there is refused.
  auto [spare, closedPort] = bound();
  closesocket(spare);  // nobody listens there any more

  const TqxProbeResult open = ProbeTarget("127.0.0.1", openPort, 3000);
  EXPECT_EQ(open.Text.rfind("erreichbar, Verbindung ", 0), 0u) << open.Text;
  EXPECT_EQ(open.Level, dlOk);
  const TqxProbeResult closed = ProbeTarget("127.0.0.1", closedPort, 3000);
  EXPECT_EQ(closed.Text, "Verbindung abgewiesen");
  EXPECT_EQ(closed.Level, dlError);

  const TRun run =
      RunCatalog(CatalogOf(Format(
                     R"({"collectors":[{"type":"net","timeoutMs":3000,"targets":[)"
                     R"({"name":"offen","host":"{GATEWAY}","port":%d},{"name":"zu","host":"127.0.0.1","port":%d}]}]})",
                     openPort, closedPort)),
                 FDir.Path(), {{"GATEWAY", "127.0.0.1"}});
  Print(run);
  // The listener stays open until the run has probed it.
  closesocket(listener);
  WSACleanup();
  ASSERT_TRUE(run.Result.Success) << run.Result.Error;
  const PJSON net = Section(run, "net");
  // One refused target is enough for the "at least one unreachable" summary.
  EXPECT_EQ(net->GetSDefault("summary", ""), "Mindestens ein Ziel ist nicht erreichbar.");
  const std::string text = EntryText(run, "collectors/net/net.txt");
  EXPECT_NE(text.find(Format("offen (127.0.0.1:%d): erreichbar, Verbindung ", openPort)), std::string::npos) << text;
  EXPECT_NE(text.find(Format("zu (127.0.0.1:%d): Verbindung abgewiesen\r\n", closedPort)), std::string::npos) << text;
  EXPECT_NE(text.find("Proxy: "), std::string::npos);
}

TEST_F(DiagWindows, AppLogsReadAFolderWithAUtf16FileStillOpenForWriting) {
  const std::filesystem::path logs = PathFromUtf8(FDir.File("Praxis Logs"));
  std::filesystem::create_directories(logs);
  std::u16string text;
  for (int i = 0; i < 200; ++i) text += u"Zeile " + Utf8ToUtf16(std::to_string(i)) + u": Größe ok\r\n";
  text += u"FEHLER: Verbindung zu max@praxis.de verloren\r\n";
  // UTF-16LE with the FF FE byte-order mark; each char16_t is written low byte first.
  std::string bytes("\xFF\xFE", 2);
  for (char16_t c : text) bytes += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  bytes += 'A';  // half a character the application has begun to write: the file size is odd
  ASSERT_TRUE(WriteFileBytes(Utf8FromPath(logs / "praxis.log"), BytesOf(bytes)));
  // The application keeps writing its log while the collector reads it.
  TqxScopedKernelHandle writer(CreateFileW((logs / "praxis.log").wstring().c_str(), GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(writer.Valid());

  // 1 KB from the end of an odd-sized file starts at an odd byte.
  const TRun run = RunCatalog(CatalogOf(R"({"collectors":[{"type":"applogs","paths":["{APPDIR}\\Praxis Logs\\"],)"
                                        R"("tailKB":1,"errorPattern":"^fehler"}]})"),
                              FDir.Path(), {{"APPDIR", Utf8FromWide(std::filesystem::path(FDir.Path()).wstring())}});
  Print(run);
  ASSERT_TRUE(run.Result.Success) << run.Result.Error;
  const std::string tail = EntryText(run, "collectors/applogs/01-praxis.log");
  EXPECT_TRUE(tail.ends_with("99: Größe ok\r\nFEHLER: Verbindung zu *** verloren\r\n")) << tail;
  EXPECT_EQ(tail.rfind("Zeile ", 0), 0u) << tail;  // starts with a whole line
  EXPECT_EQ(Section(run, "applogs")->GetSDefault("summary", ""), "1 Logdateien, 1 Fehlerzeilen.");
}

TEST_F(DiagWindows, EventLogCollectorAnswersInItsOwnWords) {
  TFakeContext ctx(ConfigOf(R"({"logs":["Application","System"],"levels":["error","warning"],"days":7,"max":50})"));
  TqxEventLogCollector collector(ctx.Config());
  // The shared_ptr has a no-op deleter because ctx lives on the stack.
  const TqxDiagResult r = collector.Collect(std::shared_ptr<IqxDiagContext>(&ctx, [](IqxDiagContext*) {}));
  std::printf("eventlog: [%s] %s\n", DiagLevelName(r.Level).c_str(), r.Summary.c_str());
  for (const TqxDiagItem& i : r.Items) std::printf("    %s = %s\n", i.Caption.c_str(), i.Value.c_str());
  // When the log as a whole is unreadable, the result is an error with no items.
  if (r.Summary.rfind("Ereignisprotokoll nicht lesbar: ", 0) == 0) {
    EXPECT_EQ(r.Level, dlError);
    EXPECT_TRUE(r.Items.empty());
    return;
  }
  // The first two items follow the configured log order; an unreadable log gives a warning, and a
  // readable one writes its own tsv file.
  ASSERT_GE(r.Items.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(r.Items[i].Caption);
    EXPECT_EQ(r.Items[i].Caption, i == 0 ? "Application" : "System");
    const bool unreadable = r.Items[i].Value.rfind("nicht lesbar: ", 0) == 0;
    EXPECT_EQ(r.Items[i].Level, unreadable ? dlWarning : dlOk);
    if (!unreadable) {
      EXPECT_NE(ctx.FileText("eventlog-" + r.Items[i].Caption + ".tsv"), "<fehlt>");
    }
  }
}

TEST(SystemInfoWindows, ReportOfThisPc) {
  // The version string passed in must appear as the "Fernwartung" item.
  const PJSON report = qxCollectSystemInfo("9.8.7.6");
  std::printf("%s\n", report->AsJSON(true).c_str());
  const PJSON sections = report->GetN("sections");
  ASSERT_EQ(sections->Length(), 5u);
  const char* titles[] = {"System", "Windows", "Hardware", "Laufwerke", "Netzwerk"};
  // Five sections in this exact order.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(sections->Item(i)->GetSDefault("title", ""), titles[i]);
  const std::string system = sections->Item(0)->GetN("items")->AsJSON();
  wchar_t name[256] = {};
  GetEnvironmentVariableW(L"COMPUTERNAME", name, 256);
  EXPECT_NE(system.find(R"({"label":"Rechnername","value":")" + Utf8FromWide(name) + "\"}"), std::string::npos)
      << system;
  EXPECT_NE(system.find(R"({"label":"Fernwartung","value":"9.8.7.6"})"), std::string::npos);
  EXPECT_NE(system.find("\"Läuft seit\""), std::string::npos);
  // The test system is expected to report a 64-bit architecture.
  EXPECT_NE(sections->Item(1)->GetN("items")->AsJSON().find("\"Architektur\",\"value\":\"64 Bit\""), std::string::npos);
  EXPECT_NE(sections->Item(2)->GetN("items")->AsJSON().find("\"Arbeitsspeicher\""), std::string::npos);
  EXPECT_EQ(report->GetSDefault("collectedUtc", "").size(), 24u);
}
