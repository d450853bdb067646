/*
 * Command-line entry of the viewer. It prints the usage for --help or -h, parses the config and
 * script path, and reads the script from that file or from standard input for "-". It then
 * installs the curl HTTP client, memory reuse and OpenSSL crypto, and runs the script. It exits
 * with 2 on bad arguments or an unreadable script, otherwise with the runner's result.
 */
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/posix/allocator_tuning.h"
#include "crypto/posix/openssl_crypto.h"
#include "transport/http_client.h"
#include "transport/posix/curl_http_client.h"
#include "transport/transport_relay.h"
#include "utils/file_io.h"
#include "viewer.h"

using namespace qx;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      std::cout << ViewerUsage();
      return 0;
    }
  TqxViewerConfig config;
  std::string scriptPath, error;
  if (!TryParseViewerCommandLine(args, config, scriptPath, error)) {
    std::cerr << error << std::endl;
    return 2;
  }
  std::string script;
  if (scriptPath == "-") {
    script.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    TBytes data;
    if (!ReadFileBytes(scriptPath, data)) {
      std::cerr << "Das Skript " << scriptPath << " lässt sich nicht lesen." << std::endl;
      return 2;
    }
    script = TextOf(data);
  }
  SetDefaultHttpClientFactory(&NewCurlHttpClient);
  qxKeepFreedMemoryForReuse();
  qxUseOpenSslCrypto();
  int result;
  {
    TqxViewerRunner runner(config, std::cout);
    result = runner.Run(script);
  }
  // A poll that was still waiting for the gateway must not end while the libraries are torn down.
  WaitForRelayPollThreads(5000);
  return result;
}
