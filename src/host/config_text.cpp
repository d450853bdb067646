/*
 * Text-only helpers for configuration values and paths. None of them touches the file system, so
 * each result depends only on the input text. Paths accept both '\' and '/' as separators, and a
 * ':' after a drive letter ends a root.
 */
#include "host/config_text.h"

namespace qx {

namespace {
bool IsSeparator(char c) { return c == '\\' || c == '/'; }
}  // namespace

// Bytes up to 0x20 count as blanks. The bytes of multi-byte UTF-8 characters are above 0x7F, so
// they are kept.
std::string TrimConfigText(std::string_view AText) {
  size_t b = 0, e = AText.size();
  while (b < e && static_cast<unsigned char>(AText[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(AText[e - 1]) <= ' ') --e;
  return std::string(AText.substr(b, e - b));
}

// "a;;b;" gives {"a", "b"}, and an empty text gives nothing. The loop runs once more after the
// last ';' because start may equal the size.
std::vector<std::string> SplitConfigList(std::string_view AText) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= AText.size()) {
    size_t end = AText.find(';', start);
    if (end == std::string_view::npos) end = AText.size();
    if (end > start) out.emplace_back(AText.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool IsAbsolutePathText(std::string_view APath) {
  if (APath.empty()) return false;
  if (IsSeparator(APath[0])) return true;
  return APath.size() >= 2 && APath[1] == ':' &&
         ((APath[0] >= 'A' && APath[0] <= 'Z') || (APath[0] >= 'a' && APath[0] <= 'z'));
}

// "C:\dir\f.txt" gives "C:\dir", "C:\f.txt" gives "C:\", "/f" gives "/", "C:f" gives "C:" and
// "f.txt" gives an empty string.
std::string ExtractFolderText(std::string_view APath) {
  size_t p = APath.find_last_of("\\/:");
  if (p == std::string_view::npos) return std::string();
  // Keep the separator of a root ("C:\", "/") so the folder stays a folder.
  if (APath[p] == ':' || p == 0 || (p == 2 && APath[1] == ':')) return std::string(APath.substr(0, p + 1));
  return std::string(APath.substr(0, p));
}

// Adds a separator only when the folder does not already end in one or in ':'. It uses '/' only
// when the folder contains a '/' and no '\'. Leading separators of the name are dropped, so "C:\a"
// and "\b" give "C:\a\b".
std::string CombinePathText(std::string_view AFolder, std::string_view AName) {
  if (AFolder.empty()) return std::string(AName);
  std::string r(AFolder);
  if (!IsSeparator(r.back()) && r.back() != ':') {
    bool backslash = r.find('\\') != std::string::npos || r.find('/') == std::string::npos;
    r += backslash ? '\\' : '/';
  }
  while (!AName.empty() && IsSeparator(AName[0])) AName.remove_prefix(1);
  r += AName;
  return r;
}

// Only a dot after the last separator counts. So "C:\v1.2\app" with ".ini" becomes
// "C:\v1.2\app.ini", and "app.exe" becomes "app.ini".
std::string ChangeFileExtText(std::string_view APath, std::string_view AExt) {
  size_t name = APath.find_last_of("\\/:");
  name = name == std::string_view::npos ? 0 : name + 1;
  size_t dot = APath.rfind('.');
  std::string r(dot != std::string_view::npos && dot >= name ? APath.substr(0, dot) : APath);
  r += AExt;
  return r;
}

}  // namespace qx
