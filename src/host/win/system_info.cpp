#include "host/win/system_info.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

#include "host/host_address.h"

namespace qx {

std::string LocalIPv4Addresses() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::string();
  std::vector<TqxIPv4Address> found;
  char name[256] = {};
  if (gethostname(name, 255) == 0) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) == 0) {
      for (addrinfo* p = list; p; p = p->ai_next) {
        if (p->ai_family != AF_INET || !p->ai_addr) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        found.push_back({b[0], b[1], b[2], b[3]});
      }
      freeaddrinfo(list);
    }
  }
  WSACleanup();
  return HostIPv4AddressList(found);
}

}  // namespace qx
