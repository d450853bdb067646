/*
 * Holds a JSON value tree made of shared IJSONObject nodes, each tagged with a kind: null,
 * boolean, integer, double, currency (fixed point in ten-thousandths), date-time or string, or one
 * of the containers object and array. Objects keep members in insertion order and add a hash index
 * from name to position once they reach kIndexFrom members. Typed getters convert between kinds
 * and fall back to defaults for missing or null members. AppendJSON writes the tree recursively,
 * either compact or indented with CRLF and two spaces, optionally escaping all non-ASCII.
 * TJSONParser reads text back with a depth limit and turns short decimals into currency values,
 * which is why DoubleText adds an exponent to doubles that would otherwise be read back as
 * currency.
 */
#include "utils/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utils/base64.h"
#include "utils/unicode.h"

namespace qx {

namespace {

constexpr size_t kIndexFrom = 12;  // members before an object gets a hash index

std::string DoubleText(double AValue) {
  if (!std::isfinite(AValue)) return "null";
  if (AValue == 0) return "0";  // also for -0, which would read back as an integer
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%.15g", AValue);
  std::string r(buf, static_cast<size_t>(n));
  // Locale-proof: the writer must always use a decimal point.
  for (char& c : r)
    if (c == ',') c = '.';
  // The reader keeps only 4 decimals of a number with up to 10 of them (a file time in
  // days would lose seconds): an exponent makes it read back as the double it is.
  const size_t point = r.find('.');
  if (point != std::string::npos && r.find('e') == std::string::npos) {
    const size_t fraction = r.size() - point - 1;
    if (fraction > 4 && fraction <= 10) r += "e0";
  }
  return r;
}

// The value is stored in ten-thousandths, and trailing zeros of the fraction are dropped. For
// example, -12345 prints as "-1.2345", 15000 as "1.5" and 20000 as "2". Negation is done in
// unsigned arithmetic so the most negative int64 has a magnitude.
std::string CurrencyText(int64_t AValue) {
  bool neg = AValue < 0;
  uint64_t v = neg ? 0 - static_cast<uint64_t>(AValue) : static_cast<uint64_t>(AValue);
  std::string r;
  if (neg) r += '-';
  r += std::to_string(v / 10000);
  uint64_t frac = v % 10000;
  if (frac) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%04u", static_cast<unsigned>(frac));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    r += f;
  }
  return r;
}

// Accepts an optional sign and at least one digit, with nothing else allowed. The limit is one
// larger for negative numbers, so -9223372036854775808 is accepted. The check before each step
// rejects any value that would pass the limit rather than letting it wrap.
bool TryWholeInteger(std::string_view s, int64_t& AValue) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  uint64_t v = 0;
  const uint64_t limit =
      neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    unsigned d = static_cast<unsigned>(s[i] - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // 0 - v is computed unsigned before the cast, so v == 2^63 gives the most negative int64 without
  // signed overflow.
  AValue = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Only an optional sign, digits and at most one point are accepted. Any other text, including an
// exponent or no digits at all, gives 0 instead of a partial parse.
double PlainDecimal(std::string_view s) {
  size_t i = 0, digits = 0, points = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  for (; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (++points > 1) return 0;
    } else if (s[i] >= '0' && s[i] <= '9') {
      ++digits;
    } else {
      return 0;
    }
  }
  if (digits == 0) return 0;
  return std::strtod(std::string(s).c_str(), nullptr);
}

}  // namespace

PJSON IJSONObject::Null() { return std::make_shared<IJSONObject>(TJSONKind::jkNull); }
PJSON IJSONObject::Bool(bool AValue) {
  auto r = std::make_shared<IJSONObject>(TJSONKind::jkBoolean);
  r->FBool = AValue;
  return r;
}
PJSON IJSONObject::Int(int64_t AValue) {
  auto r = std::make_shared<IJSONObject>(TJSONKind::jkInteger);
  r->FInt = AValue;
  return r;
}
PJSON IJSONObject::Double(double AValue) {
  auto r = std::make_shared<IJSONObject>(TJSONKind::jkDouble);
  r->FDouble = AValue;
  return r;
}
PJSON IJSONObject::Currency(int64_t ATenThousandths) {
  auto r = std::make_shared<IJSONObject>(TJSONKind::jkCurrency);
  r->FInt = ATenThousandths;
  return r;
}
PJSON IJSONObject::DateTime(TDateTime AValue) {
  auto r = std::make_shared<IJSONObject>(TJSONKind::jkDateTime);
  r->FDouble = AValue.Value;
  return r;
}
PJSON IJSONObject::String(std::string AValue) {
  auto r = std::make_shared<IJSONObject>(TJSONKind::jkString);
  r->FString = std::move(AValue);
  return r;
}

