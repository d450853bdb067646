// Gateway, host and technician on loopback for the relay benchmarks: the gateway server
// in this process, both peers on the relay transport (libcurl, signed requests).
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "core/clock.h"
#include "core/posix/allocator_tuning.h"
#include "crypto/gcrypt_crypto.h"
#include "crypto/posix/openssl_crypto.h"
#include "gateway_server.h"
#include "protocol/session.h"
#include "transport/posix/curl_http_client.h"
#include "transport/transport_relay.h"

namespace qx::bench {
using TSteady = std::chrono::steady_clock;

inline double MsSince(TSteady::time_point AStart) {
  return std::chrono::duration<double, std::milli>(TSteady::now() - AStart).count();
}

// Checks ACondition every 1 ms and returns false once the deadline has passed with it still false.
// The condition is tested at least once, even with a timeout of 0.
inline bool WaitUntil(const std::function<bool()>& ACondition, int ATimeoutMs) {
  const auto deadline = TSteady::now() + std::chrono::milliseconds(ATimeoutMs);
  while (!ACondition()) {
    if (TSteady::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Nearest rank without interpolation: the index is floor(AP × size), capped at the last element,
// so 0.5 over 10 values picks index 5.
inline double Percentile(std::vector<double> AValues, double AP) {
  std::sort(AValues.begin(), AValues.end());
  return AValues[std::min(AValues.size() - 1, static_cast<size_t>(AP * static_cast<double>(AValues.size())))];
}

// One session with its own ticker, as the host's main window or the viewer runs it.
struct TPeer {
  std::shared_ptr<TqxRemoteSession> Session;
  std::thread Ticker;
  std::atomic<bool> Stop{false};

  TPeer(const std::string& AName, int ATickMs) {
    // The credentials match the "bench" key that TSystem gives the server. The peer proof uses the
    // same crypto instance and identity as the session.
    auto transport = std::make_shared<TqxRelayTransport>(25);
    transport->SetCredentials("bench", "bench-secret");
    auto crypto = TqxRemoteCryptoRegistry::CreateInstance();
    PqxDeviceIdentity identity = crypto->CreateIdentity(AName, {}, false);
    transport->SetPeerProof(crypto, identity);
    Session = std::make_shared<TqxRemoteSession>(transport, "rc", identity, DefaultClock(),
                                                 std::make_shared<TqxNullLog>(), crypto);
    // Captures this, so a TPeer must stay where it was built. Stop is checked once per tick, so
    // shutdown can wait up to ATickMs.
    Ticker = std::thread([this, ATickMs] {
      while (!Stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ATickMs));
        Session->Tick();
      }
    });
  }
  // The ticker is joined before CloseSession, so Tick and the close never run at the same time.
  ~TPeer() {
    Stop = true;
    Ticker.join();
    Session->CloseSession(crUserRequested);
  }
};

// Gateway, host and technician with a group key in place.
struct TSystem {
  std::shared_ptr<TqxGatewayCore> Core;
  std::unique_ptr<TqxGatewayServer> Server;
  std::unique_ptr<TPeer> Host, Technician;
  std::string Error;

  // ASuite: 0 null crypto, 1 OpenSSL, 2 libgcrypt.
  TSystem(int ATickMs, int64_t ASuite, int ATechnicianTickMs = 0) {
    // The suite is chosen before Crypto() and before any peer calls CreateInstance, so all three
    // parties use the same suite.
    if (ASuite == 1) {
      qxUseOpenSslCrypto();
    } else if (ASuite == 2) {
      qxUseGcryptCrypto();
    } else {
      TqxRemoteCryptoRegistry::RegisterCrypto(nullptr);
      TqxRemoteCryptoRegistry::RegisterFactory(nullptr);
    }
    SetDefaultHttpClientFactory(&NewCurlHttpClient);
    PqxRemoteCrypto crypto = TqxRemoteCryptoRegistry::Crypto();
    PqxDeviceIdentity identity = crypto->CreateIdentity("gateway", {}, false);
    auto log = std::make_shared<TqxNullLog>();
    Core = std::make_shared<TqxGatewayCore>(crypto, identity, DefaultClock(), log, TqxGatewayOptions());
    TqxGatewayServerOptions options;
    // Port 0 lets the server pick a free port; peers reach it through BaseUrl().
    options.Port = 0;
    options.ApiKeys["bench"] = "bench-secret";
    Server = std::make_unique<TqxGatewayServer>(options, Core, DefaultClock(), log);
    // On failure only Error is set and Host and Technician stay null; callers check Error before
    // using them.
    if (!Server->Start(Error)) return;
    Host = std::make_unique<TPeer>("host", ATickMs);
    Technician = std::make_unique<TPeer>("technician", ATechnicianTickMs > 0 ? ATechnicianTickMs : ATickMs);
    // Both peers pin the gateway identity made above.
    for (auto* p : {Host.get(), Technician.get()}) p->Session->SetPinnedGatewayKey(identity->GetPublicKey());
    Host->Session->Activate();
    Host->Session->Register(Server->BaseUrl());
    // Registration gets 10 s. The technician then joins the host's session as controller, and both
    // must report a group key within another 10 s.
    if (!WaitUntil([&] { return Host->Session->GetState() == ssRegistered; }, 10000)) {
      Error = "host not registered";
      return;
    }
    Technician->Session->Join(Server->BaseUrl(), Host->Session->GetSessionID(), rrController);
    if (!WaitUntil([&] { return Host->Session->GetIsSecure() && Technician->Session->GetIsSecure(); }, 10000))
      Error = "no group key";
  }
};

// MiB/s of payload through a plain loopback HTTP server: each body posted and fetched back.
inline double RawHttpCopyMiBps(size_t ASize, int ACount) {
  // Gives a baseline without the relay. Each round posts ASize bytes and fetches them back, but
  // the rate counts ASize × ACount only once: 1 MiB × 100 rounds in 2 s gives 50. Returns 0 if any
  // round fails or returns a different size.
  httplib::Server server;
  std::mutex lock;
  std::string stored;
  server.Post("/put", [&](const httplib::Request& ARequest, httplib::Response& AResponse) {
    std::lock_guard<std::mutex> guard(lock);
    stored = ARequest.body;
    AResponse.status = 204;
  });
  server.Get("/get", [&](const httplib::Request&, httplib::Response& AResponse) {
    std::lock_guard<std::mutex> guard(lock);
    AResponse.set_content(stored, "application/octet-stream");
  });
  server.set_tcp_nodelay(true);  // as the gateway
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto client = NewCurlHttpClient();
  const TBytes body(ASize, 0x5a);
  double result = 0;
  const auto start = TSteady::now();
  int i = 0;
  for (; i < ACount; ++i) {
    TqxHttpResponse response;
    std::string error;
    if (!client->TryPost(url + "/put", {}, body, 5000, 5000, response, error) ||
        !client->TryGet(url + "/get", {}, 5000, 5000, response, error) || response.Body.size() != ASize)
      break;
  }
  if (i == ACount)
    result = static_cast<double>(ASize) * ACount / (1024.0 * 1024.0) /
             std::chrono::duration<double>(TSteady::now() - start).count();
  // stop() makes listen_after_bind return, so the join that follows can finish.
  server.stop();
  listener.join();
  return result;
}

}  // namespace qx::bench
