#pragma once
#include <windows.h>

#include <memory>
#include <string>

#include "core/main_queue.h"
#include "update/update_agent.h"
#include "update/update_schedule.h"

namespace qx {

// The glue between the main window and the self-update: the agent with the Windows side
// and the tick's schedule. Main thread only.
class TqxHostUpdate {
 public:
  explicit TqxHostUpdate(std::shared_ptr<IqxMainThreadQueue> AQueue);
  TqxUpdateAgent& Agent() { return *FAgent; }
  TqxUpdateSchedule& Schedule() { return FSchedule; }
  const std::string& ProgramFile() const { return FProgramFile; }
  bool StartedWithAutoRun() const { return FStartedWithAutoRun; }

 private:
  std::shared_ptr<IqxUpdatePlatform> FPlatform;
  std::unique_ptr<TqxUpdateAgent> FAgent;
  TqxUpdateSchedule FSchedule;
  std::string FProgramFile;
  bool FStartedWithAutoRun = false;
};

// The Windows side with the maker's signer values this program was built with.
std::shared_ptr<IqxUpdatePlatform> NewHostUpdatePlatform();

// A question with two buttons of its own captions (widened to fit); true for the first.
bool ConfirmWithButtons(HWND AOwner, const std::string& ACaption, const std::string& AText, const std::string& AYes,
                        const std::string& ANo);

}  // namespace qx
