// The host's own start-up path, run in this process: while the program runs, its main thread
// is an OLE apartment, so drag and drop and the OLE clipboard work there.
#include <windows.h>
// After windows.h, which they build on.
#include <ole2.h>

#include <gtest/gtest.h>

#include "app/host_window_ids.h"
#include "app/startup.h"
#include "files/win/drag_catcher.h"
#include "test_support.h"
#include "utils/file_io.h"

using namespace qx;

namespace {

// OleInitialize answers S_FALSE on a thread where OLE already runs (a COM apartment alone
// is not enough): the probe that tells OLE from mere COM. It leaves the thread as it was.
HRESULT OleAlreadyThere() {
  const HRESULT hr = OleInitialize(nullptr);
  if (SUCCEEDED(hr)) OleUninitialize();
  return hr;
}

struct TSeen {
  bool Probed = false;
  HRESULT Ole = E_FAIL;
  HRESULT Register = E_FAIL;
  int Ticks = 0;
} GSeen;

// Runs inside the host's message loop, on its main thread, once the main window is there.
void CALLBACK ProbeMainThread(HWND, UINT, UINT_PTR AId, DWORD) {
  HWND main = FindWindowW(kMainWindowClass, nullptr);
  if (!main && ++GSeen.Ticks < 300) return;
  KillTimer(nullptr, AId);
  GSeen.Probed = main != nullptr;
  GSeen.Ole = OleAlreadyThere();
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 16, 16, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  // The drag catcher's own drop target, as the host registers it.
  auto* target = new TqxDropCatcher();
  GSeen.Register = RegisterDragDrop(window, target);
  if (SUCCEEDED(GSeen.Register)) RevokeDragDrop(window);
  target->Release();
  DestroyWindow(window);
  PostQuitMessage(0);
}

}  // namespace

TEST(RunHost, TheMainThreadIsAnOleApartmentWhileTheProgramRuns) {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  ASSERT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED) << "the test's thread starts without COM";
  test::TTempDir dir;
  const std::string ini = dir.File("host.ini");
  ASSERT_TRUE(WriteFileBytes(ini, BytesOf("[Connection]\r\nAutoReconnect=0\r\n")));
  ASSERT_NE(SetTimer(nullptr, 0, 50, &ProbeMainThread), 0u);
  EXPECT_EQ(RunHost(GetModuleHandleW(nullptr), TqxCommandLine({"/ini:" + ini}), SW_SHOWNOACTIVATE), 0);
  ASSERT_TRUE(GSeen.Probed) << "the main window never appeared";
  EXPECT_EQ(GSeen.Ole, S_FALSE) << "OLE runs on the main thread";
  EXPECT_EQ(GSeen.Register, S_OK) << "a drop target can be registered there";
  // Left as it was found: the start-up's OLE ends with the program.
  EXPECT_EQ(OleAlreadyThere(), S_OK);
}
