/*
 * Implements the monotonic system clock, a file log that appends one stamped line per call and can
 * echo the bare text to a callback, process-wide default clock and null log, and the choice of a
 * default log file. TqxFileLog opens, writes and closes the file for every line while holding its
 * lock, so a changed file name or enabled state applies from the next line on.
 */
#include "core/clock.h"

#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/platform.h"
#include "utils/file_io.h"

namespace qx {

TqxSystemClock::TqxSystemClock() : FStopwatch(std::chrono::steady_clock::now()) {}

TDateTime TqxSystemClock::NowUtc() { return NowUtcDateTime(); }

int64_t TqxSystemClock::ElapsedMs() {
  // Milliseconds since construction, taken from the steady clock, so changes of the wall clock do
  // not move it.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - FStopwatch).count();
}

void TqxSystemClock::Sleep(int64_t AMilliseconds) {
  // Zero or negative durations return at once without yielding.
  if (AMilliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
}

TqxFileLog::TqxFileLog(std::string AFileName, TqxLogEvent ACallback)
    : FFileName(std::move(AFileName)), FCallback(std::move(ACallback)) {}

void TqxFileLog::Write(const std::string& AText) { WriteLine(AText, true); }

void TqxFileLog::WriteFileOnly(const std::string& AText) { WriteLine(AText, false); }

void TqxFileLog::WriteLine(const std::string& AText, bool ACallback) {
  // Stamp and thread number are built before the lock is taken, so the stamp records the call's
  // time even when another thread holds the lock.
  std::string line = FormatLogStamp(NowLocalDateTime()) + " [" + std::to_string(CurrentThreadNumber()) + "] " + AText;
  std::lock_guard<std::mutex> lock(FLock);
  // A disabled log drops the line and skips the callback as well.
  if (!FEnabled) return;
  if (!FFileName.empty()) {
    std::FILE* f = OpenFileUtf8(FFileName, "ab");
    if (!f) {
      // A log folder named in the configuration may not exist yet.
      std::error_code ignored;
      // Errors are ignored; if the folder still cannot be made, the second open fails, the line is
      // lost without notice, and the callback still runs.
      std::filesystem::create_directories(PathFromUtf8(FFileName).parent_path(), ignored);
      f = OpenFileUtf8(FFileName, "ab");
    }
    if (f) {
      std::fseek(f, 0, SEEK_END);
      // After seeking to the end, ftell is zero only for an empty file, so the byte-order mark is
      // written once, at the very start.
      if (std::ftell(f) == 0) std::fwrite("\xEF\xBB\xBF", 1, 3, f);
      line += "\r\n";
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  // Runs after the file is closed but while FLock is still held, so the callback must not write to
  // this same log.
  if (ACallback && FCallback) FCallback(AText);
}

bool TqxFileLog::GetEnabled() {
  std::lock_guard<std::mutex> lock(FLock);
  return FEnabled;
}

void TqxFileLog::SetEnabled(bool AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FEnabled = AValue;
}

std::string TqxFileLog::GetFileName() {
  std::lock_guard<std::mutex> lock(FLock);
  return FFileName;
}

void TqxFileLog::SetFileName(const std::string& AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FFileName = AValue;
}

std::shared_ptr<IqxRemoteClock> DefaultClock() {
  // A function-local static: one instance per process, created on the first call and initialised
  // thread-safely.
  static const auto clock = std::make_shared<TqxSystemClock>();
  return clock;
}

std::shared_ptr<IqxRemoteLog> DefaultLog() {
  static const auto log = std::make_shared<TqxNullLog>();
  return log;
}

namespace {

// Tests writability by opening: an existing file is opened for append and left unchanged, and a
// missing one is created and then removed again.
bool CanWrite(const std::filesystem::path& AFile) {
  std::error_code ec;
  std::string name = Utf8FromPath(AFile);
  if (std::filesystem::exists(AFile, ec)) {
    std::FILE* f = OpenFileUtf8(name, "ab");
    if (!f) return false;
    std::fclose(f);
    return true;
  }
  std::FILE* f = OpenFileUtf8(name, "wb");
  if (!f) return false;
  std::fclose(f);
  std::filesystem::remove(AFile, ec);
  return true;
}

}  // namespace

std::string DefaultLogFileName(const std::string& AProgramPath, const std::string& ALocalAppData) {
  std::filesystem::path program = PathFromUtf8(AProgramPath);
  std::filesystem::path base = program.stem();
  base += ".log";
  std::filesystem::path candidate = program.parent_path() / base;
  if (CanWrite(candidate)) return Utf8FromPath(candidate);
  // The folder is created if needed; the name is returned even when creation failed, so the first
  // write there may still fail.
  std::filesystem::path folder = PathFromUtf8(ALocalAppData) / "velmora" / "Fernwartung";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return Utf8FromPath(folder / base);
}

std::string DefaultLogFileName() { return DefaultLogFileName(ProgramFilePath(), LocalAppDataFolder()); }

}  // namespace qx
