#pragma once
#include <cstdint>
#include <string>

namespace qx {

// What the main window's one-second tick does for the self-update.
struct TqxUpdateTickActions {
  bool LogBrand = false;  // the customer configuration line
  bool Confirm = false;   // the new program ran long enough
  bool Check = false;     // ask the gateway
  bool Offer = false;     // try to offer a ready update again
};

// Whether a ready update may be put to the user now.
struct TqxOfferState {
  bool Ready = false;
  bool TechnicianConnected = false;
  bool HandingOver = false;
  bool DiagnosticsRunning = false;
  bool Quitting = false;
};

class TqxUpdateSchedule {
 public:
  static constexpr int64_t kConfirmAfterSeconds = 20;
  static constexpr int64_t kFirstCheckSecond = 5;
  static constexpr int64_t kCheckEverySeconds = 3600;
  static constexpr int64_t kOfferEverySeconds = 10;

  TqxUpdateTickActions Tick(bool AUpdatesEnabled, bool AUpdateReady);
  // True once per run: the caller asks the user now.
  bool TakeOffer(const TqxOfferState& AState);
  bool Offered() const { return FOffered; }
  int64_t Seconds() const { return FSeconds; }

 private:
  int64_t FSeconds = 0;
  bool FConfirmed = false;
  bool FOffered = false;
};

// The extra switch for the updated program: it reconnects when a session was up and the
// program did not connect on its own anyway.
std::string UpdateRestartExtra(bool ASessionUp, bool AStartedWithAutoRun);

}  // namespace qx
