// libFuzzer target: request targets as strangers send them (path and query, percent-encoded).
#include <cstdlib>
#include <string>

#include "gateway_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using namespace qx;
  const std::string text(reinterpret_cast<const char*>(AData), ASize);
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  ParseRequestTarget(text, path, query);
  // Decoding never grows a text, and every pair comes from its own "&"-separated part.
  const size_t mark = text.find('?');
  if (path.size() > std::min(mark, text.size())) std::abort();
  size_t parts = mark == std::string::npos ? 0 : 1;
  for (size_t i = mark == std::string::npos ? text.size() : mark + 1; i < text.size(); ++i) parts += text[i] == '&';
  if (query.size() > parts) std::abort();
  for (const auto& [name, value] : query)
    if (name.size() + value.size() > text.size()) std::abort();
  // Every byte written as %XX comes back as itself.
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) encoded += {'%', kHex[c >> 4], kHex[c & 15]};
  if (PercentDecoded(encoded, true) != text || PercentDecoded(encoded, false) != text) std::abort();
  return 0;
}
