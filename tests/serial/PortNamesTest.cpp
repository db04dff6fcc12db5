// Port names: where "COMn" leads on this system.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/PortNames.h"
#include "platform/posix/Links.h"
#include "platform/posix/PosixSerial.h"
#include "tests/serial/PtyFixture.h"

namespace serial_tests {
namespace {

// Sets (or unsets, with nullptr) a variable of the environment for one
// scope.
class EnvSetting {
 public:
  EnvSetting(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvSetting() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct FolderCase {
  const char* xdg;   // XDG_CONFIG_HOME, nullptr: unset
  const char* home;  // HOME, nullptr: unset
  std::string expected;  // "~" stands for the password database's home
};

TEST(PortFolderTest, FollowsXdgConfigHomeThenHome) {
  const passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  const std::string databaseHome = me->pw_dir;
  const FolderCase cases[] = {
      {"/x/cfg", "/h", "/x/cfg/rotokam/ports"},
      {"/x/cfg", nullptr, "/x/cfg/rotokam/ports"},
      {"relative/cfg", "/h", "/h/.config/rotokam/ports"},  // not absolute: ignored
      {"", "/h", "/h/.config/rotokam/ports"},
      {nullptr, "/h", "/h/.config/rotokam/ports"},
      {nullptr, nullptr, "~/.config/rotokam/ports"},
      {nullptr, "", "~/.config/rotokam/ports"},
  };
  for (const FolderCase& c : cases) {
    EnvSetting xdg("XDG_CONFIG_HOME", c.xdg);
    EnvSetting home("HOME", c.home);
    std::string expected = c.expected;
    if (expected.front() == '~') expected = databaseHome + expected.substr(1);
    EXPECT_EQ(PortFolder(), expected) << "XDG_CONFIG_HOME=" << (c.xdg ? c.xdg : "(unset)")
                                      << " HOME=" << (c.home ? c.home : "(unset)");
  }
}

TEST(DevicePathOfTest, MapsComNamesThroughThePortFolder) {
  TempPortFolder folder;
  FakeDeviceTree tree;  // no ports: names without an entry have no device
  folder.Link("COM1", "/dev/null");
  folder.Link("COM2", folder.Root() + "/no-such-device");  // dangling
  std::ofstream(folder.Ports() + "/COM5") << "";            // not a link, but an entry
  folder.Link("com4", "/dev/null");                         // not a port name: never looked at
  folder.Link("COM12", "/dev/null");                        // beyond COM8: only an entry counts
  folder.Record("COM9", "/dev/null");                       // a recording there, which ROTOKAM never makes

  const std::pair<std::string, std::string> cases[] = {
      {"COM1", folder.Ports() + "/COM1"},
      {"COM2", folder.Ports() + "/COM2"},  // a missing device gives "cannot open", not another port
      {"COM5", folder.Ports() + "/COM5"},
      {"COM3", ""},
      {"COM4", ""},
      {"COM8", ""},
      {"COM12", folder.Ports() + "/COM12"},
      {"COM9", ""},
      {"COM99", ""},
      // Anything else is a device path, taken as it is.
      {"COM0", "COM0"},
      {"COM100", "COM100"},
      {"COM01", "COM01"},
      {"com4", "com4"},
      {"COM", "COM"},
      {"COM1x", "COM1x"},
      {" COM1", " COM1"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"", ""},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(DevicePathOf(name), expected) << "name \"" << name << "\"";
}

// A laptop without a built-in UART (the kernel lists four legacy ports
// that have none) and with one USB adapter, and no entries: COM1 is the
// adapter.
TEST(DevicePathOfTest, OneAdapterWithoutEntriesIsCom1) {
  TempPortFolder folder;
  FakeDeviceTree tree;
  for (int n = 0; n < 4; ++n) tree.BuiltIn(n, 0);
  tree.Adapter("ttyUSB0", "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0");
  EXPECT_EQ(DevicePathOf("COM1"), tree.ById() + "/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0");
}

// Where a route of COM1 to COM8 leads, in short: "entry", "recorded" (with
// " away" when its adapter is not there, " stranger" when another device is
// in its USB socket, " shared" when more than one device plugged in answers
// to its by-id name), "built-in ttyS0", "adapter serial/by-id/NAME" or
// "adapter ttyUSB0" (paths in the tree's /dev), or "none".
std::string Described(const TPortRoute& route, const FakeDeviceTree& tree) {
  std::string device = route.Device;
  if (device.rfind(tree.Dev() + "/", 0) == 0) device = device.substr(tree.Dev().size() + 1);
  switch (route.Kind) {
    case TPortRoute::rkEntry:
      return "entry";
    case TPortRoute::rkRecorded:
      return route.Kept.State == TRecording::ksPresent    ? "recorded"
             : route.Kept.State == TRecording::ksStranger ? "recorded stranger"
             : route.Kept.State == TRecording::ksAbsent   ? "recorded away"
                                                          : "recorded shared";
    case TPortRoute::rkBuiltIn:
      return "built-in " + device;
    case TPortRoute::rkAdapter:
      return "adapter " + device;
    case TPortRoute::rkNone:
      return "none";
    case TPortRoute::rkPath:
      break;
  }
  return "path " + device;
}

struct TreeCase {
  const char* what;
  std::function<void(const FakeDeviceTree&, const TempPortFolder&)> arrange;
  std::vector<std::string> expected;  // COM1 to COM8, as Described gives them
};

TEST(PortRouteOfTest, NamesWithoutAnEntryTakeTheComputersPortsInOrder) {
  const std::string none = "none";
  const std::string ftdi = "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";
  const std::string prolific = "usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0";
  const UsbModel ch340{"1a86", "7523", "USB Serial"};
  const std::string ch340Model = "1a86:7523 USB Serial";
  const std::string ch340ById = "usb-1a86_USB_Serial-if00-port0";
  const UsbModel arduino{"2341", "0043", "Arduino Uno"};
  const std::string arduinoById = "usb-Arduino__www.arduino.cc__0043-if00";
  const UsbModel cp2102{"10c4", "ea60", "CP2102 USB to UART Bridge Controller"};
  const std::string cp2102ById = "usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0";
  std::string socket1;  // the by-path name of USB socket 1-1 in the case's tree
  const TreeCase cases[] = {
      {"no ports at all", [](auto&, auto&) {}, {none, none, none, none, none, none, none, none}},
      {"four legacy ports without a UART and one adapter",
       [&](const FakeDeviceTree& t, auto&) {
         for (int n = 0; n < 4; ++n) t.BuiltIn(n, 0);
         t.Adapter("ttyUSB0", ftdi);
       },
       {"adapter serial/by-id/" + ftdi, none, none, none, none, none, none, none}},
      {"a real ttyS0 and one adapter",
       [&](const FakeDeviceTree& t, auto&) {
         t.BuiltIn(0, 4);  // a 16550A
         for (int n = 1; n < 4; ++n) t.BuiltIn(n, 0);
         t.Adapter("ttyUSB0", ftdi);
       },
       {"built-in ttyS0", "adapter serial/by-id/" + ftdi, none, none, none, none, none, none}},
      {"two adapters in the order of their stable names, not of their kernel names",
       [&](const FakeDeviceTree& t, auto&) {
         t.Adapter("ttyUSB0", prolific);
         t.Adapter("ttyUSB1", ftdi);
       },
       {"adapter serial/by-id/" + ftdi, "adapter serial/by-id/" + prolific, none, none, none, none, none, none}},
      {"an entry for COM1 and one adapter",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         t.Adapter("ttyUSB7");
         f.Link("COM1", t.Dev() + "/ttyUSB7");
         t.Adapter("ttyUSB0", ftdi);
       },
       {"entry", "adapter serial/by-id/" + ftdi, none, none, none, none, none, none}},
      {"a dangling entry keeps its name; the ports fill the others",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         f.Link("COM2", t.ById() + "/usb-not-plugged-in");
         t.BuiltIn(0, 4);
         t.Adapter("ttyUSB0", ftdi);
       },
       {"built-in ttyS0", "entry", "adapter serial/by-id/" + ftdi, none, none, none, none, none}},
      {"adapters without a stable name after those with one, ttyUSB before ttyACM, each by number",
       [&](const FakeDeviceTree& t, auto&) {
         t.Adapter("ttyACM0");
         t.Adapter("ttyUSB10");
         t.Adapter("ttyUSB2");
         t.Adapter("ttyUSB0", ftdi);
       },
       {"adapter serial/by-id/" + ftdi, "adapter ttyUSB2", "adapter ttyUSB10", "adapter ttyACM0", none, none, none,
        none}},
      {"built-in ports by their numbers, not by their names' bytes",
       [](const FakeDeviceTree& t, auto&) {
         t.BuiltIn(10, 4);
         t.BuiltIn(2, 4);
       },
       {"built-in ttyS2", "built-in ttyS10", none, none, none, none, none, none}},
      {"a built-in port that sysfs calls the console is never a name by the order",
       [&](const FakeDeviceTree& t, auto&) {
         t.BuiltIn(0, 4);
         t.ConsoleFlag("ttyS0");
         t.BuiltIn(1, 4);
         t.Adapter("ttyUSB0", ftdi);
       },
       {"built-in ttyS1", "adapter serial/by-id/" + ftdi, none, none, none, none, none, none}},
      {"an adapter that the kernel lists as an active console is left out too",
       [&](const FakeDeviceTree& t, auto&) {
         t.ActiveConsoles("tty0 ttyUSB0");
         t.Adapter("ttyUSB0", ftdi);
         t.Adapter("ttyUSB1", prolific);
       },
       {"adapter serial/by-id/" + prolific, none, none, none, none, none, none, none}},
      {"an entry may still name the console",
       [](const FakeDeviceTree& t, const TempPortFolder& f) {
         t.BuiltIn(0, 4);
         t.ConsoleFlag("ttyS0");
         f.Link("COM3", t.Dev() + "/ttyS0");
       },
       {none, none, "entry", none, none, none, none, none}},
      {"a recorded name stays with its adapter; a new adapter whose name sorts first takes the next free name",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         t.UsbAdapter("ttyUSB0", ftdi, "A10K1234", "1-1");
         f.Record("COM1", t.ById() + "/" + ftdi);
         t.UsbAdapter("ttyUSB1", "usb-1a86_USB_Serial-if00-port0", "", "1-2");
       },
       {"recorded", "adapter serial/by-id/usb-1a86_USB_Serial-if00-port0", none, none, none, none, none, none}},
      {"a recorded name whose adapter is away leads nowhere, and keeps its name",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         f.Record("COM1", t.ById() + "/" + ftdi);
         t.UsbAdapter("ttyUSB1", "usb-1a86_USB_Serial-if00-port0", "", "1-2");
       },
       {"recorded away", "adapter serial/by-id/usb-1a86_USB_Serial-if00-port0", none, none, none, none, none, none}},
      // An adapter without a serial number of its own is kept by its USB
      // socket and its model together.
      {"a socket recording keeps the adapter of its model in that socket",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         t.UsbAdapter("ttyUSB0", ch340ById, "", "1-1", ch340);
         f.Record("COM1", socket1, ch340Model);
       },
       {"recorded", none, none, none, none, none, none, none}},
      {"a stranger in the recorded socket is never the kept name's, and gets a name of its own",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         t.UsbAdapter("ttyACM0", arduinoById, "", "1-1", arduino);
         f.Record("COM1", socket1, ch340Model);
       },
       {"recorded stranger", "adapter serial/by-id/" + arduinoById, none, none, none, none, none, none}},
      {"an adapter of the kept model in another socket is not the kept one: it gets a name of its own",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         t.UsbAdapter("ttyUSB0", ch340ById, "", "1-2", ch340);
         f.Record("COM1", socket1, ch340Model);
       },
       {"recorded away", "adapter serial/by-id/" + ch340ById, none, none, none, none, none, none}},
      {"the same vendor and product with another product string is a stranger",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         t.UsbAdapter("ttyUSB0", ch340ById, "", "1-1", {"1a86", "7523", "USB2.0-Ser!"});
         f.Record("COM1", socket1, ch340Model);
       },
       {"recorded stranger", "adapter serial/by-id/" + ch340ById, none, none, none, none, none, none}},
      // An earlier ROTOKAM kept a socket without the model: the device in
      // it is the name's, as it was then, until the turntable found on it
      // gives the recording its model.
      {"a socket recorded without the adapter's model leads to the device in it",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         t.UsbAdapter("ttyUSB0", ch340ById, "", "1-1", ch340);
         f.Record("COM1", socket1);
       },
       {"recorded", none, none, none, none, none, none, none}},
      // udev gives a by-id name to the device plugged in last of those that
      // share it: two devices with the same serial number (a board built
      // on the same chip as the turntable's adapter) cannot be told apart,
      // and the name kept by it leads to neither.
      {"a by-id name that two devices plugged in answer to leads to neither; each gets a name of its own",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         t.UsbAdapter("ttyUSB0", "", "0001", "1-1", cp2102);
         t.UsbAdapter("ttyUSB1", cp2102ById, "0001", "1-3", cp2102);
         f.Record("COM1", t.ById() + "/" + cp2102ById);
       },
       {"recorded shared", "adapter serial/by-id/" + cp2102ById, "adapter ttyUSB0", none, none, none, none, none}},
      {"the user's entry wins over a recorded one of the same name",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         t.UsbAdapter("ttyUSB0", ftdi, "A10K1234", "1-1");
         f.Record("COM2", t.ById() + "/" + ftdi);
         f.Link("COM2", t.Dev() + "/ttyUSB7");
       },
       {"adapter serial/by-id/" + ftdi, "entry", none, none, none, none, none, none}},
      {"more than eight ports: the built-in ones by number, the first adapters, the rest unnamed",
       [&](const FakeDeviceTree& t, auto&) {
         t.BuiltIn(10, 4);
         t.BuiltIn(1, 4);
         t.BuiltIn(0, 4);
         for (char c = 'g'; c >= 'a'; --c) t.Adapter("ttyUSB" + std::to_string(c - 'a'), std::string("usb-") + c);
       },
       {"built-in ttyS0", "built-in ttyS1", "built-in ttyS10", "adapter serial/by-id/usb-a",
        "adapter serial/by-id/usb-b", "adapter serial/by-id/usb-c", "adapter serial/by-id/usb-d",
        "adapter serial/by-id/usb-e"}},
      {"a device an entry names, by its stable or its kernel name, gets no second name",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         t.BuiltIn(0, 4);
         t.Adapter("ttyUSB0", "usb-a");
         t.Adapter("ttyUSB1", "usb-b");
         t.Adapter("ttyUSB2", "usb-c");
         f.Link("COM2", t.ById() + "/usb-a");
         f.Link("COM5", t.Dev() + "/ttyUSB1");
         f.Link("COM6", t.Dev() + "/ttyS0");
       },
       {"adapter serial/by-id/usb-c", "entry", none, none, "entry", "entry", none, none}},
      {"only what is there counts: a stable name whose device has gone, a UART without its device, a device "
       "without its type",
       [&](const FakeDeviceTree& t, auto&) {
         std::filesystem::create_symlink("../../ttyUSB3", t.ById() + "/usb-gone");
         t.BuiltIn(1, 4);
         std::filesystem::remove(t.Dev() + "/ttyS1");
         t.Device("ttyS2");
         t.BuiltIn(3, 4);
         t.Adapter("ttyUSB0", ftdi);
       },
       {"built-in ttyS3", "adapter serial/by-id/" + ftdi, none, none, none, none, none, none}},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempPortFolder folder;
    FakeDeviceTree tree;
    socket1 = tree.ByPath() + "/" + FakeDeviceTree::ByPathName("1-1");
    c.arrange(tree, folder);
    std::vector<std::string> got;
    for (int n = 1; n <= AutomaticPortNames; ++n) got.push_back(Described(PortRouteOf("COM" + std::to_string(n)), tree));
    EXPECT_EQ(got, c.expected);
  }
}

