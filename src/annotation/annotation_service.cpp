/*
 * Connects one session's "annot" and "laser" channels to the shared board and the colour table.
 * Wire stores the links under FLock because the delivery thread reads them, and it holds the
 * session only weakly, so Links hands out channels only while the session is alive. Incoming
 * payloads are checked for role and permission, then applied to the board. Colour work and logging
 * are queued to the main thread through OnMain. Outgoing colour and state messages need a secure
 * session; until then they are marked waiting, and Tick sends them later.
 */
#include "annotation/annotation_service.h"

#include <exception>

#include "utils/format.h"

namespace qx {

TqxAnnotationService::TqxAnnotationService(std::shared_ptr<IqxRemoteLog> ALog,
                                           std::shared_ptr<IqxMainThreadQueue> AQueue,
                                           std::shared_ptr<IqxRemoteClock> AClock)
    : FLog(std::move(ALog)), FQueue(std::move(AQueue)), FBoard(std::make_shared<TqxAnnotationBoard>(AClock)) {}

void TqxAnnotationService::Wire(const std::shared_ptr<IqxRemoteSession>& ASession,
                                std::shared_ptr<IqxReliableChannel> AAnnot,
                                std::shared_ptr<IqxConflatedChannel> ALaser) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FSession = ASession;
    FAnnot = std::move(AAnnot);
    FLaser = std::move(ALaser);
  }
  // Each new session starts with an empty board, colour table, logged-author set and waiting
  // flags.
  Reset();
}

void TqxAnnotationService::Unwire() {
  std::lock_guard<std::mutex> lock(FLock);
  FSession.reset();
  FAnnot.reset();
  FLaser.reset();
}

void TqxAnnotationService::Reset() {
  FBoard->Clear();
  FColors.Replace({});
  FLoggedAuthors.clear();
  FColorsWaiting = FStateWaiting = false;
}

// The channels are copied only when the weak session still locks, so a caller never gets channels
// without their session.
TqxAnnotationService::TLinks TqxAnnotationService::Links() {
  std::lock_guard<std::mutex> lock(FLock);
  TLinks r;
  r.Session = FSession.lock();
  if (r.Session) {
    r.Annot = FAnnot;
    r.Laser = FLaser;
  }
  return r;
}

// The laser channel is not needed for this check; only the session, the annot channel and a secure
// session are required.
bool TqxAnnotationService::Secure(const TLinks& ALinks) {
  return ALinks.Session && ALinks.Annot && ALinks.Session->GetIsSecure();
}

// The queued lambda holds only a weak pointer, so work left in the queue after the service is gone
// is dropped. If the service is not owned by a shared_ptr, weak_from_this is empty and nothing
// queued ever runs.
void TqxAnnotationService::OnMain(std::function<void(TqxAnnotationService&)> AProc) {
  std::weak_ptr<TqxAnnotationService> weak = weak_from_this();
  FQueue->Queue([weak, AProc = std::move(AProc)] {
    if (auto self = weak.lock()) AProc(*self);
  });
}

void TqxAnnotationService::HandleAnnotationPayload(const TqxPeerID& ASender, const TBytes& APayload) {
  TqxAnnotationMessage m;
  if (!TqxAnnotationMessage::TryFromBytes(APayload, m)) return;
  const TLinks links = Links();
  if (!links.Session) return;
  // Only technicians of this session draw here; the host's own drawing comes through SendOwn...
  const TqxRemoteRole role = links.Session->PeerRole(ASender);
  // Only a controller or a viewer of the session may draw or point; the host itself and unknown
  // senders are ignored.
  if (role != rrController && role != rrViewer) return;
  switch (m.Op) {
    // A colour request is handled before the FAllowed check, so colours are handed out even while
    // drawing is forbidden. The broadcast runs on the main thread because it touches the
    // main-thread-only waiting flags.
    case aoColor: {
      const uint32_t preferred = m.Color;
      OnMain([ASender, preferred](TqxAnnotationService& s) {
        s.FColors.Assign(ASender, preferred);
        s.BroadcastColors();
      });
      return;
    }
    case aoColors:
    case aoState:  // only the host sends these
      return;
    default: break;
  }
  if (!FAllowed.load()) return;
  const uint32_t color = FColors.ColorOf(ASender, AnnotDefaultColor());
  // The colour comes from the host's table, not from the message. Only a controller may clear
  // everything, since the board honours "clear all" only with AMayClearAll.
  const bool changed = FBoard->Apply(ASender, m, color, role == rrController);
  // Only a begin or shape that actually changed the board is logged, and LogDrawing logs each
  // author once.
  if (changed && (m.Op == aoBegin || m.Op == aoShape))
    OnMain([ASender](TqxAnnotationService& s) { s.LogDrawing(ASender); });
}

