#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/intf.h"
#include "files/file_policy.h"
#include "files/file_types.h"
#include "files/incoming_transfer.h"
#include "files/transfer_sender.h"

namespace qx {

using TqxTransferProgress = std::function<void(const std::string& ATransferID, const std::string& AFileName,
                                               int64_t ABytes, int64_t ATotal, TqxTransferState AState)>;
using TqxListingEvent = std::function<void(const std::string& APath, const PJSON& AEntries, const std::string& AError)>;
using TqxRootsEvent = std::function<void(const PJSON& ARoots)>;
using TqxTransferCompletedEvent =
    std::function<void(const std::string& ATransferID, const std::string& ATargetPath, const PJSON& AMeta)>;
using TqxTransferFailedEvent = std::function<void(const std::string& ATransferID, const std::string& AReason)>;
using TqxDragFilesEvent = std::function<void(const PJSON& AEntries, const std::string& AReason)>;
using TqxDropListEvent = std::function<void(const TqxPeerID& ASender, const PJSON& AMessage)>;
using TqxResolveRoleFunc = std::function<TqxRemoteRole(const TqxPeerID& APeerID)>;

struct TqxIncomingInfo {
  std::string TransferID;
  std::string TempName;
  std::string TargetName;
  int64_t ExpectedSize = 0;
  int64_t ReceivedBytes = 0;
  TqxTransferState State = tfIdle;
};

// Whole files between the host and the technicians over the reliable "file" channel: the
// message vocabulary (offer, accept, chunk, done, abort, list, listing, roots, rootlist,
// request, dragfiles, droplist), its checks and answers. As host it answers listings,
// roots and requests and lets only the controlling technician touch files; as a peer
// (IsHost false) it is the technician's side of the same protocol.
//
// HandlePayload runs on the channel's delivery thread, the sender on its own thread, the
// rest on any thread. Events are raised on the thread that did the work, never under the
// service's lock; receivers that touch a window marshal to the main thread themselves.
class TqxFileTransferService {
 public:
  static constexpr int32_t kChunkSize = kTransferChunkSize;

  // Raises EqxFileTransfer without a channel. AClock and AStartSenderThread are for tests
  // that step time and pump by hand.
  TqxFileTransferService(std::shared_ptr<IqxReliableChannel> AChannel, bool AIsHost,
                         std::shared_ptr<IqxRemoteClock> AClock = nullptr, bool AStartSenderThread = true);
  // Stops the sender thread; unfinished received files are deleted.
  ~TqxFileTransferService();
  TqxFileTransferService(const TqxFileTransferService&) = delete;
  TqxFileTransferService& operator=(const TqxFileTransferService&) = delete;

  // Every received message. Raises EqxFileTransfer only for an offer whose name no
  // Windows file may have; everything else is answered, logged or ignored.
  void HandlePayload(const TqxPeerID& ASenderID, const TBytes& APayload);
  void HandlePayload(const TBytes& APayload) { HandlePayload(TqxPeerID(), APayload); }

  // Offers a local file (to ATo when not empty) and returns its transfer id. Raises
  // EqxFileTransfer for a missing file, EqxRemoteBackPressure when the channel is full.
  std::string BeginSend(const std::string& AFileName, const PJSON& AMeta, const TqxPeerID& ATo);
  // Offers a local file as soon as the channel's window allows, from the sender's thread
  // (which also reads and hashes it); returns its transfer id. Raises EqxFileTransfer for a
  // missing file; a file that cannot be read later is reported through OnFailed and the log.
  std::string QueueSend(const std::string& AFileName, const PJSON& AMeta, const TqxPeerID& ATo);
  void AbortTransfer(const std::string& ATransferID);
  // Aborts every file of a drop group still arriving and refuses its later offers.
  void AbortGroup(const std::string& AGroup);
  bool HasIncomingInGroup(const std::string& AGroup);
  bool TryFindIncomingByGroup(const std::string& AGroup, const std::string& ARelPath, TqxIncomingInfo& AInfo);
  bool TryFindIncomingByName(const std::string& AFileName, TqxIncomingInfo& AInfo);
  bool TryDescribeIncoming(const std::string& ATransferID, TqxIncomingInfo& AInfo);
  // Host: announces files and folders the user dragged out of Explorer and grants each
  // file once; a failed announcement carries its reason and no files.
  void AnnounceDragFiles(const std::vector<std::string>& AFiles, const std::string& AReason, int64_t& AFileCount,
                         int64_t& ABytes);
  void AnnounceDragFiles(const std::vector<std::string>& AFiles, const std::string& AReason);
  // Wakes the sender thread (a service without one runs a pass at once).
  void Pump();
  PJSON Snapshot();
  PJSON ToJson();

  // Peer side; raise EqxRemoteBackPressure when the channel refuses.
  void RequestListing(const std::string& APath);
  void RequestRoots();
  void RequestDownload(const std::string& AFileName, const PJSON& AMeta);
  void AnnounceDropList(const std::string& AGroup, double ANormX, double ANormY, const PJSON& AEntries);

  TqxFileTransferPolicy& Policy() { return FPolicy; }
  // Replaces the shared folders; folders that do not exist are left out.
  void SetRoots(const std::vector<std::string>& AFolders);
  std::shared_ptr<IqxReliableChannel> Channel() const { return FChannel; }
  bool IsHost() const { return FIsHost; }