// The ports are looked for at each call: an adapter is found once it is
// plugged in, and its name falls back to nothing when it is pulled out.
TEST(PortRouteOfTest, FindsAnAdapterPluggedInMeanwhile) {
  TempPortFolder folder;
  FakeDeviceTree tree;
  tree.BuiltIn(0, 0);
  EXPECT_EQ(PortRouteOf("COM1").Kind, TPortRoute::rkNone);
  tree.Adapter("ttyUSB0", "usb-a");
  EXPECT_EQ(PortRouteOf("COM1").Device, tree.ById() + "/usb-a");
  std::filesystem::remove(tree.ById() + "/usb-a");
  std::filesystem::remove(tree.Dev() + "/ttyUSB0");
  EXPECT_EQ(PortRouteOf("COM1").Kind, TPortRoute::rkNone);
}


// Which device is the kernel's console, by whatever path it is reached: the
// advice on a device the user may not use never offers the console.
TEST(IsKernelConsoleTest, KnowsTheConsoleByItsKernelName) {
  TempPortFolder folder;
  FakeDeviceTree tree;
  tree.BuiltIn(0, 4);
  tree.ConsoleFlag("ttyS0");
  tree.BuiltIn(1, 4);
  tree.ActiveConsoles("tty0 ttyUSB0");
  tree.Adapter("ttyUSB0", "usb-a");
  tree.Adapter("ttyUSB1", "usb-b");
  folder.Link("COM5", tree.Dev() + "/ttyS0");
  const std::pair<std::string, bool> cases[] = {
      {tree.Dev() + "/ttyS0", true},        {folder.Ports() + "/COM5", true}, {tree.Dev() + "/ttyS1", false},
      {tree.ById() + "/usb-a", true},       {tree.Dev() + "/ttyUSB0", true},  {tree.ById() + "/usb-b", false},
  };
  for (const auto& [path, console] : cases) EXPECT_EQ(IsKernelConsole(path), console) << path;
}

