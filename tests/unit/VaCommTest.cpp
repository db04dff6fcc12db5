// The serial component's events and failures over scripted devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Forms.h"
#include "platform/VaComm.h"
#include "platform/testing/FakeSerial.h"
#include "platform/testing/TestBackend.h"

using testing_backend::FakeDevice;
using testing_backend::FakeSerialBus;
using testing_backend::TestApp;

namespace {

// Drives a TVaComm port against a scripted device on a fake bus and checks the events it raises,
// its exceptions and its open or closed state. Typically a test queues bytes, line errors or a
// hang-up on the device and then lets the backend run; the port's handlers append short strings to
// events, which are compared in order. Declaration order matters: device is a reference obtained
// from bus, so bus must come first, and port is destroyed before app and bus.
struct VaCommTest : ::testing::Test {
  FakeSerialBus bus;
  TestApp app;
  FakeDevice& device = bus.Device("COM1");
  TVaComm port{nullptr};
  std::vector<std::string> events;

  // The port is named but left closed, so a test can still replace a handler or make opening fail
  // before it calls Open.
  void SetUp() override {
    port.SetDeviceName("COM1");
    port.OnRxChar = TRxCharEvent::Fn([this](TObject*, int count) { events.push_back("rx " + std::to_string(count)); });
    port.OnError = TCommErrorEvent::Fn([this](TObject*, int errors) { events.push_back("err " + std::to_string(errors)); });
  }
};

TEST_F(VaCommTest, ReceivedCharactersEventCountsWhatWaitsAndErrorsFollowIt) {
  port.Open();
  device.Send({1, 2, 3});
  device.InjectLineErrors(CE_FRAME);
  app.backend.RunPending();
  // The handler read nothing: the bytes are counted again only when new
  // ones arrive.
  app.backend.Advance(500);
  // The three unread bytes still wait, so this single arrival is reported as 3 + 1 = 4: the count
  // is the whole backlog, not just what is new.
  device.Send({4});
  app.backend.Advance(100);
  EXPECT_EQ(events, (std::vector<std::string>{"rx 3", "err 8", "rx 4"}));
}

// Two bytes wait and the handler takes one; the one left brings a second event although nothing
// new arrived. A handler that takes nothing gets no such repeat.
TEST_F(VaCommTest, BytesLeftUnreadAreOfferedAgain) {
  port.OnRxChar = TRxCharEvent::Fn([this](TObject*, int count) {
    events.push_back("rx " + std::to_string(count));
    std::uint8_t b;
    ASSERT_TRUE(port.ReadChar(b));  // takes one byte per event
  });
  port.Open();
  device.Send({0xE4, 0xE6});
  app.backend.RunPending();
  EXPECT_EQ(events, (std::vector<std::string>{"rx 2", "rx 1"}));
}

// The controller answers a command the handler sends before the handler
// has returned: those bytes are offered at once, not left waiting for more.
TEST_F(VaCommTest, BytesArrivingWhileTheHandlerRunsAreOfferedAtOnce) {
  port.OnRxChar = TRxCharEvent::Fn([this](TObject*, int count) {
    events.push_back("rx " + std::to_string(count));
    std::uint8_t b;
    for (int i = 0; i < count; ++i) ASSERT_TRUE(port.ReadChar(b));
    // Only the first event is answered; without this check every event would queue two more bytes
    // and keep the events coming.
    if (events.size() == 1) device.Send({0xE4, 0xE6});  // the answer to what the handler sent
  });
  port.Open();
  device.Send({0xE4});
  app.backend.RunPending();
  EXPECT_EQ(events, (std::vector<std::string>{"rx 1", "rx 2"}));
}

TEST_F(VaCommTest, HandlerMayCloseThePort) {
  port.OnRxChar = TRxCharEvent::Fn([this](TObject*, int) {
    events.push_back("rx");
    port.Close();
  });
  port.Open();
  device.Send({1, 2});
  // Bytes and error are both pending before the run, so the close in the first handler has an
  // error event to suppress.
  device.InjectLineErrors(CE_FRAME);
  app.backend.RunPending();
  EXPECT_EQ(events, (std::vector<std::string>{"rx"})) << "no error event after the port was closed";
  EXPECT_FALSE(port.Active());
  EXPECT_EQ(device.Closes, 1);
  // And it opens again.
  port.Open();
  device.Send({3});
  app.backend.RunPending();
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(VaCommTest, OpenFailuresLeaveThePortClosed) {
  device.OpenFails = true;
  EXPECT_THROW(port.Open(), EVaCommError);
  EXPECT_FALSE(port.Active());
  port.SetDeviceName("COM7");  // no such device
  EXPECT_THROW(port.Open(), EVaCommError);
  EXPECT_FALSE(port.Active());

  port.SetDeviceName("COM1");
  device.OpenFails = false;
  port.Open();
  EXPECT_THROW(port.Open(), EVaCommError) << "already open";
  EXPECT_THROW(port.SetDeviceName("COM2"), EVaCommError) << "the name is refused while open";
  EXPECT_EQ(port.DeviceName(), "COM1");
}

// A closed port reports false, whereas an open one whose device has hung up throws.
TEST_F(VaCommTest, ClosedPortReadsAndWritesNothing) {
  std::uint8_t b = 0;
  EXPECT_FALSE(port.ReadChar(b));
  EXPECT_FALSE(port.WriteChar(0x4A));
  EXPECT_EQ(port.ReadBufUsed(), 0);
  EXPECT_NO_THROW(port.PurgeRead());
  EXPECT_NO_THROW(port.Close());
}

TEST_F(VaCommTest, HungUpDeviceIsOfferedOnceAsAnUnreadableByte) {
  std::vector<std::string> reads;
  port.OnRxChar = TRxCharEvent::Fn([&](TObject*, int count) {
    events.push_back("rx " + std::to_string(count));
    std::uint8_t b;
    try {
      reads.push_back(port.ReadChar(b) ? "byte" : "none");
    } catch (const EVaCommError&) {
      reads.push_back("failed");
    }
  });
  port.Open();
  device.HangUp();
  app.backend.RunPending();
  app.backend.Advance(1000);
  EXPECT_EQ(events, (std::vector<std::string>{"rx 1"}));
  EXPECT_EQ(reads, (std::vector<std::string>{"failed"}));
  std::uint8_t b;
  EXPECT_THROW(port.ReadChar(b), EVaCommError);
  EXPECT_THROW(port.WriteChar(1), EVaCommError);
  EXPECT_NO_THROW(port.PurgeRead()) << "a gone device has nothing to purge";
  // Closed and opened again (the device is back), the port works.
  port.Close();
  port.Open();
  device.Send({9});
  app.backend.RunPending();
  // Both events count 1, so only reads tells the hang-up from the real byte.
  EXPECT_EQ(events, (std::vector<std::string>{"rx 1", "rx 1"}));
  EXPECT_EQ(reads, (std::vector<std::string>{"failed", "byte"}));
}

}  // namespace
