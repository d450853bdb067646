#include "host/host_crypto.h"

namespace qx {

// The crypto suites replace this body with the registration of the CNG suite and the
// strong-crypto requirement.
std::string RegisterHostCrypto() {
  return "Hinweis: Die Verschlüsselung der Sitzungen ist in dieser Fassung noch nicht eingebunden.";
}

}  // namespace qx
