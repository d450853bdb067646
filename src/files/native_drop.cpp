/*
 * Lets the shell copy files listed by the service into a folder with its own dialog while their
 * bytes are still arriving through file transfers. TqxNativeDropGroups keeps which group IDs were
 * announced and which finished. ProcessDropList runs lists one after another. RunNativeDrop checks
 * each entry, backs up existing files the drop would overwrite, and gives the shell a fetch
 * callback. That callback hands out a stream over the growing partial file, or over a file that
 * already arrived. Afterwards, originals the shell left incomplete are copied back, the group's
 * transfers are aborted, and the group folder is removed.
 */
#include "files/native_drop.h"

#include <filesystem>
#include <system_error>

#include "files/file_platform.h"
#include "files/file_policy.h"
#include "utils/error_text.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/unicode.h"

namespace qx {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kPollMs = 15;
constexpr size_t kCopyBlock = 1 << 20;
const char* const kBadPath = "Der Pfad einer Datei im gezogenen Ordner ist nicht zulässig.";

// Relative paths here use backslashes, and the part after the last one is the name. For example,
// "a\b\c.txt" gives "c.txt".
std::string LastSegment(const std::string& ARelative) {
  const size_t slash = ARelative.rfind('\\');
  return slash == std::string::npos ? ARelative : ARelative.substr(slash + 1);
}

bool IsFile(const std::string& APath) {
  std::error_code ec;
  return fs::is_regular_file(PathFromUtf8(APath), ec);
}

// "name (Original).ext", then "name (Original n).ext", next to the file.
std::string FreeOriginalName(const std::string& ATarget) {
  const fs::path target = PathFromUtf8(ATarget);
  const std::string name = Utf8FromPath(target.filename());
  const size_t dot = name.rfind('.');
  // A leading dot is not an extension: ".profile" keeps its whole name as stem. Only the last dot
  // counts, so "x.tar.gz" gives stem "x.tar" and extension ".gz".
  const bool hasExt = dot != std::string::npos && dot != 0;
  const std::string stem = hasExt ? name.substr(0, dot) : name, ext = hasExt ? name.substr(dot) : std::string();
  std::error_code ec;
  fs::path candidate = target.parent_path() / PathFromUtf8(Format("%s (Original)%s", stem, ext));
  // A symlink counts as taken even when it is dangling, because exists follows links. For example,
  // n runs 1, 2, … until "name (Original n).ext" is free.
  for (int32_t n = 1; fs::exists(candidate, ec) || fs::is_symlink(candidate, ec); ++n)
    candidate = target.parent_path() / PathFromUtf8(Format("%s (Original %d)%s", stem, n, ext));
  return Utf8FromPath(candidate);
}

}  // namespace

std::string JoinRelative(const std::string& AFolder, const std::string& ARelative) {
  // Backslashes become slashes before joining, then make_preferred turns the separators into the
  // platform's own.
  std::string rel = ARelative;
  for (char& c : rel)
    if (c == '\\') c = '/';
  return Utf8FromPath((PathFromUtf8(AFolder) / PathFromUtf8(rel)).make_preferred());
}

bool TqxNativeDropGroups::Holds(const std::vector<std::string>& AList, const std::string& AGroup) {
  // The match ignores ASCII case, so IDs that differ only in case count as one group.
  for (const auto& g : AList)
    if (SameTextAscii(g, AGroup)) return true;
  return false;
}

bool TqxNativeDropGroups::Announce(const std::string& AGroup) {
  // Returns true only for a valid ID not yet announced. Both lists only grow and are never pruned
  // here.
  if (!IsValidGroupID(AGroup)) return false;
  std::lock_guard<std::mutex> lock(FLock);
  if (Holds(FGroups, AGroup)) return false;
  FGroups.push_back(AGroup);
  return true;
}

bool TqxNativeDropGroups::IsNativeDropGroup(const std::string& AGroup, bool& AFinished) {
  AFinished = false;
  if (AGroup.empty()) return false;
  std::lock_guard<std::mutex> lock(FLock);
  // AFinished is filled in even for a group that was never announced; the return value tells
  // whether it was announced.
  AFinished = Holds(FFinished, AGroup);
  return Holds(FGroups, AGroup);
}

