// The link service against a scripted controller, in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/RSLib.h"
#include "platform/Resources.h"
#include "platform/testing/FakeSerial.h"
#include "platform/testing/TestBackend.h"
#include "constants/constants.h"

using testing_backend::FakeDevice;
using testing_backend::FakeSerialBus;
using testing_backend::TestApp;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Two digits with a leading zero, so a stray byte reads "stray 55" or "stray E6" in the log.
std::string Hex(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", v);
  return buf;
}

// Drives the real link service through a fake serial bus, with the service's events logged as text
// so that a test can compare both their content and their order. `device` is a reference obtained
// from `bus`, so `bus` has to stay declared before it. `link` is null until SetUp has run.
struct LinkTest : ::testing::Test {
  FakeSerialBus bus;
  TestApp app;
  FakeDevice& device = bus.Device("COM2");
  TRS232Service* link = nullptr;
  std::vector<std::string> log;

  // The global RS232Service is read after InitializeRSLib and borrowed: TearDown ends the library,
  // and no test deletes the pointer. A test may replace any of these handlers after this point.
  void SetUp() override {
    RegisterStringTable(constants::StringTable());
    InitializeRSLib();
    link = RS232Service;
    link->OnTimeout = TNotifyEvent::Fn([this](TObject*) { log.push_back("timeout"); });
    link->OnResume = TNotifyEvent::Fn([this](TObject*) {
      // TimedOut is noted as the handler finds it: it is still true during OnResume and is cleared
      // afterwards, which the late-reply test checks.
      log.push_back(std::string("resume") + (link->TimedOut ? " (timed out)" : ""));
    });
    link->OnLinkError = TLinkErrorEvent::Fn([this](std::int32_t code) { log.push_back("error " + std::to_string(code)); });
    link->OnStrayByte = TStrayByteEvent::Fn([this](Byte b) { log.push_back("stray " + Hex(b)); });
    // Awaiting is logged from inside the handler, so "awaiting 0" shows that the service cleared
    // its state before making the call, and not merely by the time the test looks.
    link->OnIdentified = TIdentifiedEvent::Fn([this](TMotorKind kind, Word serial) {
      log.push_back("identified " + std::to_string(kind) + " " + std::to_string(serial) + " awaiting " +
                    std::to_string(link->Awaiting));
    });
    link->OnReceived = TReplyEvent::Fn([this] { log.push_back("received awaiting " + std::to_string(link->Awaiting)); });
    link->OnExecuted = TReplyEvent::Fn([this] { log.push_back("executed awaiting " + std::to_string(link->Awaiting)); });
    link->OnManualMove = TManualMoveEvent::Fn([this](bool right) { log.push_back(right ? "manual right" : "manual left"); });
  }
  void TearDown() override { FinalizeRSLib(); }

  // The whole group is queued before any event runs, so bytes given in one call are waiting
  // together, while separate calls model bytes that arrive apart.
  void Reply(const Bytes& bytes) {
    device.Send(bytes);
    app.backend.RunPending();
  }
  // Empties the log as it returns it, so an expectation covers just what happened since the
  // previous take.
  std::vector<std::string> TakeLog() { return std::exchange(log, {}); }
};

TEST_F(LinkTest, PortIsConfiguredForTheControllerAndOpenedClean) {
  EXPECT_EQ(link->GetPortName(), "COM2");
  EXPECT_FALSE(link->IsOpen);
  link->Connect();
  EXPECT_TRUE(link->IsOpen);
  EXPECT_EQ(device.LastSettings.Baudrate, br9600);
  EXPECT_EQ(device.LastSettings.Parity, paOdd);
  EXPECT_EQ(device.LastSettings.Databits, db8);
  EXPECT_EQ(device.LastSettings.Stopbits, sb1);
  EXPECT_FALSE(device.LastSettings.ParityCheck);
  // Compared as a whole set: an additional monitored event would fail here as much as a missing
  // one.
  EXPECT_EQ(link->Port->MonitorEvents, ceError | ceRxChar | ceTxEmpty);
  EXPECT_EQ(device.InputPurges, 1);
  EXPECT_EQ(device.OutputPurges, 1);
  EXPECT_THROW(link->SetPortName("COM3"), EVaCommError) << "refused while open";
}

