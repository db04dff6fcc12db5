// The wire trace: one line a host frame, a write of the controller's bytes
// (on a paced line a byte, else a whole message) or an event,
//    12.345678 host> 4A 00 00
//    12.346824 ctrl< C2
//    12.347970 ctrl< 34
//    12.349116 ctrl< 12
//    12.350001 note: step right 400 units at speed 5: 0.500000 s
// with the time in seconds since start. Every line is flushed at once, so a
// test can read the file while the simulator runs.
#pragma once

#include "Controller.h"

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace rotosim {

std::string traceLine(Micros t, std::string_view tag, std::string_view payload);

class Trace {
public:
    Trace() = default;
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;
    ~Trace();

    // Writes to `out` from now on; takes the stream and closes it at the end
    // unless it is stderr.
    void attach(std::FILE* out);
    bool enabled() const { return out_ != nullptr; }
    void hostFrame(Micros t, std::span<const std::uint8_t> bytes) { line(t, "host>", hexBytes(bytes)); }
    void controllerBytes(Micros t, std::span<const std::uint8_t> bytes) { line(t, "ctrl<", hexBytes(bytes)); }
    void note(Micros t, std::string_view text) { line(t, "note:", text); }

private:
    void line(Micros t, std::string_view tag, std::string_view payload);
    std::FILE* out_ = nullptr;
};

}  // namespace rotosim
