#pragma once
#include <string>

namespace qx {

// Registers the strong crypto suite for every session and requires it, so that no
// session can run with the null crypto. Raises EqxRemoteSecurity when strong crypto is
// required but missing. Returns a note for the window log, empty when all is well.
std::string RegisterHostCrypto();

}  // namespace qx
