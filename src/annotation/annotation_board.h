#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "annotation/annotation.h"
#include "core/intf.h"

namespace qx {

struct TqxAnnotStroke {
  TqxPeerID Author;
  std::string ID;
  TqxAnnotTool Tool = atPen;
  uint32_t Color = AnnotNoColor;
  int32_t Width = 4;
  int32_t FadeMs = 0;
  std::string Screen;
  std::vector<TqxAnnotPoint> Points;
  std::string Text;
  bool Finished = false;
  int64_t FinishedMs = 0;  // board clock
};

struct TqxLaserPoint {
  uint16_t X = 0;
  uint16_t Y = 0;
  int64_t AtMs = 0;
};

struct TqxLaser {
  TqxPeerID Author;
  std::string Screen;
  uint32_t Color = AnnotNoColor;
  std::vector<TqxLaserPoint> Trail;  // oldest first
  bool Visible = false;
  int64_t LastMs = 0;
};

// How visible a stroke is at ANowMs (board clock): 1 until the last second of its fade,
// then falling linearly to 0.
float AnnotStrokeOpacity(const TqxAnnotStroke& AStroke, int64_t ANowMs);

// Everything drawn and pointed at, for the overlay and the share view. Thread-safe: each
// call holds the board's lock for its whole length and hands out copies.
class TqxAnnotationBoard {
 public:
  static constexpr size_t kMaxStrokes = 500;
  static constexpr int64_t kLaserLifeMs = 3000;
  static constexpr int64_t kTrailMs = 300;
  static constexpr int64_t kFadeRampMs = 1000;

  explicit TqxAnnotationBoard(std::shared_ptr<IqxRemoteClock> AClock = nullptr);

  // AColor is the author's colour as the host assigned it (the message's own is ignored);
  // a "clear" with "all" empties the board only with AMayClearAll. True when something
  // visible changed.
  bool Apply(const TqxPeerID& AAuthor, const TqxAnnotationMessage& AMessage, uint32_t AColor, bool AMayClearAll);
  bool MoveLaser(const TqxPeerID& AAuthor, const TqxLaserMessage& AMessage, uint32_t AColor);
  // Faded strokes, stale lasers and old trail points go; true when anything went.
  bool Expire();
  void RemoveAuthor(const TqxPeerID& AAuthor);
  void ClearScreen(const std::string& AScreen);
  void Clear();

  // An empty screen means every screen.
  std::vector<TqxAnnotStroke> Strokes(const std::string& AScreen = "");
  std::vector<TqxLaser> Lasers(const std::string& AScreen = "");
  size_t StrokeCount();
  bool IsAnimating();
  // Whether the picture changes by itself right now: a laser is there or a stroke is in the
  // last second of its fade. Painters repaint for this, not for a stroke that still has
  // seconds of full visibility ahead.
  bool AnimatesNow();
  float Opacity(const TqxAnnotStroke& AStroke);
  int64_t NowMs();
  int64_t Version();

 private:
  std::vector<TqxAnnotStroke>::iterator FindStroke(const TqxPeerID& AAuthor, const std::string& AID);

  std::mutex FLock;
  std::shared_ptr<IqxRemoteClock> FClock;
  std::vector<TqxAnnotStroke> FStrokes;
  std::map<TqxPeerID, TqxLaser> FLasers;
  int64_t FVersion = 0;
};

// Who draws in which colour. The host hands the colours out; the others learn them from
// its "colors" message (Replace). Thread-safe.
class TqxAnnotationColors {
 public:
  // A preferred palette colour nobody else holds; else the peer's own; else the next free
  // one in the assignment order (when all are taken, the order starts over).
  uint32_t Assign(const TqxPeerID& APeer, uint32_t APreferred);
  void Release(const TqxPeerID& APeer);
  bool TryGetColor(const TqxPeerID& APeer, uint32_t& AColor);
  uint32_t ColorOf(const TqxPeerID& APeer, uint32_t ADefault);
  // Names are left empty; the host fills them in when it sends the table.
  std::vector<TqxAnnotColorEntry> Entries();
  void Replace(const std::vector<TqxAnnotColorEntry>& AEntries);
  size_t Count();

 private:
  bool HeldByOther(const TqxPeerID& APeer, uint32_t AColor) const;

  std::mutex FLock;
  std::map<TqxPeerID, uint32_t> FColors;
};

}  // namespace qx
