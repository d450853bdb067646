#pragma once
#include <windows.h>

namespace Gdiplus {
class Graphics;
class RectF;
}  // namespace Gdiplus

namespace qx {

// The host's own pictures, drawn at run time so that they stay sharp at every scale.

// The built-in welcome background: deep navy to blue with a quiet network of points.
void DrawWelcomeBackground(Gdiplus::Graphics& AGraphics, int AWidth, int AHeight, float AScale);

enum TqxGlyph { glConnect, glDisconnect };
void DrawGlyph(Gdiplus::Graphics& AGraphics, TqxGlyph AGlyph, const Gdiplus::RectF& ABounds, COLORREF AColor,
               float AScale);

// The program's icon (window, task bar and notification area) in the given pixel size.
HICON CreateAppIcon(int ASize);

}  // namespace qx