struct RecordCase {
  const char* what;
  std::function<void(const FakeDeviceTree&, const TempPortFolder&)> arrange;
  const char* name;
  // What happens between the opening and the identification.
  std::function<void(const FakeDeviceTree&, const TempPortFolder&)> meanwhile;
  TRecordOutcome::TKind outcome;
  std::string leadsTo;  // what the recorded entry of the name links to afterwards, in the tree; "" for none
  std::string model;    // the model kept beside it; "" for none
};

// The device a route leads to, opened as the driver opens it (-1 when it
// cannot be): what a recording is made from.
class OpenedDevice {
 public:
  explicit OpenedDevice(const TPortRoute& route)
      : fd_(route.Device.empty() ? -1 : open(route.Device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  ~OpenedDevice() {
    if (fd_ >= 0) close(fd_);
  }
  OpenedDevice(const OpenedDevice&) = delete;
  OpenedDevice& operator=(const OpenedDevice&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// A name found the turntable on the device it was opened on: which entry,
// if any, records it, and with which model.
TEST(RecordPortNameTest, RecordsTheAdaptersMostStableName) {
  const std::string ftdi = "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";
  const std::string ch340 = "usb-1a86_USB_Serial-if00-port0";
  const std::string clone = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  const UsbModel ch340Model{"1a86", "7523", "USB Serial"};
  const UsbModel noProductString{"067b", "2303", ""};
  auto nothing = [](auto&, auto&) {};
  using O = TRecordOutcome;
  const RecordCase cases[] = {
      {"a by-id name with the adapter's own serial number",
       [&](const FakeDeviceTree& t, auto&) { t.UsbAdapter("ttyUSB0", ftdi, "A10K1234", "1-1"); }, "COM1", nothing,
       O::roRecorded, "/dev/serial/by-id/" + ftdi, ""},
      {"adapters without a serial number share a by-id name: the USB socket's by-path name, with the model",
       [&](const FakeDeviceTree& t, auto&) {
         t.UsbAdapter("ttyUSB0", "", "", "1-1", ch340Model);
         t.UsbAdapter("ttyUSB1", ch340, "", "1-2", ch340Model);
       },
       "COM1", nothing, O::roRecorded, "/dev/serial/by-path/" + FakeDeviceTree::ByPathName("1-2"),
       "1a86:7523 USB Serial"},
      {"the one of them that udev gave no by-id name", nullptr, "COM2", nothing, O::roRecorded,
       "/dev/serial/by-path/" + FakeDeviceTree::ByPathName("1-1"), "1a86:7523 USB Serial"},
      {"two adapters with the same serial number share a by-id name too",
       [&](const FakeDeviceTree& t, auto&) {
         t.UsbAdapter("ttyUSB0", clone, "A50285BI", "1-1");
         t.UsbAdapter("ttyUSB1", "", "A50285BI", "1-2");
       },
       "COM1", nothing, O::roRecorded, "/dev/serial/by-path/" + FakeDeviceTree::ByPathName("1-1"),
       "0403:6001 FT232R USB UART"},
      {"an adapter without a product string: vendor and product id alone",
       [&](const FakeDeviceTree& t, auto&) { t.UsbAdapter("ttyUSB0", "", "", "1-3", noProductString); }, "COM1",
       nothing, O::roRecorded, "/dev/serial/by-path/" + FakeDeviceTree::ByPathName("1-3"), "067b:2303"},
      // What is recorded is what the opening holds, not what the path names
      // now: a stranger that has taken the adapter's socket and kernel name
      // meanwhile is not recorded for the name.
      {"the adapter swapped for a stranger in its socket since the opening",
       [&](const FakeDeviceTree& t, auto&) { t.UsbAdapter("ttyUSB0", "", "", "1-1", ch340Model); }, "COM1",
       [&](const FakeDeviceTree& t, auto&) {
         t.Unplug("ttyUSB0");
         t.UsbAdapter("ttyUSB0", "", "", "1-1", {"2341", "0043", "Arduino Uno"});
       },
       O::roNoStableName, "", ""},
      {"a kernel name alone is not recorded", [](const FakeDeviceTree& t, auto&) { t.Adapter("ttyUSB0"); }, "COM1",
       nothing, O::roNoStableName, "", ""},
      {"a built-in port is not recorded", [](const FakeDeviceTree& t, auto&) { t.BuiltIn(0, 4); }, "COM1", nothing,
       O::roNotNeeded, "", ""},
      {"an entry of the user's is not recorded",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         t.UsbAdapter("ttyUSB0", ftdi, "A10K1234", "1-1");
         f.Link("COM1", t.ById() + "/" + ftdi);
       },
       "COM1", nothing, O::roNotNeeded, "", ""},
      {"nor is a recorded entry again",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         t.UsbAdapter("ttyUSB0", ftdi, "A10K1234", "1-1");
         f.Record("COM1", t.ById() + "/" + ftdi);
       },
       "COM1", nothing, O::roNotNeeded, "/dev/serial/by-id/" + ftdi, ""},
      {"the user made an entry of that name since the opening",
       [&](const FakeDeviceTree& t, auto&) { t.UsbAdapter("ttyUSB0", ftdi, "A10K1234", "1-1"); }, "COM1",
       [](const FakeDeviceTree& t, const TempPortFolder& f) { f.Link("COM1", t.Dev() + "/ttyUSB9"); },
       O::roEntryMeanwhile, "", ""},
      {"another ROTOKAM recorded that name meanwhile: its entry stays",
       [&](const FakeDeviceTree& t, auto&) { t.UsbAdapter("ttyUSB0", ftdi, "A10K1234", "1-1"); }, "COM1",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) { f.Record("COM1", t.ById() + "/usb-other"); },
       O::roNameTaken, "/dev/serial/by-id/usb-other", ""},
      {"another ROTOKAM kept the adapter under another name meanwhile",
       [&](const FakeDeviceTree& t, auto&) { t.UsbAdapter("ttyUSB0", ftdi, "A10K1234", "1-1"); }, "COM1",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) { f.Record("COM3", t.ById() + "/" + ftdi); },
       O::roAdapterKept, "", ""},
      // A recording that an entry of the user's to a device has replaced
      // keeps nothing; one that an entry to a pseudo-terminal (the
      // simulator's) stands in for keeps its adapter.
      {"the adapter's recording under a name the user's entry to a device has taken over",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         t.UsbAdapter("ttyUSB0", ftdi, "A10K1234", "1-1");
         f.Record("COM3", t.ById() + "/" + ftdi);
         f.Link("COM3", "/dev/null");
       },
       "COM1", nothing, O::roRecorded, "/dev/serial/by-id/" + ftdi, ""},
      {"the adapter's recording under a name a pseudo-terminal's entry stands in for",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         t.UsbAdapter("ttyUSB0", ftdi, "A10K1234", "1-1");
         f.Record("COM3", t.ById() + "/" + ftdi);
         f.Link("COM3", t.UsbAdapter("ttyUSB5", "", "", "1-5").SlavePath());
       },
       "COM1", nothing, O::roAdapterKept, "", ""},
      // An earlier ROTOKAM kept a socket without the adapter's model: the
      // turntable found on the name gives the recording its model, and the
      // adapter is never given a second name for that socket.
      {"a socket recorded without the model: the model of the adapter the turntable is found on is added",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         t.UsbAdapter("ttyUSB0", ch340, "", "1-1", ch340Model);
         f.Record("COM1", t.ByPath() + "/" + FakeDeviceTree::ByPathName("1-1"));
       },
       "COM1", nothing, O::roRecorded, "/dev/serial/by-path/" + FakeDeviceTree::ByPathName("1-1"),
       "1a86:7523 USB Serial"},
      {"another name keeps the adapter's socket without its model",
       [&](const FakeDeviceTree& t, auto&) { t.UsbAdapter("ttyUSB0", ch340, "", "1-1", ch340Model); }, "COM1",
       [](const FakeDeviceTree& t, const TempPortFolder& f) {
         f.Record("COM2", t.ByPath() + "/" + FakeDeviceTree::ByPathName("1-1"));
       },
       O::roAdapterKept, "", ""},
  };
  std::unique_ptr<TempPortFolder> folder;
  std::unique_ptr<FakeDeviceTree> tree;
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A case without its own arrangement goes on in the tree before it.
    if (c.arrange) {
      tree.reset();
      folder.reset();  // each puts back at its end what it found at its start
      folder = std::make_unique<TempPortFolder>();
      tree = std::make_unique<FakeDeviceTree>();
      c.arrange(*tree, *folder);
    }
    const TPortRoute route = PortRouteOf(c.name);
    const OpenedDevice opened(route);
    c.meanwhile(*tree, *folder);
    const TRecordOutcome outcome = RecordPortName(c.name, route, opened.Fd());
    EXPECT_EQ(outcome.Kind, c.outcome);
    const std::string entry = folder->Recorded() + "/" + c.name;
    std::error_code none;
    EXPECT_EQ(std::filesystem::read_symlink(entry, none).string(), c.leadsTo.empty() ? "" : tree->Root() + c.leadsTo);
    EXPECT_EQ(std::filesystem::read_symlink(folder->RecordedModel(c.name), none).string(), c.model);
    if (outcome.Kind == O::roRecorded) {
      EXPECT_EQ(outcome.Kept.Entry, entry);
      // What was recorded leads to what was opened.
      EXPECT_EQ(PortRouteOf(c.name).Kept.State, TRecording::ksPresent);
    }
  }
}

