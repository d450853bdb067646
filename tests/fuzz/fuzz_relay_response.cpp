// libFuzzer target: a gateway answer to "publish" or "poll" (any bytes) must yield a list
// of non-empty envelopes or none, and an HTTP date header must parse or be refused,
// without crashing.
#include <cstdlib>

#include "transport/transport_relay.h"
#include "utils/date_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  std::string_view text(reinterpret_cast<const char*>(AData), ASize);
  if (qx::PJSON v = qx::ParseJSONText(text))
    for (const auto& e : qx::RelayResponseEnvelopes(*v))
      if (e.empty()) std::abort();
  qx::TDateTime d;
  if (qx::TryParseHttpDate(text, d) && d.IsZero()) std::abort();
  qx::TqxHttpResponse response;
  response.Headers.emplace_back("Date", std::string(text));
  std::string message(text.substr(0, 64));
  qx::AppendClockSkewHint(message, response);
  return 0;
}
