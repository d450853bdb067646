#pragma once
#include <cstdint>

#include "screen/cursor_tracker.h"

namespace qx {

// The pointer through the Win32 cursor and icon functions.
class TqxWinCursorReader : public IqxCursorReader {
 public:
  bool ReadCursor(bool& AShowing, uintptr_t& AHandle, int32_t& AX, int32_t& AY) override;
  bool CaptureCursorShape(uintptr_t AHandle, TqxCursorSnapshot& ASnapshot) override;
};

}  // namespace qx
