#pragma once
#include "host/host_config.h"

namespace qx {

// The gateway URL, API key and secret this build was configured with (build settings,
// empty unless the build names them).
TqxGatewayDefaults BuiltInGatewayDefaults();

}  // namespace qx
