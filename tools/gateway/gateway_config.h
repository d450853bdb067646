#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "gateway_core.h"
#include "gateway_server.h"

namespace qx {

// Everything qxgateway is told on its command line, and the files named there, read.
struct TqxGatewayConfig {
  TqxGatewayServerOptions Server;
  TqxGatewayOptions Core;
  std::string StateFolder;
  std::string KeyFile;
  std::string ApiFile;
  std::string OperatorsFile;
  std::string LogFile;
  std::string EventsFile;
  std::string PortFile;
  bool KeepState = true;
  int64_t ClockOffsetSeconds = 0;
  bool PrintKeyOnly = false;
  bool HashSecretOnly = false;
  bool ShowHelp = false;
};

std::string GatewayUsage();
// Reads the arguments (without the program name) and the API and operator files; false
// with a German error text for anything unusable.
bool TryParseGatewayCommandLine(const std::vector<std::string>& AArgs, TqxGatewayConfig& AConfig, std::string& AError);

// The system clock moved by a fixed offset (a gateway whose clock is wrong, for tests of the
// clients' clock diagnosis).
class TqxOffsetClock : public IqxRemoteClock {
 public:
  TqxOffsetClock(std::shared_ptr<IqxRemoteClock> ABase, int64_t AOffsetMs)
      : FBase(std::move(ABase)), FOffsetMs(AOffsetMs) {}
  TDateTime NowUtc() override { return FBase->NowUtc().AddMs(FOffsetMs); }
  int64_t ElapsedMs() override { return FBase->ElapsedMs(); }
  void Sleep(int64_t AMilliseconds) override { FBase->Sleep(AMilliseconds); }

 private:
  std::shared_ptr<IqxRemoteClock> FBase;
  int64_t FOffsetMs;
};

}  // namespace qx
