/*
 * Checks, through table-driven cases, how TqxCommandLine finds switches and how ResolveIniFileName
 * and ReadStartupSwitches build on it. The cases cover value switches, exact switches, the ini
 * file name, and the start mode with its pipe names. A switch is an argument that starts with '-'
 * or '/', and names match regardless of case.
 */
#include <gtest/gtest.h>

#include "host/command_line.h"

using namespace qx;

// With strip set, all leading ':' and '=' are removed, so '::=pipe1' gives 'pipe1'. Without it,
// only one ':' after the name is consumed, so '::x.ini' gives ':x.ini' and '=pipe1' stays whole.
TEST(CommandLine, ValueSwitches) {
  struct {
    std::vector<std::string> args;
    const char* name;
    bool strip;
    bool found;
    const char* value;
  } cases[] = {
      {{"-RESUMEPIPE:pipe1"}, "RESUMEPIPE", true, true, "pipe1"},
      {{"/resumepipe=pipe1"}, "RESUMEPIPE", true, true, "pipe1"},
      {{"-ResumePipe::=pipe1"}, "RESUMEPIPE", true, true, "pipe1"},
      {{"-RESUMEPIPE"}, "RESUMEPIPE", true, true, ""},
      {{"-RESUMEPIPE=pipe1"}, "RESUMEPIPE", false, true, "=pipe1"},
      {{"RESUMEPIPE:pipe1"}, "RESUMEPIPE", true, false, ""},
      {{"-RESUME"}, "RESUMEPIPE", true, false, ""},
      {{"-x", "/DRAGHELPER:a", "/DRAGHELPER:b"}, "DRAGHELPER", true, true, "a"},
      {{"/ini:C:\\Program Files\\x.ini"}, "ini", false, true, "C:\\Program Files\\x.ini"},
      {{"/INI::x.ini"}, "ini", false, true, ":x.ini"},
  };
  for (const auto& c : cases) {
    // The rows also show that an argument without '-' or '/' never matches. A shorter argument
    // such as '-RESUME' is no prefix match for a longer name, and among repeated switches the
    // first one wins.
    TqxCommandLine cl(c.args);
    // The value is preset so that the rows that find nothing prove the call clears the output.
    std::string value = "stale";
    EXPECT_EQ(cl.FindValueSwitch(c.name, c.strip, value), c.found) << c.args[0];
    EXPECT_EQ(value, c.value) << c.args[0];
  }
}

// A longer argument, a missing prefix or a doubled '--' all fail, because the whole rest of the
// argument must equal the name.
TEST(CommandLine, ExactSwitchesMatchTheWholeArgument) {
  TqxCommandLine cl({"-RESUMEX", "/autorunner", "AUTORUN", "--AUTORUN"});
  EXPECT_FALSE(cl.HasExactSwitch("RESUME"));
  EXPECT_FALSE(cl.HasExactSwitch("AUTORUN"));
  EXPECT_TRUE(TqxCommandLine({"/Resume"}).HasExactSwitch("RESUME"));
  EXPECT_TRUE(TqxCommandLine({"x", "-autorun"}).HasExactSwitch("AUTORUN"));
}

// An empty value, or quotes around only blanks, falls back to the program path with its extension
// replaced by '.ini'. One pair of quotes is removed and its content trimmed, a lone opening quote
// stays, and the separator after 'ini' is optional.
TEST(CommandLine, IniFileName) {
  const std::string program = "C:\\Programme\\velmora\\Fernwartung.exe";
  struct {
    std::vector<std::string> args;
    const char* ini;
  } cases[] = {
      {{}, "C:\\Programme\\velmora\\Fernwartung.ini"},
      {{"/ini:"}, "C:\\Programme\\velmora\\Fernwartung.ini"},
      {{"/ini:\"  \""}, "C:\\Programme\\velmora\\Fernwartung.ini"},
      {{"-INI:\" D:\\Mein Ordner\\host.ini \""}, "D:\\Mein Ordner\\host.ini"},
      {{"/ini:\"D:\\a.ini"}, "\"D:\\a.ini"},
      {{"/iniD:\\b.ini"}, "D:\\b.ini"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveIniFileName(TqxCommandLine(c.args), program), c.ini) << (c.args.empty() ? "" : c.args[0]);
  // Only the final path part gets the extension, so the dot in the folder 'v1.2' is left alone and
  // '.ini' is appended.
  EXPECT_EQ(ResolveIniFileName(TqxCommandLine(), "C:\\v1.2\\host"), "C:\\v1.2\\host.ini");
}

// AUTORUN alone selects smConnect, and adding RESUME selects smResumeAfterReboot. An empty
// RESUMEPIPE still counts as given but keeps the reboot mode; only a non-empty pipe selects
// smResumeFromPipe.
TEST(CommandLine, StartupSwitches) {
  struct {
    std::vector<std::string> args;
    TqxStartMode mode;
    bool autoRun;
    bool resumePipeGiven;
  } cases[] = {
      {{}, smWait, false, false},
      {{"/AUTORUN"}, smConnect, true, false},
      {{"-autorun", "-RESUME"}, smResumeAfterReboot, true, false},
      {{"-RESUMEX", "-AUTORUNX"}, smWait, false, false},
      {{"-RESUME", "/RESUMEPIPE=p"}, smResumeFromPipe, false, true},
      {{"-RESUME", "/RESUMEPIPE:"}, smResumeAfterReboot, false, true},
  };
  for (const auto& c : cases) {
    TqxStartupSwitches s = ReadStartupSwitches(TqxCommandLine(c.args));
    EXPECT_EQ(s.Mode, c.mode);
    EXPECT_EQ(s.AutoRun, c.autoRun);
    EXPECT_EQ(s.ResumePipeGiven, c.resumePipeGiven);
  }
  // All three pipe switches drop every leading ':' and '=' from their values.
  TqxStartupSwitches s = ReadStartupSwitches(TqxCommandLine({"/DRAGHELPER=:p1", "-SAVERESUME:p2", "-RESUMEPIPE::p3"}));
  EXPECT_EQ(s.DragHelperPipe, "p1");
  EXPECT_EQ(s.SaveResumePipe, "p2");
  EXPECT_EQ(s.ResumePipe, "p3");
}
