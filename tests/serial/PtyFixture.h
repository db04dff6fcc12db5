// Helpers of the serial tests: a pseudo-terminal whose master side plays the
// controller, a temporary port folder (XDG_CONFIG_HOME) and lock folder for
// one test, and a device tree of the test's own (built-in ports and
// adapters).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/posix/PortNamesTesting.h"
#include "platform/posix/PosixSerialTesting.h"

namespace serial_tests {

// A new empty folder /tmp/<prefix>-XXXXXX of the test's own.
inline std::string NewTempFolder(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  return pattern;
}

// The line settings the link asks for: 9600 baud, 8-O-1, parity not checked.
inline TSerialSettings ControllerSettings() {
  TSerialSettings s;
  s.Baudrate = br9600;
  s.Parity = paOdd;
  s.Databits = db8;
  s.Stopbits = sb1;
  s.ParityCheck = false;
  return s;
}

// A pseudo-terminal. The test holds the master side; the code under test
// opens the slave by its path.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pseudo-terminal");
    slavePath_ = ptsname(master_);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PseudoTerminal() { CloseMaster(); }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& SlavePath() const { return slavePath_; }
  // The device's own name, as a lock file names it.
  std::string SlaveName() const { return slavePath_.substr(slavePath_.rfind('/') + 1); }

