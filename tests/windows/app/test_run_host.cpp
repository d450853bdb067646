// The host's own start-up path, run in this process: while the program runs, its main thread
// is an OLE apartment, so drag and drop and the OLE clipboard work there.
#include <windows.h>
// After windows.h, which they build on.
#include <ole2.h>

#include <gtest/gtest.h>

#include "app/host_window_ids.h"
#include "app/startup.h"
#include "test_support.h"
#include "utils/file_io.h"

using namespace qx;

namespace {

// A drop target that accepts nothing; only its registration counts here.
class TNoDrop : public IDropTarget {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID AIid, void** AObject) override {
    if (AIid == IID_IUnknown || AIid == IID_IDropTarget) {
      *AObject = this;
      return S_OK;
    }
    *AObject = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject*, DWORD, POINTL, DWORD* AEffect) override {
    *AEffect = DROPEFFECT_NONE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL, DWORD* AEffect) override {
    *AEffect = DROPEFFECT_NONE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragLeave() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Drop(IDataObject*, DWORD, POINTL, DWORD* AEffect) override {
    *AEffect = DROPEFFECT_NONE;
    return S_OK;
  }
};

// The OLE clipboard answers only on a thread that called OleInitialize (a COM apartment
// alone is not enough): the probe that tells OLE from mere COM.
HRESULT OleClipboardAnswer() {
  IDataObject* data = nullptr;
  const HRESULT hr = OleGetClipboard(&data);
  if (data) data->Release();
  return hr;
}

struct TSeen {
  bool Probed = false;
  HRESULT Clipboard = E_FAIL;
  HRESULT Register = E_FAIL;
  int Ticks = 0;
} GSeen;

// Runs inside the host's message loop, on its main thread, once the main window is there.
void CALLBACK ProbeMainThread(HWND, UINT, UINT_PTR AId, DWORD) {
  HWND main = FindWindowW(kMainWindowClass, nullptr);
  if (!main && ++GSeen.Ticks < 300) return;
  KillTimer(nullptr, AId);
  GSeen.Probed = main != nullptr;
  GSeen.Clipboard = OleClipboardAnswer();
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 16, 16, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  static TNoDrop target;
  GSeen.Register = RegisterDragDrop(window, &target);
  if (SUCCEEDED(GSeen.Register)) RevokeDragDrop(window);
  DestroyWindow(window);
  PostQuitMessage(0);
}

}  // namespace

TEST(RunHost, TheMainThreadIsAnOleApartmentWhileTheProgramRuns) {
  ASSERT_EQ(OleClipboardAnswer(), CO_E_NOTINITIALIZED) << "the test's thread must start without OLE";
  test::TTempDir dir;
  const std::string ini = dir.File("host.ini");
  ASSERT_TRUE(WriteFileBytes(ini, BytesOf("[Connection]\r\nAutoReconnect=0\r\n")));
  ASSERT_NE(SetTimer(nullptr, 0, 50, &ProbeMainThread), 0u);
  EXPECT_EQ(RunHost(GetModuleHandleW(nullptr), TqxCommandLine({"/ini:" + ini}), SW_SHOWNOACTIVATE), 0);
  ASSERT_TRUE(GSeen.Probed) << "the main window never appeared";
  EXPECT_EQ(GSeen.Clipboard, S_OK);
  EXPECT_EQ(GSeen.Register, S_OK);
  // Left as it was found: the start-up's OLE ends with the program.
  EXPECT_EQ(OleClipboardAnswer(), CO_E_NOTINITIALIZED);
}
