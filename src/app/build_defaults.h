#pragma once
#include "host/host_config.h"

namespace qx {

// The gateway URL, API key and secret this build was configured with (build settings,
// empty unless the build names them).
TqxGatewayDefaults BuiltInGatewayDefaults();
// The maker's register number and country code as its code-signing certificate names
// them: an update must be signed by exactly that subject.
std::string BuiltInSignerRegisterNumber();
std::string BuiltInSignerCountry();

}  // namespace qx
