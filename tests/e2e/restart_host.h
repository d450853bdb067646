// Gateway and host under wine for the restart tests; included once by each test program.
#pragma once
#include "utils/file_io.h"
#include "wine_host.h"

namespace qx::test {

// Gateway and host with -AUTORUN (or other switches); the technician joins with a script.
class RestartEndToEnd : public ::testing::Test {
 protected:
  TTempDir Dir;
  // Initialised after Dir, because members are initialised in declaration order; the log lives in
  // the test's own folder.
  std::string HostLog = Dir.File("host.log");
  std::unique_ptr<TGatewayProcess> Gateway;
  std::unique_ptr<TWineHost> Host;

  std::string Ini() {
    const std::string ini = Dir.File("host.ini");
    // Written with CRLF line ends. The log path goes through WinePath because the host under wine
    // reads a Windows path. Needs Gateway already set, which Start takes care of.
    EXPECT_TRUE(WriteFileBytes(ini, BytesOf("[Gateway]\r\nUrl=" + Gateway->Url() + "\r\nApiKey=" +
                                            TGatewayProcess::kApiKey + "\r\nApiSecret=" + TGatewayProcess::kApiSecret +
                                            "\r\n[Log]\r\nFile=" + WinePath(HostLog) + "\r\n")));
    return ini;
  }
  std::string Start(const std::vector<std::string>& ASwitches) {
    Gateway = std::make_unique<TGatewayProcess>();
    Host = std::make_unique<TWineHost>(Ini(), ASwitches);
    // An empty result means the host did not register within kStartMs. Otherwise it is the newest
    // session the gateway lists.
    if (!WaitUntil([&] { return !GatewaySessions(Gateway->Process()).empty(); }, kStartMs)) return {};
    return GatewaySessions(Gateway->Process()).back();
  }
  bool HostLogHas(const std::string& ALine) { return ReadText(HostLog).find(ALine) != std::string::npos; }
  PJSON Prompt() {
    PJSON found;
    WaitUntil(
        [&] {
          // Each attempt runs the probe under wine and takes its first event. Attempts repeat
          // until found is true or kStepMs has passed, in which case the result is null.
          TPeerProcess probe(FindProgram("wine"), {QX_HOST_PROBE_EXE, "prompt"});
          if (!probe.Wait(kStepMs)) return false;
          auto events = probe.Events();
          if (events.empty() || !events.front()->GetBDefault("found", false)) return false;
          found = events.front();
          return true;
        },
        kStepMs);
    return found;
  }
  void TearDown() override {
    // Only the host is killed here; the gateway and the folder end with their destructors.
    if (Host) {
      Host->Process().Signal(SIGKILL);
      Host->Process().Wait(kStepMs);
    }
  }
};

inline bool HostEvent(TPeerProcess& ATech, const std::string& AName, const std::string& AKey,
                      const std::string& AValue) {
  // True when a hostevent named AName arrives within kStepMs and its data object has AKey equal to
  // AValue.
  return ATech.WaitForEvent(
             [&](const IJSONObject& e) {
               if (e.GetSDefault("event", "") != "hostevent" || e.GetSDefault("name", "") != AName) return false;
               PJSON data = e.GetN("data");
               return data && data->GetSDefault(AKey, "") == AValue;
             },
             kStepMs) != nullptr;
}

}  // namespace qx::test
