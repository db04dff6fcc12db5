// Command line and stdin commands of rotokam-sim, parsed into plain values.
#pragma once

#include "Controller.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rotosim {

enum class FaultId { NoReply, Late, SplitIdentify, WrongReply, StrayEvery, Flood, HangupAfter, ReconnectAfter };

// One fault switched on (with its values) or off.
struct FaultSetting {
    FaultId id = FaultId::NoReply;
    bool on = true;
    std::uint32_t ms = 0;
    std::uint8_t byte = 0;
};

// Applies a setting of a controller fault; HangupAfter and ReconnectAfter
// belong to the line and leave `faults` alone.
void applyFault(const FaultSetting& setting, Faults& faults);

struct Options {
    std::string port = "COM1";
    std::string portsDir;  // empty: the user's port folder
    Identity identity;
    Faults faults;
    std::optional<std::uint32_t> hangupAfterMs;
    std::optional<std::uint32_t> reconnectAfterMs;
    double timeScale = 1.0;
    Pace pace = Pace::Line;  // --no-pacing: Pace::Instant
    std::string traceFile;  // empty: no trace; "-": standard error
    bool help = false;
};

struct OptionsResult {
    std::optional<Options> options;
    std::string error;  // set when options is empty
};

OptionsResult parseOptions(std::span<const std::string> args);

struct Command {
    enum class Kind { None, Send, Fault, ClearFaults, Identity, Hangup, Reconnect, NoteRead, Quit, Help };
    Kind kind = Kind::None;
    Bytes bytes;          // Send: manual-move reports, stray and raw bytes
    FaultSetting fault;   // Fault
    std::optional<std::uint8_t> kindByte;   // Identity
    std::optional<std::uint16_t> serial;    // Identity
};

struct CommandResult {
    std::optional<Command> command;
    std::string error;  // set when command is empty
};

// One line from stdin. Blank lines and lines starting with '#' are Kind::None.
CommandResult parseCommand(std::string_view line);

// A COM name as the program offers them: "COM" and a number from 1.
bool validPortName(std::string_view name);

// Decimal or 0x-prefixed hexadecimal, within [0, max].
std::optional<std::uint32_t> parseNumber(std::string_view text, std::uint32_t max);

std::string usageText();

}  // namespace rotosim
