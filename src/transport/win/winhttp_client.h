#pragma once
#include "transport/http_client.h"

namespace qx {

// The host's HTTP client (WinHTTP, the system's proxy settings).
PqxHttpClient NewWinHttpClient();

}  // namespace qx