TEST_F(LinkTest, FramesOnTheWire) {
  struct Case {
    const char* name;
    std::function<void(TRS232Service&)> send;
    Bytes frame;
  };
  // A frame is the command byte and two data bytes. Step counts go low byte first: 9600 = 0x2580
  // is sent as 80 25. Setup packs speed - 1 into the upper half of the second byte and the photo
  // time below it: speed 5, photo 2 gives 0x42. Speed 0 wraps to 0xF0. The photo time is cut to
  // five bits, so 0x3F becomes 0x1F and reaches into the speed half; the boxes are cut to three
  // bits, 0x0F to 0x07.
  const Case cases[] = {
      {"identify", [](auto& l) { l.SendIdentify(); }, {0x4A, 0x00, 0x00}},
      {"setup fastest, longest photo, both boxes", [](auto& l) { l.SendSetup(10, 10, 3); }, {0x4C, 0x9A, 0x03}},
      {"setup slowest, no photo time, no box", [](auto& l) { l.SendSetup(1, 0, 0); }, {0x4C, 0x00, 0x00}},
      {"setup speed 5, photo 2, focus only", [](auto& l) { l.SendSetup(5, 2, 2); }, {0x4C, 0x42, 0x02}},
      {"setup with an empty speed list", [](auto& l) { l.SendSetup(0, 0, 0); }, {0x4C, 0xF0, 0x00}},
      {"setup masks", [](auto& l) { l.SendSetup(1, 0x3F, 0x0F); }, {0x4C, 0x1F, 0x07}},
      {"series step right, stepper 24 photos", [](auto& l) { l.SendSeriesStepRight(400); }, {0x83, 0x90, 0x01}},
      {"series step right, stepper 1 photo", [](auto& l) { l.SendSeriesStepRight(9600); }, {0x83, 0x80, 0x25}},
      {"series step left", [](auto& l) { l.SendSeriesStepLeft(64); }, {0xC3, 0x40, 0x00}},
      {"step left, DC 1 photo", [](auto& l) { l.SendStepLeft(144); }, {0xC1, 0x90, 0x00}},
      {"step right, unknown motor", [](auto& l) { l.SendStepRight(0); }, {0x81, 0x00, 0x00}},
      {"rotate left 100 turns", [](auto& l) { l.SendRotateLeft(100); }, {0xC5, 0x64, 0x00}},
      {"rotate left 0 turns", [](auto& l) { l.SendRotateLeft(0); }, {0xC5, 0x00, 0x00}},
      {"rotate right, low eight bits", [](auto& l) { l.SendRotateRight(0x105); }, {0x85, 0x05, 0x00}},
      {"halt", [](auto& l) { l.SendHalt(); }, {0x33, 0x00, 0x00}},
  };
  link->Connect();
  for (const auto& c : cases) {
    c.send(*link);
    EXPECT_EQ(device.TakeWritten(), c.frame) << c.name;
    // The awaited state is the command byte itself. No reply is given between the cases, so this
    // also shows that a new command replaces the one still awaited.
    EXPECT_EQ(link->Awaiting, c.frame[0]) << c.name;
    EXPECT_TRUE(link->ReplyTimer->Enabled) << c.name;
  }
}