void TqxNativeDropGroups::MarkFinished(const std::string& AGroup) {
  std::lock_guard<std::mutex> lock(FLock);
  if (!Holds(FFinished, AGroup)) FFinished.push_back(AGroup);
}

TqxNativeDrop::TqxNativeDrop(std::shared_ptr<TqxFileTransferService> AService, std::string ADropFolder,
                             std::string AIncomingFolder, TqxNativeDropEnv AEnv, TqxLogEvent ALog,
                             std::shared_ptr<IqxRemoteClock> AClock)
    : FService(std::move(AService)),
      FDropFolder(std::move(ADropFolder)),
      FIncomingFolder(std::move(AIncomingFolder)),
      FEnv(std::move(AEnv)),
      FLog(std::move(ALog)),
      FClock(AClock ? std::move(AClock) : DefaultClock()) {}

void TqxNativeDrop::Log(const std::string& AText) {
  if (FLog) FLog(AText);
}

void TqxNativeDrop::KeepAlive() {
  try {
    if (FEnv.KeepAlive) FEnv.KeepAlive();
  } catch (...) {
    // A session that stumbles while the shell copies must not end the copy here.
  }
}

std::string TqxNativeDrop::GroupFolder(const std::string& AGroup) const { return JoinRelative(FDropFolder, AGroup); }
std::string TqxNativeDrop::BackupRoot(const std::string& AGroup) const {
  // Backups go into a sibling folder named after the group plus ".orig". That keeps them out of
  // the group folder, which remove_all deletes at the end of a run.
  return JoinRelative(FDropFolder, AGroup + ".orig");
}

bool TqxNativeDrop::AcceptDropList(const PJSON& ABody) {
  // A missing body gives false; otherwise Announce decides.
  return ABody && FGroups.Announce(ABody->GetSDefault("group", ""));
}

void TqxNativeDrop::ProcessDropList(const PJSON& ABody) {
  // The shell's copy pumps messages, so another list can arrive while one runs.
  if (FRunning) {
    // A queued list runs later in the outer call's loop below, not here.
    FPending.push_back(ABody);
    return;
  }
  FRunning = true;
  // This clears FRunning on every exit, including an exception from RunNativeDrop, so later lists
  // are not queued forever.
  struct TClear {
    bool& Flag;
    ~TClear() { Flag = false; }
  } clear{FRunning};
  RunNativeDrop(ABody);
  while (!FPending.empty()) {
    PJSON next = FPending.front();
    FPending.pop_front();
    RunNativeDrop(next);
  }
}

