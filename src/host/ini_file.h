#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// Read access to one ini file (Windows private-profile format). A missing file, section
// or key gives the default.
class IqxIniFile {
 public:
  virtual ~IqxIniFile() = default;
  // The value as the profile reader returns it (blanks around it and one pair of
  // surrounding quotes removed), or ADefault when the key is absent.
  virtual std::string ReadString(const std::string& ASection, const std::string& AKey, const std::string& ADefault) = 0;
};

// The private-profile rules over a text in memory: sections and keys without regard to
// letter case, the first occurrence wins, ";" starts a comment line.
class TqxMemIniFile : public IqxIniFile {
 public:
  explicit TqxMemIniFile(std::string_view AText);
  std::string ReadString(const std::string& ASection, const std::string& AKey, const std::string& ADefault) override;

 private:
  struct TEntry {
    size_t SectionIndex;
    std::string Key, Value;
  };
  std::vector<std::string> FSections;
  std::vector<TEntry> FEntries;
};

// The trimmed text of the key, or ADefault when that is empty.
std::string ReadIniText(IqxIniFile& AIni, const std::string& ASection, const std::string& AKey,
                        const std::string& ADefault);
// Decimal (optionally signed) or "0x" hexadecimal; anything else, and values out of
// range, give the default.
int ReadIniInteger(IqxIniFile& AIni, const std::string& ASection, const std::string& AKey, int ADefault);
int64_t ReadIniInt64(IqxIniFile& AIni, const std::string& ASection, const std::string& AKey, int64_t ADefault);
// Integers (non-zero is true) and the words true/false, yes/no, ja/nein, on/off.
bool ReadIniBool(IqxIniFile& AIni, const std::string& ASection, const std::string& AKey, bool ADefault);

bool TryParseIniInt64(std::string_view AText, int64_t& AValue);

}  // namespace qx
