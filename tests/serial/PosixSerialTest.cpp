// The POSIX serial driver on pseudo-terminals: line settings, exclusive
// opening and the lock file, bytes both ways, purging, time-outs, hang-up
// and line errors.
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/posix/PosixSerial.h"
#include "platform/testing/TestBackend.h"
#include "tests/serial/PtyFixture.h"

namespace serial_tests {
namespace {


std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The HDB lock file content for a process.
std::string LockText(pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class LineTest : public ::testing::Test {
 protected:
  LineTest() { folder.Link("COM1", pty.SlavePath()); }
  ~LineTest() override {
    posix_serial_testing::SetCounterSource(nullptr);
    posix_serial_testing::SetSerialInfoIoctl(nullptr);
  }

  std::unique_ptr<ISerialLine> Open(const TSerialSettings& settings = ControllerSettings()) {
    return OpenPosixSerial("COM1", settings);
  }
  // Waits (bounded) until the line has `count` bytes waiting.
  static bool WaitForInput(ISerialLine& line, int count) {
    for (int i = 0; i < 200; ++i) {
      if (line.InQueue() >= count) return true;
      usleep(5000);
    }
    return false;
  }

  TempPortFolder folder;
  PseudoTerminal pty;
};

// --- line settings -----------------------------------------------------------

struct SettingsCase {
  TSerialSettings settings;
  speed_t speed;
  bool odd;      // PARODD: odd parity, or mark with CMSPAR
  bool sticky;   // CMSPAR: mark or space parity
  bool twoStop;  // CSTOPB
};

SettingsCase Case(TVaBaudrate b, TVaParity p, TVaDatabits d, TVaStopbits s, bool check, speed_t speed, bool odd,
                  bool sticky, bool twoStop) {
  TSerialSettings settings;
  settings.Baudrate = b;
  settings.Parity = p;
  settings.Databits = d;
  settings.Stopbits = s;
  settings.ParityCheck = check;
  return {settings, speed, odd, sticky, twoStop};
}

// A pseudo-terminal keeps speed, PARODD, CMSPAR, CSTOPB and the input,
// output and local modes as applied (it drops PARENB and forces CS8; those
// are checked below in SettingBitsOf). The terminal starts in a state
// opposite to the wanted one, so that every flag that must be cleared is
// seen cleared.
TEST_F(LineTest, AppliesTheLineSettingsToTheTerminal) {
  const SettingsCase cases[] = {
      Case(br9600, paOdd, db8, sb1, false, B9600, true, false, false),
      Case(br115200, paEven, db7, sb2, true, B115200, false, false, true),
      Case(br1200, paMark, db8, sb1, false, B1200, true, true, false),
      Case(br300, paSpace, db5, sb15, true, B300, false, true, true),
      Case(br110, paNone, db6, sb1, false, B110, false, false, false),
  };
  const int probe = pty.OpenSlave();
  ASSERT_GE(probe, 0);
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE("speed constant " + std::to_string(c.speed));
    termios messy{};
    ASSERT_EQ(tcgetattr(probe, &messy), 0);
    messy.c_iflag |= IXON | IXOFF | IXANY | IGNPAR | PARMRK | INPCK | ICRNL | ISTRIP;
    messy.c_oflag |= OPOST;
    messy.c_lflag |= ICANON | ECHO | ISIG | IEXTEN | EXTPROC;
    messy.c_cflag |= CRTSCTS | CSTOPB | CMSPAR | PARODD;
    messy.c_cflag &= ~CLOCAL;
    messy.c_cc[VMIN] = 0;
    messy.c_cc[VTIME] = 5;
    ASSERT_EQ(tcsetattr(probe, TCSANOW, &messy), 0);

    auto line = Open(c.settings);
    termios t{};
    ASSERT_EQ(tcgetattr(probe, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
    EXPECT_EQ((t.c_cflag & CMSPAR) != 0, c.sticky);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
    EXPECT_EQ(t.c_cflag & (CRTSCTS | CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | IGNPAR | ICRNL | INLCR | IGNCR | ISTRIP | IGNBRK | BRKINT), 0u);
    EXPECT_EQ(t.c_iflag & (PARMRK | INPCK), tcflag_t(PARMRK | INPCK)) << "marked input, every flagged byte marked";
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN | EXTPROC), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
  close(probe);
}

TEST(SettingBitsTest, MapsParityCharacterSizeAndStopBits) {
  using posix_serial_testing::SettingBitsOf;
  const std::pair<TVaParity, tcflag_t> parities[] = {
      {paNone, 0}, {paOdd, PARENB | PARODD}, {paEven, PARENB}, {paMark, PARENB | PARODD | CMSPAR}, {paSpace, PARENB | CMSPAR}};
  for (const auto& [parity, bits] : parities) {
    TSerialSettings s;
    s.Parity = parity;
    EXPECT_EQ(SettingBitsOf(s).cflag & (PARENB | PARODD | CMSPAR), bits) << "parity " << parity;
  }
  const std::pair<TVaDatabits, tcflag_t> sizes[] = {{db5, CS5}, {db6, CS6}, {db7, CS7}, {db8, CS8}};
  for (const auto& [databits, size] : sizes) {
    TSerialSettings s;
    s.Databits = databits;
    EXPECT_EQ(SettingBitsOf(s).cflag & CSIZE, size) << "data bits " << databits;
  }
  TSerialSettings fourBits;
  fourBits.Databits = db4;
  EXPECT_THROW(SettingBitsOf(fourBits), EVaCommError);
  TSerialSettings oneAndHalfStop;
  oneAndHalfStop.Stopbits = sb15;
  EXPECT_THROW(SettingBitsOf(oneAndHalfStop), EVaCommError);  // only with 5 data bits
}

// --- the adapter's low-latency mode ----------------------------------------------

// One TIOCGSERIAL or TIOCSSERIAL the driver asked for.
struct SerialInfoCall {
  unsigned long request;
  serial_struct info;
  bool onTheDevice;  // made on a descriptor of the port's device
};

// A driver that has the serial settings (as a USB adapter's driver does):
// it hands out `held`, records every request, and answers the setting with
// `setError`; a setting it takes is what it holds from then on.
class SerialInfoDriver {
 public:
  SerialInfoDriver(const std::string& device, serial_struct held, int getError, int setError)
      : held_(held), getError_(getError), setError_(setError) {
    struct stat info {};
    if (stat(device.c_str(), &info) == 0) device_ = info.st_rdev;
    posix_serial_testing::SetSerialInfoIoctl([this](int fd, unsigned long request, serial_struct& info) {
      struct stat opened {};
      calls.push_back({request, request == TIOCSSERIAL ? info : serial_struct{},
                       fstat(fd, &opened) == 0 && opened.st_rdev == device_});
      if (request == TIOCGSERIAL) {
        if (getError_ == 0) info = held_;
        return getError_;
      }
      if (setError_ == 0) held_ = info;
      return setError_;
    });
  }
  const serial_struct& Held() const { return held_; }
  ~SerialInfoDriver() { posix_serial_testing::SetSerialInfoIoctl(nullptr); }
  SerialInfoDriver(const SerialInfoDriver&) = delete;
  SerialInfoDriver& operator=(const SerialInfoDriver&) = delete;
  std::vector<SerialInfoCall> calls;

 private:
  serial_struct held_;
  int getError_;
  int setError_;
  dev_t device_ = 0;
};

serial_struct AdapterSettings(int flags) {
  serial_struct info{};
  info.type = PORT_16550A;
  info.line = 3;
  info.baud_base = 3000000;
  info.close_delay = 50;
  info.closing_wait = 3000;
  info.xmit_fifo_size = 256;
  info.flags = flags;
  return info;
}

bool SameSettings(const serial_struct& a, const serial_struct& b) {
  return a.type == b.type && a.line == b.line && a.baud_base == b.baud_base && a.close_delay == b.close_delay &&
         a.closing_wait == b.closing_wait && a.xmit_fifo_size == b.xmit_fifo_size && a.flags == b.flags &&
         a.custom_divisor == b.custom_divisor;
}

// On opening, the driver asks for low latency: it reads the serial
// settings, adds ASYNC_LOW_LATENCY to the flags and writes them back with
// everything else as read. A driver that refuses either step leaves a port
// that opens and works all the same. Closing puts back the mode that was
// there before: the driver holds the settings the line found.
// The line settings belong to the terminal: a program that uses the port
// beside ROTOKAM without a lock, or after it, finds again what it had set,
// whether the line is closed or just let go. A pseudo-terminal keeps every
// setting but the parity and the character size (it has no wire; it
// reports PARENB cleared and CS8 whatever is asked).
TEST_F(LineTest, PutsBackTheLineSettingsItFoundWhenItCloses) {
  const int other = pty.OpenSlave();
  ASSERT_GE(other, 0);
  termios theirs{};
  ASSERT_EQ(tcgetattr(other, &theirs), 0);
  cfsetispeed(&theirs, B115200);
  cfsetospeed(&theirs, B115200);
  theirs.c_iflag |= ICRNL | IXON;
  theirs.c_oflag |= OPOST | ONLCR;
  theirs.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  theirs.c_cflag |= CRTSCTS | CSTOPB;
  theirs.c_cflag &= ~CLOCAL;
  theirs.c_cc[VMIN] = 0;
  theirs.c_cc[VTIME] = 5;
  ASSERT_EQ(tcsetattr(other, TCSANOW, &theirs), 0);
  ASSERT_EQ(tcgetattr(other, &theirs), 0);
  auto expectTheirs = [&] {
    termios now{};
    ASSERT_EQ(tcgetattr(other, &now), 0);
    EXPECT_EQ(cfgetospeed(&now), B115200);
    EXPECT_EQ(cfgetispeed(&now), B115200);
    EXPECT_EQ(now.c_iflag, theirs.c_iflag);
    EXPECT_EQ(now.c_oflag, theirs.c_oflag);
    EXPECT_EQ(now.c_lflag, theirs.c_lflag);
    EXPECT_EQ(now.c_cflag, theirs.c_cflag);
    EXPECT_EQ(std::vector<cc_t>(now.c_cc, now.c_cc + NCCS), std::vector<cc_t>(theirs.c_cc, theirs.c_cc + NCCS));
  };
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "let go");
    auto line = Open();
    termios ours{};
    ASSERT_EQ(tcgetattr(other, &ours), 0);
    ASSERT_EQ(cfgetospeed(&ours), B9600) << "the line did not take its settings";
    if (closed) line->Close();
    line.reset();
    expectTheirs();
  }
  close(other);
}

TEST_F(LineTest, AsksTheDriverForLowLatencyAndOpensWhenRefused) {
  constexpr int kOtherFlags = ASYNC_SKIP_TEST | ASYNC_SPD_HI;
  struct Case {
    const char* what;
    int heldFlags;
    int getError;
    int setError;
    bool sets;  // a TIOCSSERIAL is asked for
  };
  const Case cases[] = {
      {"the driver takes it", kOtherFlags, 0, 0, true},
      {"no serial settings at all", kOtherFlags, ENOTTY, 0, false},
      {"settings refused to this user", kOtherFlags, 0, EPERM, true},
      {"settings refused as invalid", kOtherFlags, 0, EINVAL, true},
      {"settings not there to write", kOtherFlags, 0, ENOTTY, true},
      {"low latency already on", kOtherFlags | ASYNC_LOW_LATENCY, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SerialInfoDriver driver(pty.SlavePath(), AdapterSettings(c.heldFlags), c.getError, c.setError);
    std::unique_ptr<ISerialLine> line;
    ASSERT_NO_THROW(line = Open());
    ASSERT_EQ(driver.calls.size(), c.sets ? 2u : 1u);
    EXPECT_EQ(driver.calls[0].request, static_cast<unsigned long>(TIOCGSERIAL));
    for (const SerialInfoCall& call : driver.calls) EXPECT_TRUE(call.onTheDevice);
    if (c.sets) {
      EXPECT_EQ(driver.calls[1].request, static_cast<unsigned long>(TIOCSSERIAL));
      EXPECT_TRUE(SameSettings(driver.calls[1].info, AdapterSettings(c.heldFlags | ASYNC_LOW_LATENCY)))
          << "flags written: 0x" << std::hex << driver.calls[1].info.flags;
    }
    pty.Send({0x42});
    ASSERT_TRUE(WaitForInput(*line, 1));
    ASSERT_TRUE(line->Write(0x24, 1000));
    EXPECT_EQ(pty.Receive(1), std::vector<std::uint8_t>{0x24});

    const std::size_t atOpen = driver.calls.size();
    line->Close();
    for (const SerialInfoCall& call : driver.calls) EXPECT_TRUE(call.onTheDevice);
    EXPECT_TRUE(SameSettings(driver.Held(), AdapterSettings(c.heldFlags)))
        << "flags held after closing: 0x" << std::hex << driver.Held().flags;
    // Only a mode the line turned on is turned off again; a refusal is not
    // asked again.
    const bool turnedOn = c.sets && c.setError == 0;
    EXPECT_EQ(driver.calls.size() - atOpen, turnedOn ? 2u : 0u);
    line.reset();
    EXPECT_EQ(driver.calls.size() - atOpen, turnedOn ? 2u : 0u) << "closed once";
  }

  // An opening that fails after the request (settings the device cannot
  // do) puts the mode back too.
  SerialInfoDriver driver(pty.SlavePath(), AdapterSettings(kOtherFlags), 0, 0);
  TSerialSettings fourBits = ControllerSettings();
  fourBits.Databits = db4;
  EXPECT_THROW(Open(fourBits), EVaCommError);
  EXPECT_GE(driver.calls.size(), 2u) << "the request came before the failure";
  EXPECT_TRUE(SameSettings(driver.Held(), AdapterSettings(kOtherFlags)))
      << "flags held after the failed opening: 0x" << std::hex << driver.Held().flags;
}

// A pseudo-terminal has no serial settings: the request is refused there
// for real, and the port opens.
TEST_F(LineTest, OpensAPseudoTerminalThatRefusesLowLatency) {
  const int probe = pty.OpenSlave();
  ASSERT_GE(probe, 0);
  serial_struct info{};
  ASSERT_NE(ioctl(probe, TIOCGSERIAL, &info), 0) << "this pseudo-terminal has serial settings";
  close(probe);
  auto line = Open();
  pty.Send({0x42});
  ASSERT_TRUE(WaitForInput(*line, 1));
}

// --- exclusive use -------------------------------------------------------------

TEST_F(LineTest, SecondOpeningIsRefusedUntilTheFirstCloses) {
  const int probe = pty.OpenSlave();
  ASSERT_GE(probe, 0);
  auto first = Open();
  int exclusive = 0;
  ASSERT_EQ(ioctl(probe, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);

  // In this process (a root process passes TIOCEXCL, so the flock decides).
  try {
    Open();
    ADD_FAILURE() << "opened twice";
  } catch (const EVaCommError& e) {
    EXPECT_TRUE(Mentions(e.what(), "in use"));
  }
  // In another process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      OpenPosixSerial("COM1", ControllerSettings());
    } catch (const EVaCommError& e) {
      _exit(std::string(e.what()).find("in use") != std::string::npos ? 0 : 2);
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other process opened the port; 2: refused for another reason";

  first->Close();
  ASSERT_EQ(ioctl(probe, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "TIOCEXCL must not outlive the line";
  EXPECT_NO_THROW(Open());
  close(probe);
}

// A process that has ended: its number is free (for a while).
pid_t DeadProcess() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST_F(LineTest, LockFileIsMadeAndRemovedAndStaleLocksAreReplaced) {
  const std::string lockFile = folder.LockFileOf(pty);
  const std::pair<const char*, std::string> earlier[] = {
      {"no lock", ""}, {"stale lock", LockText(DeadProcess())}, {"empty lock", "\n"}};
  for (const auto& [what, text] : earlier) {
    SCOPED_TRACE(what);
    if (!text.empty()) WriteFile(lockFile, text);
    auto line = Open();
    EXPECT_EQ(ReadFile(lockFile), LockText(getpid()));
    line->Close();
    EXPECT_FALSE(std::filesystem::exists(lockFile));
  }
}

TEST_F(LineTest, LiveForeignLockRefusesTheOpening) {
  const std::string lockFile = folder.LockFileOf(pty);
  const pid_t owner = getppid();  // alive, and not this process
  WriteFile(lockFile, LockText(owner));
  const int before = OpenDescriptors();
  try {
    Open();
    ADD_FAILURE() << "opened a port locked by process " << owner;
  } catch (const EVaCommError& e) {
    EXPECT_TRUE(Mentions(e.what(), "in use"));
    EXPECT_TRUE(Mentions(e.what(), "process " + std::to_string(owner)));
  }
  EXPECT_EQ(ReadFile(lockFile), LockText(owner)) << "someone else's lock must stay";
  EXPECT_EQ(OpenDescriptors(), before);
  // The device's flock was given back too: once the lock is gone, it opens.
  std::filesystem::remove(lockFile);
  EXPECT_NO_THROW(Open());
}

TEST_F(LineTest, LockFileThatCannotBeMadeIsNoError) {
  posix_serial_testing::SetLockFolder(folder.Root() + "/no-such-folder");
  auto line = Open();
  pty.Send({0x42});
  ASSERT_TRUE(WaitForInput(*line, 1));
}

// --- bytes -----------------------------------------------------------------

TEST_F(LineTest, CarriesEveryByteValueBothWaysUntranslated) {
  auto line = Open();
  std::uint8_t value = 0;
  EXPECT_FALSE(line->Read(value)) << "nothing is waiting yet";

  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::uint8_t b : all) ASSERT_TRUE(line->Write(b, 1000));
  EXPECT_EQ(pty.Receive(all.size()), all);

  pty.Send(all);
  ASSERT_TRUE(WaitForInput(*line, 256));
  EXPECT_EQ(line->InQueue(), 256);
  std::vector<std::uint8_t> got;
  while (line->Read(value)) got.push_back(value);
  EXPECT_EQ(got, all);
  EXPECT_EQ(line->InQueue(), 0);
}

// The terminal layer's marks, read back however the reads split them: a
// byte 0xFF comes doubled, a break as 0xFF 0x00 0x00.
TEST(MarkedInputTest, ReadsBackDoubledBytesAndMarksAcrossReads) {
  struct Case {
    std::vector<std::vector<std::uint8_t>> reads;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {{{0xC2, 0x34, 0x12}}, {0xC2, 0x34, 0x12}},
      {{{0xC2, 0xFF, 0xFF, 0x12}}, {0xC2, 0xFF, 0x12}},
      {{{0xC2, 0xFF}, {0xFF, 0x12}}, {0xC2, 0xFF, 0x12}},
      {{{0xFF, 0x00, 0x00, 0xE6}}, {0x00, 0xE6}},
      {{{0xFF}, {0x00}, {0x00}, {0xE6}}, {0x00, 0xE6}},
      {{{0xFF, 0x00}, {0xFF}}, {0xFF}},
      {{{0xFF, 0xFF, 0xFF, 0xFF}}, {0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    posix_serial_testing::TMarkedInput input;
    std::vector<std::uint8_t> got;
    for (const auto& read : c.reads) {
      input.Feed(read.data(), read.size());
      std::uint8_t value = 0;
      while (input.Take(value)) got.push_back(value);
    }
    EXPECT_EQ(got, c.bytes) << "case " << (&c - cases);
  }
  // A mark cut off by a purge is forgotten with the bytes.
  posix_serial_testing::TMarkedInput input;
  const std::uint8_t start[] = {0x41, 0xFF};
  input.Feed(start, 2);
  input.Clear();
  const std::uint8_t next[] = {0x42};
  input.Feed(next, 1);
  std::uint8_t value = 0;
  ASSERT_TRUE(input.Take(value));
  EXPECT_EQ(value, 0x42);
  EXPECT_EQ(input.Size(), 0u);
}

TEST_F(LineTest, PurgeDiscardsWaitingInput) {
  auto line = Open();
  pty.Send({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  ASSERT_TRUE(WaitForInput(*line, 10));
  line->PurgeInput();
  EXPECT_EQ(line->InQueue(), 0);
  std::uint8_t value = 0;
  EXPECT_FALSE(line->Read(value));
  // A pseudo-terminal passes output on at once, so there is nothing to see
  // of an output purge; it must simply work.
  EXPECT_NO_THROW(line->PurgeOutput());
}

// Nobody reads the far side: the output queue fills and a write gives up
// after its time-out, without raising.
TEST_F(LineTest, WriteGivesUpAfterItsTimeoutWhenTheQueueIsFull) {
  auto line = Open();
  int written = 0;
  for (; written < 1'000'000; ++written) {
    if (!line->Write(0x55, 0)) break;
  }
  ASSERT_LT(written, 1'000'000) << "the output queue never filled";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(line->Write(0x55, 100));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(waited.count(), 90);
  EXPECT_LT(waited.count(), 1000);
  EXPECT_FALSE(line->HungUp());
}

// --- hang-up -----------------------------------------------------------------

// What a hung-up line does: reads and writes raise, purges do nothing,
// nothing is waiting and no line error comes.
void ExpectHungUp(ISerialLine& line) {
  std::uint8_t value = 0;
  try {
    line.Read(value);
    ADD_FAILURE() << "read from a hung-up device";
  } catch (const EVaCommError& e) {
    EXPECT_TRUE(Mentions(e.what(), "hung up"));
  }
  EXPECT_TRUE(line.HungUp());
  EXPECT_THROW(line.Write(0x4A, 100), EVaCommError);
  EXPECT_NO_THROW(line.PurgeInput());
  EXPECT_NO_THROW(line.PurgeOutput());
  EXPECT_EQ(line.InQueue(), 0);
  EXPECT_EQ(line.TakeLineErrors(), 0);
}

TEST_F(LineTest, AfterHangUpReadsAndWritesRaiseAndPurgesDoNothing) {
  auto line = Open();
  pty.CloseMaster();
  ExpectHungUp(*line);
}

TEST_F(LineTest, WriteFindsTheHangUpToo) {
  auto line = Open();
  pty.CloseMaster();
  EXPECT_THROW(line->Write(0x4A, 100), EVaCommError);
  EXPECT_TRUE(line->HungUp());
}

// The watch stops at once when the device hangs up: the handler sees that
// one event (and the line already reports the hang-up), then no more. A
// watch left enabled would make the test backend's pump spin and throw.
TEST_F(LineTest, StopsWatchingAtHangUpAfterOneEvent) {
  testing_backend::TestApp app;
  auto line = Open();
  std::vector<bool> hungUpAtEvent;
  line->SetEventHandler([&] {
    hungUpAtEvent.push_back(line->HungUp());
    std::uint8_t value = 0;
    if (!line->HungUp())
      while (line->Read(value)) {
      }
  });
  line->SetWatching(true);
  pty.Send({0x10});
  ASSERT_TRUE(app.backend.PumpReal(2000, [&] { return !hungUpAtEvent.empty(); }));

  pty.CloseMaster();
  ASSERT_TRUE(app.backend.PumpReal(2000, [&] { return hungUpAtEvent.size() >= 2; }));
  app.backend.PumpReal(200);
  EXPECT_EQ(hungUpAtEvent, (std::vector<bool>{false, true}));
  line->SetWatching(true);  // asking again changes nothing: the device is gone
  app.backend.PumpReal(200);
  EXPECT_EQ(hungUpAtEvent.size(), 2u);
}

// A real hang-up of the terminal, as a driver does it when its device goes
// away: the device is let go at the hang-up, before the line is closed (a
// USB adapter plugged in again gets its old name only when nobody holds
// it), and the line stays hung up until it is closed.
TEST_F(LineTest, LetsTheDeviceGoAtTheHangUp) {
  if (geteuid() != 0) GTEST_SKIP() << "TIOCVHANGUP needs root";
  testing_backend::TestApp app;
  auto line = Open();
  int events = 0;
  line->SetEventHandler([&] { ++events; });
  line->SetWatching(true);
  const int probe = pty.OpenSlave();
  ASSERT_GE(probe, 0);
  ASSERT_EQ(ioctl(probe, TIOCVHANGUP), 0);
  close(probe);
  ASSERT_TRUE(app.backend.PumpReal(2000, [&] { return events > 0; }));

  EXPECT_EQ(DescriptorsOn(pty.SlavePath()), 0);
  EXPECT_FALSE(std::filesystem::exists(folder.LockFileOf(pty)));
  std::unique_ptr<ISerialLine> next;
  EXPECT_NO_THROW(next = Open()) << "the device is still held";

  ExpectHungUp(*line);
  // Closing the hung-up line leaves alone the device opened since.
  line->Close();
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::filesystem::exists(folder.LockFileOf(pty)));
  ASSERT_TRUE(next->Write(0x4A, 1000));
  EXPECT_EQ(pty.Receive(1), std::vector<std::uint8_t>{0x4A});
}

// Closing from inside the watch's own callback releases the device at once.
TEST_F(LineTest, ClosesFromInsideItsOwnEvent) {
  testing_backend::TestApp app;
  auto line = Open();
  int events = 0;
  bool reopened = false;
  line->SetEventHandler([&] {
    ++events;
    line->Close();
    reopened = OpenPosixSerial("COM1", ControllerSettings()) != nullptr;
  });
  line->SetWatching(true);
  pty.Send({1, 2, 3});
  ASSERT_TRUE(app.backend.PumpReal(2000, [&] { return events > 0; }));
  pty.Send({4});
  app.backend.PumpReal(200);
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(reopened);
  EXPECT_FALSE(std::filesystem::exists(folder.LockFileOf(pty)));
}

// --- line errors -----------------------------------------------------------

// The driver's counters are cumulative; each counter that moved since the
// last look gives its flag once.
TEST_F(LineTest, LineErrorsAreTheCountersThatMoved) {
  posix_serial_testing::TLineCounters counters{3, 5, 7, 11, 13};  // what the driver counted before
  posix_serial_testing::SetCounterSource([&](int, posix_serial_testing::TLineCounters& now) {
    now = counters;
    return true;
  });
  auto line = Open();
  EXPECT_EQ(line->TakeLineErrors(), 0) << "errors from before the opening are not reported";

  using Counters = posix_serial_testing::TLineCounters;
  const std::pair<int Counters::*, int> cases[] = {{&Counters::frame, CE_FRAME},
                                                   {&Counters::parity, CE_RXPARITY},
                                                   {&Counters::overrun, CE_OVERRUN},
                                                   {&Counters::bufOverrun, CE_RXOVER},
                                                   {&Counters::brk, CE_BREAK}};
  for (const auto& [counter, flag] : cases) {
    counters.*counter += 2;
    EXPECT_EQ(line->TakeLineErrors(), flag);
    EXPECT_EQ(line->TakeLineErrors(), 0) << "reported once";
  }
  counters.frame++;
  counters.parity++;
  counters.brk++;
  EXPECT_EQ(line->TakeLineErrors(), CE_FRAME | CE_RXPARITY | CE_BREAK);
}

TEST_F(LineTest, PseudoTerminalWithoutCountersReportsNoLineErrors) {
  auto line = Open();  // a pseudo-terminal has no TIOCGICOUNT
  pty.Send({0x00});
  ASSERT_TRUE(WaitForInput(*line, 1));
  EXPECT_EQ(line->TakeLineErrors(), 0);
}

}  // namespace
}  // namespace serial_tests