PJSON NewJSONObject() { return std::make_shared<IJSONObject>(TJSONKind::jkObject); }
PJSON NewJSONArray() { return std::make_shared<IJSONObject>(TJSONKind::jkArray); }

// Strings made by PutBytes hold raw bytes and are base64-encoded on demand with lines of 76
// characters.
std::string IJSONObject::Text() const { return FIsBase64 ? Base64Encode(FBytes, 76) : FString; }

// Double, currency, date-time, object and array nodes return their JSON text. A date-time
// therefore comes back in quotes.
std::string IJSONObject::AsText() const {
  switch (FKind) {
    case TJSONKind::jkString: return Text();
    case TJSONKind::jkInteger: return std::to_string(FInt);
    case TJSONKind::jkBoolean: return FBool ? "true" : "false";
    case TJSONKind::jkNull: return std::string();
    default: return AsJSON();
  }
}

// Currency is rounded half away from zero, so 25000 (2.5) gives 3. Doubles beyond ±9.2e18 give 0
// so llround cannot overflow. A date-time keeps only its whole part.
int64_t IJSONObject::AsInt() const {
  switch (FKind) {
    case TJSONKind::jkString: {
      int64_t v;
      return TryWholeInteger(Text(), v) ? v : 0;
    }
    case TJSONKind::jkInteger: return FInt;
    case TJSONKind::jkCurrency: return static_cast<int64_t>(std::llround(static_cast<double>(FInt) / 10000.0));
    case TJSONKind::jkDouble:
      if (!std::isfinite(FDouble) || std::fabs(FDouble) >= 9.2e18) return 0;
      return static_cast<int64_t>(std::llround(FDouble));
    case TJSONKind::jkDateTime:
      if (!std::isfinite(FDouble) || std::fabs(FDouble) >= 9.2e18) return 0;
      return static_cast<int64_t>(std::trunc(FDouble));
    case TJSONKind::jkBoolean: return FBool ? 1 : 0;
    default: return 0;
  }
}

// A string is true whenever it is non-empty, whatever it says, so "0" and "false" both give true.
bool IJSONObject::AsBool() const {
  switch (FKind) {
    case TJSONKind::jkString: return !FString.empty() || !FBytes.empty();
    case TJSONKind::jkInteger:
    case TJSONKind::jkCurrency: return FInt != 0;
    case TJSONKind::jkDouble:
    case TJSONKind::jkDateTime: return FDouble != 0;
    case TJSONKind::jkBoolean: return FBool;
    default: return false;
  }
}

double IJSONObject::AsDouble() const {
  switch (FKind) {
    case TJSONKind::jkString: return PlainDecimal(Text());
    case TJSONKind::jkInteger: return static_cast<double>(FInt);
    case TJSONKind::jkCurrency: return static_cast<double>(FInt) / 10000.0;
    case TJSONKind::jkDouble:
    case TJSONKind::jkDateTime: return FDouble;
    case TJSONKind::jkBoolean: return FBool ? 1 : 0;
    default: return 0;
  }
}

TDateTime IJSONObject::AsDateTime() const {
  switch (FKind) {
    case TJSONKind::jkString: return ParseISODateTime(Text(), true);
    case TJSONKind::jkDateTime:
    case TJSONKind::jkDouble:
    case TJSONKind::jkInteger:
    case TJSONKind::jkCurrency: return TDateTime(AsDouble());
    default: return TDateTime();
  }
}

// Objects with an index are searched by hash. Smaller objects are searched linearly, and the first
// match wins. The returned pointer points into FMembers and is invalidated when a later Put
// appends and the vector reallocates.
const PJSON* IJSONObject::Find(std::string_view AName) const {
  if (FKind != TJSONKind::jkObject) return nullptr;
  if (!FIndex.empty()) {
    auto it = FIndex.find(std::string(AName));
    return it == FIndex.end() ? nullptr : &FMembers[it->second].second;
  }
  for (const auto& m : FMembers)
    if (m.first == AName) return &m.second;
  return nullptr;
}

