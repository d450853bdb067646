/*
 * Entry point of the gateway. It parses the command line and handles the one-shot modes: help,
 * hashing an operator secret read from stdin and printing the public key. Otherwise it loads or
 * creates the gateway identity, builds the core and the server, and blocks until SIGINT or
 * SIGTERM. The signal mask is set before the log, core and server exist, so the signals are left
 * to the final sigwait, which stops the server before main returns.
 */
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/posix/allocator_tuning.h"
#include "crypto/posix/openssl_crypto.h"
#include "gateway_auth.h"
#include "gateway_config.h"
#include "gateway_files.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/format.h"

using namespace qx;

namespace {
// Reads one line from stdin and drops a trailing CR, so a secret typed with CRLF hashes the same.
// It prints HashOperatorSecret's result and zeroes the buffer; an empty line gives exit code 2.
int HashSecret() {
  std::string secret;
  std::getline(std::cin, secret);
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty()) {
    std::cerr << "Es wurde kein Kennwort gelesen." << std::endl;
    return 2;
  }
  std::cout << HashOperatorSecret(secret) << std::endl;
  SecureZero(secret.data(), secret.size());
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  TqxGatewayConfig config;
  std::string error;
  // Exit code 2 marks a command-line error, and 1 a failure to load the key or to start the
  // server.
  if (!TryParseGatewayCommandLine(args, config, error)) {
    std::cerr << error << std::endl;
    return 2;
  }
  if (config.ShowHelp) {
    std::cout << GatewayUsage();
    return 0;
  }
  if (config.HashSecretOnly) return HashSecret();

  // Signals are taken by sigwait below; threads started from here on inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto log = std::make_shared<TqxGatewayLog>(config.LogFile);
  std::error_code ec;
  // A failure to create the state folder is not reported here; ec is ignored.
  std::filesystem::create_directories(PathFromUtf8(config.StateFolder), ec);
  // OpenSSL signs and verifies P-256 many times faster than libgcrypt; the gateway checks
  // every envelope of every session. Same byte formats as the peers' suites.
  qxKeepFreedMemoryForReuse();
  qxUseOpenSslCrypto();
  PqxRemoteCrypto crypto = TqxRemoteCryptoRegistry::Crypto();
  bool created = false;
  PqxDeviceIdentity identity = LoadOrCreateGatewayIdentity(crypto, config.KeyFile, created, error);
  if (!identity) {
    std::cerr << error << std::endl;
    return 1;
  }
  const std::string keyText = Base64Encode(identity->GetPublicKey());
  // Key printing returns before anything listens, but only after the identity has been loaded or
  // created.
  if (config.PrintKeyOnly) {
    std::cout << keyText << std::endl;
    return 0;
  }
  if (created) log->Write(Format("Neuer Schlüssel des Gateways in %s angelegt.", config.KeyFile));
  if (!config.ApiFile.empty() && !IsPrivateFile(config.ApiFile))
    log->Write(Format("Warnung: %s ist für andere Benutzer lesbar (chmod 600 empfohlen).", config.ApiFile));

  std::shared_ptr<IqxRemoteClock> clock = DefaultClock();
  // ClockOffsetSeconds is turned into milliseconds for TqxOffsetClock, so 90 seconds become 90000.
  if (config.ClockOffsetSeconds != 0) clock = std::make_shared<TqxOffsetClock>(clock, config.ClockOffsetSeconds * 1000);
  auto core = std::make_shared<TqxGatewayCore>(crypto, identity, clock, log, config.Core);
  // One write with O_APPEND per line: lines from several threads never interleave.
  if (!config.EventsFile.empty())
    core->SetOnSessionEvent([file = config.EventsFile](const std::string& AEvent) { AppendPrivateLine(file, AEvent); });
  TqxGatewayServer server(config.Server, core, clock, log);
  if (!server.Start(error)) {
    std::cerr << error << std::endl;
    return 1;
  }
  // A port file that cannot be written is only logged, and the gateway keeps running.
  if (!config.PortFile.empty() && !WritePrivateFile(config.PortFile, BytesOf(std::to_string(server.Port())), error))
    log->Write(error);
  std::cout << "Öffentlicher Schlüssel des Gateways (PinnedGatewayKey): " << keyText << "\n"
            << "Gateway lauscht auf " << server.BaseUrl() << std::endl;
  log->Write(Format("Gateway gestartet auf %s%s.", server.BaseUrl(),
                    config.Server.AllowUnsigned ? " (nimmt unsignierte Anfragen an)" : ""));

  int signal = 0;
  // Blocks until SIGINT or SIGTERM arrives; the signal number is stored but not used.
  sigwait(&signals, &signal);
  log->Write("Gateway wird beendet.");
  server.Stop();
  return 0;
}
