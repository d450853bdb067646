/*
 * Implements the printf-style Format on top of typed TFormatArg values. FormatArgs walks the
 * format string, copies flags, width and precision of each directive, and drops length modifiers.
 * It then converts the next argument to whatever the conversion letter needs (signed, unsigned,
 * double, text or pointer) and hands a rebuilt directive with a 64-bit length to snprintf via
 * AppendPrintf. %s with flags or width is handled by AppendPaddedText, which counts UTF-8
 * characters instead of bytes. SecureZero is a separate helper that overwrites memory through
 * volatile writes.
 */
#include "utils/format.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "utils/bytes.h"

namespace qx {

// Writes go through a volatile pointer, so the compiler cannot drop them even when the buffer is
// not read afterwards.
void SecureZero(void* AData, size_t ASize) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(AData);
  while (ASize--) *p++ = 0;
}

namespace {

// Formats one value with snprintf. A stack buffer of 128 bytes covers most cases. If the result is
// longer, snprintf is called again with a buffer sized from the first call's return value. A
// negative return (an encoding error) appends nothing.
template <class T>
void AppendPrintf(std::string& AOut, const std::string& ASpec, T AValue) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, ASpec.c_str(), AValue);
  if (n < 0) return;
  // n excludes the terminating zero, so n == 127 still fits and n == 128 needs the second pass.
  if (static_cast<size_t>(n) < sizeof buf) {
    AOut.append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), ASpec.c_str(), AValue);
  // The second buffer has room for the terminator; resize drops it before the text is appended.
  big.resize(static_cast<size_t>(n));
  AOut += big;
}

// Text and pointer arguments give 0. A double is truncated toward zero by the cast, so 2.9 becomes
// 2 and -2.9 becomes -2.
int64_t AsSigned(const TFormatArg& A) {
  switch (A.kind) {
    case TFormatArg::kSigned: return A.i;
    case TFormatArg::kUnsigned: return static_cast<int64_t>(A.u);
    case TFormatArg::kDouble: return static_cast<int64_t>(A.d);
    default: return 0;
  }
}

// A negative signed value wraps, so -1 prints as 18446744073709551615 with %u or ffffffffffffffff
// with %x.
uint64_t AsUnsigned(const TFormatArg& A) {
  switch (A.kind) {
    case TFormatArg::kSigned: return static_cast<uint64_t>(A.i);
    case TFormatArg::kUnsigned: return A.u;
    case TFormatArg::kDouble: return static_cast<uint64_t>(A.d);
    default: return 0;
  }
}

double AsDouble(const TFormatArg& A) {
  switch (A.kind) {
    case TFormatArg::kSigned: return static_cast<double>(A.i);
    case TFormatArg::kUnsigned: return static_cast<double>(A.u);
    case TFormatArg::kDouble: return A.d;
    default: return 0;
  }
}

// Numbers become their decimal text, and doubles use %g, so 0.5 gives "0.5". Pointers give an
// empty text.
std::string AsText(const TFormatArg& A) {
  switch (A.kind) {
    case TFormatArg::kText: return std::string(A.s);
    case TFormatArg::kSigned: return std::to_string(A.i);
    case TFormatArg::kUnsigned: return std::to_string(A.u);
    case TFormatArg::kDouble: {
      std::string r;
      AppendPrintf(r, "%g", A.d);
      return r;
    }
    default: return std::string();
  }
}