  // The controller sends bytes to the host.
  void Send(const std::vector<std::uint8_t>& bytes) {
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("cannot write to the master side");
  }
  // Bytes the host sent, until `count` have come or `timeoutMs` passed.
  std::vector<std::uint8_t> Receive(std::size_t count, int timeoutMs = 2000) {
    std::vector<std::uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready{master_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t buffer[256];
      const ssize_t n = read(master_, buffer, std::min(sizeof buffer, count - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }
  // Another descriptor on the slave: termios belongs to the terminal, so
  // it shows what the code under test applied.
  int OpenSlave() const { return open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }
  // The controller goes away: the slave side hangs up.
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string slavePath_;
};

// A temporary XDG_CONFIG_HOME holding the port folder, and a temporary lock
// folder for the driver; both undone at the end.
class TempPortFolder {
 public:
  TempPortFolder() : root_(NewTempFolder("rk-serial")) {
    std::filesystem::create_directories(Ports());
    std::filesystem::create_directories(Locks());
    if (const char* old = getenv("XDG_CONFIG_HOME")) oldConfig_ = old;
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    posix_serial_testing::SetLockFolder(Locks());
  }
  ~TempPortFolder() {
    posix_serial_testing::SetLockFolder("");
    if (oldConfig_)
      setenv("XDG_CONFIG_HOME", oldConfig_->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempPortFolder(const TempPortFolder&) = delete;
  TempPortFolder& operator=(const TempPortFolder&) = delete;

  const std::string& Root() const { return root_; }
  std::string Ports() const { return root_ + "/rotokam/ports"; }
  std::string Locks() const { return root_ + "/lock"; }
  std::string LockFileOf(const PseudoTerminal& pty) const { return Locks() + "/LCK.." + pty.SlaveName(); }

  // Points the port name at a device, replacing an earlier link.
  void Link(const std::string& name, const std::string& target) const {
    const std::filesystem::path entry = Ports() + "/" + name;
    std::filesystem::remove(entry);
    std::filesystem::create_symlink(target, entry);
  }

  // The recorded entry of the port name, as an earlier identification
  // left it: a link to the adapter's stable name, and for a USB socket the
  // adapter's model beside it ("1a86:7523 USB Serial"; none when empty).
  std::string Recorded() const { return Ports() + "/recorded"; }
  void Record(const std::string& name, const std::string& target, const std::string& model = "") const {
    std::filesystem::create_directories(Recorded());
    if (!model.empty()) std::filesystem::create_symlink(model, RecordedModel(name));
    std::filesystem::create_symlink(target, Recorded() + "/" + name);
  }
  std::string RecordedModel(const std::string& name) const { return Recorded() + "/." + name + ".adapter"; }

 private:
  std::string root_;
  std::optional<std::string> oldConfig_;
};

// A USB adapter's model as sysfs shows it: vendor and product id, and the
// product string (none when empty), which udev's by-id names carry.
struct UsbModel {
  std::string vendor = "0403";
  std::string product = "6001";
  std::string name = "FT232R USB UART";
};

// A device tree of the test's own, in place of /dev, /dev/serial/by-id,
// /dev/serial/by-path, /sys/class/tty, /sys/dev/char and the USB devices
// of /sys/devices while the object lives. Built-in ports and adapters
// without a USB device are plain files (found, and then no terminals); an
// adapter's stable names are relative links as udev makes them.
class FakeDeviceTree {
 public:
  FakeDeviceTree() : root_(NewTempFolder("rk-devices")) {
    std::filesystem::create_directories(ById());
    std::filesystem::create_directories(ByPath());
    std::filesystem::create_directories(SysClassTty());
    std::filesystem::create_directories(SysDevChar());
    port_names_testing::SetDeviceTree(root_);
  }
  ~FakeDeviceTree() {
    port_names_testing::SetDeviceTree("");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FakeDeviceTree(const FakeDeviceTree&) = delete;
  FakeDeviceTree& operator=(const FakeDeviceTree&) = delete;

  const std::string& Root() const { return root_; }
  std::string Dev() const { return root_ + "/dev"; }
  std::string ById() const { return root_ + "/dev/serial/by-id"; }
  std::string ByPath() const { return root_ + "/dev/serial/by-path"; }
  std::string SysClassTty() const { return root_ + "/sys/class/tty"; }
  std::string SysDevChar() const { return root_ + "/sys/dev/char"; }

  // The built-in port ttyS<n>, with the kernel's UART type `type` (0: the
  // kernel lists the port but found no UART).
  void BuiltIn(int n, int type) const {
    const std::string name = "ttyS" + std::to_string(n);
    Device(name);
    std::filesystem::create_directories(SysClassTty() + "/" + name);
    std::ofstream(SysClassTty() + "/" + name + "/type") << type << "\n";
  }

  // A plugged-in adapter: the device `kernelName` (ttyUSB0, ttyACM0), and
  // its stable name when one is given.
  void Adapter(const std::string& kernelName, const std::string& stableName = "") const {
    Device(kernelName);
    if (!stableName.empty()) std::filesystem::create_symlink("../../" + kernelName, ById() + "/" + stableName);
  }

  // A USB serial adapter as udev and sysfs show it: the device
  // `kernelName`, a link to a pseudo-terminal of the tree's own (so that it
  // can be opened, and is known by its device number in sys/dev/char), its
  // USB device of the model `model` plugged into the socket `socket` ("1-2",
  // which gives its by-path name) with the serial number `serial` (none
  // when empty), and the by-id name `byId` (none when empty: udev gives it
  // only one adapter of those that share it). Returns the pseudo-terminal,
  // whose master side plays what is behind the adapter.
  PseudoTerminal& UsbAdapter(const std::string& kernelName, const std::string& byId, const std::string& serial,
                             const std::string& socket, const UsbModel& model = {}) const {
    ptys_.push_back(std::make_unique<PseudoTerminal>());
    PseudoTerminal& pty = *ptys_.back();
    std::filesystem::create_symlink(pty.SlavePath(), Dev() + "/" + kernelName);
    if (!byId.empty()) std::filesystem::create_symlink("../../" + kernelName, ById() + "/" + byId);
    const std::string usb = root_ + "/sys/devices/usb1/" + socket;
    std::filesystem::create_directories(usb + "/" + socket + ":1.0/" + kernelName);
    std::ofstream(usb + "/idVendor") << model.vendor << "\n";
    std::ofstream(usb + "/idProduct") << model.product << "\n";
    if (!model.name.empty()) std::ofstream(usb + "/product") << model.name << "\n";
    if (!serial.empty()) std::ofstream(usb + "/serial") << serial << "\n";
    std::filesystem::create_directories(SysClassTty() + "/" + kernelName);
    std::filesystem::create_symlink("../../../devices/usb1/" + socket + "/" + socket + ":1.0/" + kernelName,
                                    SysClassTty() + "/" + kernelName + "/device");
    std::filesystem::create_symlink("../../class/tty/" + kernelName,
                                    SysDevChar() + "/" + DeviceNumberOf(pty.SlavePath()));
    std::filesystem::create_symlink("../../" + kernelName, ByPath() + "/" + ByPathName(socket));
    return pty;
  }
  static std::string ByPathName(const std::string& socket) {
    return "pci-0000:00:14.0-usb-0:" + socket.substr(socket.find('-') + 1) + ":1.0-port0";
  }
  // "136:5": the device number of the device at `path`, as sys/dev/char
  // names it.
  static std::string DeviceNumberOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) throw std::runtime_error("no device " + path);
    return std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
  }

  // The adapter `kernelName` is pulled out: its device, the links udev
  // made to it and what sysfs showed of it go.
  void Unplug(const std::string& kernelName) const {
    for (const std::string& folder : {ById(), ByPath()})
      for (const auto& link : std::filesystem::directory_iterator(folder))
        if (std::filesystem::read_symlink(link.path()).filename() == kernelName) std::filesystem::remove(link.path());
    std::error_code none;
    for (const auto& link : std::filesystem::directory_iterator(SysDevChar()))
      if (std::filesystem::read_symlink(link.path(), none).filename() == kernelName)
        std::filesystem::remove(link.path());
    const std::filesystem::path usbPort =
        std::filesystem::canonical(SysClassTty() + "/" + kernelName + "/device", none);
    if (!none) std::filesystem::remove_all(usbPort.parent_path().parent_path());
    std::filesystem::remove_all(SysClassTty() + "/" + kernelName);
    std::filesystem::remove(Dev() + "/" + kernelName);
  }

  // The kernel's console: `name` says so in sysfs (a serial port's
  // "console" is Y), or `active` is what /sys/class/tty/console/active
  // lists ("tty0 ttyS0").
  void ConsoleFlag(const std::string& name) const {
    std::filesystem::create_directories(SysClassTty() + "/" + name);
    std::ofstream(SysClassTty() + "/" + name + "/console") << "Y\n";
  }
  void ActiveConsoles(const std::string& active) const {
    std::filesystem::create_directories(SysClassTty() + "/console");
    std::ofstream(SysClassTty() + "/console/active") << active << "\n";
  }

  // The device `name` in the tree's /dev.
  void Device(const std::string& name) const { std::ofstream(Dev() + "/" + name) << ""; }

 private:
  std::string root_;
  // The adapters' pseudo-terminals: made as the adapters are plugged in.
  mutable std::vector<std::unique_ptr<PseudoTerminal>> ptys_;
};

// Descriptors this process has open: a failed open must leave none behind.
inline int OpenDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Descriptors this process has open on the device `path`.
inline int DescriptorsOn(const std::string& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored) == path) ++count;
  }
  return count;
}

// Everything that comes from the descriptor `fd` until its end; `fd` is
// closed then.
inline std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// A message that mentions `part`.
inline ::testing::AssertionResult Mentions(const std::string& message, const std::string& part) {
  if (message.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << message << "\" does not mention \"" << part << "\"";
}

// Processor time (user and system) this process has used, in milliseconds.
inline double CpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace serial_tests
