/*
 * Turns text into settings without acting on them: parseOptions reads the command line into
 * Options, parseCommand reads one input line into a Command. Both hand back either the value or an
 * error text and stop at the first mistake. They share the fault table, faultValues, motorKindByte
 * and parseNumber, so a fault has the same name, values and limits in both places. applyFault
 * writes a parsed fault into a Faults struct; the hang-up and reconnect delays have no place there
 * and are kept apart. usageText describes both syntaxes.
 */
#include "Options.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace rotosim {

namespace {

// One row per fault. The arity tells both parsers how many texts to gather before faultValues
// indexes into them, so it has to agree with the case there.
struct FaultName {
    const char* name;
    FaultId id;
    int arity;  // values after the name; 0 for a switch
};

constexpr FaultName faultNames[] = {
    {"no-reply", FaultId::NoReply, 0},
    {"late", FaultId::Late, 1},
    {"split-identify", FaultId::SplitIdentify, 1},
    {"wrong-reply", FaultId::WrongReply, 1},
    {"stray-every", FaultId::StrayEvery, 2},
    {"flood", FaultId::Flood, 0},
    {"hangup-after", FaultId::HangupAfter, 1},
    {"reconnect-after", FaultId::ReconnectAfter, 1},
};

// Exact, case-sensitive match. The pointer goes into the static table, so it stays valid for the
// whole run; null means no such fault.
const FaultName* findFault(std::string_view name) {
    for (const auto& f : faultNames)
        if (name == f.name) return &f;
    return nullptr;
}

constexpr std::uint32_t MaxMs = 24u * 3600u * 1000u;  // a day

// Values of a fault: a duration in ms and/or a byte, by the fault's kind.
bool faultValues(const FaultName& f, std::span<const std::string> values, FaultSetting& out,
                 std::string& error) {
    // The callers have checked that values holds at least as many texts as the arity, since the
    // indexing below does not. On false, error is set and out may be half filled, so it must be
    // dropped.
    out.id = f.id;
    out.on = true;
    // Both helpers leave the reason in error, beginning with the bare fault name; parseOptions
    // puts "--" in front of it and parseCommand "fault ".
    auto ms = [&](const std::string& text) {
        auto v = parseNumber(text, MaxMs);
        if (!v) error = std::string(f.name) + ": '" + text + "' is no duration in ms (0.." +
                        std::to_string(MaxMs) + ")";
        return v;
    };
    auto byte = [&](const std::string& text) {
        auto v = parseNumber(text, 255);
        if (!v) error = std::string(f.name) + ": '" + text + "' is no byte (0..255 or 0x00..0xFF)";
        return v;
    };
    switch (f.id) {
    case FaultId::NoReply:
    case FaultId::Flood:
        return true;
    case FaultId::WrongReply:
        if (auto b = byte(values[0])) { out.byte = static_cast<std::uint8_t>(*b); return true; }
        return false;
    case FaultId::StrayEvery: {
        auto m = ms(values[0]);
        if (!m) return false;
        auto b = byte(values[1]);
        if (!b) return false;
        out.ms = *m;
        out.byte = static_cast<std::uint8_t>(*b);
        return true;
    }
    // The faults with one duration: late, split-identify, hangup-after and reconnect-after. A new
    // fault without a case of its own lands here and needs at least one value.
    default:
        if (auto m = ms(values[0])) { out.ms = *m; return true; }
        return false;
    }
}

// Splits at white space, with no quoting. Runs of blanks count as one separator, so no word is
// empty and a blank line gives an empty list.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    // The braces matter: with parentheses this line would declare a function instead of a stream.
    std::istringstream in{std::string(line)};
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

std::optional<std::uint8_t> motorKindByte(std::string_view name) {
    if (name == "dc") return code::MotorDC;
    if (name == "stepper") return code::MotorStepper;
    // A kind byte that is neither motor code. unitsPerTurn then falls back to 9600 units, as for
    // the stepper.
    if (name == "unknown") return std::uint8_t{0x00};
    return std::nullopt;
}

}  // namespace

