// rotokam-bench: measures the built ROTOKAM in a real window (under its own
// Xvfb) against a controller played by this program on a pseudo-terminal,
// with timestamps taken where the bytes cross the line:
//  - reaction: from the setup's acknowledgement written to the port to the
//    first byte of the motion frame it releases (single steps ordered with
//    "Krok"), once with the line's pace (the acknowledgement comes when a
//    real line at 9600 baud 8-O-1 would have delivered it: the setup frame's
//    three bytes and the reply byte take 1.146 ms each) and once without
//    (the acknowledgement at once, while the window may still be busy with
//    the click);
//  - series steps: the error of each step against "one second after the
//    execution report" (a pause of 1 s; each motion takes 16 ms, as a step
//    of 128 photos a turn at the fastest speed does), and its drift over the
//    series;
//  - the user-interface thread's longest busy stretch during the exchanges
//    and the series: a small library loaded into the program
//    (BusyProbe.cpp) notes every stretch of work between two waits of its
//    message loop, painting included;
//  - start: from launching the program to the identify frame on the wire;
//  - idle CPU over a quiet period, and the resident memory.
// It prints one table. Not a test: the numbers depend on the machine.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The monotonic clock in ms, as the busy probe in the program reads it.
double MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// The programs this run started; a failure ends them too.
std::vector<pid_t> g_children;

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "rotokam-bench: " << what << "\n";
  for (pid_t pid : g_children) kill(pid, SIGTERM);
  for (pid_t pid : g_children) waitpid(pid, nullptr, 0);
  std::exit(1);
}

struct Options {
  fs::path build;
  int exchanges = 1000;
  int steps = 100;
  int idleSeconds = 60;
};

Options Parse(int argc, char** argv) {
  Options o;
  o.build = fs::canonical("/proc/self/exe").parent_path();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--build")
      o.build = value();
    else if (a == "--exchanges")
      o.exchanges = std::stoi(value());
    else if (a == "--steps")
      o.steps = std::stoi(value());
    else if (a == "--idle")
      o.idleSeconds = std::stoi(value());
    else if (a == "-h" || a == "--help") {
      std::cout << "Usage: rotokam-bench [--build DIR] [--exchanges N] [--steps N] [--idle SECONDS]\n"
                   "Runs DIR/rotokam (default: beside this program) under Xvfb against a controller\n"
                   "played here on a pseudo-terminal, and prints one table of timings.\n"
                   "Defaults: 1000 exchanges, 100 series steps, 60 s of idle.\n";
      std::exit(0);
    } else {
      Fail("unknown option " + a + " (see --help)");
    }
  }
  return o;
}

// The controller's end of the line.
class Line {
 public:
  Line() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) Fail("no pseudo-terminal");
    slavePath_ = ptsname(master_);
    // Holding the slave open keeps the line up while the program has the
    // port closed between operations.
    slave_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
  }
  ~Line() {
    close(slave_);
    close(master_);
  }
  const std::string& SlavePath() const { return slavePath_; }

  // Waits for a byte; returns it with the moment it was read.
  bool ReadByte(unsigned char& b, Clock::time_point& at, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      ssize_t n = read(master_, &b, 1);
      if (n == 1) {
        at = Clock::now();
        return true;
      }
      int left = static_cast<int>(Ms(deadline - Clock::now()));
      if (left <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      poll(&p, 1, left);
    }
  }
  // Reads one frame; `first` is when its first byte came.
  std::vector<unsigned char> ReadFrame(Clock::time_point& first, const char* what, int timeoutMs = 3000) {
    std::vector<unsigned char> frame;
    Clock::time_point at;
    for (int i = 0; i < 3; ++i) {
      unsigned char b;
      if (!ReadByte(b, at, timeoutMs)) Fail(std::string("no frame from the program: ") + what);
      if (i == 0) first = at;
      frame.push_back(b);
    }
    return frame;
  }
  // Writes bytes; returns the moment just before they went.
  Clock::time_point Write(std::initializer_list<unsigned char> bytes) {
    std::vector<unsigned char> v(bytes);
    auto at = Clock::now();
    if (write(master_, v.data(), v.size()) != static_cast<ssize_t>(v.size())) Fail("write to the line");
    return at;
  }
  // The reply to a frame whose first byte came at `frameAt`, as a real line
  // delivers it: the frame's three bytes take three byte times to arrive,
  // the reply byte one more. Returns the moment it was written.
  Clock::time_point ReplyPaced(unsigned char byte, Clock::time_point frameAt) {
    std::this_thread::sleep_until(frameAt + 4 * kByteTime);
    return Write({byte});
  }
  // 11 bits a byte at 9600 baud.
  static constexpr std::chrono::nanoseconds kByteTime{1145833};
  void Drain() {
    unsigned char buf[64];
    while (read(master_, buf, sizeof buf) > 0) {
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

// Clicks through the X server's test extension, as a mouse does, without
// starting a program for every click.
class Mouse {
 public:
  explicit Mouse(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn_)) Fail("cannot connect to " + display);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  }
  ~Mouse() { xcb_disconnect(conn_); }
  void Click(int x, int y) {
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<int16_t>(x),
                        static_cast<int16_t>(y), 0);
    xcb_test_fake_input(conn_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(conn_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // all of it done
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_;
};

pid_t Spawn(const std::vector<std::string>& args, const fs::path& cwd, const std::vector<std::string>& env,
            bool quiet = true) {
  pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    if (quiet) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

std::string Capture(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) Fail("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    dup2(fds[1], 1);
    close(fds[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

// Starts Xvfb on a free display; returns its pid and the display name.
std::pair<pid_t, std::string> StartX() {
  int fds[2];
  if (pipe(fds) != 0) Fail("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) Fail("Xvfb did not start");
  return {pid, ":" + number};
}

struct ProcStat {
  double cpuSeconds;
  long rssKiB;
  long peakKiB;
};

ProcStat Sample(pid_t pid) {
  ProcStat s{};
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) s.peakKiB = std::stol(line.substr(6));
  }
  return s;
}

struct Stats {
  double median, p99, max;
};

Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(q * v.size())) - 1)]; };
  return {at(0.5), at(0.99), v.back()};
}

