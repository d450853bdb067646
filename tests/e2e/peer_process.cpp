/*
 * Runs test peers as child processes and watches what they print. TPeerProcess forks the program
 * with its three standard streams on pipes. One thread feeds the input text and then closes that
 * pipe. Two threads read stdout and stderr line by line into one shared output text, and stdout
 * lines that parse as JSON objects become events. All of this happens under FLock, with FChanged
 * notified after each line so that waiters wake. Wait reaps the child and joins the readers, and
 * the destructor kills the child and its process group before joining. TGatewayProcess writes the
 * gateway's key files, starts it with a port file and reads port and key back.
 */
#include "peer_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "gateway_auth.h"
#include "http_test_server.h"
#include "transport/posix/curl_http_client.h"
#include "utils/file_io.h"

namespace qx::test {

namespace {
// A test that ctest stops for taking too long still shows how far it came.
const int kLineBuffered = (std::setvbuf(stdout, nullptr, _IOLBF, 0), 0);

// Retries on EINTR and carries on after short writes. Any other error, or a write of zero bytes,
// ends the loop silently, so a child that closed its standard input early just leaves the rest
// unwritten.
void WriteAll(int AFd, const std::string& AText) {
  size_t done = 0;
  while (done < AText.size()) {
    ssize_t n = ::write(AFd, AText.data() + done, AText.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// ASSERT_TRUE here returns only from this void helper, not from its caller, whose code goes on
// after a recorded failure. Mode 0600 gives read and write access to the owner alone.
void WriteTextFile(const std::string& APath, const std::string& AText) {
  ASSERT_TRUE(WriteFileBytes(APath, BytesOf(AText))) << APath;
  ::chmod(APath.c_str(), 0600);
}
}  // namespace

TPeerProcess::TPeerProcess(const std::string& AProgram, const std::vector<std::string>& AArgs,
                           const std::string& AInput) {
  int in[2], out[2], err[2];
  // All ends are opened with O_CLOEXEC, so only the copies that dup2 puts on descriptors 0, 1 and
  // 2 survive into the started program. When a pipe cannot be made, FPid stays -1, which Wait,
  // Signal and the destructor treat as no process.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return;
  }
  // execv wants a null-terminated array of mutable char pointers. These point into argv, which
  // stays alive until after fork, and the child works on its own copy of memory.
  std::vector<std::string> argv{AProgram};
  argv.insert(argv.end(), AArgs.begin(), AArgs.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  // In the child, a failed execv ends with _exit(127), which Wait then reports as exit code 127.
  FPid = ::fork();
  if (FPid == 0) {
    // Its own process group, so that whatever it starts ends with it.
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(AProgram.c_str(), raw.data());
    ::_exit(127);
  }
  if (FPid > 0) ::setpgid(FPid, FPid);  // before any kill, whoever runs first
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The writer owns in[1] and closes it after the whole input, so the child sees end of input.
  // AInput is copied into the lambda because the caller's string need not outlive the thread.
  FInputWriter = std::thread([fd = in[1], AInput] {
    WriteAll(fd, AInput);
    ::close(fd);
  });
  // Only stdout lines are parsed as events. Lines on stderr only join the output text.
  FStdoutReader = std::thread([this, fd = out[0]] { ReadLoop(fd, true); });
  FStderrReader = std::thread([this, fd = err[0]] { ReadLoop(fd, false); });
}

TPeerProcess::~TPeerProcess() {
  // Wait(0) makes a single non-blocking check. A child that already ended is reaped there, and one
  // still running gets SIGKILL and a blocking waitpid.
  if (FPid > 0 && !Wait(0)) {
    ::kill(FPid, SIGKILL);
    int status = 0;
    ::waitpid(FPid, &status, 0);
  }
  // What it started may still be ending by itself (a program it handed over to, told to
  // quit); what is left after that could hold the output pipes, and the readers would wait
  // forever.
  if (FPid > 0) {
    // kill with a negative pid and signal 0 fails once no member of the process group remains. The
    // group gets up to 10 s to empty by itself before every remaining member receives SIGKILL.
    WaitUntil([&] { return ::kill(-FPid, 0) != 0; }, 10000);
    ::kill(-FPid, SIGKILL);
  }
  // Joined last, because the readers see end of file only when every holder of the pipes' write
  // ends has gone, which the kills above bring about.
  for (auto* t : {&FInputWriter, &FStdoutReader, &FStderrReader})
    if (t->joinable()) t->join();
}

// Splits on '\n' across reads: reads "a\nb" then "c\n" give the lines "a" and "bc". A last piece
// without a newline stays in pending and is dropped at end of file.
void TPeerProcess::ReadLoop(int AFd, bool AEvents) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(AFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      // Only a parsed JSON object is stored as an event; every line, JSON or not, goes into
      // FOutput.
      PJSON event = AEvents ? ParseJSONText(line) : nullptr;
      {
        std::lock_guard<std::mutex> lock(FLock);
        FOutput += line + "\n";
        if (event && event->IsObject()) FEvents.push_back(event);
      }
      // Notified after each line and outside the lock, so a waiting WaitForEvent rescans the
      // events at once.
      FChanged.notify_all();
    }
  }
  ::close(AFd);
}

std::vector<PJSON> TPeerProcess::Events() {
  std::lock_guard<std::mutex> lock(FLock);
  // Returns a copy, so callers can iterate over it without holding FLock while the readers keep
  // adding.
  return FEvents;
}

std::string TPeerProcess::Output() {
  std::lock_guard<std::mutex> lock(FLock);
  return FOutput;
}

PJSON TPeerProcess::WaitForEvent(const std::function<bool(const IJSONObject&)>& AMatch, int ATimeoutMs) {
  std::unique_lock<std::mutex> lock(FLock);
  PJSON found;
  // The predicate rescans all events from the first on every wakeup. An event that arrived before
  // the call is therefore found without waiting, and the first match in order of arrival wins. On
  // timeout, found stays null.
  FChanged.wait_for(lock, std::chrono::milliseconds(ATimeoutMs), [&] {
    for (const auto& e : FEvents)
      if (AMatch(*e)) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

PJSON TPeerProcess::WaitForEvent(const std::string& AName, int ATimeoutMs) {
  return WaitForEvent(IsEvent(AName), ATimeoutMs);
}

size_t TPeerProcess::CountEvents(const std::function<bool(const IJSONObject&)>& AMatch) {
  std::lock_guard<std::mutex> lock(FLock);
  size_t n = 0;
  for (const auto& e : FEvents) n += AMatch(*e) ? 1 : 0;
  return n;
}

std::optional<int> TPeerProcess::Wait(int ATimeoutMs) {
  // A known exit code comes back at once. Without a child it returns an empty optional.
  if (FExitCode || FPid <= 0) return FExitCode;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  for (;;) {
    int status = 0;
    // Polled with WNOHANG every 10 ms. ATimeoutMs 0 makes exactly one check.
    pid_t r = ::waitpid(FPid, &status, WNOHANG);
    if (r == FPid) {
      // A death by signal counts as 128 plus the signal number, so SIGKILL (9) gives 137.
      FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Its output is complete once the readers reached the end of the pipes.
      for (auto* t : {&FStdoutReader, &FStderrReader})
        if (t->joinable()) t->join();
      return FExitCode;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TPeerProcess::Signal(int ASignal) {
  // Once the exit is known the child has been reaped, and its pid may then name another process,
  // so no signal is sent.
  if (FPid > 0 && !FExitCode) ::kill(FPid, ASignal);
}

TGatewayProcess::TGatewayProcess(std::vector<std::string> AExtraArgs) : FExtraArgs(std::move(AExtraArgs)) {
  // The API secret goes in plain and the operator secret only as HashOperatorSecret's result. The
  // plain secrets are also written to single-value files for the peers to read.
  WriteTextFile(FDir.File("api.json"), std::string("{\"apiKeys\":{\"") + kApiKey + "\":\"" + kApiSecret + "\"}}");
  WriteTextFile(FDir.File("operators.json"), std::string("{\"operators\":{\"") + kOperator + "\":\"" +
                                                 HashOperatorSecret(kOperatorSecret, 1000) + "\"}}");
  WriteTextFile(FDir.File("api.secret"), kApiSecret);
  WriteTextFile(FDir.File("operator.secret"), kOperatorSecret);
  // Port 0 lets the gateway choose a free port, which it reports through the port file.
  Start(0);
}

void TGatewayProcess::Start(int APort) {
  const std::string portFile = FDir.File("port");
  ::unlink(portFile.c_str());
  std::vector<std::string> args{"--address",           "127.0.0.1",        "--port",
                                std::to_string(APort), "--port-file",      portFile,
                                "--state-dir",         FDir.File("state"), "--api-file",
                                FDir.File("api.json"), "--operators-file", FDir.File("operators.json")};
  args.insert(args.end(), FExtraArgs.begin(), FExtraArgs.end());
  // The new process is built before this assignment destroys the old one. A gateway that still
  // holds the port must therefore be ended with Kill before a restart.
  FProcess = std::make_unique<TPeerProcess>(QX_GATEWAY_EXE, args);
  TBytes port;
  // The gateway counts as up once the port file is non-empty and /health answers, each within 15
  // s.
  ASSERT_TRUE(WaitUntil([&] { return ReadFileBytes(portFile, port) && !port.empty(); }, 15000)) << FProcess->Output();
  FPort = std::stoi(TextOf(port));
  FUrl = "http://127.0.0.1:" + std::to_string(FPort);
  PJSON health;
  ASSERT_TRUE(WaitUntil([&] { return (health = Health()) != nullptr; }, 15000)) << FProcess->Output();
  // The key from /health is what ViewerArgs pins. An answer without gatewayKey leaves it empty.
  FKey = health->GetSDefault("gatewayKey", "");
}

// Reuses the port found at the first start, so FUrl and earlier viewer arguments stay valid.
void TGatewayProcess::Restart() { Start(FPort); }

void TGatewayProcess::Restart(std::vector<std::string> AExtraArgs) {
  FExtraArgs = std::move(AExtraArgs);
  Start(FPort);
}

std::vector<std::string> Args(std::vector<std::string> AArgs, const std::vector<std::string>& AMore) {
  AArgs.insert(AArgs.end(), AMore.begin(), AMore.end());
  return AArgs;
}

void ExpectSuccess(TPeerProcess& APeer, const std::string& AName, int ATimeoutMs) {
  auto code = APeer.Wait(ATimeoutMs);
  ASSERT_TRUE(code) << AName << " did not finish\n" << APeer.Output();
  EXPECT_EQ(*code, 0) << AName << "\n" << APeer.Output();
}

// Decodes the whole file to 8-bit RGB with libpng's simplified API and takes the pixel at byte
// offset (y*width+x)*3; for (2,1) in an image 4 wide that is bytes 18 to 20. Width and height are
// set even for coordinates outside the image, but a file that cannot be read leaves them
// untouched.
uint32_t ReadPngPixel(const std::string& APath, int32_t AX, int32_t AY, uint32_t& AWidth, uint32_t& AHeight) {
  TBytes file;
  if (!ReadFileBytes(APath, file)) return 0xFFFFFFFF;
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return 0xFFFFFFFF;
  image.format = PNG_FORMAT_RGB;
  TBytes pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return 0xFFFFFFFF;
  AWidth = image.width;
  AHeight = image.height;
  if (AX < 0 || AY < 0 || uint32_t(AX) >= image.width || uint32_t(AY) >= image.height) return 0xFFFFFFFF;
  const uint8_t* p = pixels.data() + (size_t(AY) * image.width + AX) * 3;
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

bool NearColour(uint32_t A, uint32_t B, int ATolerance) {
  // Compares the three low bytes (shifts 0, 8 and 16) one by one and ignores the top byte. For
  // example, 0xF01010 against 0xFF0000 differs by 15, 16 and 16, so it passes with tolerance 70.
  for (int shift = 0; shift <= 16; shift += 8)
    if (std::abs(int((A >> shift) & 0xFF) - int((B >> shift) & 0xFF)) > ATolerance) return false;
  return true;
}

void TGatewayProcess::Kill() {
  FProcess->Signal(SIGKILL);
  // Waits up to 10 s for the reap, so a following Restart starts only after the old process has
  // ended.
  EXPECT_TRUE(FProcess->Wait(10000));
}

PJSON TGatewayProcess::Health() {
  TqxHttpResponse response;
  std::string error;
  // A new curl client on each call with limits of 2000. Any transport error or a status other than
  // 200 gives nullptr, which Start polls past.
  if (!NewCurlHttpClient()->TryGet(FUrl + "/health", {}, 2000, 2000, response, error) || response.Status != 200)
    return nullptr;
  return ParseJSONText(TextOf(response.Body));
}

std::vector<std::string> TGatewayProcess::ViewerArgs(bool APinKey) {
  std::vector<std::string> args{"--gateway", FUrl, "--api-key", kApiKey, "--api-secret-file", FDir.File("api.secret")};
  // Without APinKey the viewer receives no --gateway-key.
  if (APinKey) {
    args.push_back("--gateway-key");
    args.push_back(FKey);
  }
  return args;
}

std::unique_ptr<TPeerProcess> StartViewer(const std::vector<std::string>& AArgs, const std::string& AScript) {
  return std::make_unique<TPeerProcess>(QX_VIEWER_EXE, AArgs, AScript);
}

std::function<bool(const IJSONObject&)> IsEvent(const std::string& AName) {
  // An event without an "event" field compares as the empty name.
  return [AName](const IJSONObject& e) { return e.GetSDefault("event", "") == AName; };
}

std::function<bool(const IJSONObject&)> IsState(const std::string& AState) {
  return [AState](const IJSONObject& e) {
    return e.GetSDefault("event", "") == "state" && e.GetSDefault("state", "") == AState;
  };
}

std::function<bool(const IJSONObject&)> IsMessage(const std::string& ATopic, const std::string& AText) {
  return [ATopic, AText](const IJSONObject& e) {
    return e.GetSDefault("event", "") == "message" && e.GetSDefault("topic", "") == ATopic &&
           e.GetSDefault("text", "") == AText;
  };
}

}  // namespace qx::test