// What a recorded name opened is checked once more on what the descriptor
// is: a device that came as it was opened is not taken for the adapter the
// name is kept for.
TEST(IsKeptAdapterTest, DecidesByWhatTheOpenedDescriptorIs) {
  const UsbModel cp2102{"10c4", "ea60", "CP2102 USB to UART Bridge Controller"};
  const std::string cp2102ById = "usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0";
  const UsbModel ch340{"1a86", "7523", "USB Serial"};
  using Arrange = std::function<void(const FakeDeviceTree&, const TempPortFolder&)>;
  const Arrange byId = [&](const FakeDeviceTree& t, const TempPortFolder& f) {
    t.UsbAdapter("ttyUSB0", cp2102ById, "0001", "1-1", cp2102);
    f.Record("COM1", t.ById() + "/" + cp2102ById);
  };
  auto bySocket = [&](const std::string& model) -> Arrange {
    return [&, model](const FakeDeviceTree& t, const TempPortFolder& f) {
      t.UsbAdapter("ttyUSB0", "", "", "1-1", ch340);
      f.Record("COM1", t.ByPath() + "/" + FakeDeviceTree::ByPathName("1-1"), model);
    };
  };
  auto nothing = [](auto&, auto&) {};
  struct Case {
    const char* what;
    Arrange arrange;
    Arrange meanwhile;
    bool kept;
  };
  const Case cases[] = {
      {"kept by its by-id name", byId, nothing, true},
      {"a board with the adapter's serial number plugged in as it is opened", byId,
       [&](const FakeDeviceTree& t, auto&) { t.UsbAdapter("ttyUSB1", "", "0001", "1-3", cp2102); }, false},
      {"kept by its socket and model", bySocket("1a86:7523 USB Serial"), nothing, true},
      {"a stranger swapped into the socket as it is opened", bySocket("1a86:7523 USB Serial"),
       [](const FakeDeviceTree& t, auto&) {
         t.Unplug("ttyUSB0");
         t.UsbAdapter("ttyUSB0", "", "", "1-1", {"2341", "0043", "Arduino Uno"});
       },
       false},
      {"a socket an earlier ROTOKAM kept without the model: the device in it", bySocket(""), nothing, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempPortFolder folder;
    FakeDeviceTree tree;
    c.arrange(tree, folder);
    const TPortRoute route = PortRouteOf("COM1");
    ASSERT_EQ(Described(route, tree), "recorded");
    const OpenedDevice opened(route);
    ASSERT_GE(opened.Fd(), 0);
    c.meanwhile(tree, folder);
    EXPECT_EQ(IsKeptAdapter(route.Kept, opened.Fd()), c.kept);
  }
}

// Eight programs identify the turntable on the same adapter under
// different names at the same moment: the adapter is kept under one name.
// (A race: each round is one more chance for a fault to show.)
TEST(RecordPortNameTest, ProgramsRecordingAtOnceKeepAnAdapterUnderOneName) {
  TempPortFolder folder;
  FakeDeviceTree tree;
  tree.UsbAdapter("ttyUSB0", "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0", "A10K1234", "1-1");
  const TPortRoute route = PortRouteOf("COM1");
  const OpenedDevice opened(route);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove_all(folder.Recorded());
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> programs;
    for (int n = 1; n <= AutomaticPortNames; ++n) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(start[1]);
        char go = 0;
        (void)!read(start[0], &go, 1);  // returns when the test closes its end: all start together
        _exit(RecordPortName("COM" + std::to_string(n), route, opened.Fd()).Kind == TRecordOutcome::roRecorded ? 0 : 1);
      }
      programs.push_back(pid);
    }
    close(start[0]);
    close(start[1]);
    int recorded = 0;
    for (pid_t pid : programs) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 0) ++recorded;
    }
    EXPECT_EQ(recorded, 1);
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Recorded()))
      entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries.size(), 1u);
  }
}