IJSONObject& IJSONObject::Put(std::string_view AName, PJSON AValue) {
  return PutMember(std::string(AName), std::move(AValue));
}

// A null PJSON is stored as a Null node. An existing name keeps its position and only its value is
// replaced, so a duplicate name in parsed text keeps the first position and the last value. When
// the count reaches exactly kIndexFrom, the whole index is built. Past that, each new member adds
// one entry.
IJSONObject& IJSONObject::PutMember(std::string&& AName, PJSON AValue) {
  if (FKind != TJSONKind::jkObject) return *this;
  if (!AValue) AValue = Null();
  if (const PJSON* existing = Find(AName)) {
    *const_cast<PJSON*>(existing) = std::move(AValue);
    return *this;
  }
  FMembers.emplace_back(std::move(AName), std::move(AValue));
  if (FMembers.size() == kIndexFrom) {
    for (size_t i = 0; i < FMembers.size(); ++i) FIndex.emplace(FMembers[i].first, i);
  } else if (FMembers.size() > kIndexFrom) {
    FIndex.emplace(FMembers.back().first, FMembers.size() - 1);
  }
  return *this;
}

IJSONObject& IJSONObject::PutS(std::string_view AName, std::string AValue) {
  return Put(AName, String(std::move(AValue)));
}
IJSONObject& IJSONObject::PutI(std::string_view AName, int64_t AValue) { return Put(AName, Int(AValue)); }
IJSONObject& IJSONObject::PutB(std::string_view AName, bool AValue) { return Put(AName, Bool(AValue)); }
IJSONObject& IJSONObject::PutD(std::string_view AName, double AValue) { return Put(AName, Double(AValue)); }
IJSONObject& IJSONObject::PutDT(std::string_view AName, TDateTime AValue) { return Put(AName, DateTime(AValue)); }
IJSONObject& IJSONObject::PutO(std::string_view AName, PJSON AValue) { return Put(AName, std::move(AValue)); }
IJSONObject& IJSONObject::PutBytes(std::string_view AName, const TBytes& AValue) {
  return PutBytes(AName, AValue.data(), AValue.size());
}
IJSONObject& IJSONObject::PutBytes(std::string_view AName, const uint8_t* AData, size_t ASize) {
  auto value = std::make_shared<IJSONObject>(TJSONKind::jkString);
  value->FIsBase64 = true;
  value->FBytes.assign(AData, AData + ASize);
  return Put(AName, std::move(value));
}

// Erasing shifts the positions of all later members, so the index is rebuilt from scratch. Below
// kIndexFrom members it is left empty and lookups go back to the linear search.
bool IJSONObject::Remove(std::string_view AName) {
  if (FKind != TJSONKind::jkObject) return false;
  for (size_t i = 0; i < FMembers.size(); ++i) {
    if (FMembers[i].first == AName) {
      FMembers.erase(FMembers.begin() + static_cast<ptrdiff_t>(i));
      FIndex.clear();
      if (FMembers.size() >= kIndexFrom)
        for (size_t j = 0; j < FMembers.size(); ++j) FIndex.emplace(FMembers[j].first, j);
      return true;
    }
  }
  return false;
}

PJSON IJSONObject::Get(std::string_view AName) const {
  const PJSON* p = Find(AName);
  return p ? *p : nullptr;
}

// A member present with a null value counts as absent here and in every GetXDefault, which then
// returns the default.
bool IJSONObject::Has(std::string_view AName) const {
  const PJSON* p = Find(AName);
  return p && !(*p)->IsNull();
}

