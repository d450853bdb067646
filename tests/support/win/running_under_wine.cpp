#include <windows.h>

#include "test_support.h"

namespace qx::test {

// Only wine's ntdll exports this.
bool RunningUnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

}  // namespace qx::test
