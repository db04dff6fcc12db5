// The link service over a real pseudo-terminal against the simulated
// controller: each exchange as the simulator's trace records it, byte for
// byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "link/RSLib.h"
#include "platform/Resources.h"
#include "platform/testing/TestBackend.h"
#include "constants/constants.h"

namespace {

namespace fs = std::filesystem;

// Runs the link service against a simulator in a child process. SetUp points XDG_CONFIG_HOME at a
// fresh directory, where the simulator puts its COM1 link. The service's events are kept as text
// in events_, while Wire reads the bytes back from the simulator's trace.
class LinkSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rotokam-linksim-XXXXXX";
    dir_ = mkdtemp(pattern);
    const char* old = getenv("XDG_CONFIG_HOME");
    if (old) savedXdg_ = old;
    // Must be set before the fork, as the simulator inherits the environment.
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    trace_ = dir_ / "trace.txt";
    StartSimulator();
    RegisterStringTable(constants::StringTable());
    InitializeRSLib();
    link_ = RS232Service;
    link_->SetPortName("COM1");
    link_->OnIdentified = TIdentifiedEvent::Fn([this](TMotorKind k, Word serial) {
      events_.push_back("identified " + std::to_string(k) + " " + std::to_string(serial));
    });
    link_->OnReceived = TReplyEvent::Fn([this] { events_.push_back("received"); });
    link_->OnExecuted = TReplyEvent::Fn([this] { events_.push_back("executed"); });
    link_->OnTimeout = TNotifyEvent::Fn([this](TObject*) { events_.push_back("timeout"); });
    link_->OnLinkError = TLinkErrorEvent::Fn([this](std::int32_t c) { events_.push_back("error " + std::to_string(c)); });
    link_->OnStrayByte = TStrayByteEvent::Fn([this](Byte b) { events_.push_back("stray " + std::to_string(b)); });
  }
  void TearDown() override {
    // The service ends while the simulator still runs, and the directory goes last, since the
    // simulator keeps its trace there.
    FinalizeRSLib();
    // The check matters: kill with -1 would signal every process this user may signal.
    if (sim_ > 0) {
      kill(sim_, SIGTERM);
      int status = 0;
      waitpid(sim_, &status, 0);
    }
    if (savedXdg_.empty())
      unsetenv("XDG_CONFIG_HOME");
    else
      setenv("XDG_CONFIG_HOME", savedXdg_.c_str(), 1);
    fs::remove_all(dir_);
  }

  void StartSimulator() {
    sim_ = fork();
    ASSERT_GE(sim_, 0);
    if (sim_ == 0) {
      // The child leaves by _exit, so it neither runs the test program's exit handlers nor flushes
      // its copied buffers.
      if (!freopen("/dev/null", "r", stdin) || !freopen((dir_ / "sim.out").c_str(), "w", stdout)) _exit(126);
      execl(ROTOKAM_SIM_BINARY, ROTOKAM_SIM_BINARY, "--port", "COM1", "--motor", "stepper", "--serial", "4660",
            "--time-scale", "0.01", "--trace", trace_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    fs::path link = dir_ / "rotokam" / "ports" / "COM1";
    // Polls for up to 2 seconds (200 times 10 ms).
    for (int i = 0; i < 200 && !fs::is_symlink(link); ++i) usleep(10000);
    ASSERT_TRUE(fs::is_symlink(link)) << "the simulator linked COM1";
  }

  // Waits (in real time, at most 3 s) until `count` events have come.
  void Await(size_t count) {
    // `count` is the total since SetUp, not the number of new events. Running out of time is not
    // reported here; it shows when the test compares events_.
    app_.backend.PumpReal(3000, [&] { return events_.size() >= count; });
  }
  // The trace's exchanges: "host> ..." and "ctrl< ..." lines without times.
  std::vector<std::string> Wire() {
    std::ifstream in(trace_);
    std::vector<std::string> out;
    // Group 1 leaves out the time, so "0.12 host> 4A 00 00" becomes "host> 4A 00 00"; other lines
    // are skipped.
    std::regex line(R"(^\s*[0-9.]+ ((host>|ctrl<) .*)$)");
    std::smatch m;
    for (std::string s; std::getline(in, s);)
      if (std::regex_match(s, m, line)) out.push_back(m[1]);
    return out;
  }

  testing_backend::TestApp app_;
  TRS232Service* link_ = nullptr;
  std::vector<std::string> events_;
  fs::path dir_, trace_;
  std::string savedXdg_;
  pid_t sim_ = -1;
};

// Numbers travel low byte first: 1200 is 0x04B0 and goes out as B0 04, and serial 4660 is 0x1234
// and comes back as 34 12. The series step brings two events, received and executed, so the
// awaited total rises from 2 to 4.
TEST_F(LinkSimTest, ExchangesOnTheWire) {
  link_->Connect();
  link_->SendIdentify();
  Await(1);
  link_->SendSetup(10, 0, 3);
  Await(2);
  link_->SendSeriesStepRight(1200);
  Await(4);
  link_->SendRotateLeft(1);
  Await(5);
  link_->SendHalt();
  Await(6);
  // Without this wait, a late event would arrive after the comparison and go unnoticed.
  app_.backend.PumpReal(300);  // nothing else comes: the halted rotation has no report
  EXPECT_EQ(events_, (std::vector<std::string>{"identified 1 4660", "received", "received", "executed", "received",
                                               "received"}));
  // The identify reply arrives a byte at a time, as on a real line.
  EXPECT_EQ(Wire(), (std::vector<std::string>{"host> 4A 00 00", "ctrl< C2", "ctrl< 34", "ctrl< 12",
                                              "host> 4C 90 03", "ctrl< E4", "host> 83 B0 04", "ctrl< E4",
                                              "ctrl< E6", "host> C5 01 00", "ctrl< E4", "host> 33 00 00",
                                              "ctrl< E4"}));
  link_->Disconnect();
}

}  // namespace
