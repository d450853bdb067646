#pragma once
#include <windows.h>

#include "host/command_line.h"

namespace qx {

// The whole life of the host process from its command line; returns the exit code.
int RunHost(HINSTANCE AInstance, const TqxCommandLine& ACommandLine, int ACmdShow);

}  // namespace qx
