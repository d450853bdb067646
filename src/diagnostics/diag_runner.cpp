/*
 * Runs a set of catalog collectors one after another on a background thread and turns what they
 * produce into a diagnostic zip. Execute picks the entries and calls RunEntry for each one.
 * RunEntry starts the collector on a detached thread with its own TqxDiagContext, then waits on
 * the shared TqxDiagSignal until the task marks itself done, the entry's time limit passes or the
 * run is cancelled. Collectors add files through their context, which masks names and text and
 * charges each file against the package byte limit kept in TqxDiagShared under its lock. After the
 * last entry Execute copies the shared files, writes the zip into the target folder and hands the
 * outcome to OnDone.
 */
#include "diagnostics/diag_runner.h"

#include <filesystem>

#include "core/platform.h"
#include "core/types.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/unicode.h"

namespace qx {

void TqxDiagSignal::Cancel() {
  {
    // The flag is set under FLock so that a waiter cannot test it, find it false and then sleep
    // through the notify that follows.
    std::lock_guard<std::mutex> lock(FLock);
    FCancelled = true;
  }
  FWake.notify_all();
}

void TqxDiagSignal::Notify() {
  { std::lock_guard<std::mutex> lock(FLock); }
  FWake.notify_all();
}

bool TqxDiagSignal::WaitUntil(std::chrono::steady_clock::time_point ADeadline,
                              const std::function<bool()>& APredicate) {
  std::unique_lock<std::mutex> lock(FLock);
  FWake.wait_until(lock, ADeadline, [&] { return APredicate() || FCancelled.load(); });
  // The predicate is evaluated again under the lock, so a task that finished right at the deadline
  // still counts as finished, and a cancel returns false unless the task is already done.
  return APredicate();
}

namespace {

std::chrono::seconds LimitOf(const TqxDiagEntry& AEntry) {
  // A TimeoutSec of zero or less becomes 1 second, so no collector gets a deadline already passed;
  // for example 0 gives 1 s and 30 gives 30 s.
  return std::chrono::seconds(AEntry.TimeoutSec < 1 ? 1 : AEntry.TimeoutSec);
}

// A name inside the package: forward slashes, no "..", no leading slash.
std::string PackageName(const std::string& AName) {
  std::string n = AName;
  for (char& c : n)
    if (c == '\\') c = '/';
  // Each ".." becomes "_", and the search restarts from the front: "a/../b" gives "a/_/b" and
  // "..." gives "_.".
  for (size_t p; (p = n.find("..")) != std::string::npos;) n.replace(p, 2, "_");
  const size_t first = n.find_first_not_of('/');
  // Leading slashes are dropped, so "//x/y" gives "x/y"; a name made only of slashes becomes empty
  // and then "_".
  n = first == std::string::npos ? std::string() : n.substr(first);
  return n.empty() ? "_" : n;
}

// One collector's run on its own thread. Everything it touches is owned here, so the
// runner may walk away from it.
struct TCollectTask {
  // The runner's wait predicate reads Done and the collector thread writes it, both under
  // TqxDiagSignal's lock; the other fields are filled in the same locked block before Done is set.
  bool Done = false;  // under the signal's lock
  bool Failed = false;
  std::string Error;
  TqxDiagResult Result;
};

}  // namespace

TqxDiagContext::TqxDiagContext(std::shared_ptr<TqxDiagShared> AShared, TqxDiagEntry AEntry)
    : FShared(std::move(AShared)),
      FEntry(std::move(AEntry)),
      FDeadline(std::chrono::steady_clock::now() + LimitOf(FEntry)) {}

std::string TqxDiagContext::ExpandPath(const std::string& APath) {
  return ExpandDiagPlaceholders(APath, FShared->Placeholders);
}

std::string TqxDiagContext::Mask(const std::string& AText) { return FShared->Masker->Mask(AText); }

bool TqxDiagContext::Cancelled() {
  // Collectors poll this to stop early: it is true when the runner abandoned them, the whole run
  // was cancelled or this entry's own time limit has passed.
  return FAbandoned.load() || FShared->Cancel->Cancelled() || std::chrono::steady_clock::now() >= FDeadline;
}

bool TqxDiagContext::AddText(const std::string& AName, const std::string& AText) {
  // This first check happens before masking, so no masking work is spent on a file that would be
  // refused anyway.
  if (Cancelled()) return false;
  // Names reach the technician as well: masked like the text.
  TqxDiagFile file{"collectors/" + FEntry.ID + "/" + PackageName(Mask(AName)), BytesOf(Mask(AText))};
  std::lock_guard<std::mutex> lock(FShared->Lock);
  // The flag is checked again under the lock that Abandon also takes, so once Abandon has returned
  // no further file of this collector gets in.
  if (FAbandoned.load()) return false;
  const int64_t size = static_cast<int64_t>(file.Data.size());
  // The limit covers the sum over all collectors. A file that would cross it is refused whole and
  // marks the package truncated, while a later, smaller file may still fit: with MaxBytes 1000 and
  // TotalBytes 900, a 200-byte file is refused and a 50-byte one accepted.
  if (FShared->TotalBytes + size > FShared->MaxBytes) {
    FShared->Truncated = true;
    return false;
  }
  FShared->TotalBytes += size;
  FFileNames.push_back(file.Name);
  FShared->Files.push_back(std::move(file));
  return true;
}

void TqxDiagContext::Abandon() {
  std::lock_guard<std::mutex> lock(FShared->Lock);
  // Setting the flag under the shared lock keeps it from landing in the middle of an AddText that
  // has already passed its check.
  FAbandoned = true;
}

std::vector<std::string> TqxDiagContext::FileNames() {
  std::lock_guard<std::mutex> lock(FShared->Lock);
  return FFileNames;
}

TqxDiagRunner::TqxDiagRunner(TqxDiagCatalog ACatalog, std::vector<std::string> ASelected, std::string AFolder,
                             std::string AHostName, const TqxDiagPlaceholders& APlaceholders)
    : FCatalog(std::move(ACatalog)),
      FSelected(std::move(ASelected)),
      FFolder(std::move(AFolder)),
      FHostName(std::move(AHostName)),
      FCancel(std::make_shared<TqxDiagSignal>()) {
  // Names are upper-cased once here, which gives TqxDiagShared the upper-case placeholder names
  // its field declares.
  for (const auto& [name, value] : APlaceholders) FPlaceholders.emplace_back(AsciiUpper(name), value);
}

TqxDiagRunner::~TqxDiagRunner() {
  Cancel();
  // Cancel comes first so that Execute stops between entries and any pending wait wakes up; the
  // join waits only for the runner thread, never for detached collector threads.
  if (FThread.joinable()) FThread.join();
}

void TqxDiagRunner::Start() {
  // A second Start does nothing, since FThread stays joinable until the destructor joins it.
  if (!FThread.joinable()) FThread = std::thread([this] { Execute(); });
}

void TqxDiagRunner::Cancel() { FCancel->Cancel(); }

TqxDiagSection TqxDiagRunner::RunEntry(const std::shared_ptr<TqxDiagShared>& AShared, const TqxDiagEntry& AEntry) {
  TqxDiagSection s;
  s.ID = AEntry.ID;
  s.TypeName = AEntry.TypeName;
  s.Title = AEntry.Title;
  const auto started = std::chrono::steady_clock::now();
  auto context = std::make_shared<TqxDiagContext>(AShared, AEntry);
  std::shared_ptr<IqxDiagCollector> collector;
  TqxDiagResult result;
  // An unknown type, or a factory that returns null, gives a skipped section instead of an error.
  if (!TqxDiagRegistry::TryCreate(AEntry.TypeName, AEntry.Config, collector)) {
    result.Level = dlSkipped;
    result.Summary = "Sammler nicht verfügbar.";
  } else {
    auto task = std::make_shared<TCollectTask>();
    const std::shared_ptr<TqxDiagSignal> signal = FCancel;
    // The lambda holds shared pointers to the task, signal, collector and context, so all of them
    // outlive RunEntry when a timed-out collector keeps running.
    std::thread([task, signal, collector, context] {
      SetCurrentThreadName("qxDiagCollect");
      TqxDiagResult r;
      bool failed = false;
      std::string error;
      try {
        r = collector->Collect(context);
      } catch (const std::exception& e) {
        failed = true;
        error = e.what();
      } catch (...) {
        failed = true;
        error = "unbekannter Fehler";
      }
      {
        // The result is written under the signal's lock, the same lock the runner's wait predicate
        // runs under.
        std::lock_guard<std::mutex> lock(signal->Lock());
        task->Result = std::move(r);
        task->Failed = failed;
        task->Error = std::move(error);
        task->Done = true;
      }
      signal->Notify();
    }).detach();
    // The deadline counts from started, so the time spent creating the collector counts against
    // the limit; the wait also returns false on a cancel while the task is still running.
    const bool finished = FCancel->WaitUntil(started + LimitOf(AEntry), [&] { return task->Done; });
    if (!finished) {
      // Left running on its own thread; what it adds from now on is dropped.
      context->Abandon();
      result.Level = dlError;
      result.Summary = Format("Zeitlimit von %d s überschritten - Ergebnis verworfen.", AEntry.TimeoutSec);
      // Only a real timeout sets TimedOut; a wait cut short by a cancel leaves it false, and
      // Execute then reports the run as cancelled.
      s.TimedOut = !FCancel->Cancelled();
    } else {
      // The lock pairs these reads of the task fields with the collector thread's locked writes.
      std::lock_guard<std::mutex> lock(FCancel->Lock());
      if (task->Failed) {
        result.Level = dlError;
        result.Summary = "Fehler: " + task->Error;
      } else {
        result = std::move(task->Result);
      }
    }
  }
  s.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  s.Level = result.Level;
  // Summary, captions and values are masked here because collectors build them directly, without
  // going through AddText.
  s.Summary = AShared->Masker->Mask(result.Summary);
  // Captions too: collectors put file and service names there.
  for (TqxDiagItem& i : result.Items)
    s.Items.push_back({AShared->Masker->Mask(i.Caption), AShared->Masker->Mask(i.Value), i.Level});
  // Only the files this entry's AddText accepted are listed here.
  s.Files = context->FileNames();
  return s;
}

void TqxDiagRunner::Execute() {
  SetCurrentThreadName("qxDiagRunner");
  TqxDiagRunResult result;
  try {
    // One TqxDiagShared serves the whole run, including the masker built from the catalog's
    // patterns; abandoned collectors may keep it alive after Execute returns.
    auto shared = std::make_shared<TqxDiagShared>(
        FCatalog.MaxPackageBytes, std::make_unique<TqxDiagMasker>(FCatalog.MaskPatterns, FCatalog.MaskReplace),
        FPlaceholders, FCancel);
    std::vector<const TqxDiagEntry*> chosen;
    for (const TqxDiagEntry& e : FCatalog.Entries) {
      bool take = FSelected.empty();
      // An entry is taken when the selection is empty or any selected ID equals its ID ignoring
      // ASCII case; catalog order is kept, and a duplicate ID in the selection does not run an
      // entry twice.
      for (const std::string& id : FSelected) take = take || SameTextAscii(id, e.ID);
      if (take) chosen.push_back(&e);
    }
    TqxDiagPackageInput package;
    package.Host = FHostName;
    package.CatalogVersion = FCatalog.Version;
    package.MaxPackageBytes = FCatalog.MaxPackageBytes;
    // Cancel is checked before each entry, so the running entry ends or is abandoned and no
    // further entry starts.
    for (size_t i = 0; i < chosen.size() && !FCancel->Cancelled(); ++i) {
      // The index is 1-based: the first of three entries is reported as (1, 3, title).
      if (OnProgress) OnProgress(static_cast<int>(i + 1), static_cast<int>(chosen.size()), chosen[i]->Title);
      package.Sections.push_back(RunEntry(shared, *chosen[i]));
    }
    // A cancel wins even when it arrives after the last entry completed; no zip is written then.
    if (FCancel->Cancelled()) {
      result.Error = "Die Diagnose wurde abgebrochen.";
    } else {
      package.CollectedUtc = NowUtcDateTime();
      {
        // These fields are read under the shared lock that every AddText holds while it changes
        // them.
        std::lock_guard<std::mutex> lock(shared->Lock);
        package.Files = shared->Files;
        package.Truncated = shared->Truncated;
      }
      package.MaskedCount = shared->Masker->MaskedCount();
      std::error_code ec;
      // Errors land in ec and are not checked, so a folder that cannot be created shows up only
      // when the zip is written.
      std::filesystem::create_directories(PathFromUtf8(FFolder), ec);
      const std::string zip = Utf8FromPath(
          PathFromUtf8(FFolder) / PathFromUtf8(DiagPackageFileName(FHostName, UtcToLocal(package.CollectedUtc))));
      WriteDiagZip(zip, DiagPackageEntries(package));
      result.Success = true;
      result.ZipFile = zip;
      result.Summary = DiagSummaryDocument(package);
      result.MaskedCount = package.MaskedCount;
    }
  } catch (const std::exception& e) {
    // The result is reset so that a half-filled one, for example with Success already true, never
    // goes out together with an error.
    result = TqxDiagRunResult();
    result.Error = e.what();
  }
  if (OnDone) OnDone(result);
}

}  // namespace qx
