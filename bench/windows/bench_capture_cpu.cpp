// CPU time of the host's screen capture (grab, tile diff, JPEG encoding) at the host's
// frame interval: once for an idle screen, once with qxpatternapp scrolling text.
// Under wine much of a screen grab happens outside this process (the X server copies the
// pixels, wineserver passes the requests): --count-pid adds such a process's CPU time, read
// from its /proc/<pid>/stat. Runs under wine: prints its figures instead of using Google Benchmark.
//   bench_capture_cpu [--ticks N (25)] [--interval MS (200)] [--app PATH] [--count-pid PID]... [--gdi-only]
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pattern_app_process.h"
#include "screen/frame_pump.h"
#include "screen/win/gdi_capture.h"
#include "utils/format.h"

using namespace qx;

namespace {

struct TOptions {
  int Ticks = 25;
  int IntervalMs = 200;
  int WarmupTicks = 3;  // the first frame is a keyframe of the whole screen
  std::string App = QX_PATTERN_APP;
  std::vector<int> CountPids;  // further processes whose CPU counts (X server, wineserver)
  bool GdiOnly = false;        // as with the setting "CaptureGdiOnly"
};

// User and kernel milliseconds of a Linux process, read through wine's view of the root
// file system; false when it cannot be read.
bool LinuxProcessCpuMs(int APid, double& AUserMs, double& AKernelMs) {
  const std::wstring path = WideFromUtf8(Format("Z:\\proc\\%d\\stat", APid));
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char buffer[1024] = {};
  DWORD read = 0;
  const BOOL ok = ReadFile(file, buffer, sizeof(buffer) - 1, &read, nullptr);
  CloseHandle(file);
  if (!ok || read == 0) return false;
  // The command name is in parentheses and may hold blanks: count fields after the last ')'.
  const char* p = std::strrchr(buffer, ')');
  if (!p) return false;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return false;
  // The kernel counts in clock ticks of 100 per second on every platform wine runs on.
  AUserMs = double(utime) * 10.0;
  AKernelMs = double(stime) * 10.0;
  return true;
}

// Kernel and user time of this process in milliseconds.
void ProcessCpuMs(double& AUserMs, double& AKernelMs) {
  FILETIME created, ended, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
  auto ms = [](const FILETIME& t) { return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0; };
  AUserMs = ms(user);
  AKernelMs = ms(kernel);
}

struct TResult {
  int Ticks = 0;
  int64_t Frames = 0, Keyframes = 0, Bytes = 0;
  double UserMs = 0, KernelMs = 0, WallMs = 0;
  double OthersMs = 0;  // the --count-pid processes together
  bool OthersKnown = true;
  TqxCaptureProfile Profile;
  TqxFrameGeometry Geometry;
  std::string CountedPids;  // "pid 12, pid 34" for the output
};

// Runs the source the way the host does: a pump thread at the interval, one capture per tick.
TResult Measure(const TOptions& AOptions) {
  auto source = TqxGdiTileJpegSource::Create(PrimaryMonitorIndex(), 128, 85);
  source->SetDxgiAllowed(!AOptions.GdiOnly);
  source->Start();

  TResult result;
  std::mutex lock;
  std::condition_variable done;
  int tick = 0;
  bool finished = false;
  double user0 = 0, kernel0 = 0, others0 = 0;
  ULONGLONG wall0 = 0;
  auto othersMs = [&](bool& AKnown) {
    double sum = 0;
    for (int pid : AOptions.CountPids) {
      double u = 0, k = 0;
      if (LinuxProcessCpuMs(pid, u, k))
        sum += u + k;
      else
        AKnown = false;
    }
    return sum;
  };
  const int last = AOptions.WarmupTicks + AOptions.Ticks;

  TqxFramePump pump(
      [&] {
        {
          std::lock_guard<std::mutex> guard(lock);
          if (finished) return;
          if (tick == AOptions.WarmupTicks) {
            source->TakeCaptureProfile();
            ProcessCpuMs(user0, kernel0);
            others0 = othersMs(result.OthersKnown);
            wall0 = GetTickCount64();
          }
          if (tick == last) {
            double user1, kernel1;
            ProcessCpuMs(user1, kernel1);
            result.UserMs = user1 - user0;
            result.KernelMs = kernel1 - kernel0;
            result.OthersMs = othersMs(result.OthersKnown) - others0;
            result.WallMs = double(GetTickCount64() - wall0);
            result.Ticks = AOptions.Ticks;
            result.Profile = source->TakeCaptureProfile();
            finished = true;
            done.notify_all();
            return;
          }
        }
        TqxEncodedFrame frame;
        const bool produced = source->TryCaptureNext(frame);
        std::lock_guard<std::mutex> guard(lock);
        if (produced && tick >= AOptions.WarmupTicks) {
          ++result.Frames;
          result.Keyframes += frame.IsKeyframe ? 1 : 0;
          result.Bytes += frame.Size();
        }
        ++tick;
      },
      AOptions.IntervalMs);
  pump.Start();
  {
    std::unique_lock<std::mutex> guard(lock);
    done.wait_for(guard, std::chrono::milliseconds(int64_t(last + 10) * AOptions.IntervalMs * 10),
                  [&] { return finished; });
  }
  pump.Stop();
  pump.WaitFor();
  result.Geometry = source->GetGeometry();
  for (int pid : AOptions.CountPids)
    result.CountedPids += (result.CountedPids.empty() ? "" : ", ") + Format("pid %d", pid);
  source->Stop();
  return result;
}

void Print(const char* AName, const TResult& R) {
  if (R.Ticks == 0) {
    std::printf("%s: no result (the pump did not finish)\n", AName);
    return;
  }
  const double cpu = R.UserMs + R.KernelMs;
  std::printf("%s: %d ticks in %.0f ms, %lld frames (%lld keyframes), %.0f KB per frame\n", AName, R.Ticks, R.WallMs,
              (long long)R.Frames, (long long)R.Keyframes, R.Frames ? double(R.Bytes) / R.Frames / 1024.0 : 0.0);
  std::printf("%s: CPU %.1f ms (user %.1f, kernel %.1f) = %.2f ms per tick, %s per frame, %.1f %% of one core\n", AName,
              cpu, R.UserMs, R.KernelMs, cpu / R.Ticks,
              R.Frames ? Format("%.2f ms", cpu / double(R.Frames)).c_str() : "-", 100.0 * cpu / R.WallMs);
  if (!R.CountedPids.empty()) {
    if (!R.OthersKnown) {
      std::printf("%s: CPU of the other processes could not be read\n", AName);
    } else {
      const double all = cpu + R.OthersMs;
      std::printf("%s: with %s: CPU %.1f ms = %.2f ms per tick, %.1f %% of one core (this process %.0f %% of it)\n",
                  AName, R.CountedPids.c_str(), all, all / R.Ticks, 100.0 * all / R.WallMs,
                  all > 0 ? 100.0 * cpu / all : 0.0);
    }
  }
  const TqxCaptureProfile& p = R.Profile;
  std::printf("%s: %s %dx%d; per tick %.2f ms grab, %.2f ms diff; per frame %.2f ms encoding, %.1f tiles%s%s\n", AName,
              p.Method.c_str(), R.Geometry.Width, R.Geometry.Height,
              p.Ticks ? double(p.CaptureUs) / double(p.Ticks) / 1000.0 : 0.0,
              p.Ticks ? double(p.DiffUs) / double(p.Ticks) / 1000.0 : 0.0,
              p.Frames ? double(p.EncodeUs) / double(p.Frames) / 1000.0 : 0.0,
              p.Frames ? double(p.Tiles) / double(p.Frames) : 0.0, p.Notes.empty() ? "" : "; ", p.Notes.c_str());
}

bool ParseOptions(int argc, char** argv, TOptions& AOptions) {
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--ticks") == 0 && hasValue)
      AOptions.Ticks = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--interval") == 0 && hasValue)
      AOptions.IntervalMs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--app") == 0 && hasValue)
      AOptions.App = argv[++i];
    else if (std::strcmp(argv[i], "--gdi-only") == 0)
      AOptions.GdiOnly = true;
    else if (std::strcmp(argv[i], "--count-pid") == 0 && hasValue && std::atoi(argv[i + 1]) > 0)
      AOptions.CountPids.push_back(std::atoi(argv[++i]));
    else
      return false;
  }
  return AOptions.Ticks > 0 && AOptions.IntervalMs > 0;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: bench_capture_cpu [--ticks N (25)] [--interval MS (200)] [--app PATH] [--count-pid PID]... "
                 "[--gdi-only]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::printf("capture CPU at %d ms interval, %d ticks after %d warm-up ticks, tiles 128 px, JPEG quality 85\n",
              options.IntervalMs, options.Ticks, options.WarmupTicks);
  Print("idle", Measure(options));

  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::string outFile = Utf8FromWide(temp) + Format("qxbench-scroll-%u.txt", unsigned(GetCurrentProcessId()));
  int rc = 0;
  {
    pattern_app::TPatternAppProcess app(options.App, outFile, "--x 100 --y 100 --scroll --seconds 300");
    HWND wnd = app.WaitForReady();
    if (!wnd) {
      std::printf("scroll: qxpatternapp did not start (%s)\n", options.App.c_str());
      rc = 1;
    } else {
      Print("scroll", Measure(options));
      PostMessageW(wnd, WM_CLOSE, 0, 0);
      app.WaitForExit(10000);
    }
  }
  DeleteFileW(WideFromUtf8(outFile).c_str());
  return rc;
}
