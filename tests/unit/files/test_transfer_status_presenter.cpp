/*
 * Checks the presenter that decides when a progress window for transfers appears, what it says and
 * when it goes. Each report passes through a closure queue that the fixture drains at once, and
 * the window is made through a factory callback only when it is needed. A timer flag set by
 * OnTimer decides whether simulated time calls UpdateProgress. Visibility, text and percent live
 * in the fixture, so they outlive each view the presenter destroys.
 */
#include "files/transfer_status_presenter.h"

#include <gtest/gtest.h>

#include "test_support.h"

using namespace qx;
using namespace qx::test;

namespace {

// Writes what the presenter shows into the fixture's variables through pointers; with FailShow,
// every ShowProgress throws instead.
struct TView : IqxTransferStatusView {
  bool* Visible;
  std::string* Text;
  int* Percent;
  bool FailShow;
  TView(bool* AVisible, std::string* AText, int* APercent, bool AFailShow)
      : Visible(AVisible), Text(AText), Percent(APercent), FailShow(AFailShow) {}
  void ShowProgress(const std::string& AText, int APercent) override {
    if (FailShow) throw EqxRemote("Zeichnen misslungen");
    *Visible = true;
    *Text = AText;
    *Percent = APercent;
  }
  void Hide() override { *Visible = false; }
};

struct TFixture {
  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
  std::shared_ptr<TqxClosureQueue> Queue = std::make_shared<TqxClosureQueue>([] {});
  bool Visible = false, Timer = false, FailCreate = false, FailShow = false;
  std::string Text, CreateError;
  int Percent = -1, Created = 0;
  std::function<void()> CancelClick;
  std::vector<std::string> Logs;
  std::vector<std::string> Cancelled;
  std::shared_ptr<TqxTransferStatusPresenter> P;

  TFixture() {
    P = std::make_shared<TqxTransferStatusPresenter>(
        Queue,
        [this](std::function<void()> AOnCancel, std::string& ACreateError) -> std::unique_ptr<IqxTransferStatusView> {
          ++Created;
          if (FailCreate) throw EqxRemote("kein Fenster zu haben");
          CancelClick = std::move(AOnCancel);
          ACreateError = CreateError;
          return std::make_unique<TView>(&Visible, &Text, &Percent, FailShow);
        },
        Clock);
    P->OnLog = [this](const std::string& AText) { Logs.push_back(AText); };
    P->OnCancel = [this](const std::vector<std::string>& AIds) { Cancelled = AIds; };
    P->OnTimer = [this](bool ARunning) { Timer = ARunning; };
  }
  void Report(const std::string& AID, int64_t ABytes, int64_t ATotal, TqxTransferState AState = tfRunning) {
    P->HandleProgress(AID, AID + ".txt", ABytes, ATotal, AState);
    Queue->Drain();
  }
  // Time passes with the window's 500 ms timer.
  void Wait(int64_t AMs) {
    // UpdateProgress runs only while the presenter keeps its timer on, so stopping the timer also
    // stops updates.
    for (int64_t t = 0; t < AMs; t += 500) {
      Clock->Advance(std::min<int64_t>(500, AMs - t));
      if (Timer) P->UpdateProgress();
    }
  }
};

}  // namespace

TEST(TransferStatusPresenter, AQuickSmallFileNeverShowsTheWindow) {
  TFixture f;
  f.Report("a", 0, 4000);
  EXPECT_TRUE(f.Timer);
  // The file finishes after 300 ms, before the window's one-second delay.
  f.Clock->Advance(300);
  f.Report("a", 4000, 4000, tfCompleted);
  f.Wait(1000);
  EXPECT_FALSE(f.Visible);
  EXPECT_EQ(f.Created, 0) << "no window made for nothing";
  f.Wait(1000);
  EXPECT_FALSE(f.Timer) << "the batch ended 1.5 s after the last activity";
}

TEST(TransferStatusPresenter, APlannedDropShowsOneWindowUntilItsLastFile) {
  TFixture f;
  f.P->PlanBatch(3, 3000);
  // 500 of the planned 3000 bytes is 16.7 %, shown as 17 %.
  f.Report("a", 500, 1000);
  f.Wait(500);
  EXPECT_FALSE(f.Visible) << "not within the first second";
  f.Wait(500);
  EXPECT_TRUE(f.Visible);
  EXPECT_EQ(f.Text, "3 Dateien (0 fertig) - 17 %");
  f.Report("a", 1000, 1000, tfCompleted);
  // Three idle seconds would end an unplanned batch, but a planned one waits for its remaining
  // files.
  f.Wait(3000);
  EXPECT_TRUE(f.Visible) << "a planned batch waits between files";
  f.Report("b", 1000, 1000, tfCompleted);
  f.Report("c", 1000, 1000, tfCompleted);
  EXPECT_FALSE(f.Visible) << "gone as soon as the third file is done";
  EXPECT_FALSE(f.Timer);
}

