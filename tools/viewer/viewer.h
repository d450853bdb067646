#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "annotating.h"
#include "crypto/crypto.h"
#include "files/file_transfer.h"
#include "protocol/session.h"
#include "screen_view.h"
#include "script.h"
#include "transport/transport_relay.h"

namespace qx {

struct TqxViewerConfig {
  std::string GatewayUrl;
  std::string GatewayKeyText;  // pinned; fetched with nonce and proof when empty
  std::string ApiKey;
  std::string ApiSecret;
  bool AsHost = false;         // register a session as a host-role test peer
  TqxSessionID SessionNumber;  // join this session
  TqxRemoteRole Role = rrController;
  std::string Name = "qxviewer";
  std::string OperatorUser;
  std::string OperatorSecret;
  std::string IdentityFile;  // keeps the identity across runs when set
  int TickMs = 1000;
  int PollSeconds = 25;
  int StepTimeoutSeconds = 30;
  bool Quiet = false;  // no event per received message
};

// Reads the command line (without the program name). Secrets come from files or the
// environment (QX_API_SECRET, QX_OPERATOR_SECRET), never from the command line.
bool TryParseViewerCommandLine(const std::vector<std::string>& AArgs, TqxViewerConfig& AConfig,
                               std::string& AScriptPath, std::string& AError);
std::string ViewerUsage();

// A technician (or a host-role test peer) on the real relay: runs a script of steps and
// writes every event as one JSON line. Run's result is 0 when every step held, 1 when one
// failed or the session could not be set up, 2 for an unusable script.
class TqxViewerRunner {
 public:
  TqxViewerRunner(TqxViewerConfig AConfig, std::ostream& AOut);
  ~TqxViewerRunner();
  TqxViewerRunner(const TqxViewerRunner&) = delete;
  TqxViewerRunner& operator=(const TqxViewerRunner&) = delete;

  int Run(const std::string& AScript);

 private:
  struct TMessage {
    TqxPeerID From;
    TqxChannelKind Channel = ckReliable;
    TBytes Payload;
  };
  struct TStepResult {
    bool Ok = true;
    std::string Detail;
  };
  using TSession = std::shared_ptr<TqxRemoteSession>;

  void Emit(const std::string& AEvent, const std::function<void(IJSONObject&)>& AFill = nullptr);
  bool Connect(std::string& AError);
  TSession NewSession();
  void Wire(const TSession& ASession);
  TSession Current();
  void TickLoop();
  void OnMessage(const TqxTopicID& ATopic, TqxChannelKind AChannel, const TqxPeerID& AFrom, const TBytes& APayload);
  // What the technician sees of the host: desktop frames, cursor, screen list, host events.
  void OnHostView(const TqxTopicID& ATopic, const TqxPeerID& AFrom, const TBytes& APayload);
  void OnDesktopFrame(const TBytes& APayload);
  void RequestKeyframe(const std::string& AReason);
  // Waits until ACondition holds (checked under FLock at every event) or the time is up.
  bool WaitFor(int64_t ATimeoutMs, const std::function<bool()>& ACondition);
  int64_t Timeout(const TqxScriptStep& AStep);
  bool FromMatches(const TqxScriptStep& AStep, const TqxPeerID& AFrom);

