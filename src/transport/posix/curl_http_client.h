#pragma once
#include "transport/http_client.h"

namespace qx {

// The peers' HTTP client (libcurl).
PqxHttpClient NewCurlHttpClient();

}  // namespace qx
