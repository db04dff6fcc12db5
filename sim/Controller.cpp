/*
 * Assembles host bytes into 3-byte frames, answers them and simulates the motions they order, at
 * times the caller passes in. receive leads through handleFrame to reply or startMotion, while
 * takeDue first lets runTimers turn finished motions, stray periods and flood ticks into messages.
 * Both routes meet in outbox_, which enqueue keeps sorted by due time. takeDue then empties the
 * due part, either straight to the caller or through line_, where deliverDue spaces the bytes out.
 * nextDeadline reads the same state, so the caller can sleep until there is work.
 */
#include "Controller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace rotosim {

namespace {

constexpr Micros FloodTick = 10'000;    // flood bytes go out in bursts every 10 ms
constexpr std::int64_t FloodBurstMax = 9;  // bytes a line carries in one tick, rounded up
// Shortest stray period after scaling. With a time scale of 0 the period would be 0, and the loop
// in runTimers would find the stray timer due again at the same moment without end.
constexpr Micros MinStrayPeriod = 1'000;
// A byte whose arrival time has passed goes at once, and the line keeps its
// schedule: a simulator that woke up late catches up. After a longer gap
// (the process was suspended) the line goes on from now instead of pouring
// out what it owes.
constexpr Micros LineCatchUpLimit = 2 * FloodTick;

const char* motionName(MotionKind kind) {
    switch (kind) {
    case MotionKind::Step: return "step";
    case MotionKind::SeriesStep: return "series step";
    case MotionKind::Rotation: return "rotation";
    }
    return "motion";
}

std::string seconds(Micros us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f s", static_cast<double>(us) / 1e6);
    return buf;
}

}  // namespace

std::string hexBytes(std::span<const std::uint8_t> bytes) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

// The high nibble holds 0..15 and is capped at 9 before 1 is added, so turnSeconds gets 1..10 and
// stays above zero. 0x45 gives 4 + 1 = 5, 0xF3 gives 9 + 1 = 10.
int Setup::speed() const { return std::min(9, speedPhoto >> 4) + 1; }

int Setup::photoSeconds() const { return speedPhoto & 0x0F; }

// Left and right codes differ in bit 0x40 alone (0x81 and 0xC1), so both map to one kind here and
// startMotion reads the direction from that bit.
std::optional<MotionKind> motionKindOf(std::uint8_t command) {
    switch (command) {
    case 0x81: case 0xC1: return MotionKind::Step;
    case 0x83: case 0xC3: return MotionKind::SeriesStep;
    case 0x85: case 0xC5: return MotionKind::Rotation;
    default: return std::nullopt;
    }
}

int unitsPerTurn(std::uint8_t kindByte) { return kindByte == code::MotorDC ? 144 : 9600; }

double turnSeconds(int speed) { return (11 - speed) * 2.0; }

double motionSeconds(MotionKind kind, unsigned amount, const Setup& setup, std::uint8_t kindByte) {
    const double turn = turnSeconds(setup.speed());
    switch (kind) {
    case MotionKind::Step:
        return turn * amount / unitsPerTurn(kindByte);
    case MotionKind::SeriesStep:
        return turn * amount / unitsPerTurn(kindByte) + (setup.camera() ? setup.photoSeconds() : 0);
    case MotionKind::Rotation:
        return turn * amount;
    }
    return 0;
}

Controller::Controller(Identity identity, Faults faults, double timeScale, Pace pace)
    : identity_(identity), timeScale_(timeScale), pace_(pace) {
    // Goes through setFaults rather than the initializer list, so that stray and flood faults
    // given at construction get their first due time, counted from 0.
    setFaults(0, faults);
}

Micros Controller::scaled(double seconds) const {
    return static_cast<Micros>(std::llround(seconds * timeScale_ * 1e6));
}

void Controller::note(Micros now, const std::string& text) const {
    if (hooks_.note) hooks_.note(now, text);
}

void Controller::receive(Micros now, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        frame_[frameLen_++] = b;
        if (frameLen_ == frame_.size()) {
            frameLen_ = 0;
            handleFrame(now, frame_);
        }
    }
}

void Controller::handleFrame(Micros now, const Frame& frame) {
    if (hooks_.hostFrame) hooks_.hostFrame(now, frame);
    if (faults_.noReply) {
        note(now, "no-reply: frame swallowed");
        return;
    }
    const std::uint8_t command = frame[0];
    if (command == code::Identify) {
        const Bytes bytes{identity_.kindByte, static_cast<std::uint8_t>(identity_.serial & 0xFF),
                          static_cast<std::uint8_t>(identity_.serial >> 8)};
        if (faults_.splitIdentifyMs == 0) {
            reply(now, bytes);
        } else {
            const Micros gap = scaledMs(faults_.splitIdentifyMs);
            for (std::size_t i = 0; i < bytes.size(); ++i)
                reply(now + static_cast<Micros>(i) * gap, {bytes[i]});
        }
    } else if (command == code::Setup) {
        // Affects motions ordered from now on; startMotion has already fixed the duration of those
        // running or waiting.
        setup_ = Setup{frame[1], frame[2]};
        acknowledge(now);
    } else if (command == code::Halt) {
        halt(now);
        acknowledge(now);
    } else if (auto kind = motionKindOf(command)) {
        acknowledge(now);
        startMotion(now, frame, *kind);
    } else {
        note(now, "unknown command " + hexBytes(frame) + ": acknowledged");
        acknowledge(now);
    }
}