  std::string GetDownloadFolder();
  void SetDownloadFolder(const std::string& AValue);
  std::string GetClipboardFolder();
  void SetClipboardFolder(const std::string& AValue);
  std::string GetDropFolder();
  void SetDropFolder(const std::string& AValue);
  std::string GetDragOutFolder();
  void SetDragOutFolder(const std::string& AValue);
  std::string GetDiagnosticsFolder();
  void SetDiagnosticsFolder(const std::string& AValue);
  TqxPeerID GetOwnPeerID();
  void SetOwnPeerID(const TqxPeerID& AValue);
  bool GetAcceptUnaddressed();
  void SetAcceptUnaddressed(bool AValue);

  void SetOnProgress(TqxTransferProgress AValue);
  void SetOnListing(TqxListingEvent AValue);
  void SetOnRoots(TqxRootsEvent AValue);
  void SetOnCompleted(TqxTransferCompletedEvent AValue);
  void SetOnFailed(TqxTransferFailedEvent AValue);
  void SetOnDragFiles(TqxDragFilesEvent AValue);
  void SetOnDropList(TqxDropListEvent AValue);
  void SetOnLog(TqxLogEvent AValue);
  // Host: the session's role of a peer. Without it the host lets nobody touch files.
  void SetOnResolveRole(TqxResolveRoleFunc AValue);

 private:
  struct TEvents {
    TqxTransferProgress OnProgress;
    TqxListingEvent OnListing;
    TqxRootsEvent OnRoots;
    TqxTransferCompletedEvent OnCompleted;
    TqxTransferFailedEvent OnFailed;
    TqxDragFilesEvent OnDragFiles;
    TqxDropListEvent OnDropList;
    TqxLogEvent OnLog;
    TqxResolveRoleFunc OnResolveRole;
  };
  TEvents Events();
  void Log(const std::string& AText);
  void Progress(const std::string& AID, const std::string& AName, int64_t ABytes, int64_t ATotal,
                TqxTransferState AState);
  void Failed(const std::string& AID, const std::string& AReason);

  static PJSON OfferMessage(const TqxSendJobInfo& AInfo, const PJSON& AMeta);
  static void CheckFileExists(const std::string& AFileName);
  // Sends with "to" when ATo is not empty; a refusal or error is false.
  bool TrySendMessage(const PJSON& AMessage, const TqxPeerID& ATo);
  void SendOrRaise(const PJSON& AMessage);
  void SendAbort(const std::string& AID, const std::string& AReason, const TqxPeerID& ATo);

  bool PassesControllerCheck(const TqxPeerID& ASender, std::string& AReason);
  bool PassesUnaddressedCheck(const TqxPeerID& ASender);

  void HandleList(const TqxPeerID& ASender, const PJSON& AMessage);
  void HandleRequest(const TqxPeerID& ASender, const PJSON& AMessage);
  void HandleRoots(const TqxPeerID& ASender);
  void HandleOffer(const TqxPeerID& ASender, const PJSON& AMessage);
  void AcceptOffer(const TqxPeerID& ASender, const PJSON& AMessage, const std::string& AID, const std::string& AName,
                   int64_t ASize);
  std::string TargetFolder(const PJSON& AMeta, const std::string& APurpose);
  // The first of ACandidate(1), ACandidate(2), ... that no file, partial file or running
  // transfer holds.
  std::string FreeTargetName(const std::function<std::string(int AIndex)>& ACandidate, const std::string& AName);
  // AName, then "name (2).ext", "name (3).ext", ... in AFolder.
  TqxFreeNamePicker FreeNamePicker(const std::string& AFolder, const std::string& AName);
  // AGroupFolder\AName, then AGroupFolder\2\AName, AGroupFolder\3\AName, ...
  TqxFreeNamePicker GroupNamePicker(const std::string& AGroupFolder, const std::string& AName);
  void HandleChunk(const TqxPeerID& ASender, const PJSON& AMessage);
  void HandleDone(const TqxPeerID& ASender, const PJSON& AMessage);
  void HandleAbort(const TqxPeerID& ASender, const PJSON& AMessage, bool AAddressed);

  // A copy of the dictionary, so transfers are asked without the service's lock.
  std::vector<std::pair<std::string, PqxIncomingTransfer>> IncomingTransfers();
  PqxIncomingTransfer FindIncoming(const std::string& AID);
  // Removes the entry when it still is ATransfer, and deletes its temporary file.
  void DropIncoming(const std::string& AID, const PqxIncomingTransfer& ATransfer);
  static TqxIncomingInfo Describe(const PqxIncomingTransfer& ATransfer);

  std::mutex FLock;
  std::shared_ptr<IqxReliableChannel> FChannel;
  TqxFileTransferPolicy FPolicy;
  std::shared_ptr<IqxRemoteClock> FClock;
  std::map<std::string, PqxIncomingTransfer> FIncoming;
  std::vector<std::string> FClosedGroups;
  std::string FDownloadFolder;
  std::string FClipboardFolder;
  std::string FDropFolder;
  std::string FDragOutFolder;
  std::string FDiagnosticsFolder;
  TEvents FEvents;
  const bool FIsHost;
  TqxPeerID FOwnPeerID;
  bool FAcceptUnaddressed = true;
  // Last: its thread calls back into the members above and is stopped first.
  std::unique_ptr<TqxTransferSender> FSender;
};

// Without configuration the host shares the user's Desktop, Documents and Downloads
// folders, and files arrive on the Desktop (in Documents where there is no Desktop).
std::vector<std::string> DefaultSharedFolders();
std::string DefaultIncomingFolder();

// Host wiring: own peer id and role look-up from the session, and every payload of the
// service's channel, with its sender, to HandlePayload for as long as the service lives.
void ConnectFileTransferService(const std::shared_ptr<TqxFileTransferService>& AService,
                                const std::shared_ptr<IqxRemoteSession>& ASession);

}  // namespace qx
