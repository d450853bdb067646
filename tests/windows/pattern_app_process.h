#pragma once
// Starts qxpatternapp from a Windows program (a wine test or benchmark) and reads its
// event lines; the process is ended when the object goes.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/win/win_text.h"
#include "utils/bytes.h"
#include "utils/file_io.h"

namespace qx::pattern_app {

// A build path of the Linux side as wine sees it.
inline std::string WinePath(std::string APath) {
  if (APath.empty() || APath[0] != '/') return APath;
  for (char& c : APath)
    if (c == '/') c = '\\';
  return "Z:" + APath;
}

class TPatternAppProcess {
 public:
  // AOutFile receives the event lines; AArguments come after --out.
  TPatternAppProcess(const std::string& AExe, const std::string& AOutFile, const std::string& AArguments)
      : FOutFile(AOutFile) {
    std::wstring commandLine = L"\"" + WideFromUtf8(WinePath(AExe)) + L"\" --out \"" + WideFromUtf8(AOutFile) + L"\" " +
                               WideFromUtf8(AArguments);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    FStarted = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &FInfo);
    if (FStarted) CloseHandle(FInfo.hThread);
  }
  ~TPatternAppProcess() {
    if (!FStarted) return;
    if (Running()) {
      TerminateProcess(FInfo.hProcess, 99);
      WaitForSingleObject(FInfo.hProcess, 10000);
    }
    CloseHandle(FInfo.hProcess);
  }
  TPatternAppProcess(const TPatternAppProcess&) = delete;
  TPatternAppProcess& operator=(const TPatternAppProcess&) = delete;

  bool Started() const { return FStarted; }
  bool Running() const { return FStarted && WaitForSingleObject(FInfo.hProcess, 0) == WAIT_TIMEOUT; }
  // The exit code, or -1 when the process did not end in time.
  int64_t WaitForExit(DWORD ATimeoutMs) {
    DWORD code = 0;
    if (!FStarted || WaitForSingleObject(FInfo.hProcess, ATimeoutMs) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(FInfo.hProcess, &code))
      return -1;
    return code;
  }

  // The complete lines written so far.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    TBytes data;
    if (!ReadFileBytes(FOutFile, data)) return lines;
    std::string text = TextOf(data), line;
    for (char c : text) {
      if (c != '\n') {
        line += c;
        continue;
      }
      lines.push_back(line);
      line.clear();
    }
    return lines;
  }
  // Waits until a line equals ALine or starts with it followed by a blank; returns that line.
  bool WaitForLine(const std::string& ALine, std::string& AFound, DWORD ATimeoutMs = 30000) const {
    const ULONGLONG end = GetTickCount64() + ATimeoutMs;
    for (;;) {
      const bool alive = Running();  // asked first: lines written just before an exit count
      for (const std::string& line : Lines())
        if (line == ALine || line.rfind(ALine + " ", 0) == 0) {
          AFound = line;
          return true;
        }
      if (GetTickCount64() >= end || !alive) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The window handle of the "ready" line, or null when it did not come in time.
  HWND WaitForReady(DWORD ATimeoutMs = 30000) const {
    std::string line;
    if (!WaitForLine("ready", line, ATimeoutMs)) return nullptr;
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(line.substr(6))));
  }

 private:
  std::string FOutFile;
  PROCESS_INFORMATION FInfo{};
  bool FStarted = false;
};

}  // namespace qx::pattern_app