void TqxNativeDrop::RunNativeDrop(const PJSON& ABody) {
  const std::string group = ABody ? ABody->GetSDefault("group", "") : std::string();
  std::vector<TqxDropOriginal> originals;
  std::vector<bool> complete;
  std::string target;
  try {
    std::vector<TqxVirtualFile> entries;
    std::vector<std::string> rels;
    // Without a service or an entries array, nothing is collected and the run goes straight to
    // cleanup.
    if (FService && ABody && ABody->_hasArray("entries")) {
      PJSON list = ABody->GetN("entries");
      for (size_t i = 0; i < list->Length(); ++i) {
        PJSON e = list->Item(i);
        if (!e || !e->IsObject()) continue;
        const std::string raw = e->GetSDefault("rel", "");
        std::string rel;
        // A rejected path is logged and skipped; the rest of the list still goes on.
        if (!TryNormalizeRelativePath(raw, rel) || Utf16Length(rel) > kMaxPathLength) {
          Log(Format("Ablage vom Service: \"%s\" ausgelassen (%s).", raw, kBadPath));
          continue;
        }
        TqxVirtualFile file;
        file.Name = rel;
        file.IsFolder = e->GetBDefault("dir", false);
        if (!file.IsFolder) {
          file.Size = e->GetIDefault("size", 0);
          std::string reason;
          // MayWrite sees only the last segment as the name, together with the size.
          if (file.Size < 0 || !FService->Policy().MayWrite(LastSegment(rel), file.Size, reason)) {
            // For a negative size MayWrite is never called, so reason stays empty. For example,
            // size -5 logs "Die Größe -5 ist nicht zulässig."
            if (reason.empty()) reason = Format("Die Größe %d ist nicht zulässig.", file.Size);
            Log(Format("Ablage vom Service: \"%s\" ausgelassen (%s).", rel, reason));
            continue;
          }
          if (PJSON attr = e->GetN("attr"); attr && attr->IsObject()) {
            // When "attr" is present but a field is missing, that time or attribute value falls
            // back to 0.
            file.CreatedUtc = TDateTime(attr->GetDDefault("c", 0));
            file.ModifiedUtc = TDateTime(attr->GetDDefault("m", 0));
            file.Attributes = static_cast<int32_t>(attr->GetIDefault("a", 0));
          }
        }
        entries.push_back(file);
        rels.push_back(rel);
      }
    }
    if (!entries.empty()) {
      TqxScreenPoint point;
      const double x = ABody->GetDDefault("x", -1), y = ABody->GetDDefault("y", -1);
      // The folder under the point is asked only when both coordinates were sent and the shell
      // maps them. Otherwise point is reset to its default, so a half-filled point is not used.
      if (x >= 0 && y >= 0 && FEnv.Shell.ScreenPoint && FEnv.Shell.ScreenPoint(x, y, point)) {
        if (FEnv.Shell.FolderUnderPoint) target = FEnv.Shell.FolderUnderPoint(point);
      } else {
        point = TqxScreenPoint();
      }
      // Falls back to the incoming folder when no point was given or no folder was found under it.
      if (target.empty()) target = FIncomingFolder;
      std::vector<std::string> newOnDesktop;
      const std::string desktop = FEnv.Shell.DesktopFolder ? FEnv.Shell.DesktopFolder() : std::string();
      if (point.Known() && !desktop.empty() && SameFolderPath(target, desktop))
        for (const auto& rel : rels) {
          std::error_code ec;
          const std::string path = JoinRelative(target, rel);
          // Only top-level entries that are not yet on the desktop are kept. This way icons are
          // placed only for new items, never for files that were already there.
          if (rel.find('\\') == std::string::npos && !fs::exists(PathFromUtf8(path), ec)) newOnDesktop.push_back(path);
        }
      Log(Format("Ablage vom Service: %d Eintrag/Einträge nach %s - Windows kopiert mit eigenem Dialog.",
                 entries.size(), target));
      int32_t fileCount = 0;
      int64_t bytes = 0;
      for (const auto& e : entries)
        if (!e.IsFolder) {
          ++fileCount;
          // Folders count neither as files nor as bytes in the planned batch.
          bytes += e.Size;
        }
      if (FEnv.PlanBatch) FEnv.PlanBatch(fileCount, bytes);
      complete.assign(entries.size(), false);
      // Files the drop would overwrite are backed up before the shell starts, so a copy it gives
      // up can be undone.
      originals = BackupDropOriginals(target, group, rels);
      TqxFetchFileProc fetch = [this, group, rels, &complete](int32_t AIndex, std::unique_ptr<TqxStream>& AStream) {
        // The shell asks by index into entries, and rels shares that index. An index outside the
        // range is refused.
        if (AIndex < 0 || static_cast<size_t>(AIndex) >= rels.size()) return false;
        // The callback runs when the stream is read to its end and marks that entry complete for
        // the restore step.
        return FetchNativeDropFile(group, rels[AIndex], AStream, [&complete, AIndex] { complete[AIndex] = true; });
      };
      std::string error;
      if (!FEnv.DropOnFolder) error = "keine Ablage über Windows möglich";
      // If DropOnFolder is missing or returns false, error is logged; the restore and cleanup
      // below still run.
      if (FEnv.DropOnFolder && FEnv.DropOnFolder(target, entries, fetch, point, error)) {
        Log(Format("Ablage vom Service nach %s beendet.", target));
        std::vector<std::string> placed;
        for (const auto& p : newOnDesktop)
          if (std::error_code ec; fs::exists(PathFromUtf8(p), ec)) placed.push_back(p);
        if (!placed.empty() && !(FEnv.Shell.PositionOnDesktop && FEnv.Shell.PositionOnDesktop(placed, point)))
          Log("Die Symbole konnten nicht an die Ablagestelle gesetzt werden (auf dem Desktop ist womöglich \"Symbole "
              "automatisch anordnen\" eingeschaltet).");
      } else {
        Log(Format("Ablage über Windows nach %s nicht möglich: %s", target, error));
      }
    }
  } catch (const std::exception& e) {
    Log(Format("Ablage über Windows nach %s nicht möglich: %s", target, e.what()));
  }
  try {
    // This runs after success, failure or an exception; with no entries, originals is empty and
    // nothing happens.
    RestoreDropOriginals(originals, complete);
  } catch (const std::exception& e) {
    Log(Format("Ablage vom Service: vorhandene Datei \"%s\" konnte nicht wiederhergestellt werden: %s", "", e.what()));
  }
  // The group is marked finished before its remaining transfers are aborted and the batch is
  // ended.
  FGroups.MarkFinished(group);
  if (FService) {
    FService->AbortGroup(group);
    if (FEnv.EndBatch) FEnv.EndBatch();
    std::error_code ec;
    // The group folder is removed only for a valid ID, since an empty group would join to the drop
    // folder itself.
    if (IsValidGroupID(group)) fs::remove_all(PathFromUtf8(GroupFolder(group)), ec);
  }
}

