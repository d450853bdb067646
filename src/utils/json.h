#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/bytes.h"
#include "utils/datetime.h"

namespace qx {

enum class TJSONKind { jkNull, jkBoolean, jkDouble, jkDateTime, jkCurrency, jkInteger, jkObject, jkArray, jkString };

class IJSONObject;
using PJSON = std::shared_ptr<IJSONObject>;

// One JSON value of one kind. Objects keep their members in the order they were first
// put; replacing a member keeps its position. Absent and null members read alike.
class IJSONObject {
 public:
  explicit IJSONObject(TJSONKind AKind) : FKind(AKind) {}

  static PJSON Null();
  static PJSON Bool(bool AValue);
  static PJSON Int(int64_t AValue);
  static PJSON Double(double AValue);
  static PJSON Currency(int64_t ATenThousandths);
  static PJSON DateTime(TDateTime AValue);
  static PJSON String(std::string AValue);

  TJSONKind Kind() const { return FKind; }
  bool IsNull() const { return FKind == TJSONKind::jkNull; }
  bool IsObject() const { return FKind == TJSONKind::jkObject; }
  bool IsArray() const { return FKind == TJSONKind::jkArray; }
  bool IsString() const { return FKind == TJSONKind::jkString; }

  // Conversions of this value by the typed-read table.
  std::string AsText() const;
  int64_t AsInt() const;
  bool AsBool() const;
  double AsDouble() const;
  TDateTime AsDateTime() const;

  // Object members.
  IJSONObject& PutS(std::string_view AName, std::string AValue);
  IJSONObject& PutI(std::string_view AName, int64_t AValue);
  IJSONObject& PutB(std::string_view AName, bool AValue);
  IJSONObject& PutD(std::string_view AName, double AValue);
  IJSONObject& PutDT(std::string_view AName, TDateTime AValue);
  IJSONObject& PutO(std::string_view AName, PJSON AValue);  // empty pointer = null
  IJSONObject& PutBytes(std::string_view AName, const TBytes& AValue);
  IJSONObject& PutBytes(std::string_view AName, const uint8_t* AData, size_t ASize);

  std::string GetSDefault(std::string_view AName, std::string_view ADefault) const;
  int64_t GetIDefault(std::string_view AName, int64_t ADefault) const;
  bool GetBDefault(std::string_view AName, bool ADefault) const;
  double GetDDefault(std::string_view AName, double ADefault) const;
  TDateTime GetDTDefault(std::string_view AName, TDateTime ADefault) const;
  // The member when it is an object or an array, else nullptr.
  PJSON GetN(std::string_view AName) const;
  // The member of any kind (nullptr when absent).
  PJSON Get(std::string_view AName) const;
  TBytes GetBytes(std::string_view AName) const;
  bool Has(std::string_view AName) const;  // present and not null
  bool _hasArray(std::string_view AName) const;
  bool Remove(std::string_view AName);
  size_t MemberCount() const { return FMembers.size(); }
  const std::pair<std::string, PJSON>& Member(size_t AIndex) const { return FMembers[AIndex]; }

  // Arrays.
  IJSONObject* AsArray() { return FKind == TJSONKind::jkArray ? this : nullptr; }
  IJSONObject& Add(PJSON AValue);
  IJSONObject& AddS(std::string AValue) { return Add(String(std::move(AValue))); }
  IJSONObject& AddI(int64_t AValue) { return Add(Int(AValue)); }
  size_t Length() const { return FKind == TJSONKind::jkArray ? FItems.size() : 0; }
  PJSON Item(size_t AIndex) const { return AIndex < FItems.size() ? FItems[AIndex] : nullptr; }
  void ForEachInArray(const std::function<void(const PJSON&)>& AProc) const;

  std::string AsJSON(bool AIndent = false, bool AEscape = false) const;
  TBytes AsJSONBytes(bool AEscape = false) const;
  void AppendJSON(std::string& AOut, bool AIndent, bool AEscape, int ALevel = 0) const;

 private:
  const PJSON* Find(std::string_view AName) const;
  std::string Text() const;
  IJSONObject& Put(std::string_view AName, PJSON AValue);
  // The parser's Put: the name it has just read is moved in, not copied.
  IJSONObject& PutMember(std::string&& AName, PJSON AValue);

  TJSONKind FKind;
  bool FBool = false;
  int64_t FInt = 0;  // integer, or currency in ten-thousandths
  double FDouble = 0;
  std::string FString;
  // PutBytes keeps the bytes and writes their Base64 text only when it is asked for.
  bool FIsBase64 = false;
  TBytes FBytes;
  std::vector<std::pair<std::string, PJSON>> FMembers;
  std::unordered_map<std::string, size_t> FIndex;  // only for larger objects
  std::vector<PJSON> FItems;

  friend class TJSONParser;
};

PJSON NewJSONObject();
PJSON NewJSONArray();

// Parses a complete JSON text; text after the first value is ignored. AOk is false
// (and the result nullptr) for anything that is not JSON, for invalid UTF-8 and for
// nesting deeper than kMaxJSONDepth.
constexpr int kMaxJSONDepth = 512;
PJSON ParseJSONText(std::string_view AText, bool& AOk);
inline PJSON ParseJSONText(std::string_view AText) {
  bool ok;
  return ParseJSONText(AText, ok);
}

void AppendJSONString(std::string& AOut, std::string_view AText, bool AEscape);

}  // namespace qx