// The lines (without "rotokam: ") that the driver writes on standard error
// when it opens COM1 and the name is then kept (KeepName), `meanwhile`
// running between the two. In a child process: as the user nobody when
// `ordinaryUser` and this is root (whose writes no folder's mode refuses).
std::vector<std::string> KeepNameLines(bool ordinaryUser, const std::function<void()>& meanwhile) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("no pipe");
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    dup2(out[1], 2);
    const passwd* nobody = getpwnam("nobody");
    if (ordinaryUser && geteuid() == 0 &&
        (nobody == nullptr || setgroups(0, nullptr) != 0 ||
         setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
         setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0)) {
      std::fputs("(cannot become nobody)\n", stderr);
      _exit(0);
    }
    try {
      std::unique_ptr<ISerialLine> line = OpenPosixSerial("COM1", ControllerSettings());
      meanwhile();
      line->KeepName();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "(failed: %s)\n", e.what());
    }
    _exit(0);
  }
  close(out[1]);
  const std::string text = ReadToEnd(out[0]);
  waitpid(child, nullptr, 0);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    if (line.rfind("rotokam: ", 0) == 0) line.erase(0, 9);
    lines.push_back(line);
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

struct KeepCase {
  const char* what;
  bool ordinaryUser;
  std::function<void(const FakeDeviceTree&, const TempPortFolder&)> arrange;  // before the opening
  std::function<void(const FakeDeviceTree&, const TempPortFolder&)> meanwhile;
  std::string said;  // after "COM1 has found the turntable on the adapter ..., "
};