bool TqxNativeDrop::FetchNativeDropFile(const std::string& AGroup, const std::string& ARelPath,
                                        std::unique_ptr<TqxStream>& AStream, std::function<void()> AOnComplete) {
  if (!FService) return false;
  const std::string final = JoinRelative(GroupFolder(AGroup), ARelPath);
  // The deadline limits only how long the wait for the file to appear lasts; a stream once handed
  // out reads with kReadTimeoutMs.
  const int64_t deadline = FClock->ElapsedMs() + kArrivalTimeoutMs;
  // Polling stops with false when the session reports that it ended.
  while (FService && (!FEnv.SessionRunning || FEnv.SessionRunning())) {
    TqxIncomingInfo info;
    std::error_code ec;
    // A transfer whose partial file exists is streamed while it grows, and the probe tells the
    // stream how much is there.
    if (FService->TryFindIncomingByGroup(AGroup, ARelPath, info) && fs::exists(PathFromUtf8(info.TempName), ec)) {
      // The service is held weakly, so a stream that outlives it does not keep it alive; a lost
      // service reads as status 2.
      std::weak_ptr<TqxFileTransferService> service = FService;
      const std::string id = info.TransferID;
      auto probe = [service, id, finalName = info.TargetName, expected = info.ExpectedSize](int64_t& AAvailable,
                                                                                            uint8_t& AStatus) {
        // Status as set here: 0 while the transfer runs, 1 when it is no longer listed and the
        // target exists, 2 when it was aborted or vanished without a file.
        AStatus = 2;
        auto s = service.lock();
        if (!s) return true;
        TqxIncomingInfo now;
        std::error_code e;
        if (s->TryDescribeIncoming(id, now)) {
          AAvailable = now.ReceivedBytes;
          AStatus = now.State == tfAborted ? 2 : 0;
        } else {
          // Once the transfer is no longer listed, all expected bytes count as available.
          AAvailable = expected;
          AStatus = fs::exists(PathFromUtf8(finalName), e) ? 1 : 2;
        }
        return true;
      };
      try {
        auto stream = std::make_unique<TqxPartialFileStream>(
            info.TempName, info.ExpectedSize, kReadTimeoutMs, probe, [this] { KeepAlive(); }, FClock);
        // A stream released before its end means the shell stopped copying, so the transfer, if
        // still listed, is aborted.
        stream->OnRelease = [this, service, id, ARelPath, AOnComplete](bool AComplete, TqxPartialFileStream&) {
          if (AComplete) {
            if (AOnComplete) AOnComplete();
            return;
          }
          TqxIncomingInfo now;
          auto s = service.lock();
          if (s && s->TryDescribeIncoming(id, now)) {
            Log(Format("Kopieren von \"%s\" beim Kunden abgebrochen - die Übertragung wird beendet.",
                       LastSegment(ARelPath)));
            s->AbortTransfer(id);
          }
        };
        AStream = std::move(stream);
        return true;
      } catch (const std::exception& e) {
        Log(Format("Ablage vom Service: \"%s\" konnte nicht gelesen werden: %s", ARelPath, e.what()));
        return false;
      }
    }
    // A file that already arrived in the group folder is served as it is, with status 1 and its
    // full size.
    if (IsFile(final)) {
      std::error_code e;
      const int64_t size = static_cast<int64_t>(fs::file_size(PathFromUtf8(final), e));
      try {
        auto stream = std::make_unique<TqxPartialFileStream>(
            final, e ? 0 : size, 0,
            [size](int64_t& AAvailable, uint8_t& AStatus) {
              AAvailable = size;
              AStatus = 1;
              return true;
            },
            nullptr, FClock);
        // Complete only once the shell read it all: a copy it gave up is put back.
        stream->OnRelease = [AOnComplete](bool AComplete, TqxPartialFileStream&) {
          if (AComplete && AOnComplete) AOnComplete();
        };
        AStream = std::move(stream);
      } catch (const std::exception& ex) {
        Log(Format("Ablage vom Service: \"%s\" konnte nicht gelesen werden: %s", ARelPath, ex.what()));
        return false;
      }
      return true;
    }
    // Checked only after neither a transfer nor a file was found in this round.
    if (FClock->ElapsedMs() >= deadline) {
      Log(Format("Ablage vom Service: \"%s\" kam nicht an.", ARelPath));
      return false;
    }
    KeepAlive();
    FClock->Sleep(kPollMs);
  }
  return false;
}