void Controller::acknowledge(Micros now) {
    reply(now, {faults_.wrongReply.value_or(code::Received)});
}

// Every reply byte waits the late fault's delay, and never goes out before a
// reply made earlier, even when the delay was shortened meanwhile.
void Controller::reply(Micros at, Bytes bytes) {
    const Micros due = std::max(at + scaledMs(faults_.lateMs), lastReplyDue_);
    lastReplyDue_ = due;
    enqueue(due, std::move(bytes));
}

void Controller::enqueue(Micros due, Bytes bytes) {
    // upper_bound places a message behind those with the same due time, which keeps bytes due
    // together in the order they were made.
    auto pos = std::upper_bound(outbox_.begin(), outbox_.end(), due,
                                [](Micros d, const Pending& p) { return d < p.due; });
    outbox_.insert(pos, Pending{due, std::move(bytes)});
}

// Bypasses reply, so neither the late fault nor earlier delayed replies hold these bytes back. An
// empty message is dropped, as an instant line would hand it out as an empty piece.
void Controller::unsolicited(Micros now, Bytes bytes) {
    if (!bytes.empty()) enqueue(now, std::move(bytes));
}

void Controller::startMotion(Micros now, const Frame& frame, MotionKind kind) {
    const bool left = (frame[0] & 0x40) != 0;
    // Low byte first: p1 = 0x90 and p2 = 0x01 give 144 + 256 = 400 units. A rotation takes its
    // turns from p1 and ignores p2.
    const unsigned amount = kind == MotionKind::Rotation ? frame[1] : frame[1] + 256u * frame[2];
    const Micros duration = scaled(motionSeconds(kind, amount, setup_, identity_.kindByte));
    Motion motion{kind, left, amount, duration};
    std::string text = std::string(motionName(kind)) + (left ? " left " : " right ") +
                       std::to_string(amount) +
                       (kind == MotionKind::Rotation ? (amount == 1 ? " turn" : " turns") : " units") +
                       " at speed " + std::to_string(setup_.speed()) + ": " + seconds(duration);
    if (motions_.empty()) {
        motion.end = now + duration;
    } else {
        text += ", after the running motion";
    }
    motions_.push_back(motion);
    note(now, text);
}

void Controller::halt(Micros now) {
    if (motions_.empty()) {
        note(now, "halt: nothing running");
        return;
    }
    // A reference into motions_, so the text has to be built before the clear below. No Executed
    // byte follows, since runTimers makes it for motions still in the queue.
    const Motion& running = motions_.front();
    std::string text = std::string("halt: ") + motionName(running.kind) + " stopped after " +
                       seconds(now - (running.end - running.duration));
    if (motions_.size() > 1) text += ", " + std::to_string(motions_.size() - 1) + " waiting dropped";
    motions_.clear();
    note(now, text);
}

void Controller::setFaults(Micros now, const Faults& faults) {
    // A period starts afresh when the interval or the byte changes; setting other faults leaves
    // the running schedule alone. The comparison needs the old faults_, hence the assignment at
    // the end.
    if (faults.strayEveryMs != 0 &&
        (faults.strayEveryMs != faults_.strayEveryMs || faults.strayByte != faults_.strayByte))
        strayNext_ = now + std::max(MinStrayPeriod, scaledMs(faults.strayEveryMs));
    if (faults.flood && !faults_.flood) {
        floodStart_ = now;
        floodNext_ = now + FloodTick;
        floodSent_ = 0;
    }
    faults_ = faults;
}

void Controller::setLineUp(Micros now, bool up) {
    if (!up) {
        if (frameLen_ != 0)
            note(now, "partial frame dropped: " + hexBytes(std::span(frame_.data(), frameLen_)));
        frameLen_ = 0;
        outbox_.clear();
        lastReplyDue_ = 0;
        line_.clear();
        lineFree_ = runStart_ = 0;
        runBytes_ = 0;
    }
    lineUp_ = up;
}

