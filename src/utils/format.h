#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qx {

// One argument of Format, captured without loss of its kind so that every
// conversion can be checked against the argument it consumes.
struct TFormatArg {
  enum Kind { kSigned, kUnsigned, kDouble, kText, kPointer } kind;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view s;
  const void* p = nullptr;

  template <class T>
  static TFormatArg Of(const T& AValue) {
    TFormatArg r{};
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      r.kind = kSigned;
      r.i = AValue ? 1 : 0;
    } else if constexpr (std::is_enum_v<D>) {
      r.kind = kSigned;
      r.i = static_cast<int64_t>(AValue);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      r.kind = kSigned;
      r.i = AValue;
    } else if constexpr (std::is_integral_v<D>) {
      r.kind = kUnsigned;
      r.u = AValue;
    } else if constexpr (std::is_floating_point_v<D>) {
      r.kind = kDouble;
      r.d = AValue;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      r.kind = kText;
      r.s = std::string_view(AValue);
    } else if constexpr (std::is_same_v<D, char*> || std::is_same_v<D, const char*>) {
      r.kind = kText;
      r.s = AValue ? std::string_view(AValue) : std::string_view();
    } else if constexpr (std::is_pointer_v<D>) {
      r.kind = kPointer;
      r.p = AValue;
    } else {
      static_assert(sizeof(T) == 0, "Format: unsupported argument type");
    }
    return r;
  }
};

std::string FormatArgs(std::string_view AFormat, const TFormatArg* AArgs, size_t ACount);

// printf-style formatting (%s %d %u %x %.1f %.8x %c %%). Arguments are converted by
// their own kind, so a mismatch never reads garbage; a missing argument leaves the
// placeholder in the text.
template <class... A>
std::string Format(std::string_view AFormat, const A&... AArgs) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(AFormat, nullptr, 0);
  } else {
    const TFormatArg args[] = {TFormatArg::Of(AArgs)...};
    return FormatArgs(AFormat, args, sizeof...(A));
  }
}

}  // namespace qx