std::string IJSONObject::GetSDefault(std::string_view AName, std::string_view ADefault) const {
  const PJSON* p = Find(AName);
  return p && !(*p)->IsNull() ? (*p)->AsText() : std::string(ADefault);
}
int64_t IJSONObject::GetIDefault(std::string_view AName, int64_t ADefault) const {
  const PJSON* p = Find(AName);
  return p && !(*p)->IsNull() ? (*p)->AsInt() : ADefault;
}
bool IJSONObject::GetBDefault(std::string_view AName, bool ADefault) const {
  const PJSON* p = Find(AName);
  return p && !(*p)->IsNull() ? (*p)->AsBool() : ADefault;
}
double IJSONObject::GetDDefault(std::string_view AName, double ADefault) const {
  const PJSON* p = Find(AName);
  return p && !(*p)->IsNull() ? (*p)->AsDouble() : ADefault;
}
TDateTime IJSONObject::GetDTDefault(std::string_view AName, TDateTime ADefault) const {
  const PJSON* p = Find(AName);
  return p && !(*p)->IsNull() ? (*p)->AsDateTime() : ADefault;
}
// Only object or array members are returned. Any other kind gives nullptr, as does a missing name.
PJSON IJSONObject::GetN(std::string_view AName) const {
  const PJSON* p = Find(AName);
  return p && ((*p)->IsObject() || (*p)->IsArray()) ? *p : nullptr;
}
TBytes IJSONObject::GetBytes(std::string_view AName) const {
  const PJSON* p = Find(AName);
  if (!p || !(*p)->IsString()) return TBytes();
  // Plain string members, such as those from parsed text, are decoded from base64. Bytes stored by
  // PutBytes are returned as they are.
  return (*p)->FIsBase64 ? (*p)->FBytes : Base64Decode((*p)->FString);
}
bool IJSONObject::_hasArray(std::string_view AName) const {
  const PJSON* p = Find(AName);
  return p && (*p)->IsArray();
}

IJSONObject& IJSONObject::Add(PJSON AValue) {
  // A null PJSON is stored as a Null node, so every array item can be dereferenced. Adding to a
  // non-array does nothing.
  if (FKind == TJSONKind::jkArray) FItems.push_back(AValue ? std::move(AValue) : Null());
  return *this;
}

void IJSONObject::ForEachInArray(const std::function<void(const PJSON&)>& AProc) const {
  if (FKind != TJSONKind::jkArray) return;
  for (const auto& item : FItems) AProc(item);
}

namespace {

// What a character needs in a JSON string: 0 nothing, 1 a short escape, 2 \u00XX, 3 \uXXXX
// units of its UTF-8 sequence (only when escaping everything beyond ASCII).
enum : uint8_t { ecPlain, ecShort, ecControl, ecWide };
struct TEscapeTables {
  uint8_t Plain[256], Ascii[256];
  char Short[256];
};
const TEscapeTables& EscapeTables() {
  // A function-local static is built once, on first use, and that initialisation is thread-safe in
  // C++11 and later.
  static const TEscapeTables tables = [] {
    TEscapeTables t{};
    for (int c = 0; c < 256; ++c) {
      t.Plain[c] = c < 32 ? ecControl : ecPlain;
      t.Ascii[c] = c < 32 ? ecControl : c >= 0x80 ? ecWide : ecPlain;
    }
    static const char kShort[][2] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'\b', 'b'},
                                     {'\t', 't'}, {'\n', 'n'},  {'\f', 'f'}, {'\r', 'r'}};
    // The short escapes override the control class for \b, \t, \n, \f and \r. They also make '/'
    // an escaped character, so output writes it as "\/".
    for (const auto& pair : kShort) {
      const auto c = static_cast<uint8_t>(pair[0]);
      t.Plain[c] = t.Ascii[c] = ecShort;
      t.Short[c] = pair[1];
    }
    return t;
  }();
  return tables;
}

#if defined(__SSE2__)
// Bit i set: character i of the 16 ends a plain run of a JSON string (quote, backslash,
// control character or non-ASCII; the signed compare catches both of the last two).
inline unsigned StringStopMask(const char* AData) {
  // _mm_cmplt_epi8 compares signed bytes, so bytes of 0x80 and above count as negative and fall
  // below 0x20 along with the control characters.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(AData));
  const __m128i hits =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

// Where the first character at or after AFrom that may end a plain run is, as far as whole
// blocks of 16 reach; the caller looks at the rest one by one.
inline size_t SkipPlainBlocks(const char* AData, size_t AFrom, size_t ASize) {
#if defined(__SSE2__)
  // Only full 16-byte blocks are tested, so the load never reads past ASize. __builtin_ctz gives
  // the lowest set bit, which is the first stop character in the block.
  for (; AFrom + 16 <= ASize; AFrom += 16)
    if (const unsigned mask = StringStopMask(AData + AFrom)) return AFrom + static_cast<size_t>(__builtin_ctz(mask));
#else
  (void)AData;
  (void)ASize;
#endif
  return AFrom;
}

}  // namespace

