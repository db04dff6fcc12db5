#include "platform/Diagnostics.h"

#include <cstdio>
#include <string_view>

#include "platform/Encoding.h"
#include "platform/posix/FileSizeSignal.h"

namespace {

// `line` with each byte that begins no UTF-8 character written as \xNN.
std::string Utf8Line(std::string_view line) {
  std::string out;
  for (std::size_t at = 0; at < line.size();) {
    std::size_t length = 1;
    while (length <= 4 && !IsValidUtf8(line.substr(at, length))) ++length;
    if (length <= 4) {
      out += line.substr(at, length);
      at += length;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(line[at]));
      out += escaped;
      ++at;
    }
  }
  return out;
}

}  // namespace

void WriteDiagnostic(const std::string& text) {
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    out += "rotokam: " + Utf8Line(rest.substr(0, end)) + '\n';
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  // One write for all lines, so that they stay together in a log. A line
  // that cannot be written (standard error a file at the file-size limit)
  // is lost; the program goes on.
  const TFileSizeSignalIgnored fileSizeSignal;
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}
