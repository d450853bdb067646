// The decoders of what technicians send for drawing, pointing and showing: annotation and
// laser messages go onto a board as the host would apply them, share texts are told apart.
#include <cstddef>
#include <cstdint>

#include "annotation/annotation.h"
#include "annotation/annotation_board.h"
#include "annotation/annotation_paint.h"
#include "annotation/share_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  static qx::TqxAnnotationBoard board;
  const qx::TBytes input(AData, AData + ASize);
  qx::TqxAnnotationMessage m;
  if (qx::TqxAnnotationMessage::TryFromBytes(input, m)) {
    board.Apply("fuzz", m, qx::AnnotDefaultColor(), ASize % 2 == 0);
    // What comes back must be readable again.
    qx::TqxAnnotationMessage again;
    if (!qx::TqxAnnotationMessage::TryFromBytes(m.ToBytes(), again)) __builtin_trap();
  }
  qx::TqxLaserMessage l;
  if (qx::TqxLaserMessage::TryFromBytes(input, l)) board.MoveLaser("fuzz", l, 0);
  board.Expire();
  qx::PlanAnnotationPaint(board.Strokes("*"), board.Lasers(), {0, 0, 1920, 1080}, board.NowMs(), nullptr);
  if (qx::IsShareControl(input)) qx::ShareControlStarts(input);
  return 0;
}
