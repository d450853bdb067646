#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/intf.h"
#include "files/drop_placement.h"
#include "files/file_transfer.h"
#include "files/partial_file_stream.h"
#include "files/virtual_files.h"
#include "utils/datetime.h"
#include "utils/json.h"

namespace qx {

// A user's file that a drop may overwrite, and where its copy waits until the drop is over.
struct TqxDropOriginal {
  int32_t Index = -1;  // into the drop's entries
  std::string Target;
  std::string Backup;
  std::string BackupRoot;
  int64_t Size = 0;
  TDateTime ModifiedUtc;
};

// The groups announced by a drop list, and those whose drop has ended. Filled on the
// delivery thread, asked there and on the main thread; never emptied.
class TqxNativeDropGroups {
 public:
  // False for a malformed or already announced group.
  bool Announce(const std::string& AGroup);
  bool IsNativeDropGroup(const std::string& AGroup, bool& AFinished);
  void MarkFinished(const std::string& AGroup);

 private:
  static bool Holds(const std::vector<std::string>& AList, const std::string& AGroup);
  std::mutex FLock;
  std::vector<std::string> FGroups;
  std::vector<std::string> FFinished;
};

// What a native drop needs beyond the transfer service; the Windows build gives the real ones.
struct TqxNativeDropEnv {
  // FolderUnderPoint, DesktopFolder, PositionOnDesktop and ScreenPoint are used.
  TqxDropShell Shell;
  // Lets the shell copy the entries into the folder through the folder's own drop target;
  // returns when the copy has ended.
  std::function<bool(const std::string& AFolder, std::vector<TqxVirtualFile> AEntries, TqxFetchFileProc AFetch,
                     TqxScreenPoint APoint, std::string& AError)>
      DropOnFolder;
  std::function<void(int32_t AFileCount, int64_t ABytes)> PlanBatch;
  std::function<void()> EndBatch;
  std::function<bool()> SessionRunning;
  // Keeps the session and the main thread's messages going while the shell waits.
  std::function<void()> KeepAlive;
};

// The technician's drop announced by a list of its entries before the files arrive: the shell
// copies them into the folder under the drop point while they are still being received. Files
// of the user that the copy overwrites are backed up first and put back when it does not
// complete, so no half-written file stays. Main thread, except the Announce/IsNativeDropGroup
// questions of Groups().
class TqxNativeDrop {
 public:
  static constexpr int64_t kArrivalTimeoutMs = 120000;
  static constexpr uint64_t kReadTimeoutMs = 300000;
  static constexpr size_t kMaxPathLength = 259;

  TqxNativeDrop(std::shared_ptr<TqxFileTransferService> AService, std::string ADropFolder,
                std::string AIncomingFolder, TqxNativeDropEnv AEnv, TqxLogEvent ALog,
                std::shared_ptr<IqxRemoteClock> AClock = DefaultClock());

  TqxNativeDropGroups& Groups() { return FGroups; }
  // Delivery thread: true when the list is new and ProcessDropList should run for it.
  bool AcceptDropList(const PJSON& ABody);
  // One drop at a time; lists that come while one runs wait their turn.
  void ProcessDropList(const PJSON& ABody);
  void RunNativeDrop(const PJSON& ABody);
  bool FetchNativeDropFile(const std::string& AGroup, const std::string& ARelPath, std::unique_ptr<TqxStream>& AStream,
                           std::function<void()> AOnComplete);
  std::vector<TqxDropOriginal> BackupDropOriginals(const std::string& ATargetFolder, const std::string& AGroup,
                                                   const std::vector<std::string>& ARelPaths);
  void RestoreDropOriginals(const std::vector<TqxDropOriginal>& AOriginals, const std::vector<bool>& AComplete);
  // Copies with overwrite, the times kept, the session kept alive; false with AError.
  bool CopyWithProgress(const std::string& ASource, const std::string& ADest, std::string& AError);
  // The folder of a group's files, and of the backups of its drop.
  std::string GroupFolder(const std::string& AGroup) const;
  std::string BackupRoot(const std::string& AGroup) const;

 private:
  void Log(const std::string& AText);
  void KeepAlive();

  std::shared_ptr<TqxFileTransferService> FService;
  std::string FDropFolder;
  std::string FIncomingFolder;
  TqxNativeDropEnv FEnv;
  TqxLogEvent FLog;
  std::shared_ptr<IqxRemoteClock> FClock;
  TqxNativeDropGroups FGroups;
  bool FRunning = false;
  std::deque<PJSON> FPending;
};

// A relative drop path under a folder, backslashes as separators.
std::string JoinRelative(const std::string& AFolder, const std::string& ARelative);

}  // namespace qx