// The adapter of a photographer's turntable, the only one plugged in.
struct TurntableAdapter {
  TempPortFolder folder;
  FakeDeviceTree tree;
  std::string byId = tree.ById() + "/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";
  TurntableAdapter() {
    PseudoTerminal& pty = tree.UsbAdapter("ttyUSB0", "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0", "A10K1234", "1-1");
    // Another user must reach the device, the tree and the port folder.
    chmod(pty.SlavePath().c_str(), 0666);
    chmod(tree.Root().c_str(), 0755);
    chmod(folder.Root().c_str(), 0755);
  }
  // The path COM1 falls to: the stable name, or the kernel's name when
  // the adapter has none.
  std::string adapter = byId;
  std::string Opened() const {
    return "COM1 opened: " + RealPathOf(adapter).value_or("?") + ", the adapter " + adapter +
           " that COM1 falls to without an entry.";
  }
  std::string Found() const { return "COM1 has found the turntable on the adapter " + adapter + ", "; }
};

// Whatever came of keeping the name, it is said once, with the reason and
// the way out when the name was not kept.
TEST(KeepNameTest, EveryOutcomeIsSaidInOneLine) {
  auto nothing = [](auto&, auto&) {};
  std::unique_ptr<TurntableAdapter> scene;
  int heldLock = -1;
  const std::string later = " COM1 goes to the computer's ports in order until then, and may name another adapter.";
  auto ports = [&] { return scene->folder.Ports(); };
  auto recorded = [&] { return scene->folder.Recorded(); };
  const KeepCase cases[] = {
      {"kept", false, nothing, nothing,
       "and is kept for it from now on: recorded as @R/COM1 (\"rotokam-ports unlink COM1\" frees the name)."},
      {"the port folder may not be written", true,
       [](auto&, const TempPortFolder& f) { chmod(f.Ports().c_str(), 0555); }, nothing,
       "but is not kept for it: the folder @R cannot be made (Permission denied): you may not write there: make the "
       "folder "
       "yours (\"sudo chown -R $USER @P\"), then press Test portu." +
           later},
      {"recorded is a file", false, [](auto&, const TempPortFolder& f) { std::ofstream(f.Recorded()) << "notes"; },
       nothing, "but is not kept for it: @R is no folder: move it away, then press Test portu." + later},
      {"recorded may not be written", true,
       [](auto&, const TempPortFolder& f) {
         std::filesystem::create_directories(f.Recorded());
         chmod(f.Recorded().c_str(), 0555);
       },
       nothing,
       "but is not kept for it: @R/COM1 cannot be made (Permission denied): you may not write there: make the folder "
       "yours (\"sudo chown -R $USER @P\"), then press Test portu." +
           later},
      {"another program holds the lock past a second", false,
       [&](auto&, const TempPortFolder& f) {
         std::filesystem::create_directories(f.Recorded());
         heldLock = open(f.Recorded().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ASSERT_EQ(flock(heldLock, LOCK_EX), 0);
       },
       nothing,
       "but is not kept for it: another program held the folder @R for over a second: press Test portu to try again."},
      {"another program recorded the name first", false, nothing,
       [](const FakeDeviceTree& t, const TempPortFolder& f) { f.Record("COM1", t.ById() + "/usb-other"); },
       "but is not kept for it: another program has recorded COM1 meanwhile, for the adapter @T/usb-other, which keeps "
       "the name (\"rotokam-ports unlink COM1\" frees it)."},
      {"another program kept the adapter first", false, nothing,
       [](const FakeDeviceTree& t, const TempPortFolder& f) {
         f.Record("COM3", t.ById() + "/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0");
       },
       "but is not kept for it: it is kept as COM3 already, and one adapter has one name: choose COM3 in the Port "
       "list."},
      // The path named is the file that stands where a folder is to be.
      {"ports is a file", false,
       [](auto&, const TempPortFolder& f) {
         std::filesystem::remove_all(f.Ports());
         std::ofstream(f.Ports()) << "notes";
       },
       nothing, "but is not kept for it: @P is no folder: move it away, then press Test portu." + later},
      {"rotokam is a file", false,
       [](auto&, const TempPortFolder& f) {
         std::filesystem::remove_all(f.Root() + "/rotokam");
         std::ofstream(f.Root() + "/rotokam") << "notes";
       },
       nothing, "but is not kept for it: @C/rotokam is no folder: move it away, then press Test portu." + later},
      // A system without udev's stable names: only the kernel's name, which
      // another adapter may have tomorrow.
      {"the adapter has no stable name", false,
       [&](const FakeDeviceTree& t, auto&) {
         std::filesystem::remove_all(t.ById());
         std::filesystem::remove_all(t.ByPath());
         scene->adapter = t.Dev() + "/ttyUSB0";
       },
       nothing,
       "but is not kept for it: it has no name that stays with it, neither a /dev/serial/by-id name of its own nor a "
       "USB socket's /dev/serial/by-path name. COM1 goes to the computer's ports in order, and may name another "
       "adapter: a udev rule can give the adapter a name of its own (see the example 99-rotokam.rules), and "
       "\"rotokam-ports link COM1 /dev/rotokam\" keeps COM1 for it."},
      {"the user made an entry meanwhile", false, nothing,
       [](const FakeDeviceTree& t, const TempPortFolder& f) { f.Link("COM1", t.Dev() + "/ttyUSB9"); },
       "but is not kept for it: your entry @P/COM1, made since the port was opened, decides where COM1 leads."},
  };
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.what);
    scene.reset();
    scene = std::make_unique<TurntableAdapter>();
    c.arrange(scene->tree, scene->folder);
    std::string said = c.said;
    for (const auto& [mark, path] : {std::pair<std::string, std::string>{"@R", recorded()},
                                     {"@P", ports()},
                                     {"@T", scene->tree.ById()},
                                     {"@C", scene->folder.Root()}})
      for (std::size_t at; (at = said.find(mark)) != std::string::npos;) said.replace(at, mark.size(), path);
    const std::vector<std::string> lines =
        KeepNameLines(c.ordinaryUser, [&] { c.meanwhile(scene->tree, scene->folder); });
    EXPECT_EQ(lines, (std::vector<std::string>{scene->Opened(), scene->Found() + said}));
    if (heldLock >= 0) close(heldLock);
    heldLock = -1;
    chmod(ports().c_str(), 0755);
    chmod(recorded().c_str(), 0755);
  }
}

