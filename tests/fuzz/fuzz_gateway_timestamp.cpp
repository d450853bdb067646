// libFuzzer target: the time texts the gateway reads from strangers — request and proof
// timestamps (ISO 8601 with zone) and HTTP dates — and the signature check around them.
#include <cstdlib>
#include <string>

#include "gateway_auth.h"
#include "utils/date_utils.h"
#include "utils/datetime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using namespace qx;
  const std::string text(reinterpret_cast<const char*>(AData), ASize);
  const TDateTime now = ParseISODateTime("2026-12-14T00:00:00.000Z", true);
  const TDateTime utc = ParseISODateTime(text, true);
  (void)ParseISODateTime(text, false);
  if (!utc.IsZero()) {
    (void)utc.ToUnixMs();
    (void)MillisecondsBetween(utc, now);
    (void)HttpDateText(utc);
  }
  TDateTime http;
  if (TryParseHttpDate(text, http)) (void)FormatIsoUtc(http);
  const std::map<std::string, std::string> keys{{"kunde", "s3cret"}};
  // A stale or unreadable time is never accepted, whatever the hash.
  const auto result = CheckRequestSignature(keys, "/poll", {"kunde", text, std::string(64, '0')}, now, 300000);
  if (result == TqxAuthResult::arOk) std::abort();
  return 0;
}
