// The simulated controller's protocol logic on virtual time: replies, the
// timing model, the halt, frame reassembly, the faults and the line's pace.
#include "Controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>

namespace rotosim {
namespace {

constexpr Micros Ms = 1000;
constexpr Micros S = 1'000'000;

// A message and the virtual time it went out.
struct Sent {
    Micros t;
    Bytes bytes;
    bool operator==(const Sent&) const = default;
};

void PrintTo(const Sent& s, std::ostream* os) { *os << "{" << s.t << " us: " << hexBytes(s.bytes) << "}"; }

// Drives a Controller on virtual time and records what it puts on the line.
// The line is instant unless a test asks for the paced one: the protocol's
// tests see the times the model makes, without the byte times on top.
struct Bench {
    Controller c;
    Micros t = 0;
    std::vector<Sent> out;

    explicit Bench(Identity id = {}, Faults f = {}, double scale = 1.0, Pace pace = Pace::Instant)
        : c(id, f, scale, pace) {}

    void collect() {
        for (Bytes& m : c.takeDue(t)) out.push_back({t, std::move(m)});
    }
    // Host bytes arrive at the current time.
    void host(Bytes bytes) {
        c.receive(t, bytes);
        collect();
    }
    // Advances to `until`, stopping at every deadline on the way.
    void runTo(Micros until) {
        for (int guard = 0; guard < 1'000'000; ++guard) {
            auto d = c.nextDeadline();
            if (!d || *d > until) break;
            ASSERT_GE(*d, t) << "a deadline in the past was left behind";
            t = *d;
            collect();
        }
        t = until;
        collect();
    }
    std::vector<Sent> take() { return std::exchange(out, {}); }
};

Bytes frame(std::uint8_t a, std::uint8_t b, std::uint8_t c) { return {a, b, c}; }

TEST(ControllerIdentify, RepliesKindByteAndSerialNumberInOneMessage) {
    struct Case { std::uint8_t kind; std::uint16_t serial; Bytes reply; };
    const Case cases[] = {
        {code::MotorDC, 0, {0xC1, 0x00, 0x00}},
        {code::MotorStepper, 4660, {0xC2, 0x34, 0x12}},
        {0x55, 65535, {0x55, 0xFF, 0xFF}},
        {0x00, 7, {0x00, 0x07, 0x00}},
    };
    for (const Case& k : cases) {
        Bench b(Identity{k.kind, k.serial});
        b.t = 3 * S;
        b.host(frame(0x4A, 0, 0));
        b.runTo(100 * S);
        EXPECT_EQ(b.take(), (std::vector<Sent>{{3 * S, k.reply}})) << "kind " << int(k.kind);
    }
}

TEST(ControllerReplies, NonMotionCommandsGetOneAcknowledgementAndNothingLater) {
    const Bytes frames[] = {
        frame(0x4C, 0x9A, 0x03),  // setup
        frame(0x33, 0, 0),        // halt with nothing running
        frame(0x12, 0x34, 0x56),  // unknown code
        frame(0x00, 0, 0),
        frame(0xA1, 0x90, 0x01),  // bit 7 set but no motion kind
    };
    for (const Bytes& f : frames) {
        Bench b;
        b.host(f);
        b.runTo(1000 * S);
        EXPECT_EQ(b.take(), (std::vector<Sent>{{0, {code::Received}}})) << hexBytes(f);
    }
}

struct TimingCase {
    const char* name;
    std::uint8_t kind;
    Bytes setup;  // empty: no setup frame before the motion
    Bytes motion;
    double scale;
    Micros expected;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class MotionTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(MotionTiming, AcknowledgesAtOnceAndReportsExecutionWhenTheModelSays) {
    const TimingCase& k = GetParam();
    Bench b(Identity{k.kind, 1}, {}, k.scale);
    if (!k.setup.empty()) b.host(k.setup);
    b.take();
    b.runTo(1 * S);
    b.host(k.motion);
    b.runTo(1 * S + k.expected + 5000 * S);
    EXPECT_EQ(b.take(), (std::vector<Sent>{{1 * S, {code::Received}}, {1 * S + k.expected, {code::Executed}}}));
}

INSTANTIATE_TEST_SUITE_P(
    Model, MotionTiming,
    ::testing::Values(
        // stepper, speed 5: a turn is 12 s; 400 of 9600 units is 0.5 s
        TimingCase{"StepperStepSpeed5", code::MotorStepper, {0x4C, 0x40, 0x00}, {0x81, 0x90, 0x01}, 1.0, 500 * Ms},
        // DC, speed 1: a full turn of 144 units is 20 s
        TimingCase{"DcFullTurnStepLeft", code::MotorDC, {0x4C, 0x00, 0x00}, {0xC1, 0x90, 0x00}, 1.0, 20 * S},
        // speed 10, photo 10 s, camera and focus: 2 s turn + 10 s photo
        TimingCase{"SeriesStepWithCamera", code::MotorStepper, {0x4C, 0x9A, 0x03}, {0x83, 0x80, 0x25}, 1.0, 12 * S},
        // focus alone takes no photo
        TimingCase{"SeriesStepFocusOnly", code::MotorStepper, {0x4C, 0x9A, 0x02}, {0xC3, 0x80, 0x25}, 1.0, 2 * S},
        // a single step takes no photo even with the camera on
        TimingCase{"SingleStepNoPhoto", code::MotorStepper, {0x4C, 0x9A, 0x01}, {0x81, 0x80, 0x25}, 1.0, 2 * S},
        // speed 2 sets bit 4: that is the speed's bit, not 16 s of photo time
        TimingCase{"Bit4IsSpeedNotPhoto", code::MotorStepper, {0x4C, 0x10, 0x01}, {0x83, 0xC0, 0x12}, 1.0, 9 * S},
        TimingCase{"RotationThreeTurnsSpeed10", code::MotorDC, {0x4C, 0x90, 0x00}, {0xC5, 0x03, 0x00}, 1.0, 6 * S},
        TimingCase{"RotationZeroTurns", code::MotorStepper, {0x4C, 0x00, 0x00}, {0x85, 0x00, 0x00}, 1.0, 0},
        TimingCase{"StepZeroUnits", code::MotorStepper, {0x4C, 0x00, 0x00}, {0x81, 0x00, 0x00}, 1.0, 0},
        // speed field 15 is taken as the top speed
        TimingCase{"SpeedFieldClamped", code::MotorStepper, {0x4C, 0xF0, 0x00}, {0x85, 0x01, 0x00}, 1.0, 2 * S},
        // an unknown motor uses the stepper's scale
        TimingCase{"UnknownMotorScale", 0x55, {0x4C, 0x90, 0x00}, {0x81, 0x80, 0x25}, 1.0, 2 * S},
        TimingCase{"NoSetupIsSpeed1", code::MotorStepper, {}, {0x85, 0x01, 0x00}, 1.0, 20 * S},
        TimingCase{"TimeScaled", code::MotorStepper, {0x4C, 0x40, 0x00}, {0x85, 0x01, 0x00}, 0.01, 120 * Ms},
        TimingCase{"HundredTurns", code::MotorStepper, {0x4C, 0x00, 0x00}, {0xC5, 0x64, 0x00}, 1.0, 2000 * S}),
    [](const ::testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

TEST(ControllerMotion, HaltStopsTheRotationWithoutExecutionReport) {
    Bench b;
    b.host(frame(0x4C, 0x00, 0x00));
    b.host(frame(0x85, 0x01, 0x00));  // 20 s
    b.runTo(5 * S);
    b.host(frame(0x33, 0, 0));
    EXPECT_FALSE(b.c.motionRunning());
    b.runTo(100 * S);
    EXPECT_EQ(b.take(), (std::vector<Sent>{{0, {code::Received}}, {0, {code::Received}}, {5 * S, {code::Received}}}));

    // The controller takes the next motion as usual.
    b.host(frame(0xC5, 0x00, 0x00));
    EXPECT_EQ(b.take(), (std::vector<Sent>{{100 * S, {code::Received}}, {100 * S, {code::Executed}}}));
}

TEST(ControllerMotion, MotionOrderedWhileAnotherRunsStartsWhenItEndsAndHaltDropsBoth) {
    Bench b;
    b.host(frame(0x4C, 0x40, 0x00));  // speed 5: 400 units take 0.5 s
    b.take();
    b.host(frame(0x83, 0x90, 0x01));
    b.runTo(100 * Ms);
    b.host(frame(0x83, 0x90, 0x01));
    b.runTo(10 * S);
    EXPECT_EQ(b.take(), (std::vector<Sent>{{0, {code::Received}},
                                           {100 * Ms, {code::Received}},
                                           {500 * Ms, {code::Executed}},
                                           {1000 * Ms, {code::Executed}}}));

    b.host(frame(0x85, 0x01, 0x00));
    b.host(frame(0x85, 0x01, 0x00));
    b.runTo(11 * S);
    b.host(frame(0x33, 0, 0));
    b.runTo(200 * S);
    EXPECT_EQ(b.take(), (std::vector<Sent>{{10 * S, {code::Received}},
                                           {10 * S, {code::Received}},
                                           {11 * S, {code::Received}}}));
}

TEST(ControllerFrames, ReassemblesFramesAcrossAnyChunking) {
    // setup, step (speed 10: 480 units of a stepper take 0.1 s), identify
    const Bytes stream{0x4C, 0x90, 0x00, 0x81, 0xE0, 0x01, 0x4A, 0x00, 0x00};
    for (std::size_t chunk : {1u, 2u, 4u, 5u, 9u}) {
        Bench b(Identity{code::MotorDC, 0x0102});
        for (std::size_t i = 0; i < stream.size(); i += chunk) {
            b.host(Bytes(stream.begin() + i, stream.begin() + std::min(stream.size(), i + chunk)));
            b.runTo(b.t + 1 * Ms);
        }
        b.runTo(10 * S);
        std::vector<Bytes> bytes;
        for (const Sent& s : b.take()) bytes.push_back(s.bytes);
        EXPECT_EQ(bytes, (std::vector<Bytes>{{0xE4}, {0xE4}, {0xC1, 0x02, 0x01}, {0xE6}})) << "chunk " << chunk;
    }
}

TEST(ControllerFrames, NoReplyBeforeTheThirdByte) {
    Bench b;
    b.host({0x4A});
    b.runTo(10 * S);
    b.host({0x00});
    b.runTo(20 * S);
    EXPECT_TRUE(b.out.empty());
    b.host({0x00});
    EXPECT_EQ(b.take(), (std::vector<Sent>{{20 * S, {0xC2, 0x01, 0x00}}}));
}

TEST(ControllerFrames, LineGoingDownDropsPartialFrameAndUnsentReplies) {
    Faults late;
    late.lateMs = 500;
    Bench b({}, late);
    b.host({0x4C, 0x00, 0x00, 0x4C, 0x00});  // the E4 waits 0.5 s; the second setup is cut
    b.runTo(100 * Ms);
    b.c.setLineUp(b.t, false);
    b.c.setLineUp(b.t, true);
    b.host(frame(0x4A, 0x00, 0x00));
    b.runTo(10 * S);
    EXPECT_EQ(b.take(), (std::vector<Sent>{{600 * Ms, {0xC2, 0x01, 0x00}}}));
}

TEST(ControllerFaults, NoReplySwallowsEveryFrame) {
    Faults f;
    f.noReply = true;
    Bench b({}, f);
    b.host({0x4A, 0, 0, 0x4C, 0x90, 0x00, 0x85, 0x00, 0x00, 0x81, 0x10, 0x00, 0x33, 0, 0});
    b.runTo(1000 * S);
    EXPECT_TRUE(b.out.empty());
    EXPECT_FALSE(b.c.motionRunning());

    f.noReply = false;
    b.c.setFaults(b.t, f);
    b.host(frame(0x4C, 0, 0));
    EXPECT_EQ(b.take(), (std::vector<Sent>{{1000 * S, {code::Received}}}));
}

TEST(ControllerFaults, LateDelaysEveryReplyByteAndKeepsTheirOrder) {
    Faults f;
    f.lateMs = 300;
    Bench b({}, f);
    b.host(frame(0x4A, 0, 0));
    b.runTo(1 * S);
    b.host(frame(0x4C, 0x90, 0x00));  // speed 10
    b.runTo(2 * S);
    b.host(frame(0x81, 0xE0, 0x01));  // 480 units: 0.1 s
    b.runTo(3 * S);
    // Unsolicited bytes are not replies: not delayed.
    b.c.unsolicited(b.t, {code::ManualRight});
    b.collect();
    // Shortening the delay does not let the execution report overtake the
    // acknowledgement still waiting (48 units at speed 10 take 10 ms).
    b.host(frame(0x81, 0x30, 0x00));
    f.lateMs = 0;
    b.c.setFaults(b.t, f);
    b.runTo(10 * S);
    EXPECT_EQ(b.take(), (std::vector<Sent>{{300 * Ms, {0xC2, 0x01, 0x00}},
                                           {1300 * Ms, {code::Received}},
                                           {2300 * Ms, {code::Received}},
                                           {2400 * Ms, {code::Executed}},
                                           {3 * S, {code::ManualRight}},
                                           {3300 * Ms, {code::Received}},
                                           {3300 * Ms, {code::Executed}}}));
}

TEST(ControllerFaults, SplitIdentifySendsTheBytesApartScaledAndAfterTheLateDelay) {
    Faults f;
    f.splitIdentifyMs = 200;
    f.lateMs = 100;
    Bench b(Identity{code::MotorDC, 0x1234}, f, 0.5);
    b.host(frame(0x4A, 0, 0));
    b.runTo(10 * S);
    EXPECT_EQ(b.take(), (std::vector<Sent>{{50 * Ms, {0xC1}}, {150 * Ms, {0x34}}, {250 * Ms, {0x12}}}));
}

TEST(ControllerFaults, WrongReplyReplacesOnlyTheAcknowledgement) {
    Faults f;
    f.wrongReply = 0x55;
    Bench b(Identity{code::MotorStepper, 2}, f);
    b.host(frame(0x4C, 0x90, 0x00));
    b.host(frame(0x85, 0x00, 0x00));
    b.host(frame(0x4A, 0x00, 0x00));
    b.runTo(10 * S);
    EXPECT_EQ(b.take(), (std::vector<Sent>{{0, {0x55}}, {0, {0x55}}, {0, {code::Executed}}, {0, {0xC2, 0x02, 0x00}}}));
}

TEST(ControllerFaults, StrayEveryPeriodUntilSwitchedOffAndNotWhileTheLineIsDown) {
    Faults f;
    f.strayEveryMs = 1000;
    f.strayByte = 0xAA;
    Bench b({}, f, 0.1);  // every 100 ms
    b.runTo(350 * Ms);
    b.c.setLineUp(b.t, false);
    b.runTo(650 * Ms);
    b.c.setLineUp(b.t, true);
    b.runTo(850 * Ms);
    f.strayEveryMs = 0;
    b.c.setFaults(b.t, f);
    b.runTo(5 * S);
    EXPECT_EQ(b.take(), (std::vector<Sent>{{100 * Ms, {0xAA}}, {200 * Ms, {0xAA}}, {300 * Ms, {0xAA}},
                                           {700 * Ms, {0xAA}}, {800 * Ms, {0xAA}}}));
}

TEST(ControllerFaults, FloodRunsAtTheLineRateUnscaledUntilSwitchedOff) {
    Faults f;
    f.flood = true;
    Bench b({}, f, 0.01);  // the line's rate is not scaled
    b.runTo(2 * S);
    std::size_t count = 0;
    for (const Sent& s : b.out) {
        EXPECT_TRUE(std::all_of(s.bytes.begin(), s.bytes.end(), [](auto x) { return x == FloodByte; }));
        EXPECT_LE(s.bytes.size(), 10u) << "bursts are one tick's worth";
        count += s.bytes.size();
    }
    EXPECT_NEAR(static_cast<double>(count), 2 * LineBytesPerSecond, 2.0);
    b.take();
    f.flood = false;
    b.c.setFaults(b.t, f);
    b.runTo(4 * S);
    EXPECT_TRUE(b.out.empty());
    EXPECT_FALSE(b.c.nextDeadline().has_value()) << "nothing left to wake up for";
}

// --- the paced line: 9600 baud 8-O-1, a byte every 1145.8 us ---

constexpr Micros Byte1 = 1146, Byte2 = 2292, Byte3 = 3438, Byte4 = 4584;  // 1..4 byte times, rounded up

TEST(ControllerLine, ReplyBytesArriveOneByteTimeApartAndLaterBytesQueueBehind) {
    // The time scale speeds up the model, not the line.
    Bench b(Identity{code::MotorDC, 0x1234}, {}, 0.01, Pace::Line);
    b.t = 1 * S;
    b.host(frame(0x4A, 0, 0));
    b.runTo(1 * S + 2000);  // the reply's second byte is on the line
    b.c.unsolicited(b.t, {code::ManualRight});
    b.runTo(2 * S);
    // An idle line: the next bytes start a run of their own. A motion of 0
    // turns is acknowledged and reported at once, so the line carries both.
    b.host(frame(0x4C, 0x90, 0x00));
    b.runTo(3 * S);
    b.host(frame(0x85, 0x00, 0x00));
    b.runTo(4 * S);
    EXPECT_EQ(b.take(), (std::vector<Sent>{{1 * S + Byte1, {0xC1}},
                                           {1 * S + Byte2, {0x34}},
                                           {1 * S + Byte3, {0x12}},
                                           {1 * S + Byte4, {code::ManualRight}},
                                           {2 * S + Byte1, {code::Received}},
                                           {3 * S + Byte1, {code::Received}},
                                           {3 * S + Byte2, {code::Executed}}}));
}

TEST(ControllerLine, LateAndSplitIdentifyComeOnTopOfTheLineTime) {
    Faults f;
    f.splitIdentifyMs = 200;
    f.lateMs = 100;
    Bench b(Identity{code::MotorDC, 0x1234}, f, 0.5, Pace::Line);
    b.host(frame(0x4A, 0, 0));
    b.runTo(10 * S);
    EXPECT_EQ(b.take(), (std::vector<Sent>{{50 * Ms + Byte1, {0xC1}},
                                           {150 * Ms + Byte1, {0x34}},
                                           {250 * Ms + Byte1, {0x12}}}));

    // A motion ending while its acknowledgement is still late: the report
    // waits for the acknowledgement and then for the line.
    b.host(frame(0x4C, 0x90, 0x00));
    b.runTo(11 * S);
    b.take();
    b.host(frame(0x85, 0x00, 0x00));
    b.runTo(12 * S);
    EXPECT_EQ(b.take(), (std::vector<Sent>{{11 * S + 50 * Ms + Byte1, {code::Received}},
                                           {11 * S + 50 * Ms + Byte2, {code::Executed}}}));
}

TEST(ControllerLine, LateWakeUpsKeepTheScheduleAndASuspensionRestartsIt) {
    Bench b({}, {}, 1.0, Pace::Line);
    // A simulator that always wakes 300 us after the byte is due: every byte
    // comes 300 us late, and no later, however long the run.
    b.c.unsolicited(0, Bytes(100, 0x55));
    while (auto d = b.c.nextDeadline()) {
        b.t = *d + 300;
        b.collect();
    }
    ASSERT_EQ(b.out.size(), 100u);
    for (std::size_t i = 0; i < b.out.size(); ++i) {
        const Micros due = static_cast<Micros>(std::ceil((i + 1) * 11e6 / 9600));
        ASSERT_EQ(b.out[i].t, due + 300) << "byte " << i;
    }
    b.take();

    // Woken too late for two bytes, it sends both at once; a byte whose time
    // has not come waits for it.
    b.t = 1 * S;
    b.c.unsolicited(b.t, {1, 2, 3, 4, 5, 6});
    b.t += 3000;
    b.collect();
    b.runTo(1 * S + Byte3);
    // Suspended for 50 ms: the line goes on from the byte sent at waking up.
    b.t = 1 * S + 50 * Ms;
    b.collect();
    b.runTo(2 * S);
    EXPECT_EQ(b.take(), (std::vector<Sent>{{1 * S + 3000, {1}},
                                           {1 * S + 3000, {2}},
                                           {1 * S + Byte3, {3}},
                                           {1 * S + 50 * Ms, {4}},
                                           {1 * S + 50 * Ms + Byte1, {5}},
                                           {1 * S + 50 * Ms + Byte2, {6}}}));
}

TEST(ControllerLine, FloodGoesOutByteByByteAtTheLineRateAndStopsWithTheFault) {
    Faults f;
    f.flood = true;
    Bench b({}, f, 1.0, Pace::Line);
    b.runTo(2 * S);
    ASSERT_FALSE(b.out.empty());
    for (std::size_t i = 0; i < b.out.size(); ++i) {
        ASSERT_EQ(b.out[i].bytes, Bytes{FloodByte});
        if (i > 0) {
            ASSERT_GE(b.out[i].t - b.out[i - 1].t, Byte1 - 1) << "byte " << i;
        }
    }
    EXPECT_NEAR(static_cast<double>(b.out.size()), 2 * LineBytesPerSecond, 12.0);
    b.take();
    // What the line still holds when the fault ends is one tick's burst at most.
    f.flood = false;
    b.c.setFaults(b.t, f);
    b.runTo(4 * S);
    EXPECT_LE(b.out.size(), 10u);
    EXPECT_FALSE(b.c.nextDeadline().has_value());
}

TEST(ControllerLine, LineGoingDownDropsTheBytesItCarries) {
    Bench b(Identity{code::MotorStepper, 0x0102}, {}, 1.0, Pace::Line);
    b.host(frame(0x4A, 0, 0));
    b.runTo(Byte1);
    b.c.setLineUp(b.t, false);
    b.c.setLineUp(b.t, true);
    b.runTo(1 * S);
    EXPECT_EQ(b.take(), (std::vector<Sent>{{Byte1, {0xC2}}}));
    b.host(frame(0x4C, 0, 0));
    b.runTo(2 * S);
    EXPECT_EQ(b.take(), (std::vector<Sent>{{1 * S + Byte1, {code::Received}}}));
}

}  // namespace
}  // namespace rotosim
