// Entry point of Fernwartung.exe.
#include <windows.h>

#include <shellapi.h>

#include <exception>
#include <string>
#include <vector>

#include "app/startup.h"
#include "core/win/win_text.h"

int WINAPI wWinMain(HINSTANCE AInstance, HINSTANCE, PWSTR, int ACmdShow) {
  std::vector<std::string> arguments;
  int count = 0;
  // Skips argv[0], the program itself; if CommandLineToArgvW fails, the host starts with no
  // arguments.
  if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) arguments.push_back(qx::Utf8FromWide(argv[i]));
    LocalFree(argv);
  }
  // An exception escaping the host is shown in a message box and ends the process with code 1.
  try {
    return qx::RunHost(AInstance, qx::TqxCommandLine(std::move(arguments)), ACmdShow);
  } catch (const std::exception& e) {
    MessageBoxW(nullptr, qx::WideFromUtf8(e.what()).c_str(), L"Fernwartung", MB_OK | MB_ICONERROR);
    return 1;
  }
}
