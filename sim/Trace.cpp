/*
 * Writes each trace entry as one timestamped line to the attached stream, and drops it when none
 * is attached.
 */
#include "Trace.h"

namespace rotosim {

std::string traceLine(Micros t, std::string_view tag, std::string_view payload) {
    char stamp[40];
    // Whole seconds, then the remainder padded with zeros to six digits: 5000042 microseconds
    // leave 42 and print as 5.000042.
    std::snprintf(stamp, sizeof stamp, "%5lld.%06lld", static_cast<long long>(t / 1'000'000),
                  static_cast<long long>(t % 1'000'000));
    std::string line;
    char padded[48];
    std::snprintf(padded, sizeof padded, "%12s", stamp);
    line += padded;
    line += ' ';
    line += tag;
    line += ' ';
    line += payload;
    line += '\n';
    return line;
}

// Attaching null closes the last stream unless it is stderr.
Trace::~Trace() { attach(nullptr); }

void Trace::attach(std::FILE* out) {
    if (out_ && out_ != stderr) std::fclose(out_);
    out_ = out;
}

void Trace::line(Micros t, std::string_view tag, std::string_view payload) {
    if (!out_) return;
    const std::string text = traceLine(t, tag, payload);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

}  // namespace rotosim