TEST(TransferStatusPresenter, TheWindowGoesAfterTheIdleTimeOfItsKind) {
  for (const bool planned : {false, true}) {
    SCOPED_TRACE(planned);
    TFixture f;
    if (planned) f.P->PlanBatch(5, 0);
    f.Report("a", 0, 1000);
    f.Wait(1000);
    f.Report("a", 1000, 1000, tfCompleted);
    EXPECT_TRUE(f.Visible);
    EXPECT_EQ(f.Text, planned ? "5 Dateien (1 fertig) - 100 %" : "a.txt - 100 %");
    // Counting from the completion, the window is still visible at 1 s; without a plan it is gone
    // at 1.5 s, and with the plan still short it lasts until 8 s.
    f.Wait(1000);
    EXPECT_TRUE(f.Visible);
    f.Wait(500);
    EXPECT_EQ(f.Visible, planned) << "1.5 s without a plan";
    f.Wait(6000);
    EXPECT_EQ(f.Visible, planned);
    f.Wait(500);
    EXPECT_FALSE(f.Visible) << "8 s when the plan was not reached";
  }
}

TEST(TransferStatusPresenter, PercentNeverFallsBackAndAnOldPlanIsForgotten) {
  TFixture f;
  f.Report("a", 800, 1000);
  f.Wait(1000);
  EXPECT_EQ(f.Percent, 80);
  // The shown percent stays at the highest value reached, while the file count grows from 1 to 3
  // with the plan.
  f.P->PlanBatch(2, 9000);  // the batch grows to 10,000 bytes: 8 % by the numbers
  f.P->UpdateProgress();
  EXPECT_EQ(f.Percent, 80);
  EXPECT_EQ(f.Text, "3 Dateien (0 fertig) - 80 %");

  TFixture g;
  g.P->PlanBatch(4, 0);
  // 60001 ms pass between the plan and the first report, just over a minute, so the plan is
  // dropped.
  g.Clock->Advance(60001);
  g.Report("x", 10, 100);
  g.Wait(1000);
  EXPECT_EQ(g.Text, "x.txt - 10 %") << "an announcement older than a minute is not this batch";
}

TEST(TransferStatusPresenter, CancelAbortsOnlyWhatStillRuns) {
  TFixture f;
  f.Report("a", 100, 100, tfCompleted);
  f.Report("b", 10, 100);
  f.Report("c", 20, 100);
  f.Wait(1000);
  ASSERT_TRUE(f.Visible);
  ASSERT_TRUE(f.CancelClick);
  // Only b and c are still running, so a is left out; cancelling also hides the window and stops
  // the timer.
  f.CancelClick();
  EXPECT_EQ(f.Cancelled, (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(f.Visible);
  EXPECT_FALSE(f.Timer);
}

TEST(TransferStatusPresenter, AWindowThatFailsIsNotTriedAgain) {
  const struct {
    const char* Name;
    bool FailCreate, FailShow;
    std::string CreateError;
    std::string Log;
    int Created;
  } cases[] = {
      {"cannot create", true, false, "",
       "Die Fortschrittsanzeige konnte nicht erzeugt werden und bleibt für diese "
       "Sitzung aus: qx::EqxRemote: kein Fenster zu haben",
       1},
      {"cannot show", false, true, "", "Die Fortschrittsanzeige wurde stillgelegt: Zeichnen misslungen", 1},
      {"no cancel button", false, false, "std::bad_alloc: zu wenig Speicher",
       "Die Schaltfläche \"Abbrechen\" im Fortschrittsfenster konnte nicht angelegt werden: std::bad_alloc: zu "
       "wenig Speicher",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFixture f;
    f.FailCreate = c.FailCreate;
    f.FailShow = c.FailShow;
    f.CreateError = c.CreateError;
    // The second report and wait give the presenter a chance to try again; a single log line and a
    // single creation show that it did not.
    f.Report("a", 0, 100);
    f.Wait(1000);
    f.Report("a", 50, 100);
    f.Wait(1000);
    EXPECT_EQ(f.Logs, std::vector<std::string>{c.Log});
    EXPECT_EQ(f.Created, c.Created);
  }
}
