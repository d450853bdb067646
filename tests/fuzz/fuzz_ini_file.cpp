// libFuzzer target: the ini reader takes any text and answers every read with a value
// or the default, without crashing.
#include <cstdlib>

#include "host/host_config.h"
#include "host/ini_file.h"

namespace {
// Every setting is ignored except the gateway sites: an empty site list aborts, so whatever the
// text holds, applying it must still hand over at least one site.
class TTarget : public qx::IqxHostConfigTarget {
 public:
  void Configure(const std::string&, const std::string&, const std::string&, const qx::TBytes&) override {}
  void ConfigureVideo(int, int, int) override {}
  void ConfigureAdaptiveQuality(bool, int, int) override {}
  void ConfigureFiles(const std::string&, const std::string&, int64_t) override {}
  void ConfigureDiagnostics(bool, bool, const std::string&) override {}
  void ConfigureUpdate(bool) override {}
  void ConfigureSites(const std::vector<qx::TqxGatewaySite>& ASites) override {
    if (ASites.empty()) std::abort();
  }
  void ConfigureLocal(const std::string&, const std::string&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  qx::TqxMemIniFile ini(std::string_view(reinterpret_cast<const char*>(AData), ASize));
  // A section and key that the text does not define must read back as the given default.
  if (ini.ReadString("Nirgends", "Nichts", "<d>") != "<d>") std::abort();
  TTarget target;
  // Applies the parsed text with fixed file and program paths; every setting it derives reaches
  // the target above.
  qx::ApplyIniConfiguration(ini, "C:\\x.ini", {"https://a", "k", "s", ""}, {}, "C:\\Programme\\x.exe", target);
  return 0;
}
