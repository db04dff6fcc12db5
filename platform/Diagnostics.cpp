#include "platform/Diagnostics.h"

#include <cstdio>
#include <string_view>

#include "platform/Encoding.h"
#include "platform/posix/FileSizeSignal.h"

void WriteDiagnostic(const AnsiString& text) {
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    out += "rotokam: ";
    try {
      out += Cp1250ToUtf8(line);
    } catch (const std::exception&) {
      out += line;  // no converter: the bytes as they are
    }
    out += '\n';
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  // One write for all lines, so that they stay together in a log. A line
  // that cannot be written (standard error a file at the file-size limit)
  // is lost; the program goes on.
  const TFileSizeSignalIgnored fileSizeSignal;
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}
