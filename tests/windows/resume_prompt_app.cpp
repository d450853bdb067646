// qxresumeprompt: shows the restart prompt as the host does, for the end-to-end test that
// looks at it and answers it through its own buttons.
//   qxresumeprompt confirm ANSWERFILE
//   qxresumeprompt countdown SECONDS ANSWERFILE
// Writes {"event":"shown", geometry, button and label texts} once the prompt is up, then
// clicks "yes" or "no" when ANSWERFILE holds that word, and ends with {"event":"result"}.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/frm_resume_prompt.h"
#include "core/win/win_text.h"
#include "utils/json.h"

using namespace qx;

namespace {

// Appends a newline to each JSON object and flushes at once, so a reader polling the output sees
// every event as soon as it is written.
void Emit(const PJSON& AEvent) {
  const std::string text = AEvent->AsJSON() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Reads up to 2047 characters into a zeroed buffer, so a window with no text, or a null handle,
// yields an empty string.
std::string TextOf(HWND AWnd) {
  wchar_t buffer[2048] = {};
  GetWindowTextW(AWnd, buffer, 2048);
  return Utf8FromWide(buffer);
}

// Steps FindWindowExW from the previous hit AIndex+1 times, so index 0 is the first child of that
// class in z-order and index 1 the second.
HWND FindChild(HWND AParent, const wchar_t* AClass, int AIndex) {
  HWND child = nullptr;
  for (int i = 0; i <= AIndex; ++i) child = FindWindowExW(AParent, child, AClass, nullptr);
  return child;
}

void Watch(const std::string& AAnswerFile) {
  HWND prompt = nullptr;
  // Polls every 50 ms, up to 600 times (about 30 s), until a window of the prompt's class exists
  // and is visible; this runs on its own thread while main sits inside the modal prompt call.
  for (int i = 0; i < 600 && !(prompt && IsWindowVisible(prompt)); ++i) {
    Sleep(50);
    prompt = FindWindowW(L"TfrmResumePrompt", nullptr);
  }
  // With no window found there is no shown event and no answer, and the prompt is left to the user
  // or its countdown.
  if (!prompt) return;
  RECT r{};
  GetWindowRect(prompt, &r);
  HWND yes = GetDlgItem(prompt, IDYES), no = GetDlgItem(prompt, IDNO);
  // The second STATIC child holds the countdown text; the first, read below for "text", holds the
  // message.
  HWND countdown = FindChild(prompt, L"STATIC", 1);
  PJSON shown = NewJSONObject();
  shown->PutS("event", "shown")
      .PutS("caption", TextOf(prompt))
      .PutI("left", r.left)
      .PutI("top", r.top)
      .PutI("width", r.right - r.left)
      .PutI("height", r.bottom - r.top)
      .PutS("text", TextOf(FindChild(prompt, L"STATIC", 0)))
      .PutS("countdown", TextOf(countdown))
      .PutB("countdownVisible", IsWindowVisible(countdown) != FALSE)
      .PutS("yes", TextOf(yes))
      .PutS("no", TextOf(no))
      .PutB("noHasFocus", GetFocus() == no)
      .PutB("yesIsDefault", (GetWindowLongW(yes, GWL_STYLE) & BS_DEFPUSHBUTTON) == BS_DEFPUSHBUTTON);
  // The focus belongs to the prompt's thread.
  GUITHREADINFO gui{sizeof gui};
  // GetFocus only reports this watcher thread's focus, so when the prompt thread's GUI info can be
  // read its focus replaces the earlier noHasFocus value.
  if (GetGUIThreadInfo(GetWindowThreadProcessId(prompt, nullptr), &gui)) shown->PutB("noHasFocus", gui.hwndFocus == no);
  Emit(shown);
  // Re-reads the answer file every 100 ms until it holds a first word; any word ends the watcher,
  // but only yes or no posts a click to the matching button.
  for (;;) {
    Sleep(100);
    std::ifstream in(AAnswerFile);
    std::string word;
    if (!(in >> word)) continue;
    if (word == "yes" || word == "no") PostMessageW(word == "yes" ? yes : no, BM_CLICK, 0, 0);
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Only two forms pass: confirm with one more argument, or countdown with two; in both the answer
  // file is the last argument, which the watcher takes.
  if ((mode != "confirm" || argc != 3) && (mode != "countdown" || argc != 4)) {
    std::fprintf(stderr, "usage: qxresumeprompt confirm ANSWERFILE | countdown SECONDS ANSWERFILE\n");
    return 2;
  }
  // Started before the modal call, because Confirm and Countdown block this thread until the
  // prompt closes.
  std::thread watcher(Watch, std::string(argv[argc - 1]));
  bool yes = false;
  if (mode == "confirm") {
    yes = TfrmResumePrompt::Confirm("velmora Fernwartung",
                                    "Anna Berg möchte die Fernwartung mit Administratorrechten neu starten. Windows "
                                    "fragt dazu gleich nach der Berechtigung. Die Verbindung bleibt bestehen.\r\n\r\n"
                                    "Mit Administratorrechten kann der Servicemitarbeiter auch Programme bedienen, die "
                                    "Administratorrechte brauchen.",
                                    "Einverstanden", "Nein");
  } else {
    // SECONDS goes through atoi, so text that is not a number becomes 0.
    yes = TfrmResumePrompt::Countdown("velmora Fernwartung",
                                      "Ihr Computer wurde für die Fernwartung neu gestartet. Die Verbindung zum "
                                      "Servicemitarbeiter wird gleich wiederhergestellt.",
                                      "Fortsetzung in %d Sekunden ...", "Jetzt fortsetzen", "Abbrechen",
                                      std::atoi(argv[2]));
  }
  // The watcher may still be polling the answer file, for example when the countdown closed the
  // prompt, so it is detached rather than joined.
  watcher.detach();
  PJSON result = NewJSONObject();
  result->PutS("event", "result").PutB("yes", yes);
  Emit(result);
  std::fflush(stdout);
  // Ends the whole process, detached watcher included, without waiting for it; the result line was
  // flushed before.
  ExitProcess(0);
}