// Width and precision of %s count characters, not bytes, so German texts line up.
void AppendPaddedText(std::string& AOut, const std::string& ADirective, const std::string& AText) {
  // The directive only holds "%", flags, digits and a point at this stage, so any '-' in it is the
  // left-justify flag.
  const bool left = ADirective.find('-') != std::string::npos;
  size_t i = 1;
  while (i < ADirective.size() && std::strchr("-+ #0", ADirective[i])) ++i;
  size_t width = 0, precision = std::string::npos;
  for (; i < ADirective.size() && ADirective[i] >= '0' && ADirective[i] <= '9'; ++i)
    width = width * 10 + static_cast<size_t>(ADirective[i] - '0');
  if (i < ADirective.size() && ADirective[i] == '.') {
    precision = 0;
    for (++i; i < ADirective.size() && ADirective[i] >= '0' && ADirective[i] <= '9'; ++i)
      precision = precision * 10 + static_cast<size_t>(ADirective[i] - '0');
  }
  // chars counts UTF-8 lead bytes, and end moves past the continuation bytes of the last counted
  // character. For "Größe" with %.3s, chars reaches 3 at 'ö', end is 4 bytes, and "Grö" is
  // emitted. For %5s on "ö" (2 bytes), one character is counted, so 4 spaces are padded.
  size_t chars = 0, end = 0;
  for (size_t p = 0; p < AText.size(); ++p) {
    if ((static_cast<uint8_t>(AText[p]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == precision) break;
    ++chars;
    end = p + 1;
    while (end < AText.size() && (static_cast<uint8_t>(AText[end]) & 0xC0) == 0x80) ++end;
  }
  // Nothing counted means nothing is emitted, including text made only of continuation bytes.
  if (chars == 0) end = 0;
  const std::string pad(width > chars ? width - chars : 0, ' ');
  if (!left) AOut += pad;
  AOut.append(AText, 0, end);
  if (left) AOut += pad;
}

}  // namespace

// Arguments are consumed left to right by the index next. %% emits a percent sign without
// consuming anything.
std::string FormatArgs(std::string_view AFormat, const TFormatArg* AArgs, size_t ACount) {
  std::string out;
  // The reserve is only an estimate of about 16 bytes per argument. The string still grows as
  // needed.
  out.reserve(AFormat.size() + 16 * ACount);
  size_t next = 0;
  for (size_t i = 0; i < AFormat.size(); ++i) {
    char c = AFormat[i];
    if (c != '%') {
      out += c;
      continue;
    }
    size_t start = i++;
    if (i < AFormat.size() && AFormat[i] == '%') {
      out += '%';
      continue;
    }
    std::string directive = "%";
    while (i < AFormat.size() && std::strchr("-+ #0", AFormat[i])) directive += AFormat[i++];
    while (i < AFormat.size() && AFormat[i] >= '0' && AFormat[i] <= '9') directive += AFormat[i++];
    if (i < AFormat.size() && AFormat[i] == '.') {
      directive += AFormat[i++];
      while (i < AFormat.size() && AFormat[i] >= '0' && AFormat[i] <= '9') directive += AFormat[i++];
    }
    // Length modifiers are accepted and ignored: the argument's own width is used.
    while (i < AFormat.size() && std::strchr("hlLqjzt", AFormat[i])) ++i;
    // A directive cut off by the end of the format, or one with no argument left, is copied
    // literally, including its conversion letter when there is one.
    if (i >= AFormat.size() || next >= ACount) {
      out.append(AFormat.substr(start, (i < AFormat.size() ? i + 1 : i) - start));
      continue;
    }
    const TFormatArg& arg = AArgs[next++];
    char conv = AFormat[i];
    switch (conv) {
      case 'd':
      case 'i':
        if (arg.kind == TFormatArg::kText) {
          // A text argument under a numeric conversion is printed as %s. The precision is cut off
          // so it cannot truncate the text, while flags and width still apply.
          AppendPrintf(out, directive.substr(0, directive.find('.')) + "s", AsText(arg).c_str());
        } else {
          // PRId64 gives the length modifier matching int64_t, so the value passed always matches
          // what snprintf expects, whatever modifier the caller wrote.
          AppendPrintf(out, directive + PRId64, AsSigned(arg));
        }
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (arg.kind == TFormatArg::kText) {
          AppendPrintf(out, directive.substr(0, directive.find('.')) + "s", AsText(arg).c_str());
        } else {
          std::string m = conv == 'u' ? PRIu64 : conv == 'x' ? PRIx64 : conv == 'X' ? PRIX64 : PRIo64;
          AppendPrintf(out, directive + m, AsUnsigned(arg));
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        if (arg.kind == TFormatArg::kText) {
          AppendPrintf(out, directive.substr(0, directive.find('.')) + "s", AsText(arg).c_str());
        } else {
          AppendPrintf(out, directive + conv, AsDouble(arg));
        }
        break;
      // The argument is truncated to int, so only its low byte reaches %c.
      case 'c': AppendPrintf(out, directive + 'c', static_cast<int>(AsSigned(arg))); break;
      // A non-pointer argument prints as a null pointer.
      case 'p': AppendPrintf(out, directive + 'p', arg.kind == TFormatArg::kPointer ? arg.p : nullptr); break;
      case 's': {
        std::string text = AsText(arg);
        // A plain %s appends the text directly. Going through snprintf would stop at the first
        // zero byte.
        if (directive == "%") {
          out += text;  // the common case keeps embedded zero bytes
        } else {
          AppendPaddedText(out, directive, text);
        }
        break;
      }
      default:
        // An unknown conversion letter gives its argument back to the next directive and copies
        // the directive text unchanged.
        --next;
        out.append(AFormat.substr(start, i + 1 - start));
        break;
    }
  }
  return out;
}

}  // namespace qx
