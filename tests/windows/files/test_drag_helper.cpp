#include "files/win/drag_helper.h"

#include <ole2.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/platform.h"
#include "core/win/win_text.h"
#include "files/drag_catch.h"
#include "host/win/elevation.h"

using namespace qx;

namespace {

// The helper runs on a thread of this test program instead of a process of the desktop user;
// AClient replaces it for the cases where something else answers the pipe.
struct THelper {
  std::thread Thread;
  std::function<void(const std::string& APipe)> Client = [](const std::string& APipe) { RunDragHelperProcess(APipe); };
  std::string StartedWith;

  TqxDragHelperPlatform Platform(const std::string& AOwnProgram = ProgramFilePath()) {
    return {[] { return ProcessUserSid(); },
            [this](const std::string&, const std::string& AArguments, std::string& AError) {
              if (Thread.joinable()) {
                AError = "läuft schon";
                return false;
              }
              StartedWith = AArguments;
              const std::string pipe = AArguments.substr(std::string("-DRAGHELPER:").size());
              Thread = std::thread([this, pipe] { Client(pipe); });
              return true;
            },
            AOwnProgram};
  }
  ~THelper() {
    if (Thread.joinable()) Thread.join();
  }
};

// Asks until the helper has connected (a fresh helper needs a moment to open the pipe).
bool CatchOnceConnected(TqxDragHelperLink& ALink, std::vector<std::string>& AFiles, std::string& AReason) {
  for (int i = 0; i < 100; ++i) {
    if (ALink.Catch(AFiles, AReason)) return true;
    if (ALink.LastError() != "Der Helfer für das Ziehen hat sich (noch) nicht gemeldet.") return false;
  }
  return false;
}

class DragHelperTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr))); }
  void TearDown() override { OleUninitialize(); }
};

}  // namespace

// The whole exchange: the helper catches (nothing is dragged here) and answers with its reason.
TEST_F(DragHelperTest, TheHelperCatchesAndAnswersThroughThePipe) {
  THelper helper;
  {
    TqxDragHelperLink link(helper.Platform());
    ASSERT_TRUE(link.Launch()) << link.LastError();
    EXPECT_EQ(helper.StartedWith, "-DRAGHELPER:" + link.PipeName());
    EXPECT_TRUE(IsDragHelperPipeName(link.PipeName()));
    std::vector<std::string> files{"alt"};
    std::string reason;
    ASSERT_TRUE(CatchOnceConnected(link, files, reason)) << link.LastError();
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(reason, kDragNotRunning);
    EXPECT_EQ(GetAsyncKeyState(VK_LBUTTON) & 0x8000, 0);
  }  // closing the link ends the helper
}

// A client that is not our program file is turned away; the host then catches itself.
TEST_F(DragHelperTest, AForeignClientIsRefused) {
  THelper helper;
  TqxDragHelperLink link(helper.Platform("C:\\windows\\system32\\notepad.exe"));
  ASSERT_TRUE(link.Launch()) << link.LastError();
  std::vector<std::string> files;
  std::string reason;
  EXPECT_FALSE(CatchOnceConnected(link, files, reason));
  EXPECT_EQ(link.LastError(), "Ein fremdes Programm hat sich als Helfer gemeldet und wurde abgewiesen.");
  // Closed now: the next question answers false at once (relaunch only after 15 s).
  EXPECT_FALSE(link.Catch(files, reason));
}

// A helper that connects but never answers: the technician is told, and the link is closed.
TEST_F(DragHelperTest, AHelperThatDoesNotAnswerIsGivenUp) {
  THelper helper;
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  helper.Client = [done](const std::string& APipe) {
    const std::wstring name = WideFromUtf8(APipe);
    WaitNamedPipeW(name.c_str(), 5000);
    HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    WaitForSingleObject(done, INFINITE);
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  };
  {
    TqxDragHelperLink link(helper.Platform());
    ASSERT_TRUE(link.Launch()) << link.LastError();
    std::vector<std::string> files;
    std::string reason;
    EXPECT_TRUE(CatchOnceConnected(link, files, reason)) << link.LastError();
    EXPECT_EQ(reason, kDragHelperNoAnswer);
    EXPECT_EQ(link.LastError(), kDragHelperNoAnswer);
    EXPECT_FALSE(link.Catch(files, reason));
  }
  SetEvent(done);
  if (helper.Thread.joinable()) helper.Thread.join();
  CloseHandle(done);
}
