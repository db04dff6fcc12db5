// The serial component over the POSIX driver on pseudo-terminals, its events
// delivered by the test backend's real-time pump: received characters with
// their count, exclusive opening, closing from inside a handler, hang-up
// without a busy loop and opening again, line errors after the received
// characters.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <filesystem>
#include <iostream>

#include "platform/VaComm.h"
#include "platform/posix/PosixSerial.h"
#include "platform/testing/TestBackend.h"
#include "tests/serial/PtyFixture.h"

namespace serial_tests {
namespace {

class VaCommOnPtyTest : public ::testing::Test {
 protected:
  VaCommOnPtyTest() {
    folder.Link("COM1", pty->SlavePath());
    Configure(comm);
    comm.OnRxChar = TRxCharEvent::Fn([this](TObject*, int count) {
      log.push_back("rx " + std::to_string(count));
      if (onRx) onRx(count);
    });
    comm.OnError = TCommErrorEvent::Fn([this](TObject*, int errors) { log.push_back("error " + std::to_string(errors)); });
  }
  ~VaCommOnPtyTest() override { posix_serial_testing::SetCounterSource(nullptr); }

  // The port as the link sets it up.
  static void Configure(TVaComm& port) {
    port.Parity = paOdd;
    port.SetDeviceName("COM1");
    port.Baudrate = br9600;
    port.Databits = db8;
    port.Stopbits = sb1;
    port.MonitorEvents = ceError | ceRxChar | ceTxEmpty;
    port.ParityCheck = false;
    port.WritePriority = tpIdle;
    port.DirectWrite = true;
  }

  std::vector<std::uint8_t> ReadAll() {
    std::vector<std::uint8_t> got;
    std::uint8_t value = 0;
    while (comm.ReadChar(value)) got.push_back(value);
    return got;
  }

  bool PumpUntilLogged(std::size_t entries) {
    return app.backend.PumpReal(2000, [&] { return log.size() >= entries; });
  }

  // Waits (bounded, without running events) until `count` bytes are queued,
  // so that the next event sees them all.
  bool WaitQueued(int count) {
    for (int i = 0; i < 400 && comm.ReadBufUsed() < count; ++i) usleep(5000);
    return comm.ReadBufUsed() >= count;
  }

  // Sends bytes each way and checks they arrive.
  void ExpectBytesBothWays() {
    received.clear();
    onRx = [this](int) {
      for (std::uint8_t b : ReadAll()) received.push_back(b);
    };
    pty->Send({0xE4, 0xE6});
    ASSERT_TRUE(app.backend.PumpReal(2000, [&] { return received.size() >= 2; }));
    EXPECT_EQ(received, (std::vector<std::uint8_t>{0xE4, 0xE6}));
    for (std::uint8_t b : {0x4A, 0x00, 0x00}) EXPECT_TRUE(comm.WriteChar(b));
    EXPECT_EQ(pty->Receive(3), (std::vector<std::uint8_t>{0x4A, 0x00, 0x00}));
  }

  // What must hold after the line hung up: the loop stays idle, the
  // hang-up is offered once as a byte whose read fails and then nothing
  // more, reads and writes fail, purges do nothing, the port closes.
  void ExpectQuietHangUp() {
    int failedReads = 0;
    onRx = [&](int) {
      std::uint8_t value = 0;
      try {
        comm.ReadChar(value);
      } catch (const EVaCommError&) {
        ++failedReads;
      }
    };
    const std::size_t events = log.size();
    const double cpuBefore = CpuMs();
    app.backend.PumpReal(1000);
    const double cpu = CpuMs() - cpuBefore;
    std::cout << "[ info     ] CPU time over 1 s of the loop after the hang-up: " << cpu << " ms\n";
    RecordProperty("cpu_ms_after_hangup", std::to_string(cpu));
    EXPECT_LT(cpu, 100.0) << "the loop spins on the hung-up descriptor";
    ASSERT_EQ(log.size(), events + 1) << "one received-characters event, no error event";
    EXPECT_EQ(log.back(), "rx 1");
    EXPECT_EQ(failedReads, 1);
    std::uint8_t value = 0;
    EXPECT_THROW(comm.ReadChar(value), EVaCommError);
    EXPECT_THROW(comm.WriteChar(0x4A), EVaCommError);
    EXPECT_NO_THROW(comm.PurgeRead());
    EXPECT_NO_THROW(comm.PurgeWrite());
    comm.Close();
    EXPECT_FALSE(comm.Active());
  }