// Least-squares slope of `v` against its index, times `span`.
double Drift(const std::vector<double>& v, double span) {
  double n = static_cast<double>(v.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    double x = static_cast<double>(i);
    sx += x;
    sy += v[i];
    sxx += x * x;
    sxy += x * v[i];
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx) * span;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = Parse(argc, argv);
  fs::path rotokam = opt.build / "rotokam";
  if (!fs::exists(rotokam)) Fail(rotokam.string() + " not found (see --build)");

  char pattern[] = "/tmp/rotokam-bench-XXXXXX";
  fs::path dir = mkdtemp(pattern);
  fs::path home = dir / "home", config = dir / "config", run = dir / "run";
  fs::create_directories(home);
  fs::create_directories(config / "rotokam" / "ports");
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  // COM1; 128 photos per turn; rightward; no camera or focus control; one
  // turn; a pause of 1 s; no photo time; the fastest speed.
  std::ofstream(home / "params.rs", std::ios::binary) << "1\r\n128\r\n1\r\n0\r\n0\r\n1\r\n1\r\n0\r\n10\r\n";

  Line line;
  fs::create_symlink(line.SlavePath(), config / "rotokam" / "ports" / "COM1");
  auto [xvfb, display] = StartX();
  std::vector<std::string> env = {"DISPLAY=" + display, "XDG_CONFIG_HOME=" + config.string(),
                                  "XDG_RUNTIME_DIR=" + run.string()};
  const fs::path busyLog = dir / "busy.txt";
  const fs::path busyProbe = opt.build / "librotokam-bench-busy.so";
  if (!fs::exists(busyProbe)) Fail(busyProbe.string() + " not found");
  std::vector<std::string> appEnv = env;
  appEnv.push_back("LD_PRELOAD=" + busyProbe.string());
  appEnv.push_back("ROTOKAM_BENCH_BUSY_LOG=" + busyLog.string());

  // Start: from launch to the identify frame.
  auto launched = Clock::now();
  pid_t app = Spawn({rotokam.string()}, home, appEnv);
  g_children = {app, xvfb};
  Clock::time_point identifyAt;
  auto identify = line.ReadFrame(identifyAt, "identify", 10000);
  if (identify != std::vector<unsigned char>{0x4A, 0, 0}) Fail("the first frame is not identify");
  double startMs = Ms(identifyAt - launched);
  line.Write({0xC2, 0x01, 0x00});

  std::string wid;
  for (int i = 0; i < 100 && wid.empty(); ++i) {
    std::istringstream ids(Capture({"xdotool", "search", "--onlyvisible", "--name", "silnik krokowy"}, env));
    ids >> wid;
    if (wid.empty()) usleep(50000);
  }
  if (wid.empty()) Fail("the main window did not show the identified motor");
  int x = 0, y = 0, h = 0;
  {
    std::istringstream geo(Capture({"xdotool", "getwindowgeometry", "--shell", wid}, env));
    for (std::string l; std::getline(geo, l);) {
      if (l.rfind("X=", 0) == 0) x = std::stoi(l.substr(2));
      if (l.rfind("Y=", 0) == 0) y = std::stoi(l.substr(2));
      if (l.rfind("HEIGHT=", 0) == 0) h = std::stoi(l.substr(7));
    }
  }
  int clientTop = y + h - 444;
  Mouse mouse(display);
  auto click = [&](int cx, int cy) { mouse.Click(x + cx, clientTop + cy); };
  usleep(200000);

  const double measureFrom = MonotonicMs();

  // Reaction: "Krok" from rest sends the setup; its acknowledgement
  // releases the single step at once. First without the line's pace, then
  // with it.
  auto exchanges = [&](bool paced) {
    std::vector<double> reactions;
    for (int i = 0; i < opt.exchanges; ++i) {
      click(336 + 37, 72 + 12);  // "Krok"
      Clock::time_point at;
      auto setup = line.ReadFrame(at, "setup after Krok");
      if (setup[0] != 0x4C) Fail("expected the setup frame");
      auto acked = paced ? line.ReplyPaced(0xE4, at) : line.Write({0xE4});
      auto step = line.ReadFrame(at, "single step");
      if (step[0] != 0x81) Fail("expected a single step");
      reactions.push_back(Ms(at - acked));
      line.Write({0xE4, 0xE6});
      usleep(15000);  // back to idle, port closed
    }
    return reactions;
  };
  const std::vector<double> unpaced = exchanges(false);
  const std::vector<double> paced = exchanges(true);

  // Series: each step one second after the previous execution report.
  click(336 + 37, 40 + 12);  // "Start"
  Clock::time_point at;
  if (line.ReadFrame(at, "setup after Start")[0] != 0x4C) Fail("expected the setup frame");
  line.Write({0xE4});
  if (line.ReadFrame(at, "first series step")[0] != 0x83) Fail("expected a series step");
  line.Write({0xE4});
  std::vector<double> errors;
  for (int i = 0; i < opt.steps; ++i) {
    // The motion: 128 photos at the fastest speed take 15.6 ms a step.
    usleep(16000);
    auto reported = line.Write({0xE6});
    if (line.ReadFrame(at, "series step", 5000)[0] != 0x83) Fail("expected a series step");
    errors.push_back(Ms(at - reported) - 1000.0);
    line.Write({0xE4});
  }
  click(336 + 37, 136 + 12);  // "Stop": taken at the execution report
  usleep(100000);
  line.Write({0xE6});
  sleep(2);  // the stopping tail, then idle with the port closed
  line.Drain();
  const double measureTo = MonotonicMs();

  ProcStat before = Sample(app);
  sleep(static_cast<unsigned>(opt.idleSeconds));
  ProcStat after = Sample(app);
  double idleCpu = 100.0 * (after.cpuSeconds - before.cpuSeconds) / opt.idleSeconds;

  kill(app, SIGTERM);
  waitpid(app, nullptr, 0);
  // The program has written its stretches of work as it ended.
  double longestBusy = 0;
  std::vector<double> busy;
  {
    std::ifstream log(busyLog);
    for (double start, length; log >> start >> length;) {
      if (start >= measureFrom && start <= measureTo) busy.push_back(length);
    }
  }
  if (busy.empty()) Fail("no record of the user-interface thread's work (" + busyLog.string() + ")");
  for (double b : busy) longestBusy = std::max(longestBusy, b);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  fs::remove_all(dir);

  Stats ru = Summarise(unpaced);
  Stats rp = Summarise(paced);
  Stats e = Summarise(errors);
  std::vector<double> absErrors;
  for (double v : errors) absErrors.push_back(std::fabs(v));
  Stats ea = Summarise(absErrors);
  std::printf("| Measure | Result | Target | Physical limit |\n");
  std::printf("|---|---|---|---|\n");
  std::printf("| Reaction, reply byte in to next frame out, unpaced (%d exchanges) | median %.3f ms, p99 %.3f ms, max %.3f ms | p99 < 1 ms, max < 3 ms | a byte takes 1.146 ms on the wire at 9600 baud 8-O-1, a frame 3.4 ms |\n",
              opt.exchanges, ru.median, ru.p99, ru.max);
  std::printf("| Reaction as above, the reply at the line's pace (%d exchanges) | median %.3f ms, p99 %.3f ms, max %.3f ms | | |\n",
              opt.exchanges, rp.median, rp.p99, rp.max);
  std::printf("| Series step against 1 s after the report (%d steps) | error median %+.3f ms, p99 |%.3f| ms; drift %+.3f ms over %d steps | p99 < 2 ms, drift < 1 ms | |\n",
              opt.steps, e.median, ea.p99, Drift(errors, opt.steps), opt.steps);
  std::printf("| Longest busy stretch of the user-interface thread, painting included (exchanges and series) | %.3f ms; p99 of its %zu stretches of 0.1 ms or more %.3f ms | | |\n",
              longestBusy, busy.size(), Summarise(busy).p99);
  std::printf("| Launch to the identify frame on the wire | %.0f ms | < 300 ms | |\n", startMs);
  std::printf("| Idle CPU over %d s | %.2f %% | 0.0 %% | |\n", opt.idleSeconds, idleCpu);
  std::printf("| Resident memory (peak) | %.1f MB (%.1f MB) | < 60 MB | |\n", after.rssKiB / 1024.0,
              after.peakKiB / 1024.0);
  return 0;
}
