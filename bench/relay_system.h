// Gateway, host and technician on loopback for the relay benchmarks: the gateway server
// in this process, both peers on the relay transport (libcurl, signed requests).
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/clock.h"
#include "crypto/gcrypt_crypto.h"
#include "gateway_server.h"
#include "openssl_verify.h"
#include "protocol/session.h"
#include "transport/posix/curl_http_client.h"
#include "transport/transport_relay.h"

namespace qx::bench {
using TSteady = std::chrono::steady_clock;

inline double MsSince(TSteady::time_point AStart) {
  return std::chrono::duration<double, std::milli>(TSteady::now() - AStart).count();
}

inline bool WaitUntil(const std::function<bool()>& ACondition, int ATimeoutMs) {
  const auto deadline = TSteady::now() + std::chrono::milliseconds(ATimeoutMs);
  while (!ACondition()) {
    if (TSteady::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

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
    auto transport = std::make_shared<TqxRelayTransport>(25);
    transport->SetCredentials("bench", "bench-secret");
    auto crypto = TqxRemoteCryptoRegistry::CreateInstance();
    Session = std::make_shared<TqxRemoteSession>(transport, "rc", crypto->CreateIdentity(AName, {}, false),
                                                 DefaultClock(), std::make_shared<TqxNullLog>(), crypto);
    Ticker = std::thread([this, ATickMs] {
      while (!Stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ATickMs));
        Session->Tick();
      }
    });
  }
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

  TSystem(int ATickMs, bool ARealCrypto, int ATechnicianTickMs = 0) {
    if (ARealCrypto) {
      qxUseGcryptCrypto();
    } else {
      TqxRemoteCryptoRegistry::RegisterCrypto(nullptr);
      TqxRemoteCryptoRegistry::RegisterFactory(nullptr);
    }
    SetDefaultHttpClientFactory(&NewCurlHttpClient);
    PqxRemoteCrypto crypto = TqxRemoteCryptoRegistry::Crypto();
    if (ARealCrypto) crypto = std::make_shared<TqxOpenSslVerifyCrypto>(crypto);  // as qxgateway does
    PqxDeviceIdentity identity = crypto->CreateIdentity("gateway", {}, false);
    auto log = std::make_shared<TqxNullLog>();
    Core = std::make_shared<TqxGatewayCore>(crypto, identity, DefaultClock(), log, TqxGatewayOptions());
    TqxGatewayServerOptions options;
    options.Port = 0;
    options.ApiKeys["bench"] = "bench-secret";
    Server = std::make_unique<TqxGatewayServer>(options, Core, DefaultClock(), log);
    if (!Server->Start(Error)) return;
    Host = std::make_unique<TPeer>("host", ATickMs);
    Technician = std::make_unique<TPeer>("technician", ATechnicianTickMs > 0 ? ATechnicianTickMs : ATickMs);
    for (auto* p : {Host.get(), Technician.get()}) p->Session->SetPinnedGatewayKey(identity->GetPublicKey());
    Host->Session->Activate();
    Host->Session->Register(Server->BaseUrl());
    if (!WaitUntil([&] { return Host->Session->GetState() == ssRegistered; }, 10000)) {
      Error = "host not registered";
      return;
    }
    Technician->Session->Join(Server->BaseUrl(), Host->Session->GetSessionID(), rrController);
    if (!WaitUntil([&] { return Host->Session->GetIsSecure() && Technician->Session->GetIsSecure(); }, 10000))
      Error = "no group key";
  }
};

}  // namespace qx::bench