// Accepts plain digits, or hex digits after 0x, up to and including max; signs, blanks and an
// empty text give nothing. A leading zero does not mean octal: "010" is 10, while "0x55" is 5 * 16
// + 5 = 85.
std::optional<std::uint32_t> parseNumber(std::string_view text, std::uint32_t max) {
    int base = 10;
    // Asks for at least one character after the prefix. A bare "0x" stays decimal and fails on the
    // x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Ten digits at most, counted after the prefix. Even ten hex digits take 40 bits, so value
    // cannot overflow in the loop, and the comparison with max sees the true number.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        value = value * base + digit;
    }
    if (value > max) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Allows COM1 to COM999 in capitals, without a leading zero. The length test stands first because
// name[3] needs a fourth character.
bool validPortName(std::string_view name) {
    if (name.size() < 4 || name.size() > 6 || name.substr(0, 3) != "COM" || name[3] == '0') return false;
    for (char c : name.substr(3))
        if (c < '0' || c > '9') return false;
    return true;
}

// Changes just the struct it is given; the schedules of stray bytes and flood begin when that
// struct reaches Controller::setFaults. Switching off stores false, 0 or an empty value, which the
// controller reads as no fault, so a duration of 0 amounts to off as well.
void applyFault(const FaultSetting& s, Faults& faults) {
    switch (s.id) {
    case FaultId::NoReply: faults.noReply = s.on; break;
    case FaultId::Late: faults.lateMs = s.on ? s.ms : 0; break;
    case FaultId::SplitIdentify: faults.splitIdentifyMs = s.on ? s.ms : 0; break;
    case FaultId::WrongReply:
        faults.wrongReply = s.on ? std::optional<std::uint8_t>(s.byte) : std::nullopt;
        break;
    case FaultId::StrayEvery:
        faults.strayEveryMs = s.on ? s.ms : 0;
        if (s.on) faults.strayByte = s.byte;
        break;
    case FaultId::Flood: faults.flood = s.on; break;
    // Faults has no field for these two. parseOptions keeps them in Options instead, and a caller
    // holding a command has to deal with them itself.
    case FaultId::HangupAfter:
    case FaultId::ReconnectAfter:
        break;
    }
}

