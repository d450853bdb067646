/*
 * Keeps the strokes and laser pointers that peers draw, under one mutex, and counts changes in a
 * version number that readers can compare. Apply turns annotation messages into stroke changes for
 * the author they are given; MoveLaser updates that author's pointer and trail; Expire, called
 * periodically, drops faded strokes, idle lasers and old trail points. Readers get copies through
 * Strokes and Lasers, and AnnotStrokeOpacity turns a finished stroke's fade into an alpha.
 * TqxAnnotationColors hands out palette colours to peers so that no two hold the same colour while
 * free ones remain.
 */
#include "annotation/annotation_board.h"

#include <algorithm>

#include "core/clock.h"

namespace qx {

TqxAnnotationBoard::TqxAnnotationBoard(std::shared_ptr<IqxRemoteClock> AClock)
    : FClock(AClock ? std::move(AClock) : DefaultClock()) {}

std::vector<TqxAnnotStroke>::iterator TqxAnnotationBoard::FindStroke(const TqxPeerID& AAuthor, const std::string& AID) {
  // Searches from the newest stroke; std::next(it).base() turns the reverse iterator into a
  // forward iterator to the same element.
  for (auto it = FStrokes.rbegin(); it != FStrokes.rend(); ++it)
    if (it->Author == AAuthor && it->ID == AID) return std::next(it).base();
  return FStrokes.end();
}

bool TqxAnnotationBoard::Apply(const TqxPeerID& AAuthor, const TqxAnnotationMessage& AMessage, uint32_t AColor,
                               bool AMayClearAll) {
  std::lock_guard<std::mutex> lock(FLock);
  // Read once so that every stroke changed by this call gets the same finish time.
  const int64_t now = FClock->ElapsedMs();
  bool changed = false;
  switch (AMessage.Op) {
    case aoBegin:
    case aoShape: {
      TqxAnnotStroke s;
      s.Author = AAuthor;
      s.ID = AMessage.ID;
      s.Tool = AMessage.Tool;
      s.Color = AColor;
      s.Width = AMessage.Width;
      s.FadeMs = AMessage.FadeMs;
      s.Screen = AMessage.Screen;
      s.Points = AMessage.Points;
      // Points are cut to AnnotMaxPoints even when the message did not come through FromBytes.
      if (s.Points.size() > AnnotMaxPoints) s.Points.resize(AnnotMaxPoints);
      s.Text = AMessage.Text;
      if (AMessage.Op == aoShape) {
        s.Finished = true;
        s.FinishedMs = now;
      }
      // A repeated ID from the same author replaces the old stroke, and the new one moves to the
      // top of the drawing order.
      if (auto it = FindStroke(AAuthor, AMessage.ID); it != FStrokes.end()) FStrokes.erase(it);
      FStrokes.push_back(std::move(s));
      if (FStrokes.size() > kMaxStrokes)
        FStrokes.erase(FStrokes.begin(), FStrokes.begin() + static_cast<ptrdiff_t>(FStrokes.size() - kMaxStrokes));
      changed = true;
      break;
    }
    case aoPoints: {
      auto it = FindStroke(AAuthor, AMessage.ID);
      // Points for an unknown, finished or full stroke are ignored and do not change the version.
      if (it == FStrokes.end() || it->Finished || it->Points.size() >= AnnotMaxPoints) break;
      const size_t room = AnnotMaxPoints - it->Points.size();
      // Appends only what fits: a stroke with 9990 points takes 10 of 20 new points.
      const size_t n = std::min(room, AMessage.Points.size());
      it->Points.insert(it->Points.end(), AMessage.Points.begin(), AMessage.Points.begin() + static_cast<ptrdiff_t>(n));
      changed = true;
      break;
    }
    case aoEnd: {
      auto it = FindStroke(AAuthor, AMessage.ID);
      if (it == FStrokes.end() || it->Finished) break;
      it->Finished = true;
      // The fade counts from this moment; see AnnotStrokeOpacity.
      it->FinishedMs = now;
      changed = true;
      break;
    }
    case aoUndo:
      for (auto it = FStrokes.rbegin(); it != FStrokes.rend(); ++it)
        if (it->Author == AAuthor) {
          FStrokes.erase(std::next(it).base());
          changed = true;
          break;
        }
      break;
    case aoClear: {
      const size_t before = FStrokes.size();
      // Clearing everything needs both the caller's permission and the message's flag; otherwise
      // only the author's own strokes go.
      if (AMayClearAll && AMessage.ClearAll)
        FStrokes.clear();
      else
        std::erase_if(FStrokes, [&](const TqxAnnotStroke& s) { return s.Author == AAuthor; });
      changed = FStrokes.size() != before;
      break;
    }
    case aoNone:
    case aoColor:
    case aoColors:
    case aoState: break;
  }
  // The version grows only on an actual change, so unchanged messages cause no repaint.
  if (changed) ++FVersion;
  return changed;
}

bool TqxAnnotationBoard::MoveLaser(const TqxPeerID& AAuthor, const TqxLaserMessage& AMessage, uint32_t AColor) {
  std::lock_guard<std::mutex> lock(FLock);
  const int64_t now = FClock->ElapsedMs();
  TqxLaser& l = FLasers[AAuthor];
  l.Author = AAuthor;
  // Switching screens discards the old trail so that no line runs across screens.
  if (!SameScreen(l.Screen, AMessage.Screen)) l.Trail.clear();
  l.Screen = AMessage.Screen;
  l.Color = AColor;
  l.Visible = AMessage.Visible;
  l.LastMs = now;
  if (AMessage.Visible)
    l.Trail.push_back({AMessage.X, AMessage.Y, now});
  else
    l.Trail.clear();
  // Every call counts as a change, even if nothing moved.
  ++FVersion;
  return true;
}

bool TqxAnnotationBoard::Expire() {
  std::lock_guard<std::mutex> lock(FLock);
  const int64_t now = FClock->ElapsedMs();
  bool changed = std::erase_if(FStrokes, [&](const TqxAnnotStroke& s) {
                   // Only finished strokes with a positive fade expire, once FinishedMs + FadeMs
                   // has passed.
                   return s.Finished && s.FadeMs > 0 && s.FinishedMs + s.FadeMs <= now;
                 }) > 0;
  changed =
      std::erase_if(FLasers,
                    [&](const auto& e) { return !e.second.Visible || now - e.second.LastMs >= kLaserLifeMs; }) > 0 ||
      changed;
  for (auto& [author, laser] : FLasers) {
    if (laser.Trail.size() < 2) continue;
    // The newest point stays whatever its age.
    const auto keepFrom = std::find_if(laser.Trail.begin(), laser.Trail.end() - 1,
                                       [&](const TqxLaserPoint& p) { return now - p.AtMs <= kTrailMs; });
    // Points older than kTrailMs are dropped from the front, since the trail is in time order.
    if (keepFrom != laser.Trail.begin()) {
      laser.Trail.erase(laser.Trail.begin(), keepFrom);
      changed = true;
    }
  }
  if (changed) ++FVersion;
  return changed;
}

void TqxAnnotationBoard::RemoveAuthor(const TqxPeerID& AAuthor) {
  std::lock_guard<std::mutex> lock(FLock);
  const bool strokes = std::erase_if(FStrokes, [&](const TqxAnnotStroke& s) { return s.Author == AAuthor; }) > 0;
  const bool laser = FLasers.erase(AAuthor) > 0;
  if (strokes || laser) ++FVersion;
}

void TqxAnnotationBoard::ClearScreen(const std::string& AScreen) {
  std::lock_guard<std::mutex> lock(FLock);
  const bool strokes =
      std::erase_if(FStrokes, [&](const TqxAnnotStroke& s) { return SameScreen(s.Screen, AScreen); }) > 0;
  const bool lasers = std::erase_if(FLasers, [&](const auto& e) { return SameScreen(e.second.Screen, AScreen); }) > 0;
  if (strokes || lasers) ++FVersion;
}

void TqxAnnotationBoard::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  FStrokes.clear();
  FLasers.clear();
  ++FVersion;
}