void TqxAnnotationService::HandleLaserPayload(const TqxPeerID& ASender, const TBytes& APayload) {
  if (!FAllowed.load()) return;
  TqxLaserMessage m;
  if (!TqxLaserMessage::TryFromBytes(APayload, m)) return;
  const TLinks links = Links();
  if (!links.Session) return;
  const TqxRemoteRole role = links.Session->PeerRole(ASender);
  if (role != rrController && role != rrViewer) return;
  // The laser path checks FAllowed before parsing, and it ignores whether the board changed.
  FBoard->MoveLaser(ASender, m, FColors.ColorOf(ASender, AnnotDefaultColor()));
}

void TqxAnnotationService::LogDrawing(const TqxPeerID& APeer) {
  // insert fails for an author already seen, so the log line appears once per author until Reset.
  if (!FLoggedAuthors.insert(APeer).second) return;
  FLog->Write(LabelFor(APeer) + " zeichnet auf dem Bildschirm.");
}

std::string TqxAnnotationService::LabelFor(const TqxPeerID& APeer) {
  const TLinks links = Links();
  if (links.Session && APeer == links.Session->GetPeerID()) return "Kunde";
  std::string name = links.Session ? links.Session->PeerName(APeer) : std::string();
  return name.empty() ? "Servicemitarbeiter" : name;
}

void TqxAnnotationService::MemberJoined(const TqxPeerID& APeer) {
  if (!APeer.empty()) FColors.Assign(APeer, AnnotNoColor);
}

void TqxAnnotationService::MemberLeft(const TqxPeerID& APeer) {
  FColors.Release(APeer);
  FBoard->RemoveAuthor(APeer);
}

void TqxAnnotationService::Announce() {
  // A member who joined needs both, even when its colour was known already.
  BroadcastColors();
  BroadcastState();
}

void TqxAnnotationService::BroadcastColors() {
  const TLinks links = Links();
  if (!Secure(links)) {
    // A message counts as waiting only when a session and a channel exist but lack security; with
    // no session, nothing is kept for later.
    FColorsWaiting = links.Session && links.Annot;
    return;
  }
  SendColors(links);
}

void TqxAnnotationService::BroadcastState() {
  const TLinks links = Links();
  if (!Secure(links)) {
    FStateWaiting = links.Session && links.Annot;
    return;
  }
  SendState(links);
}

void TqxAnnotationService::Tick() {
  // Returns before taking any lock when nothing is waiting.
  if (!FColorsWaiting && !FStateWaiting) return;
  const TLinks links = Links();
  if (!Secure(links)) return;
  if (FColorsWaiting) SendColors(links);
  if (FStateWaiting) SendState(links);
}

void TqxAnnotationService::SendColors(const TLinks& ALinks) {
  // The flag is cleared before sending, so a send that throws is logged but not retried by Tick.
  FColorsWaiting = false;
  TqxAnnotationMessage m = TqxAnnotationMessage::Create(aoColors);
  m.Colors = FColors.Entries();
  // Entries leaves names empty; each one is filled here from LabelFor.
  for (TqxAnnotColorEntry& e : m.Colors) e.Name = LabelFor(e.Peer);
  try {
    ALinks.Annot->TrySend(m.ToBytes());
  } catch (const std::exception& e) {
    FLog->Write(std::string("Farben konnten nicht verteilt werden: ") + e.what());
  }
}