  TStepResult RunStep(const TqxScriptStep& AStep);
  TStepResult StepWait(const TqxScriptStep& AStep);
  TStepResult StepWaitMessage(const TqxScriptStep& AStep);
  TStepResult StepExpect(const TqxScriptStep& AStep);
  TStepResult StepExpectNone(const TqxScriptStep& AStep);
  TStepResult StepSend(const TqxScriptStep& AStep);
  TStepResult StepHandover(const TqxScriptStep& AStep);
  TStepResult StepResume(const TqxScriptStep& AStep);
  TStepResult StepSpoof(const TqxScriptStep& AStep);
  TStepResult StepStats();
  TStepResult StepScreenshot(const TqxScriptStep& AStep);
  TStepResult StepWaitFrame(const TqxScriptStep& AStep);
  TStepResult StepWaitFile(const TqxScriptStep& AStep);
  TStepResult StepPixel(const TqxScriptStep& AStep);
  TStepResult StepWaitScreens(const TqxScriptStep& AStep);
  TStepResult StepInput(const TqxScriptStep& AStep);
  TStepResult StepHostControl(const TqxScriptStep& AStep);
  // Files: the technician's side of the file service on the "file" channel.
  void WireFiles(const TSession& ASession);
  TStepResult StepRoots(const TqxScriptStep& AStep);
  TStepResult StepList(const TqxScriptStep& AStep);
  TStepResult StepDownload(const TqxScriptStep& AStep);
  TStepResult StepUpload(const TqxScriptStep& AStep);
  TStepResult StepAbort(const TqxScriptStep& AStep);
  TStepResult StepDrop(const TqxScriptStep& AStep);
  TStepResult StepCaptureDrag(const TqxScriptStep& AStep);
  TqxTransferState WaitSent(const TqxScriptStep& AStep, const std::vector<std::string>& AIds, std::string& AError);
  std::shared_ptr<TqxFileTransferService> Files();
  // Asks the host for a diagnostics package and checks what comes back.
  TStepResult StepDiagRequest(const TqxScriptStep& AStep);
  TStepResult StepDraw(const TqxScriptStep& AStep);
  TStepResult StepLaser(const TqxScriptStep& AStep);
  TStepResult StepWaitDrawing(const TqxScriptStep& AStep);
  TStepResult StepShare(const TqxScriptStep& AStep);
  // Ends a running share; with AAnnounce the host hears of it.
  void StopSharing(bool AAnnounce, const std::string& AReason);
  void ShareLoop(TqxPicture APicture, bool APattern, int64_t AIntervalMs, int64_t AUntilMs);
  // What the host says on "annot" and "laser": events, and the drawing state for wait-drawing.
  void OnAnnotation(const TqxPeerID& AFrom, const TBytes& APayload);
  void OnLaser(const TqxPeerID& AFrom, const TBytes& APayload);
  // The picture and screen name positions of a drawing step refer to.
  bool DrawingTarget(const TqxScriptStep& AStep, TSize& APicture, std::string& AScreen, std::string& AError);
  // Sends on a reliable topic; a refusal of the session (the role may not publish there)
  // succeeds only with expect-refused, and a send that went out then fails.
  // The clipboard: the "clip" channel and files with purpose "clipboard" (clipping.cpp).
  void WireClip(const TSession& ASession);
  void NoteClipFile(const std::string& ATarget, const PJSON& AMeta);
  TStepResult StepClip(const TqxScriptStep& AStep);
  TStepResult StepExpectClip(const TqxScriptStep& AStep);
  TStepResult SendClipFile(const TqxScriptStep& AStep, const std::string& AFile, const PJSON& AMeta);
  TStepResult SendControlled(const TqxScriptStep& AStep, const TqxTopicID& ATopic, const TBytes& APayload,
                             const std::string& ADone);

  TqxViewerConfig FConfig;
  std::ostream& FOut;
  std::mutex FOutLock;
  const int64_t FStartMs;
  PqxRemoteCrypto FSharedCrypto;
  TBytes FGatewayKey;
  std::set<TqxTopicID> FTopics;

  std::mutex FLock;  // guards everything below and is the lock of FChanged
  std::condition_variable FChanged;
  TSession FSession;
  std::map<TqxTopicID, std::deque<TMessage>> FInbox;
  std::map<TqxTopicID, int64_t> FReceived;
  std::map<TqxTopicID, int64_t> FGaps;
  bool FHandoverAnswered = false;
  bool FHandoverGranted = false;
  std::string FHandoverError;
  std::string FTicket;
  bool FStopping = false;
  PJSON FScreens;  // the last screen list
  int64_t FScreensReceived = 0;
  int64_t FLastKeyframeRequestMs = -1000000;
  std::atomic<int> FReceiveDelayMs{0};
  // Files (under FLock): answers and transfer outcomes in order of arrival.
  struct TFileOutcome {
    std::string ID, Target, Error;
    bool Ok = false;
  };
  std::shared_ptr<TqxFileTransferService> FFiles;
  int64_t FRootsReceived = 0;
  int64_t FListingsReceived = 0;
  std::string FListingError;
  int64_t FDragFilesReceived = 0;
  PJSON FDragEntries;
  std::string FDragReason;
  std::map<std::string, std::string> FOfferHashes;  // transfer id -> hash the host offered
  std::vector<TFileOutcome> FFileOutcomes;
  std::map<std::string, std::pair<int64_t, TqxTransferState>> FTransfers;  // id -> bytes, state
  std::string FLastUpload;
  std::string FUploadCopies;  // folder of copies made for name=
  // Diagnostics: every "diag" host event, and the meta of each completed transfer.
  std::vector<PJSON> FDiagEvents;
  std::map<std::string, PJSON> FCompletedMeta;
  TqxScreenView FScreen;
  PJSON FDrawingState;  // the host's last "state" message
  int64_t FDrawSeq = 0;
  // A share that runs: its thread, whether it should end, whether the host wants a keyframe.
  std::thread FShareThread;
  bool FShareStop = false;
  std::atomic<bool> FShareKeyframe{false};
  TSize FShareSize;
  std::string FShareEndReason;
  std::thread FTicker;
  // What the host offered from its clipboard (under FLock), oldest first; expect-clip takes.
  struct TClip {
    std::string Kind;  // "text", "image", "files"
    std::string Text;
    std::vector<std::string> Files;
  };
  std::deque<TClip> FClips;
  std::map<std::string, std::vector<std::string>> FClipGroups;
};

}  // namespace qx