std::vector<TqxAnnotStroke> TqxAnnotationBoard::Strokes(const std::string& AScreen) {
  std::lock_guard<std::mutex> lock(FLock);
  // An empty screen name returns every stroke; otherwise only those whose screen matches
  // regardless of letter case.
  if (AScreen.empty()) return FStrokes;
  std::vector<TqxAnnotStroke> r;
  for (const TqxAnnotStroke& s : FStrokes)
    if (SameScreen(s.Screen, AScreen)) r.push_back(s);
  return r;
}

std::vector<TqxLaser> TqxAnnotationBoard::Lasers(const std::string& AScreen) {
  std::lock_guard<std::mutex> lock(FLock);
  std::vector<TqxLaser> r;
  for (const auto& [author, laser] : FLasers)
    if (AScreen.empty() || SameScreen(laser.Screen, AScreen)) r.push_back(laser);
  return r;
}

size_t TqxAnnotationBoard::StrokeCount() {
  std::lock_guard<std::mutex> lock(FLock);
  return FStrokes.size();
}

bool TqxAnnotationBoard::IsAnimating() {
  std::lock_guard<std::mutex> lock(FLock);
  // Any laser counts as animating; fading strokes count even before their ramp starts, unlike
  // AnimatesNow.
  if (!FLasers.empty()) return true;
  return std::any_of(FStrokes.begin(), FStrokes.end(),
                     [](const TqxAnnotStroke& s) { return s.Finished && s.FadeMs > 0; });
}