// Walks the arguments once, and a repeated option overwrites the earlier value, so the last one
// wins. The first bad argument ends the walk with its message and no options.
OptionsResult parseOptions(std::span<const std::string> args) {
    Options o;
    auto fail = [](std::string text) { return OptionsResult{std::nullopt, std::move(text)}; };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::vector<std::string> inlineValue;
        if (arg.rfind("--", 0) == 0) {
            // Splits at the first '=', so "--trace=a=b" has the value "a=b". "--trace=" still has
            // a value, an empty one, which the option's own check then judges.
            if (auto eq = arg.find('='); eq != std::string::npos) {
                inlineValue.push_back(arg.substr(eq + 1));
                arg.resize(eq);
            }
        }
        // Takes n values: "--opt=v" gives the first, the rest follow.
        auto values = [&](std::size_t n) -> std::optional<std::vector<std::string>> {
            std::vector<std::string> v = inlineValue;
            // Moves the main loop's index i, so the walk goes on after the values taken. With
            // "--stray-every=1000 0x55" the first value comes from the '=' and the second from the
            // next argument, which is taken even if it starts with dashes.
            while (v.size() < n) {
                if (i + 1 >= args.size()) return std::nullopt;
                v.push_back(args[++i]);
            }
            return v;
        };
        auto missing = [&](std::size_t n) {
            return fail(arg + " needs " + (n == 1 ? std::string("a value") : std::to_string(n) + " values"));
        };

        // Does not end the walk: a bad argument after --help still makes the parse fail.
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            continue;
        }
        if (arg == "--no-pacing") {
            if (!inlineValue.empty()) return fail(arg + " takes no value");
            o.pace = Pace::Instant;
            continue;
        }
        // Whatever has no leading "--" is refused here. A dash with more behind it is called an
        // unknown option; a plain word or a single dash is an unexpected argument.
        if (arg.rfind("--", 0) != 0)
            return fail((arg.size() > 1 && arg[0] == '-' ? "unknown option '" : "unexpected argument '") + arg + "'");
        const std::string name = arg.substr(2);

        if (const FaultName* f = findFault(name)) {
            if (f->arity == 0 && !inlineValue.empty()) return fail(arg + " takes no value");
            auto v = values(static_cast<std::size_t>(f->arity));
            if (!v) return missing(static_cast<std::size_t>(f->arity));
            FaultSetting s;
            std::string error;
            if (!faultValues(*f, *v, s, error)) return fail("--" + error);
            if (s.id == FaultId::HangupAfter) o.hangupAfterMs = s.ms;
            else if (s.id == FaultId::ReconnectAfter) o.reconnectAfterMs = s.ms;
            else applyFault(s, o.faults);
            continue;
        }
        // The name is checked before values(1) runs, so an unknown option is reported as such and
        // does not swallow the next argument. A new option has to be added here as well as to the
        // chain below, whose last branch takes whatever is left as --trace.
        if (name == "port" || name == "ports-dir" || name == "motor" || name == "kind-byte" ||
            name == "serial" || name == "time-scale" || name == "trace") {
            auto v = values(1);
            if (!v) return missing(1);
            const std::string& value = (*v)[0];
            if (name == "port") {
                if (!validPortName(value)) return fail("--port: '" + value + "' is no COM name (COM1, COM2, ...)");
                o.port = value;
            } else if (name == "ports-dir") {
                if (value.empty()) return fail("--ports-dir: empty folder name");
                o.portsDir = value;
            } else if (name == "motor") {
                // Writes the same field as --kind-byte; when both are given, the later one counts.
                auto k = motorKindByte(value);
                if (!k) return fail("--motor: '" + value + "' is none of dc, stepper, unknown");
                o.identity.kindByte = *k;
            } else if (name == "kind-byte") {
                auto k = parseNumber(value, 255);
                if (!k) return fail("--kind-byte: '" + value + "' is no byte (0..255 or 0x00..0xFF)");
                o.identity.kindByte = static_cast<std::uint8_t>(*k);
            } else if (name == "serial") {
                auto s = parseNumber(value, 65535);
                if (!s) return fail("--serial: '" + value + "' is no serial number (0..65535)");
                o.identity.serial = static_cast<std::uint16_t>(*s);
            } else if (name == "time-scale") {
                char* end = nullptr;
                // strtod stops at the first character it cannot use, so end must have reached the
                // terminator: "1.5x" is refused. The empty text needs its own test, as there end
                // is at the terminator from the start. strtod also takes "inf" and "nan", which
                // isfinite turns away. 0 is allowed: Controller::scaled then returns 0 for every
                // duration.
                const double f = std::strtod(value.c_str(), &end);
                if (value.empty() || *end != '\0' || !std::isfinite(f) || f < 0)
                    return fail("--time-scale: '" + value + "' is no factor (a number, 0 or more)");
                o.timeScale = f;
            } else {
                if (value.empty()) return fail("--trace: empty file name");
                o.traceFile = value;
            }
            continue;
        }
        return fail("unknown option '" + arg + "'");
    }
    return OptionsResult{o, {}};
}

