// The built rotokam-sim on a real pseudo-terminal, seen from the host's side:
// the COM link, the replies and their timing, the stdin commands, faults,
// the trace and the way it ends. Every wait is bounded.
#include "Controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The parent's environment; SimProcess copies it for the child entry by entry, except
// XDG_CONFIG_HOME.
extern char** environ;

namespace rotosim {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The cast drops the fraction, so 99.9 ms counts as 99. A lower bound checked against this needs a
// little slack.
long msSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Gives the link's target as written, without following it. A missing path or one that is not a
// link gives an empty string, so a comparison with an expected target fails by itself. readlink
// adds no terminating zero, hence the explicit length.
std::string readLinkOf(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// lstat looks at the entry itself, so a link whose pty is gone still counts as existing. With stat
// such a leftover would look removed, and the tests for the link's removal would prove nothing.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The wire lines of a trace, each with its time in microseconds and its
// text after the time ("host> 4A 00 00", "ctrl< C1").
std::vector<std::pair<Micros, std::string>> wireLines(const std::string& trace) {
    // A line reading "1.002500 host> 4A 00 00" gives 1 * 1'000'000 + 2500 = 1002500 and "host> 4A
    // 00 00". Lines of another form, such as "note:" lines, do not match and are skipped.
    static const std::regex wire(R"( *(\d+)\.(\d{6}) (host>|ctrl<) (.*))");
    std::istringstream in(slurp(trace));
    std::vector<std::pair<Micros, std::string>> lines;
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_match(text, m, wire))
            lines.emplace_back(std::stoll(m[1]) * 1'000'000 + std::stoll(m[2]), m[3].str() + " " + m[4].str());
    }
    return lines;
}