bool TqxNativeDrop::CopyWithProgress(const std::string& ASource, const std::string& ADest, std::string& AError) {
  std::error_code ec;
  const fs::path dest = PathFromUtf8(ADest);
  fs::create_directories(dest.parent_path(), ec);
  int code = 0;
  TqxFilePtr in(PlatformOpenSharedRead(ASource, code));
  if (!in) {
    AError = Format("Die Datei lässt sich nicht öffnen (Fehler %d).", code);
    return false;
  }
  // A read-only file would refuse to be overwritten; its bit comes back with the copy's own.
  PlatformClearReadOnly(ADest);
  std::string openError;
  TqxFilePtr out(PlatformOpenDenyWrite(ADest, true, openError));
  if (!out) {
    AError = openError;
    return false;
  }
  // Copies in 1 MiB blocks and calls KeepAlive after each full block, so the session is not
  // dropped during long copies.
  std::vector<char> buffer(kCopyBlock);
  for (;;) {
    const size_t got = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (got > 0 && std::fwrite(buffer.data(), 1, got, out.get()) != got) {
      AError = Format("Die Datei lässt sich nicht schreiben (Fehler %d).", PlatformLastErrorCode());
      return false;
    }
    // A short read means end of file or an error; ferror tells the two apart.
    if (got < buffer.size()) {
      if (std::ferror(in.get())) {
        AError = Format("Die Datei lässt sich nicht lesen (Fehler %d).", PlatformLastErrorCode());
        return false;
      }
      break;
    }
    KeepAlive();
  }
  // Closing can report a deferred write error, so its result is checked.
  if (std::fclose(out.release()) != 0) {
    AError = Format("Die Datei lässt sich nicht schreiben (Fehler %d).", PlatformLastErrorCode());
    return false;
  }
  TDateTime created, modified;
  // Times and attribute bits are taken over after the data is closed. A failure here does not fail
  // the copy.
  if (PlatformReadFileTimes(ASource, created, modified)) PlatformWriteFileTimes(ADest, created, modified);
  // Bits are added, not replaced, and zero bits add nothing.
  if (int32_t bits = 0; PlatformReadAttributeBits(ASource, bits) && bits) PlatformAddAttributeBits(ADest, bits);
  return true;
}

