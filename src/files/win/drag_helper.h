#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qx {

// What the link needs of the session's desktop user; the host gives the real ones.
struct TqxDragHelperPlatform {
  std::function<std::string()> ShellUserSid;
  std::function<bool(const std::string& AProgram, const std::string& AArguments, std::string& AError)> StartAsShellUser;
  std::string OwnProgram;
};

// The elevated host's end of the pipe to its drag helper: Windows keeps an unelevated
// Explorer's drop away from an elevated window, so a helper with the desktop user's rights
// catches the drag and answers over a private pipe that only our own program may use.
class TqxDragHelperLink {
 public:
  explicit TqxDragHelperLink(TqxDragHelperPlatform APlatform);
  ~TqxDragHelperLink();
  TqxDragHelperLink(const TqxDragHelperLink&) = delete;
  TqxDragHelperLink& operator=(const TqxDragHelperLink&) = delete;

  // Opens the pipe and starts the helper as the desktop user.
  bool Launch();
  // True: AFiles/AReason hold an answer (maybe only a reason). False: catch in this process.
  bool Catch(std::vector<std::string>& AFiles, std::string& AReason);
  const std::string& LastError() const { return FLastError; }
  const std::string& PipeName() const { return FPipeName; }

  bool OpenPipe();
  void ClosePipe();
  bool WaitConnected(DWORD AMs);
  bool Transact(const std::string& AText, DWORD AMs, std::string& AAnswer);

 private:
  bool WaitIo(OVERLAPPED& AOverlapped, DWORD AMs, DWORD& ABytes);

  TqxDragHelperPlatform FPlatform;
  std::string FPipeName;
  HANDLE FPipe = INVALID_HANDLE_VALUE;
  PSECURITY_DESCRIPTOR FDescriptor = nullptr;
  HANDLE FConnectEvent = nullptr;
  OVERLAPPED FConnect{};
  bool FConnectPending = false;
  bool FConnected = false;
  uint64_t FLaunchTick = 0;
  std::string FLastError;
};

// The helper process's whole life: connects to the host's pipe, catches on each request.
void RunDragHelperProcess(const std::string& APipeName);

}  // namespace qx
