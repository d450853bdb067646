/*
 * Converts between UTF-8 text and filesystem paths, and opens files by UTF-8 name, using the wide
 * C runtime call on Windows and plain fopen elsewhere. On top of that open call, it reads or
 * writes a whole file as a byte vector.
 */
#include "utils/file_io.h"

#include "utils/unicode.h"

namespace qx {

std::filesystem::path PathFromUtf8(const std::string& APath) {
  // Bytes are copied one for one into a u8string. No UTF-8 validation happens here.
  return std::filesystem::path(std::u8string(APath.begin(), APath.end()));
}

std::string Utf8FromPath(const std::filesystem::path& APath) {
  std::u8string s = APath.u8string();
  return std::string(s.begin(), s.end());
}

std::FILE* OpenFileUtf8(const std::string& APath, const char* AMode) {
#ifdef _WIN32
  // _wfopen takes the mode as a wide string too, so both the path and the mode are converted.
  std::u16string p = Utf8ToUtf16(APath), m = Utf8ToUtf16(AMode);
  return _wfopen(reinterpret_cast<const wchar_t*>(p.c_str()), reinterpret_cast<const wchar_t*>(m.c_str()));
#else
  return std::fopen(APath.c_str(), AMode);
#endif
}

bool ReadFileBytes(const std::string& APath, TBytes& AData) {
  std::FILE* f = OpenFileUtf8(APath, "rb");
  if (!f) return false;
  // AData is cleared only after the file has opened. A failed open leaves the caller's data
  // untouched, but a read error after opening leaves a partial read in it.
  AData.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) AData.insert(AData.end(), buf, buf + n);
  // fread returning 0 means either end of file or an error. ferror tells the two apart.
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool WriteFileBytes(const std::string& APath, const TBytes& AData) {
  std::FILE* f = OpenFileUtf8(APath, "wb");
  if (!f) return false;
  // An empty vector skips fwrite, since data() of an empty vector may be null.
  bool ok = AData.empty() || std::fwrite(AData.data(), 1, AData.size(), f) == AData.size();
  // fclose is always called and its result counts, because buffered data may only fail to write
  // when it is flushed at close.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace qx
