#pragma once
#include "remote/http_client.h"

namespace qx {

// The peers' HTTP client (libcurl).
PqxHttpClient NewCurlHttpClient();

}  // namespace qx