std::vector<TqxDropOriginal> TqxNativeDrop::BackupDropOriginals(const std::string& ATargetFolder,
                                                                const std::string& AGroup,
                                                                const std::vector<std::string>& ARelPaths) {
  std::vector<TqxDropOriginal> r;
  const std::string root = BackupRoot(AGroup);
  for (size_t i = 0; i < ARelPaths.size(); ++i) {
    const std::string target = JoinRelative(ATargetFolder, ARelPaths[i]);
    // Only existing regular files are backed up, since new names have nothing to restore.
    if (!IsFile(target)) continue;
    TqxDropOriginal o;
    o.Index = static_cast<int32_t>(i);
    o.Target = target;
    o.Backup = JoinRelative(root, ARelPaths[i]);
    o.BackupRoot = root;
    std::error_code ec;
    // Size and modified time are recorded so the restore can tell an untouched file from one the
    // shell replaced.
    o.Size = static_cast<int64_t>(fs::file_size(PathFromUtf8(target), ec));
    TDateTime created;
    PlatformReadFileTimes(target, created, o.ModifiedUtc);
    std::string error;
    // A file that cannot be backed up is logged and left out, so its overwrite cannot be undone.
    if (ec || !CopyWithProgress(target, o.Backup, error)) {
      Log(Format("Ablage vom Service: vorhandene Datei \"%s\" konnte nicht gesichert werden: %s", target,
                 ec ? ErrorCodeText(ec) : error));
      continue;
    }
    r.push_back(o);
  }
  return r;
}

void TqxNativeDrop::RestoreDropOriginals(const std::vector<TqxDropOriginal>& AOriginals,
                                         const std::vector<bool>& AComplete) {
  bool keepBackups = false;
  for (const auto& o : AOriginals) {
    std::error_code ec;
    const fs::path target = PathFromUtf8(o.Target);
    // A target that still has its recorded size and time is kept, and so is one whose new copy was
    // read in full. For example, 1000 bytes with the same time stays, while 400 bytes from a
    // cancelled copy is put back.
    if (IsFile(o.Target)) {
      TDateTime created, modified;
      const int64_t size = static_cast<int64_t>(fs::file_size(target, ec));
      if (!ec && size == o.Size && PlatformReadFileTimes(o.Target, created, modified) && modified == o.ModifiedUtc)
        continue;
      if (o.Index >= 0 && static_cast<size_t>(o.Index) < AComplete.size() && AComplete[o.Index]) continue;
    }
    std::string error;
    // This is also reached when the target is missing, for instance after the shell deleted a
    // half-written copy.
    if (CopyWithProgress(o.Backup, o.Target, error)) {
      Log(Format("Ablage vom Service: Kopieren nicht abgeschlossen - vorhandene Datei \"%s\" wiederhergestellt.",
                 o.Target));
      continue;
    }
    // When the target cannot be written, the original goes next to it under a free "(Original)"
    // name.
    const std::string beside = FreeOriginalName(o.Target);
    std::string besideError;
    if (CopyWithProgress(o.Backup, beside, besideError)) {
      Log(
          Format("Ablage vom Service: \"%s\" konnte nicht wiederhergestellt werden (%s) - das Original liegt als "
                 "\"%s\" daneben.",
                 o.Target, error, beside));
      continue;
    }
    // Only when both copies fail are the backups kept, so the backup path in the log still exists.
    keepBackups = true;
    Log(Format("Ablage vom Service: vorhandene Datei \"%s\" konnte nicht wiederhergestellt werden: %s", o.Target,
               error + " - Sicherung: " + o.Backup));
  }
  if (!keepBackups && FService) {
    std::error_code ec;
    // All entries share the group's backup root, so after the first removal the rest find nothing.
    for (const auto& o : AOriginals) fs::remove_all(PathFromUtf8(o.BackupRoot), ec);
  }
}

}  // namespace qx
