// The restart prompt under wine: how it looks, and that its own buttons and its countdown
// give the answers the handover acts on.
#include "utils/file_io.h"
#include "wine_host.h"
// after wine_host.h
#include "restart_host.h"

using namespace qx;
using namespace qx::test;

namespace {

// The prompt in its own wine process; the answer goes in through a file it watches.
class TPrompt {
 public:
  // Members are initialised in declaration order: FDir first, then FAnswer inside it, then
  // FProcess, whose last argument is FAnswer as a wine path. Moving FAnswer below FProcess would
  // hand the prompt an empty path.
  explicit TPrompt(const std::vector<std::string>& AArgs)
      : FAnswer(FDir.File("answer.txt")), FProcess(FindProgram("wine"), Args(AArgs, FAnswer)) {}
  // A null result means the prompt never reported itself within kStartMs; callers print Output()
  // to show why.
  PJSON Shown() { return FProcess.WaitForEvent("shown", kStartMs); }
  // Opening with "w" truncates the file, so each call leaves exactly one word in it. A failed
  // ASSERT_TRUE only leaves this method, and the test goes on.
  void Answer(const std::string& AWord) {
    FILE* f = std::fopen(FAnswer.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(AWord.c_str(), f);
    std::fclose(f);
  }
  // This only waits kStepMs, because the prompt is already up when it is called.
  PJSON Result() { return FProcess.WaitForEvent("result", kStepMs); }
  std::string Output() { return FProcess.Output(); }

  // The prompt as the user sees it, kept beside the build.
  void Screenshot(const IJSONObject& AShown, const std::string& AName) {
    ::mkdir(QX_E2E_ARTIFACTS, 0755);
    // The file is removed first so that FileExists below proves this run wrote it, not an earlier
    // one.
    const std::string file = std::string(QX_E2E_ARTIFACTS) + "/" + AName;
    ::unlink(file.c_str());
    // import's crop geometry is WIDTHxHEIGHT+LEFT+TOP, e.g. a 400 by 150 window at 600,425 gives
    // "400x150+600+425"; +repage drops the offset so the PNG starts at 0,0.
    const std::string crop =
        std::to_string(AShown.GetIDefault("width", 0)) + "x" + std::to_string(AShown.GetIDefault("height", 0)) + "+" +
        std::to_string(AShown.GetIDefault("left", 0)) + "+" + std::to_string(AShown.GetIDefault("top", 0));
    TPeerProcess import(FindProgram("import"), {"-window", "root", "-crop", crop, "+repage", file});
    auto code = import.Wait(kStepMs);
    EXPECT_TRUE(code && *code == 0 && FileExists(file)) << import.Output();
  }

 private:
  // Takes AArgs by copy and builds the command line: the prompt program, then the mode words, then
  // the answer file. For example {"countdown", "15"} becomes {QX_RESUME_PROMPT_EXE, "countdown",
  // "15", wine path of answer.txt}.
  static std::vector<std::string> Args(std::vector<std::string> AArgs, const std::string& AAnswer) {
    AArgs.insert(AArgs.begin(), QX_RESUME_PROMPT_EXE);
    AArgs.push_back(WinePath(AAnswer));
    return AArgs;
  }

  TTempDir FDir;
  std::string FAnswer;
  TPeerProcess FProcess;
};

}  // namespace

TEST(RestartPrompt, ConfirmShowsTheQuestionAndTakesItsButtons) {
  // Each answer gets a fresh prompt process, so the first answer cannot influence the second.
  for (const std::string answer : {"no", "yes"}) {
    TPrompt prompt({"confirm"});
    PJSON shown = prompt.Shown();
    ASSERT_TRUE(shown) << prompt.Output();
    EXPECT_EQ(shown->GetSDefault("caption", ""), "velmora Fernwartung");
    EXPECT_EQ(shown->GetSDefault("yes", ""), "Einverstanden");
    EXPECT_EQ(shown->GetSDefault("no", ""), "Nein");
    // Each default is the wrong value, so a missing key fails the check instead of passing it.
    EXPECT_FALSE(shown->GetBDefault("countdownVisible", true));
    // "No" is the safe answer of a plain question.
    EXPECT_TRUE(shown->GetBDefault("noHasFocus", false)) << shown->AsJSON();
    EXPECT_FALSE(shown->GetBDefault("yesIsDefault", true));
    // On the screen, and wide enough for its text.
    EXPECT_GE(shown->GetIDefault("left", -1), 0);
    EXPECT_GE(shown->GetIDefault("top", -1), 0);
    // 1600 x 1000 is the virtual screen's size, the same frame size the streaming tests wait for.
    EXPECT_LE(shown->GetIDefault("left", 0) + shown->GetIDefault("width", 0), 1600);
    EXPECT_LE(shown->GetIDefault("top", 0) + shown->GetIDefault("height", 0), 1000);
    if (answer == "no") prompt.Screenshot(*shown, "restart_prompt_confirm.png");
    prompt.Answer(answer);
    PJSON result = prompt.Result();
    ASSERT_TRUE(result) << prompt.Output();
    // The default, answer != "yes", is the wrong answer for each round, so a result without "yes"
    // fails.
    EXPECT_EQ(result->GetBDefault("yes", answer != "yes"), answer == "yes");
  }
}

TEST(RestartPrompt, CountdownGoesOnByItselfUnlessCancelled) {
  {
    TPrompt prompt({"countdown", "15"});
    PJSON shown = prompt.Shown();
    ASSERT_TRUE(shown) << prompt.Output();
    EXPECT_TRUE(shown->GetBDefault("countdownVisible", false));
    // rfind with position 0 is a starts-with test; the seconds after the prefix change as the
    // countdown runs.
    EXPECT_EQ(shown->GetSDefault("countdown", "").rfind("Fortsetzung in ", 0), 0u) << shown->AsJSON();
    EXPECT_EQ(shown->GetSDefault("yes", ""), "Jetzt fortsetzen");
    EXPECT_EQ(shown->GetSDefault("no", ""), "Abbrechen");
    prompt.Screenshot(*shown, "restart_prompt_countdown.png");
    prompt.Answer("no");
    PJSON result = prompt.Result();
    ASSERT_TRUE(result) << prompt.Output();
    EXPECT_FALSE(result->GetBDefault("yes", true));
  }
  {
    // Nobody answers: the countdown runs out and that counts as "yes".
    TPrompt prompt({"countdown", "1"});
    // No Answer is written here, so the result must come from the one-second countdown running out
    // within kStepMs.
    ASSERT_TRUE(prompt.Shown()) << prompt.Output();
    PJSON result = prompt.Result();
    ASSERT_TRUE(result) << prompt.Output();
    EXPECT_TRUE(result->GetBDefault("yes", false));
  }
}

// The technician's long sleep keeps the session open while the host shows its prompt; the test
// ends the process with SIGKILL rather than waiting the sleep out.
TEST_F(RestartEndToEnd, UserDeclinesTheRebootAndTheSessionGoesOnUntouched) {
  const std::string session = Start({"-AUTORUN"});
  ASSERT_FALSE(session.empty()) << Gateway->Process().Output();
  auto tech = StartViewer(Args(Gateway->ViewerArgs(), {"--join", session, "--role", "controller", "--quiet"}),
                          "wait state=running\nwait secure\nhostctl cmd=restart-request mode=reboot\n"
                          "sleep ms=120000\nclose\n");
  EXPECT_TRUE(HostEvent(*tech, "handover-requested", "kind", "reboot")) << tech->Output();
  PJSON prompt = Prompt();
  ASSERT_TRUE(prompt) << "no prompt\n" << Host->Last();
  EXPECT_EQ(prompt->GetSDefault("yes", ""), "Jetzt neu starten");
  EXPECT_EQ(prompt->GetSDefault("no", ""), "Nein");
  EXPECT_NE(prompt->GetSDefault("text", "")
                .find("möchte Ihren Computer neu starten. Nach dem Neustart und Ihrer "
                      "Anmeldung an Windows wird die Fernwartung automatisch fortgesetzt."),
            std::string::npos)
      << prompt->AsJSON();
  {
    ::mkdir(QX_E2E_ARTIFACTS, 0755);
    const std::string file = std::string(QX_E2E_ARTIFACTS) + "/restart_prompt_reboot_in_host.png";
    const std::string crop =
        std::to_string(prompt->GetIDefault("width", 0)) + "x" + std::to_string(prompt->GetIDefault("height", 0)) + "+" +
        std::to_string(prompt->GetIDefault("left", 0)) + "+" + std::to_string(prompt->GetIDefault("top", 0));
    // Unlike TPrompt::Screenshot, there is no unlink here, and only the fact that import ended is
    // checked, not its exit code.
    TPeerProcess import(FindProgram("import"), {"-window", "root", "-crop", crop, "+repage", file});
    EXPECT_TRUE(import.Wait(kStepMs)) << import.Output();
  }
  ASSERT_TRUE(Host->Probe({"prompt-click", "no"}));
  EXPECT_TRUE(HostEvent(*tech, "handover-declined", "info", "Der Kunde hat abgelehnt.")) << tech->Output();
  EXPECT_TRUE(Host->WaitFor([](const IJSONObject& s) { return LogHas(s, "Neustart vom Benutzer abgelehnt."); }))
      << Host->Last();
  // Nothing was prepared for a restart.
  EXPECT_FALSE(LogHas(*Host->Look(), "Neustart mit Fortsetzung wird vorbereitet")) << Host->Last();
  tech->Signal(SIGKILL);
  tech->Wait(kStepMs);
}

TEST_F(RestartEndToEnd, StartAfterALogOnWithoutTicketSaysSoAndWaits) {
  // Gateway and host are built directly rather than through Start: the host gets -RESUME with no
  // ticket in place. It must log why it does not resume and register no session.
  Gateway = std::make_unique<TGatewayProcess>();
  Host = std::make_unique<TWineHost>(Ini(), std::vector<std::string>{"-RESUME"});
  EXPECT_TRUE(Host->WaitFor([](const IJSONObject& s) {
    return LogHas(s, "Keine Fortsetzung nach dem Neustart: Es liegt keine Wiederaufnahme vor.");
  })) << Host->Last();
  EXPECT_TRUE(GatewaySessions(Gateway->Process()).empty());
}
