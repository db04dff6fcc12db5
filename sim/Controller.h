// The controller side of the turntable protocol as a plain class: frame
// reassembly, the replies, the timing model of the motions, the faults and
// the pace at which the line carries the controller's bytes.
// It owns no descriptors and reads no clock: the caller passes the time of
// every event (microseconds since the simulator started) and collects the
// bytes that are due. rotokam-sim wraps it in a pseudo-terminal and a poll()
// loop; the tests drive it on virtual time.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rotosim {

using Micros = std::int64_t;  // simulator time: microseconds since start
using Bytes = std::vector<std::uint8_t>;
using Frame = std::array<std::uint8_t, 3>;

namespace code {
// host to controller
inline constexpr std::uint8_t Identify = 0x4A;
inline constexpr std::uint8_t Setup = 0x4C;
inline constexpr std::uint8_t Halt = 0x33;
// controller to host
inline constexpr std::uint8_t Received = 0xE4;
inline constexpr std::uint8_t Executed = 0xE6;
inline constexpr std::uint8_t ManualRight = 0xE0;
inline constexpr std::uint8_t ManualLeft = 0xE1;
inline constexpr std::uint8_t MotorDC = 0xC1;
inline constexpr std::uint8_t MotorStepper = 0xC2;
}  // namespace code

// What identify reports. The kind byte also picks the motor's scale.
struct Identity {
    std::uint8_t kindByte = code::MotorStepper;
    std::uint16_t serial = 1;
};

// Faults on request. Durations are milliseconds before the time scale.
struct Faults {
    bool noReply = false;                    // swallow every frame
    std::uint32_t lateMs = 0;                // delay of every reply byte
    std::uint32_t splitIdentifyMs = 0;       // gap between the identify bytes
    std::optional<std::uint8_t> wrongReply;  // sent in place of 0xE4
    std::uint32_t strayEveryMs = 0;          // 0: no periodic stray byte
    std::uint8_t strayByte = 0x55;
    bool flood = false;                      // FloodByte at the line's rate
};

inline constexpr std::uint8_t FloodByte = 0x55;
// 9600 baud, 8 data bits, odd parity, 1 stop bit: 11 bit times a character
// (start bit, 8 data bits, parity, stop bit), 1.146 ms a byte.
inline constexpr std::int64_t LineBaud = 9600;
inline constexpr std::int64_t LineBitsPerByte = 11;
inline constexpr double LineBytesPerSecond = static_cast<double>(LineBaud) / LineBitsPerByte;

// How long the line takes to carry `bytes` bytes back to back, rounded up to
// a whole microsecond (never faster than the line). Computed from the count,
// so that a long run of bytes does not gather rounding errors.
constexpr Micros lineTime(std::int64_t bytes) {
    return (bytes * LineBitsPerByte * 1'000'000 + LineBaud - 1) / LineBaud;
}

// How the controller's bytes reach the host.
enum class Pace {
    Line,     // one byte a byte time, each when its stop bit is through
    Instant,  // a whole message at once, the moment it is due
};

// The last setup frame's parameters.
struct Setup {
    std::uint8_t speedPhoto = 0;  // p1: bits 4..7 speed-1, bits 0..3 photo time
    std::uint8_t cameraMode = 0;  // p2: bit 0 camera, bit 1 focus

    // 1..10; a speed field above 9 is taken as the top speed.
    int speed() const;
    // Seconds. Only bits 0..3 count: the host masks five bits, but the values
    // it offers (0..10) fit in four, and bit 4 carries the speed's low bit.
    int photoSeconds() const;
    bool camera() const { return (cameraMode & 0x01) != 0; }
    bool focus() const { return (cameraMode & 0x02) != 0; }
};

enum class MotionKind { Step, SeriesStep, Rotation };

// The motion kind of a command code, or nothing when the code is no motion.
std::optional<MotionKind> motionKindOf(std::uint8_t command);