// A controller that names its motor keeps the port's name with its device
// before the window hears of it (the window closes the port then); an
// unknown motor does not.
TEST_F(LinkTest, IdentificationReplies) {
  struct Case {
    Bytes reply;
    const char* expected;
    int namesKept;
  };
  // The first byte selects the motor and the other two are the serial number, low byte first: 34
  // 12 is 0x1234 = 4660. With an unknown first byte the serial is reported as 0, whatever the
  // other bytes hold.
  const Case cases[] = {
      {{0xC2, 0x34, 0x12}, "identified 1 4660 awaiting 0", 1},
      {{0xC1, 0x00, 0x00}, "identified 0 0 awaiting 0", 1},
      {{0xC1, 0xFF, 0xFF}, "identified 0 65535 awaiting 0", 1},
      {{0x55, 0x34, 0x12}, "identified 2 0 awaiting 0", 0},
  };
  int keptBefore = 0;
  // The handler from SetUp is wrapped, not replaced, so that the count of kept names is taken
  // during the event. Reading it after Reply could not tell whether the name was kept before or
  // after the call.
  auto logIdentified = link->OnIdentified;
  link->OnIdentified = TIdentifiedEvent::Fn([&](TMotorKind kind, Word serial) {
    logIdentified(kind, serial);
    log.push_back("names kept " + std::to_string(device.NamesKept - keptBefore));
  });
  link->Connect();
  for (const auto& c : cases) {
    keptBefore = device.NamesKept;
    link->SendIdentify();
    Reply(c.reply);
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{c.expected, "names kept " + std::to_string(c.namesKept)}));
    EXPECT_FALSE(link->ReplyTimer->Enabled);
  }
}

TEST_F(LinkTest, IdentificationBytesMayComeApartEachWithinTheTimeout) {
  link->Connect();
  link->SendIdentify();
  for (Byte b : {0xC2, 0x07, 0x00}) {
    // Three gaps of 5 s make 15 s in all, well past the 6 s limit, so this passes only if an
    // arriving byte restarts the timer.
    app.backend.Advance(5000);
    Reply({b});
  }
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"identified 1 7 awaiting 0"});

  // A gap of more than 6 s is reported, and the reply is still taken.
  link->SendIdentify();
  Reply({0xC1});
  app.backend.Advance(6000);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"timeout"});
  app.backend.Advance(60000);
  EXPECT_TRUE(log.empty()) << "the timeout fires once per arming";
  // The 0xC1 received before the timeout is still held: these two bytes complete it to serial 2,
  // and the resume is logged ahead of the identification.
  Reply({0x02, 0x00});
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"resume (timed out)", "identified 0 2 awaiting 0"}));
}

TEST_F(LinkTest, LateReplyWithdrawsTheTimeoutOnceBeforeItsFirstByte) {
  link->Connect();
  link->SendSetup(1, 0, 0);
  // 5999 ms and then 1 ms pin the limit at exactly 6000 ms.
  app.backend.Advance(5999);
  EXPECT_TRUE(log.empty());
  app.backend.Advance(1);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"timeout"});
  Reply({0xE4});
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"resume (timed out)", "received awaiting 0"}));
  EXPECT_FALSE(link->TimedOut);
}

TEST_F(LinkTest, MotionAcknowledgementAndExecutionReportInOneEvent) {
  link->Connect();
  link->SendSeriesStepRight(400);
  // The acknowledgement is taken; the report stays queued for the next
  // event, where the execution report is awaited.
  link->OnReceived = TReplyEvent::Fn([this] {
    // Awaiting is 0 here although a motion still owes its execution report: the service starts to
    // await the report after this handler has returned.
    log.push_back("received awaiting " + std::to_string(link->Awaiting) + ", queued " +
                  std::to_string(device.Queued()));
  });
  Reply({0xE4, 0xE6});
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"received awaiting 0, queued 1", "executed awaiting 0"}));
  EXPECT_EQ(link->Awaiting, 0);
}

TEST_F(LinkTest, ExecutionReportMayComeMinutesLater) {
  link->Connect();
  link->SendRotateRight(100);
  Reply({0xE4});
  EXPECT_EQ(link->Awaiting, awExecuted);
  EXPECT_FALSE(link->ReplyTimer->Enabled);
  // Ten minutes, a hundred times the reply limit, pass without a timeout because the timer was
  // stopped by the acknowledgement.
  app.backend.Advance(10 * 60 * 1000);
  Reply({0xE6});
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"received awaiting 0", "executed awaiting 0"}));
}

