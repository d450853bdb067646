/*
 * Helpers for catching a drag from the customer's Explorer without touching the system: turning
 * what the catch window saw into the technician's reason, the arithmetic for the synthetic pointer
 * moves, and the JSON exchanged with the drag helper over its pipe.
 */
#include "files/drag_catch.h"

namespace qx {

// The checks run in stage order, so the first stage that failed gives the reason; an empty string
// means files were caught.
std::string DragCatchReason(bool AEntered, bool AGotDrop, size_t AFileCount) {
  if (!AEntered) return kDragNotRunning;
  if (!AGotDrop) return kDragNotDropped;
  if (AFileCount == 0) return kDragNoFile;
  return std::string();
}

void DragWigglePoint(int32_t AX, int32_t AY, int32_t AStep, int32_t& AOutX, int32_t& AOutY) {
  // Odd steps are one pixel right and even steps are back at the start, so the points alternate
  // between X and X+1.
  AOutX = AX + (AStep % 2 != 0 ? 1 : 0);
  AOutY = AY;
}

namespace {
// Rounds to the nearest like the system's MulDiv, halves away from zero.
int32_t MulDiv32(int32_t A, int32_t B, int32_t C) {
  // The 64-bit product keeps A*65535 from overflowing. Example: (5, 3, 2) gives 15/2 = 7.5, which
  // rounds away from zero to 8, and (-5, 3, 2) gives -8.
  const int64_t p = static_cast<int64_t>(A) * B;
  const int64_t half = (C < 0 ? -C : C) / 2;
  const bool negative = (p < 0) != (C < 0);
  const int64_t q = ((p < 0 ? -p : p) + half) / (C < 0 ? -C : C);
  return static_cast<int32_t>(negative ? -q : q);
}
}  // namespace

bool AbsoluteMoveCoordinates(int32_t AX, int32_t AY, int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight,
                             int32_t& ADx, int32_t& ADy) {
  if (AWidth < 2 || AHeight < 2) return false;
  // The last pixel maps to 65535: with left 0 and width 1920, X=1919 gives 65535 and X=0 gives 0.
  // A width below 2 was refused because it would make the divisor 0 or negative.
  ADx = MulDiv32(AX - ALeft, 65535, AWidth - 1);
  ADy = MulDiv32(AY - ATop, 65535, AHeight - 1);
  return true;
}

std::string ForwardedDragReason(bool AElevated, bool AByHelper, size_t AFileCount, const std::string& AReason) {
  // Only a "not running" or "not dropped" reason with no files and no helper is replaced;
  // kDragNoFile passes through unchanged.
  if (AElevated && !AByHelper && AFileCount == 0 && (AReason == kDragNotRunning || AReason == kDragNotDropped))
    return kDragElevated;
  return AReason;
}

bool IsDragHelperPipeName(const std::string& AName) {
  const std::string prefix = kDragHelperPipePrefix;
  if (AName.size() < prefix.size()) return false;
  // Only the prefix is compared, ignoring ASCII letter case; anything may follow it.
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = AName[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string DragHelperAnswer(const std::vector<std::string>& AFiles, const std::string& AReason) {
  PJSON files = NewJSONArray();
  for (const auto& f : AFiles) files->AddS(f);
  PJSON answer = NewJSONObject();
  answer->PutO("files", files).PutS("reason", AReason);
  return answer->AsJSON();
}

void ReadDragHelperAnswer(const std::string& AAnswer, std::vector<std::string>& AFiles, std::string& AReason) {
  AFiles.clear();
  AReason.clear();
  bool ok = false;
  PJSON answer = ParseJSONText(AAnswer, ok);
  if (!ok || !answer || !answer->IsObject()) {
    AReason = kDragHelperGarbled;
    return;
  }
  AReason = answer->GetSDefault("reason", "");
  if (!answer->_hasArray("files")) return;
  PJSON files = answer->GetN("files");
  for (size_t i = 0; i < files->Length(); ++i)
    if (PJSON f = files->Item(i); f && f->IsString()) AFiles.push_back(f->AsText());
}

bool IsDragHelperCatchRequest(const std::string& ARequest, bool& AIgnore) {
  AIgnore = false;
  bool ok = false;
  PJSON request = ParseJSONText(ARequest, ok);
  if (!ok || !request || !request->IsObject()) {
    AIgnore = true;
    return false;
  }
  return request->GetSDefault("cmd", "") == "catch";
}

}  // namespace qx
