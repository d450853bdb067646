#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "annotation/annotation.h"
#include "annotation/annotation_board.h"
#include "core/intf.h"
#include "core/main_queue.h"

namespace qx {

// The host's side of drawing and pointing: one board and one colour table for the life of
// the window, the handlers of a session's "annot" and "laser" channels, and what the host
// tells the technicians (colours, drawing state). The payload handlers run on the
// channels' delivery thread and queue all logging and colour work to the main thread;
// every other call is for the main thread. Make it with std::make_shared: queued work
// holds it weakly.
class TqxAnnotationService : public std::enable_shared_from_this<TqxAnnotationService> {
 public:
  TqxAnnotationService(std::shared_ptr<IqxRemoteLog> ALog, std::shared_ptr<IqxMainThreadQueue> AQueue,
                       std::shared_ptr<IqxRemoteClock> AClock = nullptr);

  std::shared_ptr<TqxAnnotationBoard> Board() const { return FBoard; }
  TqxAnnotationColors& Colors() { return FColors; }
  // Whether the overlay is kept out of the technicians' picture (the "exclude" of the
  // drawing state).
  void SetExcludedFromCapture(std::function<bool()> AValue) { FExcluded = std::move(AValue); }

  // A new session: the board, the colours and the authors already logged start empty.
  void Wire(const std::shared_ptr<IqxRemoteSession>& ASession, std::shared_ptr<IqxReliableChannel> AAnnot,
            std::shared_ptr<IqxConflatedChannel> ALaser);
  void Unwire();

  // Delivery thread.
  void HandleAnnotationPayload(const TqxPeerID& ASender, const TBytes& APayload);
  void HandleLaserPayload(const TqxPeerID& ASender, const TBytes& APayload);

  // A member joined: it gets a colour (so does the host itself, no preference).
  void MemberJoined(const TqxPeerID& APeer);
  // A member left: its colour is free again, its drawings go.
  void MemberLeft(const TqxPeerID& APeer);
  // The colour table and then the drawing state. What cannot be sent yet
  // because the session has no group key leaves with a later Tick.
  void Announce();
  void BroadcastColors();
  void BroadcastState();
  void Tick();

  bool Allowed() const { return FAllowed.load(); }
  // The user's switch: forbidding empties the board and makes the handlers ignore drawing.
  void SetAllowed(bool AAllowed);
  // The user wipes everything and tells the technicians.
  void ClearDrawings();
  // The board and the colours start over (a session closed).
  void Reset();
  // The name shown with a peer's laser: the peer's name, "Servicemitarbeiter" without one,
  // "Kunde" for the host itself.
  std::string LabelFor(const TqxPeerID& APeer);

  // The user's own drawing and pointing on the shared picture.
  bool SendOwnAnnotation(const TqxAnnotationMessage& AMessage);
  void SendOwnLaser(const TqxLaserMessage& AMessage);
  // Removes the drawings on the shared picture and tells the technicians to drop the user's.
  void ClearShareDrawings();

 private:
  struct TLinks {
    std::shared_ptr<IqxRemoteSession> Session;
    std::shared_ptr<IqxReliableChannel> Annot;
    std::shared_ptr<IqxConflatedChannel> Laser;
  };
  // The session (kept alive for the caller's use) and its channels; all empty once the
  // session is gone, since a channel calls into its session.
  TLinks Links();
  bool Secure(const TLinks& ALinks);
  void SendColors(const TLinks& ALinks);
  void SendState(const TLinks& ALinks);
  void LogDrawing(const TqxPeerID& APeer);
  void OnMain(std::function<void(TqxAnnotationService&)> AProc);

  std::shared_ptr<IqxRemoteLog> FLog;
  std::shared_ptr<IqxMainThreadQueue> FQueue;
  std::shared_ptr<TqxAnnotationBoard> FBoard;
  TqxAnnotationColors FColors;
  std::function<bool()> FExcluded;
  std::atomic<bool> FAllowed{true};

  std::mutex FLock;  // the links, read on the delivery thread
  std::weak_ptr<IqxRemoteSession> FSession;
  std::shared_ptr<IqxReliableChannel> FAnnot;
  std::shared_ptr<IqxConflatedChannel> FLaser;

  // Main thread only.
  std::set<TqxPeerID> FLoggedAuthors;
  bool FColorsWaiting = false;
  bool FStateWaiting = false;
};

}  // namespace qx