CommandResult parseCommand(std::string_view line) {
    auto fail = [](std::string text) { return CommandResult{std::nullopt, std::move(text)}; };
    const std::vector<std::string> w = words(line);
    Command c;
    // A blank or '#' line gives a default Command and no error, so the caller need not treat it as
    // a mistake. words yields no empty word, which makes w[0][0] valid.
    if (w.empty() || w[0][0] == '#') return CommandResult{c, {}};
    const std::string& verb = w[0];
    auto arity = [&](std::size_t n) { return w.size() == n + 1; };

    if (verb == "manual") {
        if (!arity(1) || (w[1] != "right" && w[1] != "left")) return fail("usage: manual right|left");
        c.kind = Command::Kind::Send;
        c.bytes = {w[1] == "right" ? code::ManualRight : code::ManualLeft};
    } else if (verb == "stray" || verb == "send") {
        // stray wants exactly one byte, send one or more; after this test they share the code. All
        // bytes of a send go into one command.
        if (verb == "stray" ? !arity(1) : w.size() < 2) return fail("usage: " + verb + (verb == "stray" ? " BYTE" : " BYTE..."));
        c.kind = Command::Kind::Send;
        for (std::size_t i = 1; i < w.size(); ++i) {
            auto b = parseNumber(w[i], 255);
            if (!b) return fail(verb + ": '" + w[i] + "' is no byte (0..255 or 0x00..0xFF)");
            c.bytes.push_back(static_cast<std::uint8_t>(*b));
        }
    } else if (verb == "fault") {
        // Comes before the lookup, since "off" is no fault name and would end in the usage text.
        if (arity(1) && w[1] == "off") {
            c.kind = Command::Kind::ClearFaults;
            return CommandResult{c, {}};
        }
        const FaultName* f = w.size() >= 2 ? findFault(w[1]) : nullptr;
        if (!f) return fail("usage: fault NAME VALUES | fault NAME off | fault off (names as the options)");
        c.kind = Command::Kind::Fault;
        // A view into w, valid as long as w lives. With just a name it is empty, which suits the
        // bare form of a switch such as "fault flood".
        std::span<const std::string> values(w.begin() + 2, w.end());
        // Tested before any value is parsed, so each fault can be switched off without its values,
        // and "off" does not reach parseNumber as a bad duration.
        if (values.size() == 1 && values[0] == "off") {
            c.fault.id = f->id;
            c.fault.on = false;
        } else if (f->arity == 0 && values.size() == 1 && values[0] == "on") {
            // The setting keeps FaultSetting's default for its on field here, unlike in
            // faultValues, which sets it.
            c.fault.id = f->id;
        } else if (values.size() == static_cast<std::size_t>(f->arity)) {
            std::string error;
            if (!faultValues(*f, values, c.fault, error)) return fail("fault " + error);
        } else {
            // The hint is chosen by arity alone; two values read as MS BYTE because stray-every is
            // the one fault that takes two.
            return fail(std::string("usage: fault ") + f->name +
                        (f->arity == 0 ? " [on]|off" : f->arity == 1 ? " VALUE|off" : " MS BYTE|off"));
        }
    } else if (verb == "motor" || verb == "kind-byte" || verb == "serial") {
        if (!arity(1)) return fail("usage: " + verb + " VALUE");
        // Each of these verbs fills in one field, kindByte or serial, and leaves the other at its
        // default.
        c.kind = Command::Kind::Identity;
        if (verb == "motor") {
            c.kindByte = motorKindByte(w[1]);
            if (!c.kindByte) return fail("motor: '" + w[1] + "' is none of dc, stepper, unknown");
        } else if (verb == "kind-byte") {
            auto b = parseNumber(w[1], 255);
            if (!b) return fail("kind-byte: '" + w[1] + "' is no byte (0..255 or 0x00..0xFF)");
            c.kindByte = static_cast<std::uint8_t>(*b);
        } else {
            auto s = parseNumber(w[1], 65535);
            if (!s) return fail("serial: '" + w[1] + "' is no serial number (0..65535)");
            c.serial = static_cast<std::uint16_t>(*s);
        }
    } else if (verb == "hangup" || verb == "reconnect" || verb == "note-read" || verb == "quit" ||
               verb == "help") {
        if (!arity(0)) return fail(verb + " takes no value");
        // The last branch stands for help, which holds because the condition above lets no other
        // verb through. A new verb has to go into both places.
        c.kind = verb == "hangup"      ? Command::Kind::Hangup
                 : verb == "reconnect" ? Command::Kind::Reconnect
                 : verb == "note-read" ? Command::Kind::NoteRead
                 : verb == "quit"      ? Command::Kind::Quit
                                       : Command::Kind::Help;
    } else {
        return fail("unknown command '" + verb + "' (try 'help')");
    }
    return CommandResult{c, {}};
}

