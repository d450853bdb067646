/*
 * Host process entry point. RunHost reads the command line to decide whether this process is a
 * helper, an update step, a second instance or the main window. For the main window it loads
 * branding, registers crypto and the HTTP client factory, builds the form and applies the ini
 * configuration. It then starts the chosen startup mode and runs the message loop. TMutexHolder
 * keeps the single-instance mutex handle open until RunHost returns.
 */
#include "host/startup.h"

#include <random>

#include "host/build_defaults.h"
#include "host/frm_remote_host.h"
#include "host/host_crypto.h"
#include "host/startup_hooks.h"
#include "remote/host_config.h"
#include "remote/http_client.h"
#include "remote/platform.h"
#include "utils/format.h"
#include "windows/brand_resource.h"
#include "windows/gdiplus_picture.h"
#include "windows/host_settings.h"
#include "windows/instance_guard.h"
#include "windows/winhttp_client.h"
#include "windows/win_text.h"

namespace qx {

namespace {

// Closes the handle when it goes out of scope; copying is deleted so the handle is closed only
// once.
class TMutexHolder {
 public:
  explicit TMutexHolder(HANDLE AHandle) : FHandle(AHandle) {}
  ~TMutexHolder() {
    if (FHandle) CloseHandle(FHandle);
  }
  TMutexHolder(const TMutexHolder&) = delete;
  TMutexHolder& operator=(const TMutexHolder&) = delete;

 private:
  HANDLE FHandle;
};

std::shared_ptr<TmodHostImagesModule> CreateHostImagesModule() {
  std::random_device device;
  // The seed mixes a random_device value with the tick count.
  auto images = std::make_shared<TmodHostImagesModule>(DecodeGdiPlusPicture, device() ^ GetTickCount());
  LoadBuiltInAgents(GetModuleHandleW(nullptr), *images);
  return images;
}

}  // namespace

int RunHost(HINSTANCE AInstance, const TqxCommandLine& ACommandLine, int ACmdShow) {
  const TqxStartupSwitches switches = ReadStartupSwitches(ACommandLine);
  // Helper modes are handled before the instance mutex, so they run even while a main instance
  // exists.
  if (!switches.DragHelperPipe.empty()) {
    MakeProcessPerMonitorDpiAware();
    return qxRunDragHelper(switches.DragHelperPipe);
  }
  if (!switches.SaveResumePipe.empty()) return qxRunSaveResumeHelper(switches.SaveResumePipe);
  if (PendingUpdateStep(ACommandLine)) return 0;

  TqxInstanceMutex mutex = CreateInstanceMutex();
  TMutexHolder holder(mutex.Handle);
  // A successor started with a resume pipe continues even when the mutex already exists. Any other
  // second start posts activation to the running instance and exits.
  if (mutex.AlreadyExisted && !switches.ResumePipeGiven) {
    PostActivationToRunningInstance(switches.AutoRun);
    return 0;
  }

  MakeProcessPerMonitorDpiAware();
  TqxBrandConfig brand;
  std::string error;
  // Only blInvalid stops the start; any other result continues with the loaded config.
  if (LoadBrandConfig(brand, error) == blInvalid) {
    std::string text = Format(
        "Die Kundenkonfiguration dieser Anwendung ist ungültig:\r\n%s\r\n\r\nDie Anwendung wird beendet. Bitte wenden "
        "Sie sich an velmora.",
        error);
    MessageBoxW(nullptr, WideFromUtf8(text).c_str(), L"Fernwartung", MB_OK | MB_ICONERROR);
    return 0;
  }
  const TqxGatewayDefaults defaults = StartupGatewayDefaults(BuiltInGatewayDefaults(), brand);
  const std::string cryptoNote = RegisterHostCrypto();
  SetDefaultHttpClientFactory(&NewWinHttpClient);

  TfrmCustomRemoteHostForm form(AInstance, CreateHostImagesModule(), std::make_shared<TqxWinHostSettingsStore>());
  if (!form.Create()) throw std::runtime_error("Das Hauptfenster ließ sich nicht anlegen.");
  // Notes from crypto registration and the update check are logged only once the form exists, and
  // empty notes are skipped.
  for (const std::string& note : {cryptoNote, UpdateNotice()})
    if (!note.empty()) form.Log(note);

  const std::string programPath = ProgramFilePath();
  const std::string iniFileName = FullPathName(ResolveIniFileName(ACommandLine, programPath));
  {
    TqxPrivateProfileIni ini(iniFileName);
    ApplyIniConfiguration(ini, iniFileName, defaults, brand, programPath, form);
  }

  // smWait starts nothing; the window is shown and waits.
  switch (switches.Mode) {
    case smResumeFromPipe: form.ResumeFromPipeOnStartup(switches.ResumePipe); break;
    case smResumeAfterReboot: form.ResumeOnStartup(); break;
    case smConnect: form.ConnectOnStartup(); break;
    case smWait: break;
  }
  form.Show(ACmdShow);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Messages the form consumes in PreTranslateMessage skip translation and dispatch. The loop
    // ends on WM_QUIT (0) or on an error (-1).
    if (form.PreTranslateMessage(msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  CleanUpClipboardFolders();
  return 0;
}

}  // namespace qx
