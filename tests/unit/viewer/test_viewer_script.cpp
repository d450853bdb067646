/*
 * Unit tests for the viewer's script language: TryParseScript turns script text into steps, each
 * with a verb, its source line and named arguments read through Text and Number, and
 * TryStepPayload builds the bytes a send step carries. Parse errors start with the line number in
 * German. The tests check accepted lines as well as the exact error text of refused ones, for
 * message, file and clipboard steps.
 */
#include <gtest/gtest.h>

#include <random>

#include "script.h"
#include "test_support.h"
#include "utils/base64.h"

using namespace qx;
using namespace qx::test;

TEST(ViewerScript, StepsWithQuotingEscapesAndComments) {
  std::vector<TqxScriptStep> steps;
  std::string error;
  ASSERT_TRUE(
      TryParseScript("# a comment\n\n  wait state=running timeout=5\r\n"
                     "send topic=chat channel=reliable text=\"zwei Wörter \\\"zitiert\\\" \\\\ \\x41\\n\" keyframe\n"
                     "expect topic=chat text=a\"b c\"d",
                     steps, error))
      << error;
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].Line, 3);
  EXPECT_EQ(steps[0].Verb, "wait");
  EXPECT_EQ(steps[0].Text("state"), "running");
  EXPECT_EQ(steps[0].Number("timeout", 0), 5);
  // Inside quotes, \", \\, \x41 and \n are unescaped, and a bare word such as keyframe reads as
  // true.
  EXPECT_EQ(steps[1].Text("text"), "zwei Wörter \"zitiert\" \\ A\n");
  EXPECT_EQ(steps[1].Text("keyframe"), "true");
  // Quoted and bare parts join into one value, so a"b c"d gives ab cd.
  EXPECT_EQ(steps[2].Text("text"), "ab cd");
}

TEST(ViewerScript, ErrorsNameTheLine) {
  struct TCase {
    std::string Script, Error;
  };
  // Every error starts with its line number; numbers must be non-negative, an argument may appear
  // only once, and a send takes at most one payload source.
  const std::vector<TCase> cases = {
      {"fly", "Zeile 1: unbekannter Schritt \"fly\"."},
      {"sleep\n", "Zeile 1: \"sleep\" braucht ms=."},
      {"\nsleep ms=abc", "Zeile 2: ms erwartet eine Zahl, nicht \"abc\"."},
      {"sleep ms=-5", "Zeile 1: ms erwartet eine Zahl, nicht \"-5\"."},
      {"sleep ms=1 color=red", "Zeile 1: \"sleep\" kennt kein Argument \"color\"."},
      {"sleep ms=1 ms=2", "Zeile 1: ms steht doppelt."},
      {"mark text=\"offen", "Zeile 1: Anführungszeichen ist nicht geschlossen."},
      {"mark text=\"\\q\"", "Zeile 1: unbekannte Escape-Folge \\q."},
      {"send topic=a channel=reliable text=x size=3",
       "Zeile 1: höchstens eines von text=, hex=, base64=, size=, file=."},
  };
  for (const auto& c : cases) {
    std::vector<TqxScriptStep> steps;
    std::string error;
    EXPECT_FALSE(TryParseScript(c.Script, steps, error)) << c.Script;
    EXPECT_EQ(error, c.Error) << c.Script;
  }
}