void TqxAnnotationService::SendState(const TLinks& ALinks) {
  FStateWaiting = false;
  TqxAnnotationMessage m = TqxAnnotationMessage::Create(aoState);
  m.Enabled = FAllowed.load();
  // Exclude is false when no callback was set.
  m.Exclude = FExcluded && FExcluded();
  try {
    ALinks.Annot->TrySend(m.ToBytes());
  } catch (const std::exception& e) {
    FLog->Write(std::string("Zustand des Zeichnens konnte nicht gemeldet werden: ") + e.what());
  }
}

void TqxAnnotationService::SetAllowed(bool AAllowed) {
  FAllowed = AAllowed;
  // Forbidding empties the board; allowing again brings nothing back.
  if (!AAllowed) FBoard->Clear();
  FLog->Write(AAllowed ? "Zeichnen durch den Service erlaubt." : "Zeichnen durch den Service abgeschaltet.");
  BroadcastState();
}

void TqxAnnotationService::ClearDrawings() {
  FBoard->Clear();
  const TLinks links = Links();
  // The local board is always cleared, but the technicians are told only when the session is
  // secure; this notice is not kept for a later Tick.
  if (Secure(links)) {
    TqxAnnotationMessage m = TqxAnnotationMessage::Create(aoClear);
    m.ClearAll = true;
    try {
      links.Annot->TrySend(m.ToBytes());
    } catch (const std::exception& e) {
      FLog->Write(std::string("Löschen konnte nicht gemeldet werden: ") + e.what());
    }
  }
  FLog->Write("Zeichnungen gelöscht.");
}

bool TqxAnnotationService::SendOwnAnnotation(const TqxAnnotationMessage& AMessage) {
  const TLinks links = Links();
  if (!links.Session || !FAllowed.load()) return false;
  const TqxPeerID own = links.Session->GetPeerID();
  // The host's own message is applied locally whether or not it can be sent, and with AMayClearAll
  // false, so its own "clear all" does not empty the board. The return value reports a board
  // change, not a successful send.
  const bool changed = FBoard->Apply(own, AMessage, FColors.ColorOf(own, AnnotDefaultColor()), false);
  if (Secure(links)) {
    try {
      links.Annot->TrySend(AMessage.ToBytes());
    } catch (const std::exception& e) {
      FLog->Write(std::string("Zeichnen: ") + e.what());
    }
  }
  return changed;
}

void TqxAnnotationService::SendOwnLaser(const TqxLaserMessage& AMessage) {
  const TLinks links = Links();
  if (!links.Session || !FAllowed.load()) return;
  const TqxPeerID own = links.Session->GetPeerID();
  FBoard->MoveLaser(own, AMessage, FColors.ColorOf(own, AnnotDefaultColor()));
  // Publishing needs the laser channel and a secure session; the annot channel is not involved.
  if (!links.Laser || !links.Session->GetIsSecure()) return;
  try {
    links.Laser->Publish(AMessage.ToBytes(), TqxEnvelopeFlags());
  } catch (const std::exception&) {
    // A lost laser position is replaced by the next one.
  }
}

void TqxAnnotationService::ClearShareDrawings() {
  // Only strokes on the share screen are removed. The message sent has ClearAll false, so it
  // covers just the user's drawings.
  FBoard->ClearScreen(std::string(AnnotScreenShare));
  const TLinks links = Links();
  if (!Secure(links)) return;
  TqxAnnotationMessage m = TqxAnnotationMessage::Create(aoClear);
  m.ClearAll = false;
  try {
    links.Annot->TrySend(m.ToBytes());
  } catch (const std::exception&) {
    // The technician's copy of the user's drawings fades on its own.
  }
}

}  // namespace qx
