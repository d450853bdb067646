/*
 * Tests TCP reachability of hosts and reads the current user's proxy settings for the network
 * section. ProbeTarget resolves a host, then tries each returned address with a non-blocking
 * connect bounded by select, and stops at the first address that connects. Collect starts Winsock
 * for the length of the call, builds the proxy text from the Internet Settings registry values and
 * passes ProbeTarget to NetCollect, which does the probing and builds the result.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

#include "core/win/scoped_handle.h"
#include "diagnostics/win/windows_collectors.h"
#include "host/win/system_info.h"

namespace qx {

namespace {

struct TqxSocketTraits {
  using THandle = SOCKET;
  static SOCKET Invalid() { return INVALID_SOCKET; }
  static bool IsValid(SOCKET ASocket) { return ASocket != INVALID_SOCKET; }
  static void Close(SOCKET ASocket) { closesocket(ASocket); }
};
using TqxScopedSocket = TqxScopedHandle<TqxSocketTraits>;

int64_t MsSince(std::chrono::steady_clock::time_point AStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - AStart).count();
}

}  // namespace

TqxProbeResult ProbeTarget(const std::string& AHost, int APort, int ATimeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const auto resolveStart = std::chrono::steady_clock::now();
  // A failed lookup or an empty address list gives the unresolved result without any connect
  // attempt.
  if (getaddrinfo(AHost.c_str(), std::to_string(APort).c_str(), &hints, &list) != 0 || !list) return ProbeUnresolved();
  const int64_t resolveMs = MsSince(resolveStart);
  // This result stays only when no address got as far as a connect; otherwise the last address
  // tried decides it.
  TqxProbeResult result = ProbeUnreachable();
  for (addrinfo* a = list; a; a = a->ai_next) {
    TqxScopedSocket s(socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    if (!s) continue;
    u_long nonBlocking = 1;
    // The socket is made non-blocking so the connect can be bounded by ATimeoutMs instead of the
    // system's own connect timeout.
    if (ioctlsocket(s.Get(), FIONBIO, &nonBlocking) != 0) continue;
    const auto start = std::chrono::steady_clock::now();
    bool connected = connect(s.Get(), a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0;
    bool failed = false;
    if (!connected) {
      // Any error other than "would block" is an immediate failure and ends up as refused.
      if (WSAGetLastError() != WSAEWOULDBLOCK) {
        failed = true;
      } else {
        fd_set writable, broken;
        FD_ZERO(&writable);
        FD_ZERO(&broken);
        FD_SET(s.Get(), &writable);
        FD_SET(s.Get(), &broken);
        // The timeout is split into seconds and microseconds, so 2500 ms gives 2 s and 500000 µs.
        timeval limit{ATimeoutMs / 1000, (ATimeoutMs % 1000) * 1000};
        // On timeout or error both flags stay false and the address counts as no answer; a socket
        // in the except set counts as a failed connect.
        if (select(0, nullptr, &writable, &broken, &limit) > 0) {
          connected = FD_ISSET(s.Get(), &writable) && !FD_ISSET(s.Get(), &broken);
          failed = !connected;
        }
      }
    }
    if (connected) {
      result = ProbeConnected(MsSince(start), resolveMs);
      break;
    }
    // When no address connects, the last one tried decides between refused and no answer.
    result = failed ? ProbeRefused() : ProbeNoAnswer(ATimeoutMs);
  }
  freeaddrinfo(list);
  return result;
}

TqxDiagResult TqxNetCollector::Collect(const std::shared_ptr<IqxDiagContext>& AContext) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    TqxDiagResult r;
    r.Level = dlError;
    r.Summary = "Netzwerk nicht verfügbar.";
    return r;
  }
  struct TCleanup {
    // This destructor pairs the successful WSAStartup with a WSACleanup on every return path.
    ~TCleanup() { WSACleanup(); }
  } cleanup;
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  const std::string enable = ReadRegistryValueText(HKEY_CURRENT_USER, key, "ProxyEnable", 0);
  const bool hasServer = RegistryValueExists(HKEY_CURRENT_USER, key, "ProxyServer", 0);
  const bool hasScript = RegistryValueExists(HKEY_CURRENT_USER, key, "AutoConfigURL", 0);
  // The proxy counts as enabled for any non-empty ProxyEnable value other than "0".
  const std::string proxy = ProxyText(!enable.empty() && enable != "0", hasServer,
                                      ReadRegistryValueText(HKEY_CURRENT_USER, key, "ProxyServer", 0), hasScript,
                                      ReadRegistryValueText(HKEY_CURRENT_USER, key, "AutoConfigURL", 0));
  return NetCollect(*AContext, ProbeTarget, proxy);
}

}  // namespace qx