// A fresh folder, removed with its contents on destruction. If it could not be made the path is
// empty, which SimTest::SetUp checks. As a fixture member it outlives the simulators and hosts
// that are locals of a test body.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/rotokam-sim-test-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        if (::mkdtemp(tmpl)) path_ = tmpl;
    }
    ~TempDir() {
        // With an error code remove_all reports a failure there, where the plain overload would
        // throw out of the destructor.
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The simulator as a child process, with its stdin and stdout on pipes (or
// stdin at /dev/null) and its stderr in a file.
class SimProcess {
public:
    // The tests fill this by position ({args, stdinDevNull, env, stdinPath}), so the order of the
    // fields matters. A non-empty stdinPath wins over stdinDevNull.
    struct Setup {
        std::vector<std::string> args;
        bool stdinDevNull = false;
        std::vector<std::string> env;  // extra NAME=VALUE entries
        std::string stdinPath;         // a terminal to read commands from
    };

    // Spawns the child and keeps the write end of its stdin and the read end of its stdout. The
    // file actions run in the child in the order they are added: descriptors 0 to 2 are set up
    // first, then the pipe ends are closed. A failure leaves pid_ at -1, which started() reports.
    SimProcess(const Setup& setup, const std::string& stderrPath) : stderrPath_(stderrPath) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (!setup.stdinPath.empty())
            posix_spawn_file_actions_addopen(&fa, 0, setup.stdinPath.c_str(), O_RDWR | O_NOCTTY, 0);
        else if (setup.stdinDevNull) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        else posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child has to drop all four originals. If it kept the write end of its own stdin, it
        // would never see end of input when closeStdin() closes the end held here.
        for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);

        // argv holds pointers into these strings, so the vector must be complete before the first
        // pointer is taken; growing it later could move them. The same goes for envStrings and
        // envp.
        std::vector<std::string> argStrings{ROTOKAM_SIM_BINARY};
        argStrings.insert(argStrings.end(), setup.args.begin(), setup.args.end());
        std::vector<char*> argv;
        for (auto& a : argStrings) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings;
        // The caller's own setting must not decide where a test's link goes, and a test that
        // passes its own XDG_CONFIG_HOME must not end up with two entries of that name. 16 is the
        // length of the name with its equals sign.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0) envStrings.emplace_back(*e);
        envStrings.insert(envStrings.end(), setup.env.begin(), setup.env.end());
        std::vector<char*> envp;
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);

        // posix_spawn takes argv[0] as a path, without a PATH search, and returns its error
        // instead of setting errno. pid_ is not to be relied on after a failure, so it is set back
        // to -1.
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        // These two ends are marked close-on-exec, so that a simulator started later does not
        // inherit them. A stray copy of the write end would keep this child's stdin open after
        // closeStdin().
        stdin_ = in[1];
        stdout_ = out[0];
        ::fcntl(stdin_, F_SETFD, FD_CLOEXEC);
        ::fcntl(stdout_, F_SETFD, FD_CLOEXEC);
        // The child reads its stdin from elsewhere here, so the pipe's write end has no use and
        // command() cannot be used.
        if (setup.stdinDevNull || !setup.stdinPath.empty()) closeStdin();
    }
    // Kills and reaps a child that is still there, so a failed test leaves neither a running
    // simulator nor a zombie. A child already reaped is not signalled, since its pid may belong to
    // another process by then.
    ~SimProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        closeStdin();
        if (stdout_ >= 0) ::close(stdout_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line on stdout, or nothing within the timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 3000ms) {
        // The deadline is fixed once, so output that trickles in without a newline cannot stretch
        // the wait.
        const auto until = Clock::now() + timeout;
        for (;;) {
            // Buffered text comes before the clock: when one read brought two lines, the second
            // call returns its line without polling.
            if (auto eol = outBuffer_.find('\n'); eol != std::string::npos) {
                std::string line = outBuffer_.substr(0, eol);
                outBuffer_.erase(0, eol + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            // A timeout and an interrupted poll both go round again, and the deadline check above
            // decides whether to stop.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(stdout_, buf, sizeof buf);
            // End of output gives nothing at once, without waiting for the timeout. Loops that
            // read until there are no more lines end here. Text after the last newline is not
            // returned as a line.
            if (n <= 0) return std::nullopt;
            outBuffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // "rotokam-sim: COM1 -> /dev/pts/5" gives "/dev/pts/5".
    std::optional<std::string> readLinkLine(std::chrono::milliseconds timeout = 3000ms) {
        // Takes exactly one line off stdout, whatever it is. A line of another form is used up and
        // recorded as a failure, so a test has to read expected messages such as "hung up" with
        // readLine() first.
        auto line = readLine(timeout);
        if (!line) return std::nullopt;
        static const std::regex re(R"(rotokam-sim: COM\d+ -> (/dev/pts/\d+))");
        std::smatch m;
        if (!std::regex_match(*line, m, re)) {
            ADD_FAILURE() << "unexpected stdout line: " << *line;
            return std::nullopt;
        }
        return m[1].str();
    }

    // Returns void because ASSERT_EQ needs it. A failed write marks the test as failed but ends
    // only this function, not the test body.
    void command(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Can be called again: the descriptor is reset to -1, so the destructor does not close it a
    // second time.
    void closeStdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    // Exit status, or nothing when it did not end within the timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = 3000ms) {
        // Polls every 5 ms, because a blocking waitpid would have no time limit. Death by a signal
        // gives 128 plus its number, so an unhandled SIGTERM (15) shows as 143 and not as a clean
        // 0. Once a status is returned the child is reaped, and a second call would only run out
        // its timeout.
        const auto until = Clock::now() + timeout;
        while (Clock::now() < until) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    // When the child has ended, this reaps it and drops the status, so waitExit() can no longer
    // report one.
    bool running() {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
        return !exited_;
    }
    // Since stderr goes to a file, it can be read at any time, more than once, and the child
    // cannot block on a full pipe.
    std::string stderrText() const { return slurp(stderrPath_); }

private:
    pid_t pid_ = -1;
    // Set once waitpid has reaped the child; from then on pid_ must not be signalled.
    bool exited_ = false;
    int stdin_ = -1;
    int stdout_ = -1;
    // Bytes read from stdout but not yet returned as a line.
    std::string outBuffer_;
    std::string stderrPath_;
};

// The host's end of the line: the COM link opened like the program opens it.
class Host {
public:
    // Sets 9600 baud, 8 data bits, odd parity and one stop bit. With the start bit that makes 11
    // bits a byte, and 11 / 9600 s is the 1.146 ms the pacing tests count with. The parity flags
    // are set after cfmakeraw because it clears PARENB. A failed open leaves fd_ at -1 for
    // isOpen().
    explicit Host(const std::string& path) {
        // O_NOCTTY keeps the pty from becoming the test's controlling terminal. O_CLOEXEC keeps a
        // simulator spawned later from holding the port open after close().
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        t.c_iflag &= ~static_cast<tcflag_t>(INPCK | IGNPAR | PARMRK | IXOFF | IXANY);
        t.c_cflag |= CS8 | PARENB | PARODD | CREAD | CLOCAL;
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        ::cfsetispeed(&t, B9600);
        ::cfsetospeed(&t, B9600);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    ~Host() { close(); }
    // Can be called again, as the destructor does after an explicit close.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // A frame as the host sends it: three one-byte writes.
    void send(std::initializer_list<std::uint8_t> bytes) {
        // A failed write leaves only send(), so the caller goes on and fails at its next read.
        for (std::uint8_t b : bytes) ASSERT_EQ(::write(fd_, &b, 1), 1);
    }

    // Up to `count` bytes, whatever came within the timeout.
    Bytes read(std::size_t count, std::chrono::milliseconds timeout = 2000ms) {
        Bytes got;
        const auto until = Clock::now() + timeout;
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            // A hang-up ends the read early, with the bytes that came before it.
            if (p.revents & (POLLHUP | POLLERR)) break;
            std::uint8_t buf[256];
            // Asks for no more than is still missing, so further bytes stay queued for the next
            // call. That lets a test read an acknowledgement and the report after it separately.
            // Asking for one byte more than expected makes the call use its full timeout, which
            // shows that nothing follows.
            const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, count - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    // Up to `count` bytes with the time each was read; bytes that came in one
    // read share its time.
    std::vector<std::pair<Clock::time_point, std::uint8_t>> readTimed(std::size_t count,
                                                                     std::chrono::milliseconds timeout) {
        // Can return more than `count` bytes, since each read takes up to 64. The tests compare
        // the exact size, so a surplus byte in the last read shows up as a failure.
        std::vector<std::pair<Clock::time_point, std::uint8_t>> got;
        const auto until = Clock::now() + timeout;
        while (got.size() < count && Clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            std::uint8_t buf[64];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            // Taken after the read, so a byte's time can be late but never early. The "not before"
            // checks on these times rest on that.
            const auto at = Clock::now();
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) got.emplace_back(at, buf[i]);
        }
        return got;
    }

    // True when the line hung up within the timeout.
    bool hungUp(std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
        while (Clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                if (p.revents & POLLHUP) return true;
                // Bytes still waiting are read and thrown away one at a time, so this is for when
                // the rest of the input no longer matters. End of file and EIO both count as a
                // hang-up, besides POLLHUP.
                std::uint8_t b;
                const ssize_t n = ::read(fd_, &b, 1);
                if (n == 0 || (n < 0 && errno == EIO)) return true;
            }
        }
        return false;
    }

private:
    int fd_ = -1;
};

// Each test gets its own temporary folder and port folder, so simulators of tests running side by
// side do not compete for one COM1 link.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        // Only the name is set; the folder is not created here. A test that needs an entry in it
        // beforehand makes the folder itself, otherwise that is left to the simulator.
        ports_ = dir_.path() + "/ports";
        link_ = ports_ + "/COM1";
    }

    // Starts the simulator on the test's port folder and waits for its link.
    std::unique_ptr<SimProcess> start(std::vector<std::string> args, bool stdinDevNull = false) {
        // Goes in front, so the test's own options follow it on the command line.
        args.insert(args.begin(), {"--ports-dir", ports_});
        auto sim = std::make_unique<SimProcess>(SimProcess::Setup{args, stdinDevNull, {}, {}}, dir_.path() + "/stderr");
        EXPECT_TRUE(sim->started());
        // Tests open link_ right after start(), so they depend on this line being printed once the
        // link is in place. The checks are EXPECT because a function that returns a value cannot
        // use ASSERT; after a failure the simulator is still returned and pts_ is empty.
        pts_ = sim->readLinkLine().value_or("");
        EXPECT_FALSE(pts_.empty()) << "no link line; stderr: " << sim->stderrText();
        return sim;
    }

    TempDir dir_;
    std::string ports_;
    std::string link_;
    // The pty named at start(). It is not updated when the simulator reconnects on a new one.
    std::string pts_;
};

struct IdentifyCase {
    const char* name;
    std::vector<std::string> args;
    Bytes reply;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// IdentifyCase. Without it a failure message would show the raw bytes of the struct.
void PrintTo(const IdentifyCase& c, std::ostream* os) { *os << c.name; }

class SimIdentify : public SimTest, public ::testing::WithParamInterface<IdentifyCase> {};

TEST_P(SimIdentify, RepliesKindAndSerialOverThePty) {
    auto sim = start(GetParam().args);
    Host host(link_);
    ASSERT_TRUE(host.isOpen());
    host.send({0x4A, 0x00, 0x00});
    // Four bytes are asked for where three are due, so the read lasts the full 300 ms and would
    // catch a fourth.
    EXPECT_EQ(host.read(4, 300ms), GetParam().reply) << "three bytes, nothing more";
}

// The kind byte comes first, then the serial with its low byte first: 4660 is 0x1234 and gives 34
// 12. 65535 is the largest serial that fits the two bytes.
INSTANTIATE_TEST_SUITE_P(
    Motors, SimIdentify,
    ::testing::Values(IdentifyCase{"Dc", {"--motor", "dc", "--serial", "4660"}, {0xC1, 0x34, 0x12}},
                      IdentifyCase{"Stepper", {"--motor", "stepper", "--serial", "0"}, {0xC2, 0x00, 0x00}},
                      IdentifyCase{"Unknown", {"--motor", "unknown", "--serial", "7"}, {0x00, 0x07, 0x00}},
                      IdentifyCase{"KindByte", {"--kind-byte", "0x55", "--serial", "65535"}, {0x55, 0xFF, 0xFF}}),
    [](const ::testing::TestParamInfo<IdentifyCase>& info) { return std::string(info.param.name); });

TEST_F(SimTest, MotionsEndAfterTheModelledTimeScaled) {
    struct Case { const char* what; Bytes setup; Bytes motion; long expectedMs; };
    // --time-scale 0.1: speed 10 makes a turn 0.2 s
    const Case cases[] = {
        {"step of half a turn", {0x4C, 0x90, 0x00}, {0x81, 0xC0, 0x12}, 100},
        {"series step with 2 s photo", {0x4C, 0x92, 0x01}, {0xC3, 0x00, 0x00}, 200},
        {"rotation of 0 turns", {0x4C, 0x90, 0x00}, {0x85, 0x00, 0x00}, 0},
        {"rotation of 1 turn at speed 6", {0x4C, 0x50, 0x00}, {0xC5, 0x01, 0x00}, 1000},
    };
    auto sim = start({"--time-scale", "0.1"});
    Host host(link_);
    ASSERT_TRUE(host.isOpen());
    for (const Case& k : cases) {
        host.send({k.setup[0], k.setup[1], k.setup[2]});
        ASSERT_EQ(host.read(1, 500ms), Bytes{0xE4}) << k.what;
        // The clock starts before the frame is written, so the measured time includes sending it
        // and both replies. For the half turn 95 to 250 ms is accepted; for 0 turns only the upper
        // limit of 150 ms counts.
        const auto sent = Clock::now();
        host.send({k.motion[0], k.motion[1], k.motion[2]});
        EXPECT_EQ(host.read(1, 500ms), Bytes{0xE4}) << k.what;
        // Waits a second beyond the expected time, so a late report fails on its measured time
        // below and not as a missing byte.
        EXPECT_EQ(host.read(1, std::chrono::milliseconds(k.expectedMs + 1000)), Bytes{0xE6}) << k.what;
        const long took = msSince(sent);
        EXPECT_GE(took, k.expectedMs - 5) << k.what;
        EXPECT_LE(took, k.expectedMs + 150) << k.what;
    }
}

TEST_F(SimTest, HaltedRotationGetsAcknowledgementAndNoExecutionReport) {
    auto sim = start({"--time-scale", "0.02"});  // a turn at speed 1: 400 ms
    Host host(link_);
    ASSERT_TRUE(host.isOpen());
    host.send({0x4C, 0x00, 0x00});
    ASSERT_EQ(host.read(1, 500ms), Bytes{0xE4});
    host.send({0x85, 0x01, 0x00});
    ASSERT_EQ(host.read(1, 500ms), Bytes{0xE4});
    std::this_thread::sleep_for(50ms);
    host.send({0x33, 0x00, 0x00});
    EXPECT_EQ(host.read(1, 300ms), Bytes{0xE4});
    // The halt comes about 50 ms into a turn of 400 ms. Another 700 ms of silence goes well past
    // the moment the report would have been due.
    EXPECT_EQ(host.read(1, 700ms), Bytes{}) << "no 0xE6 after a halt";
}

TEST_F(SimTest, FrameArrivingOneByteAtATimeIsAnsweredAfterItsThirdByte) {
    auto sim = start({"--motor", "dc", "--serial", "258"});
    Host host(link_);
    ASSERT_TRUE(host.isOpen());
    host.send({0x4A});
    // 100 ms of silence after the first byte and again after the second shows that an incomplete
    // frame gets no early answer. The serial 258 is 0x0102, so the reply ends in 02 01.
    EXPECT_EQ(host.read(1, 100ms), Bytes{});
    host.send({0x00});
    EXPECT_EQ(host.read(1, 100ms), Bytes{});
    host.send({0x00});
    EXPECT_EQ(host.read(3, 500ms), (Bytes{0xC1, 0x02, 0x01}));
}

TEST_F(SimTest, HostThatOpensAndWritesWhileTheSimulatorIsBusyIsAnswered) {
    // The open and the frame wait in the same poll: the frame must count as
    // coming from an open port, not be answered into a closed one.
    auto sim = start({"--motor", "dc", "--serial", "9"});
    // Stopped before the port is opened. The kernel queues the host's bytes in the pty meanwhile,
    // so on SIGCONT the simulator finds the open and the frame together.
    ASSERT_EQ(::kill(sim->pid(), SIGSTOP), 0);
    Host host(link_);
    ASSERT_TRUE(host.isOpen());
    host.send({0x4A, 0x00, 0x00});
    ASSERT_EQ(::kill(sim->pid(), SIGCONT), 0);
    EXPECT_EQ(host.read(3, 1000ms), (Bytes{0xC1, 0x09, 0x00}));
}

TEST_F(SimTest, ManualMovesAndRawBytesFromStdin) {
    auto sim = start({});
    Host host(link_);
    ASSERT_TRUE(host.isOpen());
    sim->command("manual right");
    sim->command("manual left");
    sim->command("stray 0x55");
    sim->command("send 0xE6 0xE4");
    // One read across all four commands checks the order of the bytes as well as their values.
    EXPECT_EQ(host.read(5, 1000ms), (Bytes{0xE0, 0xE1, 0x55, 0xE6, 0xE4}));
}

TEST_F(SimTest, StdinAtDevNullKeepsItRunningAndLinked) {
    auto sim = start({}, /*stdinDevNull=*/true);
    // /dev/null gives end of input at once, so 300 ms is ample time for a simulator that took it
    // as a reason to stop.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sim->running());
    EXPECT_EQ(readLinkOf(link_), pts_);
}

// How the simulator is told to end, and that it always removes its link.
class SimEnding : public SimTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SimEnding, RemovesTheLinkAndExitsZero) {
    const std::string how = GetParam();
    auto sim = start({});
    ASSERT_EQ(readLinkOf(link_), pts_);
    {
        Host host(link_);  // a host holding the port does not stop it
        ASSERT_TRUE(host.isOpen());
        if (how == "quit") sim->command("quit");
        else if (how == "eof-on-pipe") sim->closeStdin();
        else ::kill(sim->pid(), how == "SIGTERM" ? SIGTERM : how == "SIGINT" ? SIGINT : SIGHUP);
        if (how == "eof-on-pipe") {
            // This case shows that the simulator stays, and then ends it with SIGTERM so that the
            // common checks of exit status and link apply to it too.
            std::this_thread::sleep_for(200ms);
            EXPECT_TRUE(sim->running()) << "end of input on a pipe must not end it";
            ::kill(sim->pid(), SIGTERM);
        }
        // A signal that was not handled would give 128 plus its number here, so 0 shows an orderly
        // exit.
        EXPECT_EQ(sim->waitExit(), std::optional<int>(0)) << sim->stderrText();
    }
    EXPECT_FALSE(exists(link_));
}

INSTANTIATE_TEST_SUITE_P(Ways, SimEnding, ::testing::Values("SIGTERM", "SIGINT", "SIGHUP", "quit", "eof-on-pipe"),
                         [](const auto& info) {
                             // googletest accepts only letters, digits and underscores in these
                             // names, so "eof-on-pipe" becomes "eof_on_pipe".
                             std::string n = info.param;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

TEST_F(SimTest, CommandsFromATerminalAndCtrlDEnds) {
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    // Copied at once, because ptsname returns a static buffer that a later call may overwrite.
    const std::string tty = ::ptsname(terminal);  // canonical mode, as a terminal starts
    // Built directly, since start() has no way to pass a stdinPath.
    SimProcess sim({{"--ports-dir", ports_}, false, {}, tty}, dir_.path() + "/stderr");
    ASSERT_TRUE(sim.readLinkLine()) << sim.stderrText();
    {
        Host host(link_);
        ASSERT_TRUE(host.isOpen());
        const std::string typed = "manual right\n";
        ASSERT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        EXPECT_EQ(host.read(1, 1000ms), Bytes{0xE0});
        // In canonical mode 0x04 with nothing typed makes the reader's read return 0. The newline
        // of the command before has already ended its line. On a terminal this end of input stops
        // the simulator, while on a pipe (see SimEnding) it does not.
        ASSERT_EQ(::write(terminal, "\x04", 1), 1);  // Ctrl-D on an empty line
        EXPECT_EQ(sim.waitExit(), std::optional<int>(0)) << sim.stderrText();
    }
    EXPECT_FALSE(exists(link_));
    ::close(terminal);
}

TEST_F(SimTest, LinksInTheXdgPortFolderWhenNoneIsGiven) {
    // Not created here, so the simulator has to make the whole path down to rotokam/ports. start()
    // would not do for this test, as it passes --ports-dir.
    const std::string cfg = dir_.path() + "/cfg";
    SimProcess sim({{"--port", "COM3"}, false, {"XDG_CONFIG_HOME=" + cfg}, {}}, dir_.path() + "/stderr");
    const auto pts = sim.readLinkLine();
    ASSERT_TRUE(pts) << sim.stderrText();
    EXPECT_EQ(readLinkOf(cfg + "/rotokam/ports/COM3"), *pts);
    sim.command("quit");
    EXPECT_EQ(sim.waitExit(), std::optional<int>(0));
    EXPECT_FALSE(exists(cfg + "/rotokam/ports/COM3"));
}

TEST_F(SimTest, ForeignEntryIsLeftAloneAndRefusedWithExitTwo) {
    ASSERT_EQ(::mkdir(ports_.c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/dev/ttyUSB0", link_.c_str()), 0);
    // start() expects a link line and would fail the test, while here the simulator must end
    // without replacing the link.
    SimProcess sim({{"--ports-dir", ports_}, false, {}, {}}, dir_.path() + "/stderr");
    EXPECT_EQ(sim.waitExit(), std::optional<int>(2));
    EXPECT_EQ(readLinkOf(link_), "/dev/ttyUSB0");
    EXPECT_NE(sim.stderrText().find("taken"), std::string::npos) << sim.stderrText();
}

TEST_F(SimTest, StaleLinkOfAKilledSimulatorIsReplaced) {
    // What a killed simulator leaves: a link to a pty that is gone. (Killing a
    // real one here would free a pty number that a test running beside this
    // one may take at once, and then the link is rightly not stale.)
    ASSERT_EQ(::mkdir(ports_.c_str(), 0755), 0);
    // The target looks like one of the simulator's own links but has no pty behind it.
    // /dev/ttyUSB0 in the test above is the opposite case and has to be left alone.
    ASSERT_EQ(::symlink("/dev/pts/987654", link_.c_str()), 0);
    auto sim = start({});
    EXPECT_EQ(readLinkOf(link_), pts_);
    Host host(link_);
    ASSERT_TRUE(host.isOpen());
    host.send({0x4A, 0x00, 0x00});
    EXPECT_EQ(host.read(3, 500ms).size(), 3u);
}

TEST_F(SimTest, NoReplyFaultUntilSwitchedOffAtRuntime) {
    auto sim = start({"--no-reply"});
    Host host(link_);
    ASSERT_TRUE(host.isOpen());
    host.send({0x4A, 0x00, 0x00});
    host.send({0x4C, 0x00, 0x00});
    EXPECT_EQ(host.read(1, 300ms), Bytes{});
    sim->command("fault no-reply off");
    // The command goes through stdin and the frame through the pty, with no order between the two.
    // The pause lets the command be handled before the frame arrives.
    std::this_thread::sleep_for(50ms);
    host.send({0x4C, 0x00, 0x00});
    EXPECT_EQ(host.read(1, 500ms), Bytes{0xE4});
}

// The identify reply on a real pty arrives a byte at a time, 1.146 ms apart,
// and so the trace shows it. Never before the line could have carried it:
// that holds however loaded the machine. The gaps themselves are squeezed
// when the reader or the simulator wakes up late, which on a busy machine is
// most of the time, so the exchange is repeated until one shows them
// undisturbed (on an idle machine the first does).
TEST_F(SimTest, IdentifyReplyComesAtTheLinesPace) {
    const std::string trace = dir_.path() + "/trace";
    auto sim = start({"--motor", "dc", "--serial", "0x1234", "--trace", trace});
    Host host(link_);
    ASSERT_TRUE(host.isOpen());
    using us = std::chrono::microseconds;
    auto micros = [](Clock::duration d) { return static_cast<Micros>(std::chrono::duration_cast<us>(d).count()); };
    bool paceSeen = false;
    int exchanges = 0;
    // The increment runs before the condition is checked, so after a success in the first round
    // `exchanges` is 1 and not 0. The trace check below needs this count of exchanges actually
    // made.
    for (; exchanges < 100 && !paceSeen; ++exchanges) {
        const auto sent = Clock::now();
        host.send({0x4A, 0x00, 0x00});
        const auto got = host.readTimed(3, 1000ms);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ((Bytes{got[0].second, got[1].second, got[2].second}), (Bytes{0xC1, 0x34, 0x12}));
        for (int i = 0; i < 3; ++i)
            ASSERT_GE(micros(got[i].first - sent), lineTime(i + 1)) << "byte " << i << " came faster than the line";
        paceSeen = true;
        for (int i = 1; i < 3; ++i) {
            // Both gaps have to lie within 1.0 to 2.0 ms around the nominal 1.146 ms. Two bytes
            // picked up in one read share a time and give a gap of 0, which fails the round.
            const Micros gap = micros(got[i].first - got[i - 1].first);
            paceSeen = paceSeen && gap >= 1000 && gap <= 2000;
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(paceSeen) << "no exchange of " << exchanges << " had its bytes 1.0 to 2.0 ms apart";
    sim->command("quit");
    // The trace is read only after the simulator has ended, so that it is complete.
    ASSERT_EQ(sim->waitExit(), std::optional<int>(0));

    // One trace line a byte, written no earlier than the line delivers it.
    const auto lines = wireLines(trace);
    // Each exchange leaves one host line and three controller lines, so the steps of 4 below stay
    // aligned only if this holds.
    ASSERT_EQ(lines.size(), 4u * static_cast<std::size_t>(exchanges));
    for (std::size_t x = 0; x < lines.size(); x += 4) {
        EXPECT_EQ(lines[x].second, "host> 4A 00 00");
        const char* bytes[] = {"ctrl< C1", "ctrl< 34", "ctrl< 12"};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(lines[x + 1 + i].second, bytes[i]);
            EXPECT_GE(lines[x + 1 + i].first - lines[x].first, lineTime(i + 1)) << "exchange " << x / 4 << " byte " << i;
        }
    }
}

TEST_F(SimTest, WithoutPacingTheReplyComesAtOnce) {
    const std::string trace = dir_.path() + "/trace";
    auto sim = start({"--no-pacing", "--motor", "dc", "--serial", "0x1234", "--trace", trace});
    Host host(link_);
    ASSERT_TRUE(host.isOpen());
    host.send({0x4A, 0x00, 0x00});
    const auto got = host.readTimed(3, 1000ms);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ((Bytes{got[0].second, got[1].second, got[2].second}), (Bytes{0xC1, 0x34, 0x12}));
    // readTimed() gives one time to all bytes of a read, so equal times mean a single read.
    EXPECT_EQ(got[0].first, got[2].first) << "the three bytes came in one read";
    sim->command("quit");
    ASSERT_EQ(sim->waitExit(), std::optional<int>(0));
    // The space in front and the newline behind pin this to one complete line with all three
    // bytes.
    EXPECT_NE(slurp(trace).find(" ctrl< C1 34 12\n"), std::string::npos) << "one trace line for the reply";
}

TEST_F(SimTest, StaysResponsiveWhileTheLineIsBusy) {
    // 600 bytes keep the line busy for 0.69 s.
    std::string send = "send";
    for (int i = 0; i < 600; ++i) send += " 0x55";
    const std::string trace = dir_.path() + "/trace";
    auto sim = start({"--motor", "dc", "--serial", "0x1234", "--trace", trace});
    Host host(link_);
    ASSERT_TRUE(host.isOpen());

    // The host's frame is read at once, and answered behind the bytes on
    // the line.
    sim->command(send);
    // Waiting for the first 0x55 makes sure the send is under way before the frame goes out.
    ASSERT_EQ(host.read(1, 1000ms), Bytes{0x55});
    host.send({0x4A, 0x00, 0x00});
    // 599 bytes are left of the 600, and the 3 of the reply follow them.
    const Bytes got = host.read(602, 3000ms);
    ASSERT_EQ(got.size(), 602u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 599), Bytes(599, 0x55));
    EXPECT_EQ(Bytes(got.end() - 3, got.end()), (Bytes{0xC1, 0x34, 0x12}));

    // A command is taken at once too: the hang-up cuts the next send short.
    sim->command(send);
    ASSERT_EQ(host.read(1, 1000ms), Bytes{0x55});
    sim->command("hangup");
    // The send alone would take 0.69 s, so a hang-up that waited for it would miss the 400 ms.
    EXPECT_TRUE(host.hungUp(400ms)) << "the hang-up waited for the send";
    sim->command("quit");
    ASSERT_EQ(sim->waitExit(), std::optional<int>(0));

    std::vector<std::string> wire;
    std::istringstream in(slurp(trace));
    static const std::regex line(R"( *\d+\.\d{6} ((host>|ctrl<) .*))");
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line)) wire.push_back(m[1]);
    }
    const auto frame = std::find(wire.begin(), wire.end(), "host> 4A 00 00");
    ASSERT_NE(frame, wire.end());
    // Searched from the frame's line onward, so the count below covers just the bytes sent between
    // the frame and its answer. More than 500 of the 600 means the frame was read within about the
    // first 100 bytes, some 0.11 s.
    const auto reply = std::find(frame, wire.end(), "ctrl< C1");
    EXPECT_GT(std::count(frame, reply, "ctrl< 55"), 500) << "the frame was read while the line was busy";
}

// The split reply's bytes are due 150 ms apart, counted from the frame. A
// byte can be read late on a busy machine, never early: so each byte is
// checked against the time the frame was sent, and in the simulator's own
// trace against the frame's trace line.
TEST_F(SimTest, SplitIdentifySendsTheBytesWithGaps) {
    const std::string trace = dir_.path() + "/trace";
    auto sim = start({"--split-identify", "150", "--motor", "dc", "--serial", "0x1234", "--trace", trace});
    Host host(link_);
    ASSERT_TRUE(host.isOpen());
    const auto sent = Clock::now();
    host.send({0x4A, 0x00, 0x00});
    const auto got = host.readTimed(3, 2000ms);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ((Bytes{got[0].second, got[1].second, got[2].second}), (Bytes{0xC1, 0x34, 0x12}));
    // Starts at 1 because the first byte is due at once. The third is due no earlier than 2 * 150
    // = 300 ms after the frame.
    for (int i = 1; i < 3; ++i)
        EXPECT_GE(got[i].first - sent, i * 150ms) << "byte " << i << " came before its time";
    sim->command("quit");
    ASSERT_EQ(sim->waitExit(), std::optional<int>(0));

    const auto lines = wireLines(trace);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].second, "host> 4A 00 00");
    const char* bytes[] = {"ctrl< C1", "ctrl< 34", "ctrl< 12"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[1 + i].second, bytes[i]);
        EXPECT_GE(lines[1 + i].first - lines[0].first, i * 150'000) << "byte " << i << " in the trace";
    }
}

TEST_F(SimTest, HangsUpAndComesBackOnAFreshPty) {
    auto sim = start({"--hangup-after", "200", "--reconnect-after", "300"});
    // Kept because `host` goes on holding the old pty open, so its number is not free and the new
    // line must show another one.
    const std::string first = pts_;
    Host host(link_);
    ASSERT_TRUE(host.isOpen());

    EXPECT_EQ(sim->readLine(), std::optional<std::string>("rotokam-sim: COM1 hung up"));
    EXPECT_FALSE(exists(link_)) << "the link goes with the line";
    EXPECT_TRUE(host.hungUp(1000ms));

    const auto second = sim->readLinkLine();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, first);
    EXPECT_EQ(readLinkOf(link_), *second);
    Host again(link_);
    ASSERT_TRUE(again.isOpen());
    again.send({0x4A, 0x00, 0x00});
    EXPECT_EQ(again.read(3, 500ms).size(), 3u);

    // The same on command, once: no hang-up fault is left after the first.
    sim->command("hangup");
    EXPECT_EQ(sim->readLine(), std::optional<std::string>("rotokam-sim: COM1 hung up"));
    EXPECT_TRUE(again.hungUp(1000ms));
    // With the timed return switched off, it is the reconnect command that has to bring the line
    // back.
    sim->command("fault reconnect-after off");
    sim->command("reconnect");
    const auto third = sim->readLinkLine();
    ASSERT_TRUE(third);
    EXPECT_EQ(readLinkOf(link_), *third);
}