// A port folder on a file system that is full, or read-only: mounted at
// the port folder for one case (which needs the right to mount).
TEST(KeepNameTest, AFullOrReadOnlyFileSystemIsSaidInOneLine) {
  struct MountCase {
    const char* what;
    unsigned long flags;
    const char* options;
    const char* reason;
  };
  const MountCase cases[] = {
      // The folder's own node is the only one the file system has room for.
      {"full", 0, "nr_inodes=1", "(No space left on device): free some room on that disk, then press Test portu."},
      {"read-only", MS_RDONLY, "",
       "(Read-only file system): the file system is read-only: make it writable, or set XDG_CONFIG_HOME to a folder "
       "that "
       "is, then press Test portu."},
  };
  for (const MountCase& c : cases) {
    SCOPED_TRACE(c.what);
    TurntableAdapter scene;
    if (mount("rk-ports", scene.folder.Ports().c_str(), "tmpfs", c.flags, c.options) != 0)
      GTEST_SKIP() << "no right to mount a file system here";
    const std::vector<std::string> lines = KeepNameLines(false, [] {});
    umount2(scene.folder.Ports().c_str(), MNT_DETACH);
    EXPECT_EQ(lines, (std::vector<std::string>{scene.Opened(),
                                               scene.Found() + "but is not kept for it: the folder " +
                                                   scene.folder.Recorded() + " cannot be made " + c.reason +
                                                   " COM1 goes to the computer's ports in order until then, and may "
                                                   "name another adapter."}));
  }
}

// An entry that the user makes by hand over a recorded name. To a device,
// it replaces the recording, as "rotokam-ports link" does: the program
// removes the recording at its next opening and says so; the adapter can
// then be kept under another name, and never goes back to the old name when
// the entry goes. To a pseudo-terminal (the simulator's, which goes when
// the simulator ends), it stands in for the recording while it is there,
// which the program says once: the adapter is not kept under another name
// meanwhile, and the name goes back to it when the entry goes.
TEST(KeepNameTest, AnEntryMadeByHandOverARecordedNameReplacesItOrStandsInForIt) {
  for (const bool toPseudoTerminal : {false, true}) {
    SCOPED_TRACE(toPseudoTerminal ? "an entry to a pseudo-terminal" : "an entry to a device");
    TempPortFolder folder;
    FakeDeviceTree tree;
    const std::string byId = tree.ById() + "/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";
    tree.UsbAdapter("ttyUSB0", "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0", "A10K1234", "1-1");
    folder.Record("COM1", byId);
    PseudoTerminal simulator;
    const std::string target = toPseudoTerminal ? simulator.SlavePath() : "/dev/null";
    folder.Link("COM1", target);  // ln -sfn by hand, or the simulator's link
    ASSERT_EQ(PortRouteOf("COM2").Device, byId);
    testing::internal::CaptureStderr();
    for (int opening = 0; opening < 2; ++opening) {
      std::unique_ptr<ISerialLine> line = OpenPosixSerial("COM2", ControllerSettings());
      line->KeepName();
    }
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string entry = folder.Ports() + "/COM1";
    std::filesystem::remove(entry);
    if (!toPseudoTerminal) {
      EXPECT_TRUE(Mentions(said, "rotokam: Your entry " + entry +
                                     " has replaced the name COM1 recorded for the adapter " + byId +
                                     ": the recording " + folder.Recorded() +
                                     "/COM1 is removed, so COM1 never goes back to that adapter.\n"));
      EXPECT_TRUE(Mentions(
          said, "rotokam: COM2 has found the turntable on the adapter " + byId + ", and is kept for it from now on"));
      EXPECT_EQ(Described(PortRouteOf("COM1"), tree), "none");
      EXPECT_EQ(PortRouteOf("COM2").Kind, TPortRoute::rkRecorded);
      continue;
    }
    const std::string standsIn = "rotokam: Your entry " + entry + " -> " + target +
                                 ", a pseudo-terminal, stands in for COM1 while it is there: COM1 stays recorded for "
                                 "the adapter " +
                                 byId + ", and leads to it again when the entry goes.\n";
    EXPECT_TRUE(Mentions(said, standsIn));
    EXPECT_EQ(said.find(standsIn), said.rfind(standsIn)) << "said more than once:\n" << said;
    EXPECT_TRUE(Mentions(said, "rotokam: COM2 has found the turntable on the adapter " + byId +
                                   ", but is not kept for it: it is kept as COM1, for which your entry " + entry +
                                   " stands in while it is there.\n"));
    EXPECT_EQ(Described(PortRouteOf("COM1"), tree), "recorded");
    EXPECT_EQ(Described(PortRouteOf("COM2"), tree), "none");
  }
}

