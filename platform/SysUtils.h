// Run-time helpers: exceptions, number conversion and formatting, the
// current directory and files.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/Types.h"

// The root of the exceptions our library raises; the message is an 8-bit
// text in code page 1250.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const AnsiString& message) : std::runtime_error(message) {}
  AnsiString Message() const { return what(); }
};

class EInvalidOperation : public Exception {
 public:
  using Exception::Exception;
};
class EInOutError : public Exception {
 public:
  using Exception::Exception;
};
class EFOpenError : public EInOutError {
 public:
  using EInOutError::EInOutError;
};
class EReadError : public EInOutError {
 public:
  using EInOutError::EInOutError;
};

// The character put between the whole part and the fraction when a number
// with a fraction is formatted. Process-wide; "." unless changed.
extern char DecimalSeparator;

AnsiString IntToStr(std::int64_t value);

// Reads a whole text as a signed 32-bit integer: leading blanks (spaces
// only), an optional sign, then decimal digits, or hexadecimal digits after
// "$", "x" or "0x" (either case); nothing may follow. Any other text, and a
// number outside the signed 32-bit range (decimal or hexadecimal: "$80000000"
// too), gives `fallback`.
std::int32_t StrToIntDef(const AnsiString& text, std::int32_t fallback);

// Fixed notation with `digits` digits after DecimalSeparator. The value is
// first taken to 15 significant digits, then rounded half away from zero on
// those decimal digits (11.25 gives 11.3 with one digit).
AnsiString FloatToStrFixed(double value, int digits);

// The words of `line` in lines of at most `maxCol` characters, each ended
// with a line feed; a word longer than that stands on a line of its own.
AnsiString WrapText(const AnsiString& line, std::size_t maxCol);

// printf-like formatting of 8-bit texts with "%d" (an integer) and "%s" (a
// text); "%%" is a percent sign. Raises Exception when the arguments do not
// fit the format.
using TFormatArg = std::variant<std::int64_t, AnsiString>;
AnsiString FormatArgs(const AnsiString& format, const std::vector<TFormatArg>& args);
inline TFormatArg ToFormatArg(const AnsiString& s) { return s; }
inline TFormatArg ToFormatArg(const char* s) { return AnsiString(s); }
template <typename I>
  requires std::is_integral_v<I>
TFormatArg ToFormatArg(I i) {
  return static_cast<std::int64_t>(i);
}
template <typename... A>
AnsiString Format(const AnsiString& format, const A&... args) {
  std::vector<TFormatArg> list;
  (list.push_back(ToFormatArg(args)), ...);
  return FormatArgs(format, list);
}

// The directory that is current now (no trailing "/", except for the root).
std::string GetCurrentDir();
// True when a file is there: a regular file, or a link to one. A folder, a
// device, a named pipe or a socket is no file.
bool FileExists(const std::string& path);
// The separator the program puts between a directory and a file name.
constexpr char PathDelim = '/';
