/*
 * Turns Base64 key text from a configuration into bytes, dropping every line break, blank and tab
 * before trimming and decoding.
 */
#include "remote/key_text.h"

#include <string>

#include "remote/config_text.h"
#include "utils/base64.h"

namespace qx {

TBytes KeyFromBase64Text(std::string_view AText) {
  std::string compact;
  compact.reserve(AText.size());
  for (char c : AText)
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') compact += c;
  compact = TrimConfigText(compact);
  if (compact.empty()) return {};
  return Base64Decode(compact);
}

}  // namespace qx