bool TqxAnnotationBoard::AnimatesNow() {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FLasers.empty()) return true;
  const int64_t now = FClock->ElapsedMs();
  return std::any_of(FStrokes.begin(), FStrokes.end(), [&](const TqxAnnotStroke& s) {
    // Only strokes inside their fade ramp count; fully opaque and fully faded ones do not.
    const float opacity = AnnotStrokeOpacity(s, now);
    return opacity > 0.0f && opacity < 1.0f;
  });
}

float AnnotStrokeOpacity(const TqxAnnotStroke& AStroke, int64_t ANow) {
  if (!AStroke.Finished || AStroke.FadeMs <= 0) return 1.0f;
  const int64_t remaining = AStroke.FinishedMs + AStroke.FadeMs - ANow;
  if (remaining <= 0) return 0.0f;
  // The ramp is at most kFadeRampMs and never longer than the fade itself.
  const int64_t ramp = std::min<int64_t>(AStroke.FadeMs, TqxAnnotationBoard::kFadeRampMs);
  // If the ramp is 1000 ms and 250 ms remain, the opacity is 0.25; before the ramp starts it is 1.
  return remaining < ramp ? static_cast<float>(remaining) / static_cast<float>(ramp) : 1.0f;
}

// Reads the clock without taking the board's lock.
float TqxAnnotationBoard::Opacity(const TqxAnnotStroke& AStroke) { return AnnotStrokeOpacity(AStroke, NowMs()); }

int64_t TqxAnnotationBoard::NowMs() { return FClock->ElapsedMs(); }

int64_t TqxAnnotationBoard::Version() {
  std::lock_guard<std::mutex> lock(FLock);
  return FVersion;
}

bool TqxAnnotationColors::HeldByOther(const TqxPeerID& APeer, uint32_t AColor) const {
  for (const auto& [peer, color] : FColors)
    if (peer != APeer && color == AColor) return true;
  return false;
}

uint32_t TqxAnnotationColors::Assign(const TqxPeerID& APeer, uint32_t APreferred) {
  std::lock_guard<std::mutex> lock(FLock);
  // A valid palette colour that no other peer holds is given even if the peer already has a
  // different one.
  if (APreferred != AnnotNoColor && IsAnnotPaletteColor(APreferred) && !HeldByOther(APeer, APreferred))
    return FColors[APeer] = APreferred;
  // Otherwise a peer keeps its current colour.
  if (auto it = FColors.find(APeer); it != FColors.end()) return it->second;
  // The first colour in assignment order that no other peer holds.
  for (uint8_t index : AnnotAssignmentOrder)
    if (!HeldByOther(APeer, AnnotPalette[index])) return FColors[APeer] = AnnotPalette[index];
  // Once all 40 colours are held they repeat: the 41st peer finds 40 entries and gets the first
  // colour in order again.
  const uint32_t color = AnnotPalette[AnnotAssignmentOrder[FColors.size() % AnnotPaletteSize]];
  return FColors[APeer] = color;
}

void TqxAnnotationColors::Release(const TqxPeerID& APeer) {
  std::lock_guard<std::mutex> lock(FLock);
  FColors.erase(APeer);
}

bool TqxAnnotationColors::TryGetColor(const TqxPeerID& APeer, uint32_t& AColor) {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FColors.find(APeer);
  if (it == FColors.end()) return false;
  AColor = it->second;
  return true;
}

uint32_t TqxAnnotationColors::ColorOf(const TqxPeerID& APeer, uint32_t ADefault) {
  uint32_t c = 0;
  return TryGetColor(APeer, c) ? c : ADefault;
}

std::vector<TqxAnnotColorEntry> TqxAnnotationColors::Entries() {
  std::lock_guard<std::mutex> lock(FLock);
  std::vector<TqxAnnotColorEntry> r;
  // Names are left empty.
  for (const auto& [peer, color] : FColors) r.push_back({peer, color, ""});
  return r;
}

void TqxAnnotationColors::Replace(const std::vector<TqxAnnotColorEntry>& AEntries) {
  std::lock_guard<std::mutex> lock(FLock);
  FColors.clear();
  for (const TqxAnnotColorEntry& e : AEntries)
    if (!e.Peer.empty()) FColors[e.Peer] = e.Color;
}

size_t TqxAnnotationColors::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  return FColors.size();
}

}  // namespace qx