// run marks the start of the plain bytes not yet written. They are appended in one piece whenever
// a character needs escaping, and once more at the end.
void AppendJSONString(std::string& AOut, std::string_view s, bool AEscape) {
  static const char kHex[] = "0123456789abcdef";
  const TEscapeTables& tables = EscapeTables();
  const uint8_t* kind = AEscape ? tables.Ascii : tables.Plain;
  AOut += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const uint8_t k = kind[c];
    if (k == ecPlain) continue;
    AOut.append(s.data() + run, i - run);
    if (k == ecShort) {
      const char rep[2] = {'\\', tables.Short[c]};
      AOut.append(rep, 2);
      run = i + 1;
    } else if (k == ecControl) {
      const char rep[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      AOut.append(rep, 6);
      run = i + 1;
    } else {
      // Escape one UTF-8 sequence as UTF-16 units.
      size_t end = i + 1;
      while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
      std::u16string units = Utf8ToUtf16(s.substr(i, end - i));
      for (char16_t u : units) {
        AOut += "\\u";
        AOut += kHex[(u >> 12) & 15];
        AOut += kHex[(u >> 8) & 15];
        AOut += kHex[(u >> 4) & 15];
        AOut += kHex[u & 15];
      }
      // i points at the last byte of the sequence because the loop increments it.
      i = end - 1;
      run = end;
    }
  }
  AOut.append(s.data() + run, s.size() - run);
  AOut += '"';
}

namespace {
// Line breaks are always CRLF, and each nesting level adds two spaces.
void NewLine(std::string& AOut, int ALevel) {
  AOut += "\r\n";
  AOut.append(static_cast<size_t>(ALevel) * 2, ' ');
}
}  // namespace

// Date-times are written as strings through DateTimeJsonText. Byte strings go through
// AppendBase64JSON and do not use AEscape. Empty objects and arrays stay "{}" and "[]" even when
// indented.
void IJSONObject::AppendJSON(std::string& AOut, bool AIndent, bool AEscape, int ALevel) const {
  switch (FKind) {
    case TJSONKind::jkNull: AOut += "null"; break;
    case TJSONKind::jkBoolean: AOut += FBool ? "true" : "false"; break;
    case TJSONKind::jkInteger: AOut += std::to_string(FInt); break;
    case TJSONKind::jkCurrency: AOut += CurrencyText(FInt); break;
    case TJSONKind::jkDouble: AOut += DoubleText(FDouble); break;
    case TJSONKind::jkDateTime: AppendJSONString(AOut, DateTimeJsonText(TDateTime(FDouble)), AEscape); break;
    case TJSONKind::jkString:
      if (FIsBase64)
        AppendBase64JSON(AOut, FBytes.data(), FBytes.size());
      else
        AppendJSONString(AOut, FString, AEscape);
      break;
    case TJSONKind::jkObject:
      AOut += '{';
      for (size_t i = 0; i < FMembers.size(); ++i) {
        if (i) AOut += ',';
        if (AIndent) NewLine(AOut, ALevel + 1);
        AppendJSONString(AOut, FMembers[i].first, AEscape);
        AOut += AIndent ? ": " : ":";
        FMembers[i].second->AppendJSON(AOut, AIndent, AEscape, ALevel + 1);
      }
      if (AIndent && !FMembers.empty()) NewLine(AOut, ALevel);
      AOut += '}';
      break;
    case TJSONKind::jkArray:
      AOut += '[';
      for (size_t i = 0; i < FItems.size(); ++i) {
        if (i) AOut += ',';
        if (AIndent) NewLine(AOut, ALevel + 1);
        FItems[i]->AppendJSON(AOut, AIndent, AEscape, ALevel + 1);
      }
      if (AIndent && !FItems.empty()) NewLine(AOut, ALevel);
      AOut += ']';
      break;
  }
}

std::string IJSONObject::AsJSON(bool AIndent, bool AEscape) const {
  std::string r;
  AppendJSON(r, AIndent, AEscape);
  return r;
}

// The bytes are always the compact form, without indentation.
TBytes IJSONObject::AsJSONBytes(bool AEscape) const { return BytesOf(AsJSON(false, AEscape)); }

// A recursive-descent parser over one text with a single shared cursor, pos. Any syntax error
// makes the current call return nullptr, and every caller passes that nullptr up, so a partial
// tree is never returned.
class TJSONParser {
 public:
  explicit TJSONParser(std::string_view AText) : s(AText) {}

