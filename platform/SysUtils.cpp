/*
 * Turns numbers into text and back, wraps and fills in texts, and looks up the current directory
 * and files. A text that cannot be read as a number yields the caller's fallback, while FormatArgs
 * throws on a mismatch. The one setting shared between calls is DecimalSeparator, which
 * FloatToStrFixed reads.
 */
#include "platform/SysUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>

char DecimalSeparator = '.';

AnsiString IntToStr(std::int64_t value) { return std::to_string(value); }

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::int32_t StrToIntDef(const AnsiString& text, std::int32_t fallback) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Catches empty text and a sign or prefix with no digits after it, such as "-" or "0x", which
  // would otherwise come out as 0.
  if (i >= text.size()) return fallback;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    int d = base == 16 ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (d < 0) return fallback;
    value = value * base + d;
    // Decimal or hexadecimal, the number must fit the signed range ($FFFFFFFF
    // is not -1); stop before the digits can overflow.
    if (value > std::int64_t{INT32_MAX} + 1) return fallback;
  }
  if (negative) value = -value;
  // The loop lets 2147483648 through so that "-2147483648" can be read; without the minus sign
  // that value is refused here.
  if (value < INT32_MIN || value > INT32_MAX) return fallback;
  return static_cast<std::int32_t>(value);
}

AnsiString WrapText(const AnsiString& line, std::size_t maxCol) {
  AnsiString wrapped;
  std::size_t column = 0;
  std::size_t start = line.find_first_not_of(' ');
  while (start != AnsiString::npos) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    const std::size_t length = end - start;
    // The 1 is the blank that would join the word to the line. With maxCol 5, "aa bb" fits (2 + 1
    // + 2 = 5), and a following "cc" (5 + 1 + 2 = 8) starts a new line. An overlong first word
    // gets no empty line before it, as column is still 0.
    if (column > 0 && column + 1 + length > maxCol) {
      wrapped += '\n';
      column = 0;
    }
    if (column > 0) {
      wrapped += ' ';
      ++column;
    }
    wrapped.append(line, start, length);
    column += length;
    start = line.find_first_not_of(' ', end);
  }
  // Empty or blank-only text gives an empty result without a line feed.
  return column > 0 ? wrapped + '\n' : wrapped;
}

AnsiString FloatToStrFixed(double value, int digits) {
  // The value's 15 significant decimal digits, then a decimal rounding of
  // that digit string: ties go away from zero (11.25 -> 11.3).
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14e", value < 0 ? -value : value);
  std::string mantissa;  // 15 digits
  for (const char* p = buf; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') mantissa += *p;
  int exponent = std::atoi(std::strchr(buf, 'e') + 1);
  bool negative = value < 0;
  // Digits before the point: exponent + 1 (may be <= 0).
  int intDigits = exponent + 1;
  // For 11.25 with one digit the exponent is 1, so keep is 2 + 1 = 3: "112" is kept and the 5
  // after it makes it "113". A negative keep means the first significant digit lies too far right
  // to affect the rounding, so the result is zero.
  int keep = intDigits + digits;  // digits of the mantissa we keep
  std::string kept;
  if (keep < 0) {
    kept = "";
  } else {
    kept = mantissa.substr(0, static_cast<size_t>(std::min<int>(keep, static_cast<int>(mantissa.size()))));
    while (static_cast<int>(kept.size()) < keep) kept += '0';
    if (keep < static_cast<int>(mantissa.size()) && mantissa[static_cast<size_t>(keep)] >= '5') {
      // Round up the kept digits.
      int j = static_cast<int>(kept.size()) - 1;
      while (j >= 0 && kept[static_cast<size_t>(j)] == '9') kept[static_cast<size_t>(j--)] = '0';
      if (j >= 0) {
        ++kept[static_cast<size_t>(j)];
      } else {
        // Either all kept digits were 9 or none was kept: with one digit, 9.96 goes from "99" to
        // "100", and 0.05 from nothing to "1".
        kept.insert(kept.begin(), '1');
        ++intDigits;
      }
    }
  }
  // Lay the kept digits out as whole part and fraction.
  std::string whole, fraction;
  int total = static_cast<int>(kept.size());
  // Counted from the right, so a digit added by the carry lands in the whole part: "100" with one
  // digit splits into "10" and "0".
  int wholeCount = total - digits;
  if (wholeCount <= 0) {
    whole = "0";
    fraction = std::string(static_cast<size_t>(-wholeCount), '0') + kept;
  } else {
    whole = kept.substr(0, static_cast<size_t>(wholeCount));
    fraction = kept.substr(static_cast<size_t>(wholeCount));
  }
  while (whole.size() > 1 && whole[0] == '0') whole.erase(0, 1);
  fraction.resize(static_cast<size_t>(digits), '0');
  // A negative value that rounds to zero loses its sign: -0.04 with one digit gives zero without a
  // minus.
  bool zero = whole == "0" && fraction.find_first_not_of('0') == std::string::npos;
  AnsiString out = (negative && !zero) ? "-" : "";
  out += whole;
  if (digits > 0) {
    out += DecimalSeparator;
    out += fraction;
  }
  return out;
}

AnsiString FormatArgs(const AnsiString& format, const std::vector<TFormatArg>& args) {
  AnsiString out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= format.size()) throw Exception("Format '" + format + "' invalid or incompatible with argument");
    // Just one character is read after the percent sign, so a width such as "%5d" raises.
    char spec = format[i];
    if (spec == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) throw Exception("Format '" + format + "' invalid or incompatible with argument");
    const TFormatArg& arg = args[next++];
    if (spec == 'd' && std::holds_alternative<std::int64_t>(arg)) {
      out += std::to_string(std::get<std::int64_t>(arg));
    } else if (spec == 's' && std::holds_alternative<AnsiString>(arg)) {
      out += std::get<AnsiString>(arg);
    } else {
      throw Exception("Format '" + format + "' invalid or incompatible with argument");
    }
  }
  return out;
}

std::string GetCurrentDir() {
  std::string buf(4096, '\0');
  if (!getcwd(buf.data(), buf.size())) return ".";
  // getcwd ends the path with a null character inside the larger buffer; without this cut the
  // string would keep the padding.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
