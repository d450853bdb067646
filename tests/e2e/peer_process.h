#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "utils/json.h"

namespace qx::test {

// A child process with its standard input fed from a text and its output collected; the
// output lines that are JSON objects are its events. The destructor kills what still runs.
class TPeerProcess {
 public:
  TPeerProcess(const std::string& AProgram, const std::vector<std::string>& AArgs, const std::string& AInput = "");
  ~TPeerProcess();
  TPeerProcess(const TPeerProcess&) = delete;
  TPeerProcess& operator=(const TPeerProcess&) = delete;

  std::vector<PJSON> Events();
  std::string Output();  // stdout and stderr, for failure messages
  // The first event (in order of arrival) for which AMatch holds, waiting up to ATimeoutMs.
  PJSON WaitForEvent(const std::function<bool(const IJSONObject&)>& AMatch, int ATimeoutMs);
  PJSON WaitForEvent(const std::string& AName, int ATimeoutMs);
  size_t CountEvents(const std::function<bool(const IJSONObject&)>& AMatch);
  // The exit code, when the process ended within ATimeoutMs; its output is then complete.
  std::optional<int> Wait(int ATimeoutMs);
  void Signal(int ASignal);
  pid_t Pid() const { return FPid; }

 private:
  void ReadLoop(int AFd, bool AEvents);

  pid_t FPid = -1;
  std::optional<int> FExitCode;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<PJSON> FEvents;
  std::string FOutput;
  std::thread FStdoutReader, FStderrReader, FInputWriter;
};

// qxgateway on a free loopback port with its own state folder, API and operator files.
class TGatewayProcess {
 public:
  static constexpr const char* kApiKey = "kunde";
  static constexpr const char* kApiSecret = "s3cret-kunde";
  static constexpr const char* kOperator = "anna";
  static constexpr const char* kOperatorSecret = "richtig";

  explicit TGatewayProcess(std::vector<std::string> AExtraArgs = {});
  // Starts it again on the same port and state folder (after Kill), optionally with
  // other extra arguments.
  void Restart();
  void Restart(std::vector<std::string> AExtraArgs);
  void Kill();
  std::string Url() const { return FUrl; }
  std::string Key() const { return FKey; }
  int Port() const { return FPort; }
  TPeerProcess& Process() { return *FProcess; }
  // /health's JSON answer (nullptr when it does not answer).
  PJSON Health();
  // Arguments that make a qxviewer use this gateway, its key and the API access.
  std::vector<std::string> ViewerArgs(bool APinKey = true);
  std::string File(const std::string& AName) const { return FDir.File(AName); }

 private:
  void Start(int APort);

  TTempDir FDir;
  std::vector<std::string> FExtraArgs;
  std::unique_ptr<TPeerProcess> FProcess;
  int FPort = 0;
  std::string FUrl, FKey;
};

// Starts qxviewer with the given arguments and script (through its standard input).
std::unique_ptr<TPeerProcess> StartViewer(const std::vector<std::string>& AArgs, const std::string& AScript);

// The 0xRRGGBB colour of one pixel of a PNG file and the picture's size; 0xFFFFFFFF when
// the file cannot be read.
uint32_t ReadPngPixel(const std::string& APath, int32_t AX, int32_t AY, uint32_t& AWidth, uint32_t& AHeight);
// Every channel within ATolerance.
bool NearColour(uint32_t A, uint32_t B, int ATolerance);

// AArgs followed by AMore.
std::vector<std::string> Args(std::vector<std::string> AArgs, const std::vector<std::string>& AMore);
// The peer ends in time with exit code 0; otherwise the test fails with its output.
void ExpectSuccess(TPeerProcess& APeer, const std::string& AName, int ATimeoutMs = 120000);

// Predicates for events.
std::function<bool(const IJSONObject&)> IsEvent(const std::string& AName);
std::function<bool(const IJSONObject&)> IsState(const std::string& AState);
std::function<bool(const IJSONObject&)> IsMessage(const std::string& ATopic, const std::string& AText);

}  // namespace qx::test