TEST_F(LinkTest, WrongReplyBytes) {
  link->Connect();
  // Any first byte after a motion command stands for its acknowledgement.
  link->SendStepLeft(144);
  Reply({0xE6});
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"error 17"});
  // The wrong byte is reported in place of OnReceived, yet the state moves on. If it did not, the
  // controller's later 0xE6 would be taken for a second bad acknowledgement and the motion would
  // never be seen to end.
  EXPECT_EQ(link->Awaiting, awExecuted);
  Reply({0xE6});
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"executed awaiting 0"});

  // After the setup the acknowledgement stays awaited.
  link->SendSetup(1, 0, 0);
  Reply({0xE0});
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"error 17"});
  EXPECT_EQ(link->Awaiting, cmdSetup);
  Reply({0xE4});
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"received awaiting 0"});

  // While the execution report is awaited, another byte is an error too.
  link->SendRotateLeft(1);
  Reply({0xE4, 0x55});
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"received awaiting 0", "error 17"}));
  EXPECT_EQ(link->Awaiting, awExecuted);
}

TEST_F(LinkTest, UnsolicitedBytesWhileNothingIsAwaited) {
  link->Connect();
  // With nothing awaited, 0xE0 and 0xE1 are the manual moves to the right and left; another value
  // such as 0x55 is passed on as stray.
  Reply({0xE0, 0xE1, 0x55});
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"manual right", "manual left", "stray 55"}));
  // A halt's acknowledgement ends the waiting: what follows is unsolicited.
  link->SendHalt();
  Reply({0xE4, 0xE6});
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"received awaiting 0", "stray E6"}));
}

TEST_F(LinkTest, ByteAfterTheIdentificationReplyStaysQueued) {
  link->Connect();
  link->SendIdentify();
  Reply({0xC1, 0x01, 0x00, 0xE0});
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"identified 0 1 awaiting 0", "manual right"}));

  // A handler that closes the link purges the fourth byte instead.
  link->OnIdentified = TIdentifiedEvent::Fn([this](TMotorKind, Word) {
    log.push_back("identified");
    // The link closes from within the service's own handler, so after the call the service has to
    // notice this and not go on to read. Otherwise "manual right" would follow in the log.
    link->Disconnect();
  });
  link->Connect();
  link->SendIdentify();
  Reply({0xC1, 0x01, 0x00, 0xE0});
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"identified"});
  EXPECT_FALSE(link->IsOpen);
}

TEST_F(LinkTest, ClosedLinkTakesNoBytes) {
  link->Connect();
  // Just the flag is cleared; the port itself stays open and can still deliver events.
  link->IsOpen = false;  // as between the port opening and the service taking it
  link->HandleRxChar(link->Port, 1);
  device.Send({0x55});
  app.backend.RunPending();
  link->IsOpen = true;
  EXPECT_TRUE(log.empty());
  // The byte must be left unread, not read and dropped, so that it is there once the service takes
  // the port.
  EXPECT_EQ(device.Queued(), 1u);
}

TEST_F(LinkTest, LineErrorMasks) {
  struct Case {
    int mask;
    std::vector<std::string> expected;
  };
  // A framing error is reported when it is the whole mask: together with an overrun it is ignored,
  // so a test of the single bit would not do.
  const Case cases[] = {
      {CE_FRAME, {"error 1"}},
      {CE_FRAME | CE_OVERRUN, {}},
      {CE_RXPARITY, {}},
      {CE_BREAK, {}},
  };
  link->Connect();
  link->SendSetup(1, 0, 0);
  for (const auto& c : cases) {
    device.InjectLineErrors(c.mask);
    app.backend.RunPending();
    EXPECT_EQ(TakeLog(), c.expected) << c.mask;
    // A line error is no reply: the acknowledgement stays awaited, reported or not.
    EXPECT_EQ(link->Awaiting, cmdSetup);
  }
}