  PJSON ParseDocument() {
    SkipBlanks();
    // Only the first value is read. Anything after it, including garbage, does not affect the
    // result.
    PJSON v = ParseValue(0);
    return v;  // text after the first value is ignored
  }

 private:
  std::string_view s;
  size_t pos = 0;

  void SkipBlanks() {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
  }

  bool Literal(std::string_view AWord) {
    // substr clamps at the end of the text, so a literal cut short simply fails to match.
    if (s.substr(pos, AWord.size()) != AWord) return false;
    pos += AWord.size();
    return true;
  }

  PJSON ParseValue(int ADepth) {
    if (pos >= s.size()) return nullptr;
    switch (s[pos]) {
      // The depth grows only when entering an object or array. Nesting deeper than kMaxJSONDepth
      // fails the whole parse instead of recursing further.
      case '{': return ADepth >= kMaxJSONDepth ? nullptr : ParseObject(ADepth + 1);
      case '[': return ADepth >= kMaxJSONDepth ? nullptr : ParseArray(ADepth + 1);
      case '"': {
        std::string text;
        if (!ParseString(text)) return nullptr;
        return IJSONObject::String(std::move(text));
      }
      case 't': return Literal("true") ? IJSONObject::Bool(true) : nullptr;
      case 'f': return Literal("false") ? IJSONObject::Bool(false) : nullptr;
      case 'n': return Literal("null") ? IJSONObject::Null() : nullptr;
      // Every other first character is tried as a number. A stray character fails there because it
      // is not a digit.
      default: return ParseNumber();
    }
  }

  PJSON ParseObject(int ADepth) {
    ++pos;
    PJSON obj = NewJSONObject();
    SkipBlanks();
    if (pos < s.size() && s[pos] == '}') {
      ++pos;
      return obj;
    }
    for (;;) {
      SkipBlanks();
      std::string name;
      // Member names must be quoted strings, and unquoted names are rejected.
      if (pos >= s.size() || s[pos] != '"' || !ParseString(name)) return nullptr;
      SkipBlanks();
      if (pos >= s.size() || s[pos] != ':') return nullptr;
      ++pos;
      SkipBlanks();
      PJSON v = ParseValue(ADepth);
      if (!v) return nullptr;
      // PutMember also builds the hash index once the object grows past kIndexFrom members.
      obj->PutMember(std::move(name), std::move(v));
      SkipBlanks();
      if (pos >= s.size()) return nullptr;
      if (s[pos] == ',') {
        ++pos;
        continue;
      }
      if (s[pos] == '}') {
        ++pos;
        return obj;
      }
      return nullptr;
    }
  }

  PJSON ParseArray(int ADepth) {
    ++pos;
    PJSON arr = NewJSONArray();
    SkipBlanks();
    if (pos < s.size() && s[pos] == ']') {
      ++pos;
      return arr;
    }
    for (;;) {
      SkipBlanks();
      PJSON v = ParseValue(ADepth);
      if (!v) return nullptr;
      // Items go straight into FItems because v has already been checked to be non-null.
      arr->FItems.push_back(std::move(v));
      SkipBlanks();
      if (pos >= s.size()) return nullptr;
      if (s[pos] == ',') {
        ++pos;
        continue;
      }
      if (s[pos] == ']') {
        ++pos;
        return arr;
      }
      return nullptr;
    }
  }

