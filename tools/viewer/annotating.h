#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "annotation/annotation.h"
#include "annotation/share_view.h"
#include "screen/codec_tile.h"
#include "screen/frames.h"
#include "screen/jpeg_codec.h"
#include "screen/tile_sink.h"
#include "script.h"
#include "utils/json.h"

namespace qx {

// What the technician draws, points at and shows: the script steps draw, laser, clear,
// undo, share and their messages.

bool IsAnnotationStep(std::string_view AVerb);
// Checks what does not depend on the session: shape, points, colour, numbers.
bool TryCheckAnnotationStep(const TqxScriptStep& AStep, std::string& AError);

// "x,y x,y ..." (commas, blanks or semicolons between the numbers) as pixel pairs.
bool TryParsePoints(std::string_view AText, std::vector<std::pair<int64_t, int64_t>>& APoints, std::string& AError);
// color=RRGGBB as the palette's COLORREF; AHas is false without color=.
bool TryDrawColor(const TqxScriptStep& AStep, uint32_t& AColorRef, bool& AHas, std::string& AError);

// The messages of a draw step on a picture of APicture's size on screen AScreen: a colour
// wish first when the step names one, then one "shape" (rect, arrow, text) or "begin",
// "pts" and "end" (pen, marker). AId names the stroke when the step gives no id=.
bool TryDrawMessages(const TqxScriptStep& AStep, const TSize& APicture, const std::string& AScreen,
                     const std::string& AId, std::vector<TqxAnnotationMessage>& AMessages, std::string& AError);
bool TryLaserMessage(const TqxScriptStep& AStep, const TSize& APicture, const std::string& AScreen,
                     TqxLaserMessage& AMessage, std::string& AError);
TqxAnnotationMessage ClearMessage(const TqxScriptStep& AStep);

// The device name of the captured screen in a parsed screen list, "*" when none is marked.
std::string ActiveScreenDevice(const IJSONObject* ASummary);
// A COLORREF as "RRGGBB".
std::string ColorRefText(uint32_t AColorRef);
// One event's fields for a message the host sent on "annot".
void DescribeAnnotation(const TqxAnnotationMessage& AMessage, IJSONObject& AEvent);

// Tile frames of a shared picture: the first one and those asked for are keyframes, the
// others carry the tiles that changed (none: nothing to send).
class TqxShareEncoder {
 public:
  TqxShareEncoder(TqxPicture APicture, int32_t ATileSize = 64, int32_t AQuality = 80);
  TBytes NextFrame(bool AKeyframe, bool& AIsKeyframe);
  // The picture to send from now on (same size or not).
  TqxPicture& Picture() { return FPicture; }
  TSize Size() const { return {FPicture.Width, FPicture.Height}; }

 private:
  TqxPicture FPicture;
  TqxTileGrid FGrid;
  TqxJpegTileEncoder FEncoder;
};

// A test picture that changes with AFrame: colour bars and a moving block.
void PaintSharePattern(TqxPicture& APicture, int64_t AFrame);

}  // namespace qx