TEST_F(LinkTest, SecondConnectForgetsTheReplyButKeepsThePort) {
  link->Connect();
  link->SendSetup(1, 0, 0);
  link->Connect();
  EXPECT_EQ(device.Opens, 1);
  // Still 1: connecting an open link does not purge the input again, so bytes already queued would
  // survive it.
  EXPECT_EQ(device.InputPurges, 1);
  EXPECT_EQ(link->Awaiting, 0);
  Reply({0xE4});
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"stray E4"}) << "the acknowledgement is no longer awaited";
}

TEST_F(LinkTest, TimerStillRunningFromAnEarlierCommandKeepsItsStart) {
  link->Connect();
  link->SendSetup(1, 0, 0);
  app.backend.Advance(4000);
  // The halt does not restart the timer: 4 s have passed since the setup, so the timeout comes 2 s
  // after the halt and not 6 s.
  link->SendHalt();
  app.backend.Advance(2000);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"timeout"});
}

TEST_F(LinkTest, ReceivedHandlerThatSendsKeepsItsOwnAwaitedReply) {
  link->Connect();
  // The service has to clear Awaiting before it calls OnReceived. Clearing it afterwards would
  // wipe the state set by this command, and its acknowledgement would then count as stray.
  link->OnReceived = TReplyEvent::Fn([this] { link->SendSeriesStepLeft(24); });
  link->SendSetup(3, 1, 1);
  Reply({0xE4});
  EXPECT_EQ(link->Awaiting, cmdSeriesStepLeft);
  EXPECT_EQ(device.TakeWritten(), (Bytes{0x4C, 0x21, 0x01, 0xC3, 0x18, 0x00}));
}

TEST_F(LinkTest, ReadAndWriteFailures) {
  link->Connect();
  link->SendSetup(1, 0, 0);
  // Drops the setup frame, so that the later check of the written bytes sees the halt's alone.
  device.TakeWritten();
  device.ReadFailures = 1;
  // Half of the limit is used up before the failure; if the old timer ran on, the timeout would
  // come 3 s after the failed read.
  app.backend.Advance(3000);
  Reply({0xE4});
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"error 6"});
  EXPECT_EQ(link->Awaiting, cmdSetup);
  EXPECT_EQ(device.Queued(), 0u) << "purged";
  // The acknowledgement is still awaited, with a fresh timeout.
  app.backend.Advance(5999);
  EXPECT_TRUE(log.empty());
  app.backend.Advance(1);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"timeout"});

  // A write that fails is not reported: the reply timeout tells.
  device.WriteFailures = 1;
  int purgesBefore = device.InputPurges;
  link->SendHalt();
  EXPECT_EQ(device.TakeWritten(), (Bytes{0x00, 0x00})) << "the other two bytes still go";
  EXPECT_EQ(device.InputPurges, purgesBefore + 1);
  EXPECT_TRUE(log.empty());
  app.backend.Advance(6000);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"timeout"});
}