TEST_F(SimTest, FloodRunsAtTheLineRate) {
    auto sim = start({"--flood"});
    Host host(link_);
    ASSERT_TRUE(host.isOpen());
    // Far more than can arrive, so the read runs its full second. At 1.146 ms a byte that second
    // carries about 873 bytes, which the limits of 700 and 1050 bracket.
    const Bytes got = host.read(100000, 1000ms);
    EXPECT_GT(got.size(), 700u);
    EXPECT_LT(got.size(), 1050u);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](std::uint8_t b) { return b == FloodByte; }));
}

TEST_F(SimTest, ExclusiveModeEndsWhenTheHostClosesThePort) {
    // Holding the slave open ourselves, the exclusive mode a host sets would
    // outlive its close and lock it (or any non-root program) out next time.
    auto sim = start({});
    {
        Host host(link_);
        ASSERT_TRUE(host.isOpen());
        // From now on further opens of the pty by a non-root process fail with EBUSY, until its
        // last open descriptor is closed.
        ASSERT_EQ(::ioctl(host.fd(), TIOCEXCL), 0);
    }
    const uid_t uid = ::geteuid();
    if (uid == 0) {
        ASSERT_EQ(::chmod(pts_.c_str(), 0666), 0);  // for the unprivileged child below
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child uses only system calls and _exit, so it does not run the test framework's shutdown
    // a second time. The group is dropped before the user, because afterwards the right to change
    // it is gone.
    if (child == 0) {
        // Root ignores the exclusive mode: try as nobody.
        if (uid == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
        // Allows up to 100 * 10 ms = 1 s for the exclusive mode to end. Only EBUSY is worth a
        // retry; another error ends the child with its own status.
        for (int i = 0; i < 100; ++i) {
            const int fd = ::open(pts_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (fd >= 0) _exit(0);
            if (errno != EBUSY) _exit(4);
            ::usleep(10'000);
        }
        _exit(1);
    }
    int status = 0;
    // Can block without a timeout, because the child's loop above is itself bounded.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: still exclusive; 3: could not drop privileges; 4: open failed";
}

TEST_F(SimTest, TraceShowsBothDirectionsWithTimestamps) {
    const std::string trace = dir_.path() + "/trace";
    auto sim = start({"--trace", trace, "--motor", "stepper", "--serial", "4660", "--time-scale", "0.01"});
    {
        Host host(link_);
        ASSERT_TRUE(host.isOpen());
        host.send({0x4A, 0x00, 0x00});
        ASSERT_EQ(host.read(3, 500ms).size(), 3u);
        host.send({0x4C, 0x90, 0x00});
        ASSERT_EQ(host.read(1, 500ms).size(), 1u);
        host.send({0x85, 0x01, 0x00});  // 20 ms
        // Two bytes are due here: the acknowledgement, then the report at the end of the motion.
        ASSERT_EQ(host.read(2, 500ms).size(), 2u);
        sim->command("manual left");
        ASSERT_EQ(host.read(1, 500ms).size(), 1u);
    }
    sim->command("quit");
    ASSERT_EQ(sim->waitExit(), std::optional<int>(0));

    static const std::regex line(R"(( *)(\d+)\.(\d{6}) (host>|ctrl<|note:) (.*))");
    std::vector<std::string> wire;
    double last = -1;
    std::istringstream in(slurp(trace));
    std::string text;
    bool sawNote = false;
    while (std::getline(in, text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << "bad trace line: " << text;
        // The 7 is the point and six decimals. One digit of seconds therefore needs four spaces: 4
        // + 1 + 7 = 12.
        EXPECT_EQ(m[1].length() + m[2].length() + 7, 12) << "time column is 12 wide: " << text;
        const double t = std::stod(m[2].str() + "." + m[3].str());
        // Equal times are allowed, as lines may share a microsecond; going back is not. Starting
        // `last` at -1 lets the first line carry time 0.
        EXPECT_GE(t, last) << text;
        last = t;
        if (m[4] == "note:") sawNote = true;
        else wire.push_back(m[4].str() + " " + m[5].str());
    }
    EXPECT_TRUE(sawNote);
    // Compares the whole exchange, so a missing, extra or misplaced line in either direction
    // fails.
    EXPECT_EQ(wire, (std::vector<std::string>{"host> 4A 00 00", "ctrl< C2", "ctrl< 34", "ctrl< 12",
                                              "host> 4C 90 00", "ctrl< E4", "host> 85 01 00", "ctrl< E4",
                                              "ctrl< E6", "ctrl< E1"}));
}

TEST_F(SimTest, IdlesWithoutUsingTheProcessor) {
    // A stray byte with a long interval keeps a timer pending, so idling is tested with something
    // to wait for.
    auto sim = start({"--stray-every", "100000", "0x55"});
    {
        Host host(link_);  // a host that comes and goes leaves nothing spinning
        ASSERT_TRUE(host.isOpen());
    }
    std::this_thread::sleep_for(700ms);
    std::istringstream stat(slurp("/proc/" + std::to_string(sim->pid()) + "/stat"));
    std::string field;
    std::vector<std::string> fields;
    while (stat >> field) fields.push_back(field);
    ASSERT_GT(fields.size(), 15u);
    // Fields 14 and 15 of /proc/<pid>/stat, counted from 1. Splitting at spaces finds them only
    // while the program's name, the second field, contains none.
    const long ticks = std::stol(fields[13]) + std::stol(fields[14]);  // utime + stime
    // The ticks cover the whole run, startup included. At the usual 100 ticks a second the limit
    // is 0.1 s, while a busy loop over the 700 ms would use about 70.
    EXPECT_LE(ticks, 10) << "clock ticks used while idle";
}

TEST(SimCommandLine, UnknownOptionGivesUsageAndExitTwoAndHelpExitsZero) {
    TempDir dir;
    {
        SimProcess sim({{"--bogus"}, true, {}, {}}, dir.path() + "/stderr");
        EXPECT_EQ(sim.waitExit(), std::optional<int>(2));
        const std::string err = sim.stderrText();
        EXPECT_NE(err.find("unknown option '--bogus'"), std::string::npos) << err;
        EXPECT_NE(err.find("Usage: rotokam-sim"), std::string::npos) << err;
    }
    {
        SimProcess sim({{"--help"}, true, {}, {}}, dir.path() + "/stderr");
        // Reads to the end of output before waiting for the exit, so a long help text cannot fill
        // the pipe and block the child.
        std::string help;
        while (auto line = sim.readLine(2000ms)) help += *line + "\n";
        EXPECT_EQ(sim.waitExit(), std::optional<int>(0));
        for (const char* topic : {"--time-scale", "Timing model", "Stdin commands", "Trace", "Exit status"}) {
            EXPECT_NE(help.find(topic), std::string::npos) << topic;
        }
    }
}

}  // namespace
}  // namespace rotosim
