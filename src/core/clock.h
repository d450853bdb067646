#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/intf.h"

namespace qx {

class TqxSystemClock : public IqxRemoteClock {
 public:
  TqxSystemClock();
  TDateTime NowUtc() override;
  int64_t ElapsedMs() override;
  void Sleep(int64_t AMilliseconds) override;

 private:
  std::chrono::steady_clock::time_point FStopwatch;
};

class TqxNullLog : public IqxRemoteLog {
 public:
  using IqxRemoteLog::Write;
  void Write(const std::string&) override {}
};

// Log lines "yyyy-mm-dd hh:nn:ss.zzz [thread] text" appended to a UTF-8 file (with a
// byte-order mark when the file is new), each line complete on disk when Write returns.
class TqxFileLog : public IqxRemoteLog {
 public:
  TqxFileLog(std::string AFileName, TqxLogEvent ACallback);
  using IqxRemoteLog::Write;
  void Write(const std::string& AText) override;
  void WriteFileOnly(const std::string& AText);
  bool GetEnabled();
  void SetEnabled(bool AValue);
  std::string GetFileName();
  void SetFileName(const std::string& AValue);

 private:
  void WriteLine(const std::string& AText, bool ACallback);

  std::mutex FLock;
  std::string FFileName;
  TqxLogEvent FCallback;
  bool FEnabled = true;
};

std::shared_ptr<IqxRemoteClock> DefaultClock();
std::shared_ptr<IqxRemoteLog> DefaultLog();

// Beside the program when that folder is writable, else under the local application
// data folder in velmora/Fernwartung; same base name with ".log".
std::string DefaultLogFileName(const std::string& AProgramPath, const std::string& ALocalAppData);
std::string DefaultLogFileName();

}  // namespace qx