// Timing model, in seconds before the time scale:
//   units per turn: 144 for a DC motor (kind byte 0xC1), 9600 otherwise;
//   a full turn at speed s (1..10) takes (11 - s) * 2 s (20 s down to 2 s);
//   a step of n units takes n / units-per-turn of a turn; a series step takes
//   the photo time on top when the setup's camera bit is set; a rotation of
//   n turns takes n full turns. 0 units or 0 turns take no time.
int unitsPerTurn(std::uint8_t kindByte);
double turnSeconds(int speed);
double motionSeconds(MotionKind kind, unsigned amount, const Setup& setup,
                     std::uint8_t kindByte);

class Controller {
public:
    struct Hooks {
        std::function<void(Micros, const Frame&)> hostFrame;    // every complete frame
        std::function<void(Micros, const std::string&)> note;   // events in words
    };

    Controller(Identity identity, Faults faults, double timeScale, Pace pace);

    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

    // Bytes from the host, in any chunking.
    void receive(Micros now, std::span<const std::uint8_t> bytes);

    // Runs everything due up to `now` and returns what to put on the line now,
    // in order. On a paced line that is one byte a piece: the line takes the
    // messages in the order they are due and delivers their bytes one byte
    // time apart (see Pace). On an instant line a piece is a whole message:
    // one reply byte, the identify reply, a burst of flood bytes, or the
    // bytes of one unsolicited send.
    std::vector<Bytes> takeDue(Micros now);

    // When takeDue next has something to do.
    std::optional<Micros> nextDeadline() const;

    // Unsolicited bytes (manual-move reports, stray bytes): due at once, on a
    // paced line behind the bytes it is still carrying.
    void unsolicited(Micros now, Bytes bytes);

    void setFaults(Micros now, const Faults& faults);
    const Faults& faults() const { return faults_; }
    void setIdentity(const Identity& identity) { identity_ = identity; }
    const Identity& identity() const { return identity_; }
    const Setup& setup() const { return setup_; }

    // The line went away (hang-up) or came back. Going down drops a partial
    // frame and every byte not yet sent, also those the line was carrying;
    // while down, no stray or flood bytes are made. Motions go on: the
    // controller itself keeps running.
    void setLineUp(Micros now, bool up);

    bool motionRunning() const { return !motions_.empty(); }

    // A duration in seconds (or milliseconds) of the model, scaled.
    Micros scaled(double seconds) const;
    Micros scaledMs(std::uint32_t ms) const { return scaled(ms / 1000.0); }

private:
    struct Motion {
        MotionKind kind;
        bool left;
        unsigned amount;
        Micros duration;
        Micros end = 0;  // valid for the running motion (the front)
    };
    struct Pending {
        Micros due;
        Bytes bytes;
    };
    struct OnLine {
        Micros ready;  // when the controller handed the byte to the line
        std::uint8_t byte;
    };

    void handleFrame(Micros now, const Frame& frame);
    void acknowledge(Micros now);
    void reply(Micros at, Bytes bytes);
    void enqueue(Micros due, Bytes bytes);
    void startMotion(Micros now, const Frame& frame, MotionKind kind);
    void halt(Micros now);
    void runTimers(Micros now);
    Micros nextSlot() const;
    void deliverDue(Micros now, std::vector<Bytes>& out);
    void note(Micros now, const std::string& text) const;

    Identity identity_;
    Faults faults_;
    double timeScale_;
    Pace pace_;
    Hooks hooks_;
    Setup setup_;
    Frame frame_{};
    std::size_t frameLen_ = 0;
    bool lineUp_ = true;
    std::deque<Motion> motions_;  // front runs, the rest wait their turn
    std::vector<Pending> outbox_; // ordered by due, stable
    // The paced line: bytes handed to it, in order, and the run of bytes it
    // carries back to back. The n-th byte of a run arrives lineTime(n) after
    // the run began, whenever the simulator gets round to writing it.
    std::deque<OnLine> line_;
    Micros lineFree_ = 0;        // when the last byte handed out arrived
    Micros runStart_ = 0;
    std::int64_t runBytes_ = 0;  // bytes of the run handed out so far
    Micros lastReplyDue_ = 0;     // replies never overtake each other
    Micros strayNext_ = 0;
    Micros floodStart_ = 0;
    Micros floodNext_ = 0;
    std::int64_t floodSent_ = 0;
};

// "4A 00 00"
std::string hexBytes(std::span<const std::uint8_t> bytes);

}  // namespace rotosim