// Handles one event per pass, earliest first, and stamps it with its own time t instead of now, so
// a slightly late call yields the same due times as a punctual one. At equal times the strict
// comparisons put a motion's end before a stray byte, and that before the flood.
void Controller::runTimers(Micros now) {
    for (;;) {
        enum { None, MotionEnd, Stray, Flood } which = None;
        Micros t = std::numeric_limits<Micros>::max();
        if (!motions_.empty() && motions_.front().end < t) {
            t = motions_.front().end;
            which = MotionEnd;
        }
        if (faults_.strayEveryMs != 0 && strayNext_ < t) {
            t = strayNext_;
            which = Stray;
        }
        if (faults_.flood && floodNext_ < t) {
            t = floodNext_;
            which = Flood;
        }
        if (which == None || t > now) return;

        switch (which) {
        case MotionEnd: {
            const Motion done = motions_.front();
            motions_.pop_front();
            note(t, std::string(motionName(done.kind)) + " done");
            reply(t, {code::Executed});
            // Starts the next motion at the moment the last one ended, not at now, so a queue of
            // motions does not stretch when the caller wakes late.
            if (!motions_.empty()) motions_.front().end = t + motions_.front().duration;
            break;
        }
        case Stray: {
            if (lineUp_) enqueue(t, {faults_.strayByte});
            const Micros period = std::max(MinStrayPeriod, scaledMs(faults_.strayEveryMs));
            strayNext_ = t + period;
            // After a long suspension, go on from now instead of catching up.
            if (strayNext_ + period <= now) strayNext_ = now + period;
            break;
        }
        case Flood: {
            // Counted from the start of the flood, so fractions are not lost: the totals after 10,
            // 20 and 30 ms are 8, 17 and 26, giving bursts of 8, 9 and 9.
            const auto due = static_cast<std::int64_t>(
                static_cast<double>(t - floodStart_) * LineBytesPerSecond / 1e6);
            // A late tick (the process was suspended) sends no more than a
            // line could carry in two ticks.
            const std::int64_t count = std::min<std::int64_t>(due - floodSent_, 2 * FloodBurstMax);
            if (lineUp_ && count > 0) enqueue(t, Bytes(static_cast<std::size_t>(count), FloodByte));
            // Counts bytes held back by the cap or by a line that is down as sent, so they are not
            // made up for later.
            floodSent_ = std::max(floodSent_, due);
            floodNext_ = t + FloodTick;
            if (floodNext_ + FloodTick <= now) floodNext_ = now + FloodTick;
            break;
        }
        case None:
            return;
        }
    }
}

std::vector<Bytes> Controller::takeDue(Micros now) {
    runTimers(now);
    std::vector<Bytes> out;
    auto end = std::find_if(outbox_.begin(), outbox_.end(),
                            [now](const Pending& p) { return p.due > now; });
    for (auto it = outbox_.begin(); it != end; ++it) {
        if (pace_ == Pace::Instant) {
            out.push_back(std::move(it->bytes));
        } else {
            for (std::uint8_t b : it->bytes) line_.push_back(OnLine{it->due, b});
        }
    }
    outbox_.erase(outbox_.begin(), end);
    if (pace_ == Pace::Line) deliverDue(now, out);
    return out;
}

// When the byte at the head of the line arrives: a byte handed over while
// the line still carries earlier ones follows them in the same run; on an
// idle line it starts a run of its own and arrives one byte time later.
Micros Controller::nextSlot() const {
    // Needs a non-empty line_, which both callers check. Three bytes ready at 0 on an idle line
    // arrive at 1146, 2292 and 3438 microseconds.
    const OnLine& head = line_.front();
    if (head.ready < lineFree_) return runStart_ + lineTime(runBytes_ + 1);
    return head.ready + lineTime(1);
}

// Hands out every byte whose arrival time has come, each as a piece of its
// own, and keeps the run's schedule for the next.
void Controller::deliverDue(Micros now, std::vector<Bytes>& out) {
    while (!line_.empty()) {
        Micros slot = nextSlot();
        if (slot > now) return;
        if (line_.front().ready >= lineFree_) {
            runStart_ = line_.front().ready;
            runBytes_ = 0;
        }
        // With now = 50000 and a slot of 1146 the byte goes out now and the run is backdated to
        // 48854, which puts the next byte at 48854 + 2292 = 51146, one byte time later.
        if (now - slot > LineCatchUpLimit) {
            // A new run, whose first byte is this one, arriving now.
            runStart_ = now - lineTime(1);
            runBytes_ = 0;
            slot = now;
        }
        ++runBytes_;
        lineFree_ = slot;
        out.push_back(Bytes{line_.front().byte});
        line_.pop_front();
    }
}

// Has to cover the same sources under the same conditions as runTimers and takeDue, or the caller
// would oversleep an event. The result may lie in the past, which means that work is waiting; it
// is empty when nothing is scheduled.
std::optional<Micros> Controller::nextDeadline() const {
    std::optional<Micros> next;
    auto consider = [&next](Micros t) {
        if (!next || t < *next) next = t;
    };
    if (!outbox_.empty()) consider(outbox_.front().due);
    if (!line_.empty()) consider(nextSlot());
    if (!motions_.empty()) consider(motions_.front().end);
    if (faults_.strayEveryMs != 0) consider(strayNext_);
    if (faults_.flood) consider(floodNext_);
    return next;
}

}  // namespace rotosim
