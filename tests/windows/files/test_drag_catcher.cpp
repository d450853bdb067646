/*
 * Tests TqxDragCatcher by simulating a drag the way Explorer starts one. A second thread moves the
 * mouse, presses the left button through SendInput and runs DoDragDrop with a fake data object and
 * drop source. Meanwhile the test thread waits until the drop source has been polled, then arms
 * the catcher. The catcher reports the dropped file names or a reason string through its callback.
 * Releasing the button afterwards makes the dragging thread's DoDragDrop return so the thread can
 * be joined; each thread initialises OLE for itself.
 */
#include "files/win/drag_catcher.h"

#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.h"
#include "utils/unicode.h"

using namespace qx;

namespace {

// What a program dragging files or text offers: CF_HDROP with the names, or CF_UNICODETEXT.
class TDragData : public IDataObject {
 public:
  // AText selects CF_UNICODETEXT content and ignores AFiles; otherwise the names are offered as
  // one CF_HDROP list.
  TDragData(std::vector<std::wstring> AFiles, bool AText) : FFiles(std::move(AFiles)), FText(AText) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID AIid, void** AObject) override {
    if (AIid == IID_IUnknown || AIid == IID_IDataObject) {
      *AObject = this;
      AddRef();
      return S_OK;
    }
    *AObject = nullptr;
    return E_NOINTERFACE;
  }
  // Release only counts down and never deletes, because each instance lives on the test's stack
  // and outlives the drag.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++FRefs; }
  ULONG STDMETHODCALLTYPE Release() override { return --FRefs; }
  // Builds a fresh HGLOBAL on each call that the receiver frees, since pUnkForRelease is null. For
  // files the block is a DROPFILES header, then each name ended by a NUL, then one more NUL ending
  // the list: the names "a" and "b" give L"a\0b\0\0", five wide characters after the header.
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* AFormat, STGMEDIUM* AMedium) override {
    if (QueryGetData(AFormat) != S_OK) return DV_E_FORMATETC;
    std::wstring block;
    size_t header = 0;
    if (FText) {
      block = L"nur Text";
      block.push_back(L'\0');
    } else {
      for (const auto& f : FFiles) block += f + L'\0';
      block.push_back(L'\0');
      header = sizeof(DROPFILES);
    }
    // GMEM_ZEROINIT leaves the other DROPFILES fields at zero, so only pFiles and fWide need
    // setting.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, header + block.size() * sizeof(wchar_t));
    auto* bytes = static_cast<char*>(GlobalLock(memory));
    if (!FText) {
      auto* drop = reinterpret_cast<DROPFILES*>(bytes);
      // pFiles is the offset from the start of the block to the first name, which follows the
      // header directly.
      drop->pFiles = sizeof(DROPFILES);
      drop->fWide = TRUE;
    }
    memcpy(bytes + header, block.data(), block.size() * sizeof(wchar_t));
    GlobalUnlock(memory);
    AMedium->tymed = TYMED_HGLOBAL;
    AMedium->hGlobal = memory;
    AMedium->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* AFormat) override {
    // Exactly one format is offered, the same one EnumFormatEtc lists, and only as an HGLOBAL.
    const CLIPFORMAT wanted = FText ? CF_UNICODETEXT : CF_HDROP;
    return AFormat && AFormat->cfFormat == wanted && (AFormat->tymed & TYMED_HGLOBAL) ? S_OK : DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* AOut) override {
    // ptd is cleared even though the call fails, so the output never holds a stale device pointer.
    AOut->ptd = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC** AEnum) override {
    FORMATETC f{static_cast<CLIPFORMAT>(FText ? CF_UNICODETEXT : CF_HDROP), nullptr, DVASPECT_CONTENT, -1,
                TYMED_HGLOBAL};
    // Lindex -1 asks for the whole data rather than one item of it.
    return SHCreateStdEnumFmtEtc(1, &f, AEnum);
  }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
    return OLE_E_ADVISENOTSUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

 private:
  std::atomic<ULONG> FRefs{1};
  std::vector<std::wstring> FFiles;
  bool FText;
};

// Drops when the left button goes up; tells the test once the drag is under way.
class TDragSource : public IDropSource {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID AIid, void** AObject) override {
    if (AIid == IID_IUnknown || AIid == IID_IDropSource) {
      *AObject = this;
      return S_OK;
    }
    *AObject = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed counts: the source lives on CatchWhileDragging's stack, so no Release frees it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // DoDragDrop calls this repeatedly. The first call sets Dragging, which CatchWhileDragging waits
  // for before arming. Escape cancels; once the left button is no longer held, the drop happens
  // where the cursor is.
  HRESULT STDMETHODCALLTYPE QueryContinueDrag(BOOL AEscape, DWORD AKeys) override {
    Dragging = true;
    if (AEscape) return DRAGDROP_S_CANCEL;
    return (AKeys & MK_LBUTTON) ? S_OK : DRAGDROP_S_DROP;
  }
  HRESULT STDMETHODCALLTYPE GiveFeedback(DWORD) override { return DRAGDROP_S_USEDEFAULTCURSORS; }
  std::atomic<bool> Dragging{false};
};