// A socket that an earlier ROTOKAM recorded without the adapter's model:
// the device in it is opened as it was then, with a word on what goes on,
// and the turntable found on it gives the recording its model; from then
// on the name is kept as any other.
TEST(KeepNameTest, ASocketRecordedWithoutTheModelTakesTheModelOfTheTurntableFoundOnIt) {
  TempPortFolder folder;
  FakeDeviceTree tree;
  const PseudoTerminal& pty =
      tree.UsbAdapter("ttyUSB0", "usb-1a86_USB_Serial-if00-port0", "", "1-1", {"1a86", "7523", "USB Serial"});
  const std::string socket = tree.ByPath() + "/" + FakeDeviceTree::ByPathName("1-1");
  const std::string entry = folder.Recorded() + "/COM1";
  folder.Record("COM1", socket);
  const std::string opened =
      "COM1 opened: " + pty.SlavePath() + ", by the recorded entry " + entry + " -> " + socket + ".";
  EXPECT_EQ(KeepNameLines(false, [] {}),
            (std::vector<std::string>{
                opened,
                "COM1 was recorded by an earlier ROTOKAM for USB socket " + socket +
                    " without the adapter's model: the device in it (1a86:7523 USB Serial) is opened as it was "
                    "then, and COM1 is kept for that model once the turntable is found on it (\"rotokam-ports unlink "
                    "COM1\" frees the name).",
                "COM1 has found the turntable on the adapter 1a86:7523 USB Serial in USB socket " + socket +
                    ", and is kept for it from now on: recorded as " + entry +
                    " (\"rotokam-ports unlink COM1\" frees the name)."}));
  std::error_code none;
  EXPECT_EQ(std::filesystem::read_symlink(folder.RecordedModel("COM1"), none).string(), "1a86:7523 USB Serial");
  EXPECT_EQ(KeepNameLines(false, [] {}), (std::vector<std::string>{opened}));
}

// A file system that never answers, as a network folder whose server has
// gone: mounted at Path() (which needs the right to mount), every look into
// it waits until Abort() ends the connection.
class HungFolder {
 public:
  HungFolder() : path_(NewTempFolder("rk-hung")) {
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
    if (mount("rk-hung", path_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      close(fd);
      return;
    }
    mounted_ = true;
    server_ = fork();
    if (server_ == 0) Serve(fd);
    close(fd);
  }
  ~HungFolder() {
    Abort();
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    rmdir(path_.c_str());
  }
  HungFolder(const HungFolder&) = delete;
  HungFolder& operator=(const HungFolder&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Path() const { return path_; }
  // The server goes: the kernel ends every request still waiting.
  void Abort() {
    if (server_ <= 0) return;
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
    server_ = -1;
  }

 private:
  // Answers the kernel's first request, which sets the connection up, and
  // no other.
  [[noreturn]] static void Serve(int fd) {
    std::vector<char> request(1 << 20);
    for (;;) {
      const ssize_t n = read(fd, request.data(), request.size());
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
        if (n < 0 && errno == EINTR) continue;
        _exit(0);
      }
      fuse_in_header in{};
      std::memcpy(&in, request.data(), sizeof in);
      if (in.opcode != FUSE_INIT) continue;
      fuse_init_in init{};
      std::memcpy(&init, request.data() + sizeof in, sizeof init);
      struct {
        fuse_out_header header;
        fuse_init_out init;
      } reply{};
      reply.header.len = sizeof reply;
      reply.header.unique = in.unique;
      reply.init.major = FUSE_KERNEL_VERSION;
      reply.init.minor = FUSE_KERNEL_MINOR_VERSION;
      reply.init.max_readahead = init.max_readahead;
      reply.init.max_write = 4096;
      (void)!write(fd, &reply, sizeof reply);
    }
  }

  std::string path_;
  bool mounted_ = false;
  pid_t server_ = -1;
};

// One adapter, and COM2's entry leading into a network folder that does
// not answer.
class HungEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hung.Mounted()) GTEST_SKIP() << "no right to mount a file system here";
    tree.Adapter("ttyUSB0", "usb-a");
    folder.Link("COM2", hung.Path() + "/dev/ttyUSB0");
    // By its text this one starts in /dev, and leads out of it.
    folder.Link("COM3", "/dev/.." + hung.Path() + "/dev/ttyUSB0");
  }
  HungFolder hung;
  TempPortFolder folder;
  FakeDeviceTree tree;
};

// Such an entry holds up the opening of its own name only: every other
// name is found without looking there.
TEST_F(HungEntryTest, AnEntryToAFolderThatDoesNotAnswerHoldsUpOnlyItsOwnName) {
  std::promise<TPortRoute> found;
  std::thread looking([&] { found.set_value(PortRouteOf("COM1")); });
  std::future<TPortRoute> route = found.get_future();
  const bool answered = route.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  hung.Abort();
  looking.join();
  ASSERT_TRUE(answered) << "COM1 waited for the folder that COM2's entry leads to";
  EXPECT_EQ(route.get().Device, tree.ById() + "/usb-a");
  EXPECT_EQ(PortRouteOf("COM2").Kind, TPortRoute::rkEntry);
}

// What a program printed on its standard output, and whether it ended by
// itself within `seconds`. Otherwise `unstick` runs (a program waiting on a
// file system is let go only when that file system goes), and the program
// is killed.
struct RunResult {
  bool ended = false;
  std::string out;
};
RunResult RunFor(const std::vector<std::string>& argv, int seconds, const std::function<void()>& unstick) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      result.ended = true;  // the program's end closed its side
      break;
    }
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (!result.ended) {
    unstick();
    kill(pid, SIGKILL);
  }
  waitpid(pid, nullptr, 0);
  return result;
}

// rotokam-ports list looks at no entry that leads out of the device
// folder, as the program does: such an entry neither holds the list up nor
// hides the other names.
TEST_F(HungEntryTest, ListNeverWaitsOnAnEntryIntoAFolderThatDoesNotAnswer) {
  EnvSetting treeSetting("ROTOKAM_TEST_DEVICE_TREE", tree.Root().c_str());
  const RunResult list = RunFor({ROTOKAM_PORTS_TOOL, "list"}, 10, [&] { hung.Abort(); });
  ASSERT_TRUE(list.ended) << "list waited for the folder that COM2's entry leads to; it printed:\n" << list.out;
  EXPECT_TRUE(Mentions(list.out, "COM1  adapter " + tree.ById() + "/usb-a"));
  EXPECT_TRUE(
      Mentions(list.out, "COM2  entry -> " + hung.Path() + "/dev/ttyUSB0  (not looked at: it leads out of /dev)"));
  EXPECT_TRUE(Mentions(list.out,
                       "COM3  entry -> /dev/.." + hung.Path() + "/dev/ttyUSB0  (not looked at: it leads out of /dev)"));
}

}  // namespace
}  // namespace serial_tests