TEST(ViewerScript, Payloads) {
  struct TCase {
    std::string Line;
    int64_t Index;
    bool Ok;
    TBytes Payload;
  };
  // Each %d in text= becomes the index, so "%%d" keeps one % and gives %7; hex= takes digits in
  // either case but needs an even count; size=N gives PatternPayload(N, index); a missing file or
  // no payload argument still parses and fails only when the payload is built.
  const std::vector<TCase> cases = {
      {"send topic=t channel=reliable text=\"m%d of %%d\"", 7, true, BytesOf("m7 of %7")},
      {"send topic=t channel=reliable hex=00fF10", 1, true, TBytes{0, 255, 16}},
      {"send topic=t channel=reliable hex=0f1", 1, false, {}},
      {"send topic=t channel=reliable base64=AAEC", 1, true, TBytes{0, 1, 2}},
      {"send topic=t channel=reliable base64=A*EC", 1, false, {}},
      {"send topic=t channel=reliable size=5", 3, true, PatternPayload(5, 3)},
      {"send topic=t channel=reliable file=/nonexistent/x", 1, false, {}},
      {"send topic=t channel=reliable", 1, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<TqxScriptStep> steps;
    std::string error;
    ASSERT_TRUE(TryParseScript(c.Line, steps, error)) << error;
    TBytes payload;
    EXPECT_EQ(TryStepPayload(steps[0], c.Index, payload, error), c.Ok) << c.Line;
    if (c.Ok) {
      EXPECT_EQ(payload, c.Payload) << c.Line;
    }
  }
  // The index feeds into the pattern, so two messages of the same size differ.
  EXPECT_NE(PatternPayload(64, 1), PatternPayload(64, 2)) << "each message of a series differs";
}

TEST(ViewerScript, RandomAndMutatedScriptsParseOrFailWithALineNumber) {
  std::mt19937 rng(8);
  const std::string valid =
      "wait state=running\nsend topic=chat channel=reliable text=\"a b\" count=3\nexpect topic=chat text=x\n";
  for (int i = 0; i < 3000; ++i) {
    TBytes input = i % 2 ? RandomTestBytes(rng, 300) : Mutate(rng, BytesOf(valid));
    // steps starts with one element so that the test can see a failed parse empty it.
    std::vector<TqxScriptStep> steps(1);
    std::string error;
    if (!TryParseScript(TextOf(input), steps, error)) {
      // rfind from position 0 checks that the error begins with the line prefix.
      EXPECT_EQ(error.rfind("Zeile ", 0), 0u) << error;
      EXPECT_TRUE(steps.empty());
    } else {
      // Every accepted step has a verb.
      for (const auto& step : steps) EXPECT_FALSE(step.Verb.empty());
    }
  }
}

TEST(ViewerScript, FileSteps) {
  struct TCase {
    std::string Line;
    std::string Error;  // empty: parses
  };
  // name= must be a bare file name: a path, a backslash or .. is refused, and each verb refuses
  // arguments it does not know.
  const std::vector<TCase> cases = {
      {"roots", ""},
      {"roots expect-refused timeout=5", ""},
      {"list path=\"C:\\\\Users\\\\Jörg\\\\Ablage\"", ""},
      {"list", "Zeile 1: \"list\" braucht path=."},
      {"download file=C:/a.txt to=/tmp/in", ""},
      {"download file=C:/a.txt", "Zeile 1: \"download\" braucht to=."},
      {"upload file=/tmp/a.bin name=\"Bericht März.txt\" nowait", ""},
      {"upload name=x", "Zeile 1: \"upload\" braucht file=."},
      {"upload file=/tmp/a name=../b", "Zeile 1: name=../b: erwartet einen Dateinamen ohne Ordner."},
      {"upload file=/tmp/a name=\"a\\\\b\"", "Zeile 1: name=a\\b: erwartet einen Dateinamen ohne Ordner."},
      {"upload file=/tmp/a name=..", "Zeile 1: name=..: erwartet einen Dateinamen ohne Ordner."},
      {"upload file=/tmp/a to=/x", "Zeile 1: \"upload\" kennt kein Argument \"to\"."},
      {"drop file=/tmp/Ordner native x=0.5 y=0.5 expect-refused", ""},
      {"drop native", "Zeile 1: \"drop\" braucht file=."},
      {"capturedrag to=/tmp/geholt timeout=30", ""},
      {"capturedrag reason=\"kein Ziehen\"", ""},
      {"capturedrag timeout=bald", "Zeile 1: timeout erwartet eine Zahl, nicht \"bald\"."},
      {"capturedrag file=/tmp/a", "Zeile 1: \"capturedrag\" kennt kein Argument \"file\"."},
      {"abort after=1048576", ""},
      {"abort after=half", "Zeile 1: after erwartet eine Zahl, nicht \"half\"."},
  };
  for (const auto& c : cases) {
    std::vector<TqxScriptStep> steps;
    std::string error;
    EXPECT_EQ(TryParseScript(c.Line, steps, error), c.Error.empty()) << c.Line;
    // On success the error must stay empty.
    EXPECT_EQ(error, c.Error) << c.Line;
  }
  std::vector<TqxScriptStep> steps;
  std::string error;
  // Doubled backslashes in quotes become single ones, and non-ASCII letters pass unchanged.
  ASSERT_TRUE(TryParseScript("list path=\"C:\\\\Daten\\\\Übergabe\"", steps, error)) << error;
  EXPECT_EQ(steps[0].Text("path"), "C:\\Daten\\Übergabe");
}

TEST(ViewerScript, ClipboardSteps) {
  // clip-send needs text= even when rtf= or html= are given; expect-clip takes image as a flag and
  // files as a number, and refuses unknown formats.
  const struct {
    std::string Line;
    std::string Error;  // empty: parses
  } cases[] = {
      {"clip-send text=\"Grüße 😀\" rtf=\"{\\\\rtf1 x}\" html=\"<b>x</b>\"", ""},
      {"clip-send rtf=x", "Zeile 1: \"clip-send\" braucht text=."},
      {"clip-send-image file=/tmp/a.png timeout=9", ""},
      {"clip-send-image", "Zeile 1: \"clip-send-image\" braucht file=."},
      {"clip-send-files files=\"/tmp/a|/tmp/b\"", ""},
      {"expect-clip text=x timeout=5", ""},
      {"expect-clip image", ""},
      {"expect-clip files=3", ""},
      {"expect-clip files=drei", "Zeile 1: files erwartet eine Zahl, nicht \"drei\"."},
      {"expect-clip pdf", "Zeile 1: \"expect-clip\" kennt kein Argument \"pdf\"."},
  };
  for (const auto& c : cases) {
    std::vector<TqxScriptStep> steps;
    std::string error;
    EXPECT_EQ(TryParseScript(c.Line, steps, error), c.Error.empty()) << c.Line;
    EXPECT_EQ(error, c.Error) << c.Line;
  }
}