// A device that goes away while a reply is awaited: the read fails (code 6)
// and an acknowledgement or identification is then reported missing after
// the timeout; the execution report keeps having no time limit.
TEST_F(LinkTest, DeviceGoneWhileAReplyIsAwaited) {
  struct Case {
    const char* name;
    std::function<void()> send;
    std::vector<std::string> after;  // 6 s after the hang-up
  };
  // The motion case expects no timeout, unlike identify and halt: the failed read counts as its
  // wrong first byte, so the wait passes to the execution report, which has no limit.
  const Case cases[] = {
      {"identify", [&] { link->SendIdentify(); }, {"timeout"}},
      {"halt", [&] { link->SendHalt(); }, {"timeout"}},
      {"execution report",
       [&] {
         link->SendRotateRight(1);
         Reply({0xE4});
         // Discards the "received" entry, so that the check after the hang-up sees its own events
         // alone.
         TakeLog();
       },
       {}},
      {"a motion's acknowledgement (then its report, with no time limit)",
       [&] { link->SendSeriesStepRight(400); },
       {}},
      {"nothing", [] {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Connect on an open link keeps the port, so the device lost in the previous case must be
    // closed first. In the first case the link is not open yet, and Disconnect has to accept that.
    link->Disconnect();
    link->Connect();
    c.send();
    device.HangUp();
    app.backend.RunPending();
    // A hang-up while no reply is awaited is not reported at all.
    EXPECT_EQ(TakeLog(), std::string(c.name) == "nothing" ? std::vector<std::string>{}
                                                          : std::vector<std::string>{"error 6"});
    app.backend.Advance(6000);
    EXPECT_EQ(TakeLog(), c.after);
    app.backend.Advance(600000);
    EXPECT_TRUE(log.empty());
  }
}

TEST_F(LinkTest, FailedOpeningPassesTheErrorOn) {
  device.OpenFails = true;
  // Leftovers of an earlier session, set by hand: Connect must reset both before it tries the
  // port, since the exception skips whatever comes after.
  link->Awaiting = cmdSetup;
  link->TimedOut = true;
  EXPECT_THROW(link->Connect(), EVaCommError);
  EXPECT_FALSE(link->IsOpen);
  EXPECT_EQ(link->Awaiting, 0);
  EXPECT_FALSE(link->TimedOut);

  // A port that opens but cannot be purged is closed again.
  device.OpenFails = false;
  device.PurgeFailures = 1;
  EXPECT_THROW(link->Connect(), EVaCommError);
  EXPECT_FALSE(link->IsOpen);
  EXPECT_FALSE(device.IsOpen());
  // The single purge failure is used up, so the same link can now be opened without further
  // repair.
  EXPECT_NO_THROW(link->Connect());
}

TEST_F(LinkTest, DisconnectSwallowsErrorsAndStopsTheTimer) {
  link->Connect();
  link->SendSetup(1, 0, 0);
  link->Disconnect();
  EXPECT_FALSE(link->IsOpen);
  EXPECT_FALSE(device.IsOpen());
  EXPECT_FALSE(link->ReplyTimer->Enabled);
  // A caller must not take a nonzero Awaiting as a sign that the link is open; IsOpen tells that.
  EXPECT_EQ(link->Awaiting, cmdSetup) << "the next Connect resets it";
  app.backend.Advance(10000);
  EXPECT_TRUE(log.empty());

  // A purge that fails still ends with the port closed, so that the next
  // Connect opens it afresh and the port name can change.
  link->Connect();
  device.PurgeFailures = 1;
  EXPECT_NO_THROW(link->Disconnect());
  EXPECT_FALSE(link->IsOpen);
  EXPECT_FALSE(device.IsOpen());
  EXPECT_NO_THROW(link->SetPortName("COM2"));
  link->Connect();
  // Three real openings. Had the failed purge left the port open, the last Connect would have kept
  // it and the count would be 2.
  EXPECT_EQ(device.Opens, 3);
}

TEST_F(LinkTest, DeviceThatWentAwayIsClosedAndFoundAgain) {
  link->Connect();
  link->SendSetup(1, 0, 0);
  device.HangUp();
  app.backend.RunPending();
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"error 6"});
  link->Disconnect();
  EXPECT_FALSE(link->IsOpen);
  EXPECT_FALSE(device.IsOpen());
  link->Connect();
  link->SendIdentify();
  // Drops what was written so far, the setup frame from before the loss included.
  device.TakeWritten();
  Reply({0xC1, 0x02, 0x00});
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"identified 0 2 awaiting 0"});
}

// Stands outside the fixture, so it registers the string table itself before the texts are looked
// up.
TEST(ErrorTextTest, TextsOfTheLinkErrorCodes) {
  RegisterStringTable(constants::StringTable());
  struct Case {
    int code;
    int id;
  };
  // The ids do not follow the order of the codes: 3 has 65305, after those of 6, 7, 12 and 15. The
  // codes 0, 4, 18 and -1 have no text of their own and share 65308.
  const Case cases[] = {
      {1, 65299},  {2, 65300},  {3, 65305}, {6, 65301},  {7, 65302}, {12, 65303}, {15, 65304},
      {16, 65306}, {17, 65307}, {0, 65308}, {4, 65308}, {18, 65308}, {-1, 65308},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(c.code), LoadStr(c.id)) << c.code;
}

}  // namespace
