#pragma once
#include <string>
#include <system_error>

namespace qx {

// A system error as a person reads it: a German text and the system's number, for example
// "Zugriff verweigert (Fehler 13)". Errors of the file system, of the C library (errno) and
// of Windows (GetLastError) are told apart by their category.
std::string ErrorCodeText(const std::error_code& AError);
// An errno value of the C library.
std::string ErrnoErrorText(int AErrno);

}  // namespace qx
