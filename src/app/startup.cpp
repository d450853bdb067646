/*
 * Runs the host process from start to end: an OLE apartment for its whole life, then the helper
 * modes that end early, the pending-update step, the single-instance check, the brand
 * configuration, the crypto, HTTP and diagnostics registrations, the main window, the ini
 * configuration, the start mode and the message loop. Helpers and the update step run before the
 * instance mutex, so they never block on a running instance. The mutex handle stays open until
 * RunHost returns, and a second instance goes on only when it was given a resume pipe.
 */
#include "app/startup.h"

#include <ole2.h>

#include <random>

#include "app/build_defaults.h"
#include "app/frm_remote_host.h"
#include "app/host_crypto.h"
#include "app/startup_hooks.h"
#include "core/platform.h"
#include "core/win/win_text.h"
#include "diagnostics/win/windows_collectors.h"
#include "host/host_config.h"
#include "host/win/brand_resource.h"
#include "host/win/gdiplus_picture.h"
#include "host/win/host_settings.h"
#include "host/win/instance_guard.h"
#include "transport/http_client.h"
#include "transport/win/winhttp_client.h"
#include "utils/format.h"

namespace qx {

namespace {

// OLE for the main thread for the whole life of the program: drop targets (the drag
// catcher), the shell's folder views and drops, and the OLE clipboard need it on the thread
// that uses them, and Windows refuses them without it.
class TOleApartment {
 public:
  TOleApartment() : FResult(OleInitialize(nullptr)) {}
  ~TOleApartment() {
    // SUCCEEDED includes S_FALSE (already initialised on this thread), which also needs the
    // matching OleUninitialize.
    if (SUCCEEDED(FResult)) OleUninitialize();
  }
  TOleApartment(const TOleApartment&) = delete;
  TOleApartment& operator=(const TOleApartment&) = delete;
  HRESULT Result() const { return FResult; }

 private:
  HRESULT FResult;
};

class TMutexHolder {
 public:
  explicit TMutexHolder(HANDLE AHandle) : FHandle(AHandle) {}
  ~TMutexHolder() {
    // Closes the mutex when RunHost returns; a null handle is left alone.
    if (FHandle) CloseHandle(FHandle);
  }
  TMutexHolder(const TMutexHolder&) = delete;
  TMutexHolder& operator=(const TMutexHolder&) = delete;

 private:
  HANDLE FHandle;
};

std::shared_ptr<TmodHostImagesModule> CreateHostImagesModule() {
  std::random_device device;
  // The seed mixes random_device with the tick count.
  auto images = std::make_shared<TmodHostImagesModule>(DecodeGdiPlusPicture, device() ^ GetTickCount());
  LoadBuiltInAgents(GetModuleHandleW(nullptr), *images);
  return images;
}

}  // namespace

int RunHost(HINSTANCE AInstance, const TqxCommandLine& ACommandLine, int ACmdShow) {
  const TOleApartment ole;
  const TqxStartupSwitches switches = ReadStartupSwitches(ACommandLine);
  // The drag helper ends here, before the instance mutex, and only becomes DPI aware itself.
  if (!switches.DragHelperPipe.empty()) {
    MakeProcessPerMonitorDpiAware();
    return qxRunDragHelper(switches.DragHelperPipe);
  }
  if (!switches.SaveResumePipe.empty()) return qxRunSaveResumeHelper(switches.SaveResumePipe);
  // True ends the process with code 0 before the instance check.
  if (PendingUpdateStep(ACommandLine)) return 0;

  TqxInstanceMutex mutex = CreateInstanceMutex();
  TMutexHolder holder(mutex.Handle);
  // A plain second start only activates the running instance, passing on the auto-run switch; a
  // start with a resume pipe goes on beside it.
  if (mutex.AlreadyExisted && !switches.ResumePipeGiven) {
    PostActivationToRunningInstance(switches.AutoRun);
    return 0;
  }

  MakeProcessPerMonitorDpiAware();
  TqxBrandConfig brand;
  std::string error;
  // Only an invalid configuration ends the start; any other result goes on.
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
  RegisterDiagCollectors();

  TfrmCustomRemoteHostForm form(AInstance, CreateHostImagesModule(), std::make_shared<TqxWinHostSettingsStore>());
  if (!form.Create()) throw std::runtime_error("Das Hauptfenster ließ sich nicht anlegen.");
  // Notes collected before the window existed are logged now.
  for (const std::string& note : {cryptoNote, UpdateNotice()})
    if (!note.empty()) form.Log(note);
  // Failed OLE is not fatal; it is logged with its code as eight hex digits.
  if (FAILED(ole.Result()))
    form.Log(
        Format("OLE ließ sich nicht einrichten (Fehler %.8x): Ziehen und Ablegen mit dem Explorer ist nicht möglich.",
               static_cast<uint32_t>(ole.Result())));

  const std::string programPath = ProgramFilePath();
  const std::string iniFileName = FullPathName(ResolveIniFileName(ACommandLine, programPath));
  {
    TqxPrivateProfileIni ini(iniFileName);
    ApplyIniConfiguration(ini, iniFileName, defaults, brand, programPath, form);
  }

  switch (switches.Mode) {
    case smResumeFromPipe: form.ResumeFromPipeOnStartup(switches.ResumePipe); break;
    case smResumeAfterReboot: form.ResumeOnStartup(); break;
    case smConnect: form.ConnectOnStartup(); break;
    case smWait: break;
  }
  form.Show(ACmdShow);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // A message that PreTranslateMessage handles is not translated or dispatched.
    if (form.PreTranslateMessage(msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Runs once the loop ends, on WM_QUIT or a GetMessageW error.
  CleanUpClipboardFolders();
  return 0;
}

}  // namespace qx
