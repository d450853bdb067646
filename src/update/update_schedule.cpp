/*
 * Turns the main window's one-second tick into update actions by counting calls. The first tick
 * logs, the twentieth confirms once, checks fall on seconds 5, 3605, 7205 and so on, and offers
 * are retried every tenth second until TakeOffer succeeds once.
 */
#include "update/update_schedule.h"

namespace qx {

TqxUpdateTickActions TqxUpdateSchedule::Tick(bool AUpdatesEnabled, bool AUpdateReady) {
  TqxUpdateTickActions a;
  ++FSeconds;
  a.LogBrand = FSeconds == 1;
  if (!FConfirmed && FSeconds >= kConfirmAfterSeconds) {
    FConfirmed = true;
    a.Confirm = true;
  }
  if (AUpdatesEnabled) {
    a.Check = FSeconds >= kFirstCheckSecond && (FSeconds - kFirstCheckSecond) % kCheckEverySeconds == 0;
    a.Offer = AUpdateReady && !FOffered && FSeconds % kOfferEverySeconds == 0;
  }
  return a;
}

bool TqxUpdateSchedule::TakeOffer(const TqxOfferState& AState) {
  if (!AState.Ready || FOffered || AState.TechnicianConnected || AState.HandingOver || AState.DiagnosticsRunning ||
      AState.Quitting)
    return false;
  FOffered = true;
  return true;
}

std::string UpdateRestartExtra(bool ASessionUp, bool AStartedWithAutoRun) {
  return ASessionUp && !AStartedWithAutoRun ? "-AUTORUN" : "";
}

}  // namespace qx
