#pragma once
#include "remote/http_client.h"

namespace qx {

// The host's HTTP client (WinHTTP, the system's proxy settings).
PqxHttpClient NewWinHttpClient();

}  // namespace qx