  // pos advances over the digits read even when a bad one is found. Every caller gives up on
  // failure, so the position no longer matters.
  bool Hex4(unsigned& AValue) {
    if (pos + 4 > s.size()) return false;
    AValue = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s[pos++];
      AValue <<= 4;
      if (c >= '0' && c <= '9')
        AValue |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        AValue |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        AValue |= static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // The ASCII table is used so that non-ASCII bytes end a plain run and each UTF-8 sequence can be
  // validated. '/' also ends a run, because it is a short escape in the table.
  bool ParseString(std::string& AOut) {
    ++pos;
    const uint8_t* kind = EscapeTables().Ascii;
    for (;;) {
      size_t run = pos;
      // Plain runs in blocks of 16 as far as they reach, then one table look-up per
      // character (quote, backslash, control characters and non-ASCII end a run).
      const char* data = s.data();
      const size_t size = s.size();
      pos = SkipPlainBlocks(data, pos, size);
      while (pos < size && kind[static_cast<unsigned char>(data[pos])] == ecPlain) ++pos;
      // A bare '/' is legal inside a string, so it is kept along with the run and scanning
      // continues.
      if (pos < size && data[pos] == '/') {
        AOut.append(data + run, ++pos - run);
        continue;
      }
      AOut.append(s.data() + run, pos - run);
      if (pos >= s.size()) return false;
      unsigned char c = static_cast<unsigned char>(s[pos]);
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // The sequence length comes from the lead byte. A stray continuation byte or an invalid
        // lead gives 0, and the string is rejected.
        size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || pos + len > s.size() || !IsValidUtf8(s.substr(pos, len))) return false;
        AOut.append(s.data() + pos, len);
        pos += len;
        continue;
      }
      ++pos;  // backslash
      if (pos >= s.size()) return false;
      char e = s[pos++];
      switch (e) {
        case '"': AOut += '"'; break;
        case '\\': AOut += '\\'; break;
        case '/': AOut += '/'; break;
        case 'b': AOut += '\b'; break;
        case 'f': AOut += '\f'; break;
        case 'n': AOut += '\n'; break;
        case 'r': AOut += '\r'; break;
        case 't': AOut += '\t'; break;
        case 'u': {
          unsigned u;
          if (!Hex4(u)) return false;
          char32_t cp = u;
          if (u >= 0xD800 && u <= 0xDBFF && pos + 6 <= s.size() && s[pos] == '\\' && s[pos + 1] == 'u') {
            size_t save = pos;
            pos += 2;
            unsigned lo;
            if (Hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // If the second escape is not a low surrogate, the cursor is put back, so it is
              // parsed on its own on the next pass.
              pos = save;
            }
          }
          AppendUtf8(AOut, cp);  // a lone surrogate becomes U+FFFD
          break;
        }
        default: return false;
      }
    }
  }

  // A leading '+' is rejected. After a leading 0 no more integer digits are read, so "012" stops
  // after the 0, and the remaining digits then fail inside an object or array.
  PJSON ParseNumber() {
    size_t start = pos;
    bool neg = false;
    if (s[pos] == '-') {
      neg = true;
      ++pos;
    }
    size_t intStart = pos;
    if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return nullptr;
    if (s[pos] == '0') {
      ++pos;
    } else {
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    }
    size_t intEnd = pos;
    size_t fracStart = 0, fracEnd = 0;
    bool hasFrac = false, hasExp = false;
    if (pos < s.size() && s[pos] == '.') {
      hasFrac = true;
      fracStart = ++pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
      fracEnd = pos;
      if (fracEnd == fracStart) return nullptr;
    }
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
      hasExp = true;
      ++pos;
      if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
      size_t expStart = pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
      if (pos == expStart) return nullptr;
    }
    std::string_view token = s.substr(start, pos - start);
    if (!hasFrac && !hasExp) {
      int64_t v;
      // An integer too large for int64 fails TryWholeInteger and falls through to strtod as a
      // double.
      if (TryWholeInteger(token, v)) return IJSONObject::Int(v);
    } else if (hasFrac && !hasExp && fracEnd - fracStart <= 10 && intEnd - intStart <= 14) {
      // Fixed point with 4 decimals, rounded half away from zero on the digits.
      int64_t whole = 0;
      for (size_t i = intStart; i < intEnd; ++i) whole = whole * 10 + (s[i] - '0');
      int64_t frac = 0;
      for (size_t i = 0; i < 4; ++i) {
        size_t at = fracStart + i;
        frac = frac * 10 + (at < fracEnd ? s[at] - '0' : 0);
      }
      int64_t v = whole * 10000 + frac;
      if (fracStart + 4 < fracEnd && s[fracStart + 4] >= '5') ++v;
      return IJSONObject::Currency(neg ? -v : v);
    }
    // Numbers with an exponent, more than 10 decimals or more than 14 integer digits become
    // doubles. An overflow to infinity makes the parse fail.
    double d = std::strtod(std::string(token).c_str(), nullptr);
    if (!std::isfinite(d)) return nullptr;
    return IJSONObject::Double(d);
  }
};

PJSON ParseJSONText(std::string_view AText, bool& AOk) {
  TJSONParser parser(AText);
  PJSON r = parser.ParseDocument();
  // AOk is true exactly when a value was produced. Trailing text after that value does not change
  // it.
  AOk = r != nullptr;
  return r;
}

}  // namespace qx