  testing_backend::TestApp app;
  TempPortFolder folder;
  std::unique_ptr<PseudoTerminal> pty = std::make_unique<PseudoTerminal>();
  TVaComm comm{nullptr};
  std::vector<std::string> log;
  std::function<void(int)> onRx;
  std::vector<std::uint8_t> received;
};

// The count is the number of bytes waiting when the event is handled; what
// the handler leaves unread is counted again at the next event.
TEST_F(VaCommOnPtyTest, ReceivedCharactersCarryTheCountWaiting) {
  comm.Open();
  std::vector<std::uint8_t> got;
  onRx = [&](int) {
    std::uint8_t value = 0;
    if (comm.ReadChar(value)) got.push_back(value);  // one byte per event
  };
  pty->Send({1, 2, 3, 4, 5});
  ASSERT_TRUE(WaitQueued(5));
  ASSERT_TRUE(PumpUntilLogged(5));
  EXPECT_EQ(log, (std::vector<std::string>{"rx 5", "rx 4", "rx 3", "rx 2", "rx 1"}));
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  app.backend.PumpReal(100);
  EXPECT_EQ(log.size(), 5u) << "no event without bytes";

  ExpectBytesBothWays();
}

// Bytes are taken from the driver to be counted, also by a count or a read
// outside the events; those left are offered all the same. The input queue
// holds ReadSize bytes; the driver keeps the rest, which follows in order.
TEST_F(VaCommOnPtyTest, BytesTakenOutsideTheEventsAreOfferedAndTheQueueIsBounded) {
  comm.ReadSize = 4;
  comm.Open();
  pty->Send({1, 2, 3, 4, 5, 6});
  for (int i = 0; i < 400 && comm.ReadBufUsed() < 4; ++i) usleep(5000);
  EXPECT_EQ(comm.ReadBufUsed(), 4);
  std::uint8_t value = 0;
  ASSERT_TRUE(comm.ReadChar(value));
  EXPECT_EQ(value, 1);
  std::vector<std::uint8_t> got;
  onRx = [&](int) {
    for (std::uint8_t b : ReadAll()) got.push_back(b);
  };
  ASSERT_TRUE(app.backend.PumpReal(2000, [&] { return got.size() >= 5; }));
  EXPECT_EQ(got, (std::vector<std::uint8_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(log.front(), "rx 4") << "the queue filled up again from the driver";

  // A read, with no count before it, takes all that came; the bytes it
  // leaves are offered.
  log.clear();
  got.clear();
  pty->Send({7, 8, 9});
  for (int i = 0; i < 400 && !comm.ReadChar(value); ++i) usleep(5000);
  EXPECT_EQ(value, 7);
  ASSERT_TRUE(app.backend.PumpReal(2000, [&] { return got.size() >= 2; }));
  EXPECT_EQ(got, (std::vector<std::uint8_t>{8, 9}));
}

TEST_F(VaCommOnPtyTest, SecondComponentCannotOpenTheSamePort) {
  comm.Open();
  TVaComm other(nullptr);
  Configure(other);
  try {
    other.Open();
    ADD_FAILURE() << "opened twice";
  } catch (const EVaCommError& e) {
    EXPECT_TRUE(Mentions(e.what(), "in use"));
  }
  EXPECT_FALSE(other.Active());
  ExpectBytesBothWays();  // the first is untouched
  comm.Close();
  EXPECT_NO_THROW(other.Open());
}

// The link closes the port from inside the handler; the device is free at
// once and no further event comes.
TEST_F(VaCommOnPtyTest, ClosingFromInsideTheHandlerStopsEvents) {
  comm.Open();
  bool freedAtOnce = false;
  onRx = [&](int) {
    comm.Close();
    const bool lockGone = !std::filesystem::exists(folder.LockFileOf(*pty));
    TVaComm next(nullptr);
    Configure(next);
    next.Open();  // raises (into the error box) when the device is still held
    freedAtOnce = lockGone && next.Active();
  };
  pty->Send({0xE4, 0xE6, 0x00});
  ASSERT_TRUE(WaitQueued(3));
  ASSERT_TRUE(PumpUntilLogged(1));
  pty->Send({0xE0});
  app.backend.PumpReal(200);
  EXPECT_EQ(log, (std::vector<std::string>{"rx 3"}));
  EXPECT_FALSE(comm.Active());
  EXPECT_TRUE(freedAtOnce);
  EXPECT_TRUE(app.backend.ErrorBoxes.empty());
  EXPECT_FALSE(std::filesystem::exists(folder.LockFileOf(*pty)));
}

TEST_F(VaCommOnPtyTest, HangUpDoesNotSpinAndTheNewDeviceOpens) {
  comm.Open();
  ExpectBytesBothWays();
  pty->CloseMaster();  // the simulator ended, the adapter was pulled
  ExpectQuietHangUp();

  // The device is back, as a new pseudo-terminal behind the same name.
  auto next = std::make_unique<PseudoTerminal>();
  folder.Link("COM1", next->SlavePath());
  pty = std::move(next);
  comm.Open();
  ExpectBytesBothWays();
}

// The device goes while a handler runs, with a byte of the reply still to
// come: the handler learns of it at once, by a read that fails.
TEST_F(VaCommOnPtyTest, AHangUpWhileAHandlerRunsIsOfferedAtOnce) {
  comm.Open();
  int failedReads = 0;
  onRx = [&](int) {
    try {
      ReadAll();
    } catch (const EVaCommError&) {
      ++failedReads;
    }
    pty->CloseMaster();
  };
  pty->Send({0xC2});
  ASSERT_TRUE(PumpUntilLogged(2));
  EXPECT_EQ(log, (std::vector<std::string>{"rx 1", "rx 1"}));
  EXPECT_EQ(failedReads, 1);
  app.backend.PumpReal(200);
  EXPECT_EQ(log.size(), 2u) << "offered once";
}

// A real hang-up of the terminal, as a device driver does it when its
// device goes away; the same device then opens again.
TEST_F(VaCommOnPtyTest, TerminalHangUpDoesNotSpinAndTheDeviceOpensAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "TIOCVHANGUP needs root";
  const int probe = pty->OpenSlave();
  ASSERT_GE(probe, 0);
  comm.Open();
  ExpectBytesBothWays();
  ASSERT_EQ(ioctl(probe, TIOCVHANGUP), 0);
  close(probe);
  ExpectQuietHangUp();

  comm.Open();
  ExpectBytesBothWays();
}

// Line errors come with the port event that brings the bytes: the
// received-characters handler runs first.
TEST_F(VaCommOnPtyTest, LineErrorsFollowTheReceivedCharacters) {
  posix_serial_testing::TLineCounters counters;
  posix_serial_testing::SetCounterSource([&](int, posix_serial_testing::TLineCounters& now) {
    now = counters;
    return true;
  });
  comm.Open();
  onRx = [&](int) { ReadAll(); };
  counters.frame = 1;
  counters.parity = 2;
  pty->Send({0x00});
  ASSERT_TRUE(PumpUntilLogged(2));
  EXPECT_EQ(log, (std::vector<std::string>{"rx 1", "error " + std::to_string(CE_FRAME | CE_RXPARITY)}));

  pty->Send({0xE4});  // no new errors: no error event
  ASSERT_TRUE(PumpUntilLogged(3));
  app.backend.PumpReal(100);
  EXPECT_EQ(log.back(), "rx 1");
  EXPECT_EQ(log.size(), 3u);
}

}  // namespace
}  // namespace serial_tests