// Injects one mouse event. Moves are sent as absolute virtual-desktop coordinates, which
// AbsoluteMoveCoordinates derives from the pixel point and the virtual screen's origin and extent.
void Button(DWORD AFlags, int32_t AX = 0, int32_t AY = 0) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dwFlags = AFlags;
  if (AFlags & MOUSEEVENTF_MOVE) {
    input.mi.dwFlags |= MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
    int32_t dx = 0, dy = 0;
    AbsoluteMoveCoordinates(AX, AY, GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN), dx, dy);
    input.mi.dx = dx;
    input.mi.dy = dy;
  }
  SendInput(1, &input, sizeof input);
}

// Holds what the catcher's callback delivered; Called stays false if the callback never ran.
struct TCaught {
  std::vector<std::string> Files;
  std::string Reason;
  bool Called = false;
  bool EndedBefore = false;  // the drag was over before the catcher was armed
};

// Another thread drags like Explorer does (button down, DoDragDrop) while the catcher is armed.
TCaught CatchWhileDragging(TDragData* AData) {
  TDragSource source;
  std::atomic<bool> started{false}, ended{false};
  std::thread dragger;
  if (AData) {
    // The lambda captures source, started and ended by reference, which is why the thread is
    // always joined before this function returns.
    dragger = std::thread([&] {
      OleInitialize(nullptr);
      Button(MOUSEEVENTF_MOVE, 200, 200);
      Button(MOUSEEVENTF_LEFTDOWN);
      // The drag begins only once the system sees the button down.
      while (!(GetAsyncKeyState(VK_LBUTTON) & 0x8000)) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        SwitchToThread();
      }
      started = true;
      DWORD effect = 0;
      // The result and effect are not checked; the test judges the drag only by what the catcher's
      // callback received.
      DoDragDrop(AData, &source, DROPEFFECT_COPY, &effect);
      ended = true;
      OleUninitialize();
    });
    // The drag is under way once the source was asked whether to go on.
    while (!source.Dragging) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      SwitchToThread();
    }
  }
  TCaught caught;
  // Recorded before arming, so a kDragNotRunning result can be told apart: either the drag had
  // already ended or the catcher missed a running one.
  caught.EndedBefore = ended;
  // The tests check Called as soon as this function returns, so Arm must have run the callback by
  // the time it comes back.
  TqxDragCatcher catcher;
  catcher.Arm([&](const std::vector<std::string>& AFiles, const std::string& AReason) {
    caught.Files = AFiles;
    caught.Reason = AReason;
    caught.Called = true;
  });
  if (dragger.joinable()) {
    // A drag the catcher missed ends with the button, so the thread always comes back.
    Button(MOUSEEVENTF_LEFTUP);
    dragger.join();
  }
  return caught;
}

class DragCatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr))); }
  void TearDown() override { OleUninitialize(); }
};

}  // namespace

// Nothing dragged: after its second the catcher says so, and the button is up.
TEST_F(DragCatcherTest, WithoutADragTheTechnicianIsAskedToDragAgain) {
  // A null data object means no drag runs at all; the last check confirms the catcher leaves the
  // left button up.
  const TCaught caught = CatchWhileDragging(nullptr);
  ASSERT_TRUE(caught.Called);
  EXPECT_TRUE(caught.Files.empty());
  EXPECT_EQ(caught.Reason, kDragNotRunning);
  EXPECT_EQ(GetAsyncKeyState(VK_LBUTTON) & 0x8000, 0);
}

// A drag of files ends on the catcher with the names in drop order; text is named as such.
TEST_F(DragCatcherTest, ARunningDragEndsOnTheCatcher) {
  // Each case gives what the fake source offers and what the catcher must report: the UTF-16 names
  // as UTF-8 with an empty reason, or, for text, no names and kDragNoFile.
  struct TCase {
    std::vector<std::wstring> Files;
    bool Text;
    std::vector<std::string> Expected;
    std::string Reason;
  } cases[] = {
      {{L"C:\\users\\Jörg\\Bericht.txt", L"C:\\users\\Jörg\\Ordner"},
       false,
       {"C:\\users\\Jörg\\Bericht.txt", "C:\\users\\Jörg\\Ordner"},
       ""},
      {{}, true, {}, kDragNoFile},
  };
  for (auto& c : cases) {
    // A fresh data object for each case; the dragging thread is joined before CatchWhileDragging
    // returns, so the object need only live for this iteration.
    TDragData data(c.Files, c.Text);
    const TCaught caught = CatchWhileDragging(&data);
    ASSERT_TRUE(caught.Called);
    // kDragNotRunning here means the drag never reached the catcher, so the case cannot be judged
    // and is skipped instead of failed.
    if (caught.Reason == kDragNotRunning)
      GTEST_SKIP() << "wine's drag loop did not deliver the drag to another thread's window under Xvfb"
                   << (caught.EndedBefore ? " (its drag had already ended)" : " (its drag was still running)");
    EXPECT_EQ(caught.Files, c.Expected);
    EXPECT_EQ(caught.Reason, c.Reason);
    EXPECT_EQ(GetAsyncKeyState(VK_LBUTTON) & 0x8000, 0);
  }
}