std::string usageText() {
    // The text repeats figures from the code, such as the 10 ms flood tick, the 20 ms catch-up
    // limit and the units per turn, so a change there has to be carried over here. It starts right
    // after the opening parenthesis to avoid a blank first line, and must not contain a closing
    // parenthesis followed by a double quote, which would end the literal.
    return R"(Usage: rotokam-sim [OPTION]...
Simulated turntable controller for ROTOKAM. It creates a pseudo-terminal,
links it as a COM name in the port folder and answers the host on it like
the controller does, until it gets SIGINT, SIGTERM, SIGHUP or 'quit'.

Port:
  --port COMn            the COM name to link (default COM1)
  --ports-dir DIR        the port folder (default $XDG_CONFIG_HOME/rotokam/ports,
                         or ~/.config/rotokam/ports); created when missing.
                         An entry COMn there is replaced only when it is a
                         symbolic link into /dev/pts/ whose target is gone;
                         anything else is left alone and the simulator exits 2.
Controller:
  --motor dc|stepper|unknown
                         the motor kind identify reports (default stepper;
                         unknown sends the kind byte 0x00)
  --kind-byte N          send N as the kind byte (0xC1 DC, 0xC2 stepper, any
                         other value an unknown motor)
  --serial N             the serial number, 0..65535 (default 1)
Faults (the same names work as stdin commands):
  --no-reply             swallow every frame: no reply, no motion
  --late MS              delay every reply byte by MS (the line's time comes
                         on top)
  --split-identify MS    send the three identify bytes MS apart (each then
                         takes the line's time)
  --wrong-reply BYTE     acknowledge with BYTE instead of 0xE4 (motions still
                         run and end with 0xE6)
  --stray-every MS BYTE  send BYTE every MS
  --flood                send 0x55 without a break at the line's full rate
                         (9600 baud 8-O-1: about 873 bytes a second, in bursts
                         every 10 ms) for as long as the fault is on
  --hangup-after MS      hang up once, MS after the start: the pty closes (the
                         host sees a hang-up) and the link is removed
  --reconnect-after MS   after every hang-up, come back MS later on a fresh
                         pty linked under the same name. A hang-up loses a
                         partial frame and the bytes not yet sent; a motion
                         goes on, and its 0xE6 goes out if the line is back
                         by then
Other:
  --time-scale F         multiply every duration (motions, delays, periods) by
                         F (default 1.0); the line's byte time and the flood's
                         rate are not scaled: a line does not get faster
  --no-pacing            put the controller's bytes on the pty the moment they
                         are due, a whole reply at once, instead of at the
                         line's pace (see Line)
  --trace FILE           write a trace of both directions to FILE (- for
                         standard error)
  -h, --help             show this help and exit

Numbers are decimal or 0x-prefixed hexadecimal; durations are milliseconds
before the time scale. Options take their value as the next argument or after
'=' (--late=500).

On start, and on every reconnect, one line goes to standard output:
  rotokam-sim: COM1 -> /dev/pts/5
and on every hang-up:
  rotokam-sim: COM1 hung up

Protocol (the host sends 3-byte frames: command, p1, p2; the bytes may arrive
one by one, with no time limit between them):
  0x4A identify          -> kind byte, serial low byte, serial high byte
  0x4C setup             -> 0xE4. p1 bits 4..7: speed - 1 (above 9 taken as 9),
                            bits 0..3: photo time in s; p2 bit 0: camera,
                            bit 1: focus (no effect on timing)
  0x33 halt              -> 0xE4; stops the running motion (it gets no 0xE6)
                            and drops the ones waiting
  0x81 / 0xC1 step, 0x83 / 0xC3 series step: p1 + 256 * p2 motor units;
  0x85 / 0xC5 rotation by p1 turns; 0xC? is leftward, 0x8? rightward
                         -> 0xE4 at once, 0xE6 when the motion is over. A
                            motion ordered while another runs starts when
                            that one ends.
  any other command code -> 0xE4
  Before the first setup: speed 1, photo time 0, camera off.
  Bytes due while no host has the port open are lost, as on a real port.

Line (9600 baud, 8 data bits, odd parity, 1 stop bit: 11 bits, 1.146 ms a
byte; not scaled by --time-scale):
  The controller's bytes arrive one by one, as from a real line: a byte sent
  on an idle line arrives one byte time after it was due, and every further
  byte one byte time after the one before it. Bytes that fall due while the
  line is busy (a manual-move report during a reply, stray bytes, the flood)
  queue behind it. Arrival times follow a fixed schedule: a byte written a
  little late does not delay the ones after it, and after a suspension of
  more than 20 ms the schedule goes on from then. So the identify reply takes
  3.4 ms, an acknowledgement arrives 1.146 ms after the frame, and a 0xE6
  1.146 ms after its motion ends. --no-pacing sends every message whole, the
  moment it is due.

Timing model (before --time-scale):
  A full turn at speed s (1..10) takes (11 - s) * 2 s: 20 s at 1, 2 s at 10.
  A turn is 144 units for a DC motor (kind byte 0xC1) and 9600 otherwise.
  step:        units / units-per-turn of a turn
  series step: the same, plus the photo time when the camera bit is set
  rotation:    turns full turns
  A step of 0 units and a rotation of 0 turns end at once (0xE6 right after
  0xE4). Example: stepper, speed 5, 400 units: 12 s * 400 / 9600 = 0.5 s.

Stdin commands (one a line; blank lines and lines from '#' are skipped;
mistakes are reported on standard error):
  manual right|left      send 0xE0 | 0xE1, as the controller's manual control
  stray BYTE             send one byte
  send BYTE...           send raw bytes
  fault NAME VALUES      switch a fault on, e.g. 'fault late 500',
                         'fault stray-every 1000 0x55', 'fault flood'
  fault NAME off         switch it off; 'fault off' switches all off.
                         'fault hangup-after MS' hangs up MS from now;
                         'fault reconnect-after MS' sets the delay of
                         coming back (and schedules it when hung up now)
  motor dc|stepper|unknown, kind-byte N, serial N
                         change what identify reports
  hangup                 close the pty and remove the link
  reconnect              come back on a fresh pty and link it
  note-read              note 'host has read everything' once the host has
                         read every byte put on the line so far (at once
                         when it has): a test knows the host took them
  quit                   end (exit 0)
  help                   list these commands on standard error
End of input on a terminal (Ctrl-D) ends the simulator; on anything else
(a pipe, /dev/null) it only stops reading commands.

Trace (one line each, flushed at once; time in seconds since start):
     12.350001 host> 4A 00 00    a frame from the host, when its third byte came
     12.351147 ctrl< C2          a byte put on the line, when it was written
                                 (one line a byte); with --no-pacing one line a
                                 message: the identify reply, a flood burst or
                                 a 'send' in one line (C2 34 12)
     12.352000 note: ...         what the simulator did, in words (link, hang-up,
                                 host opened or closed the port, motions, faults)
  The time is 12 characters wide with 6 decimals, then one space, the tag of 5
  characters, one space and the payload.

Exit status: 0 after quit or a signal; 2 for a usage error or a COM name that
is taken; 1 when the pseudo-terminal or the link cannot be made.
)";
}

}  // namespace rotosim
