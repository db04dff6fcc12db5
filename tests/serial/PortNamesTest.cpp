// Port names: where "COMn" leads on this system.
#include <gtest/gtest.h>
#include <pwd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "platform/PortNames.h"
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

  const std::pair<std::string, std::string> cases[] = {
      {"COM1", folder.Ports() + "/COM1"},
      {"COM2", folder.Ports() + "/COM2"},  // a missing device gives "cannot open", not another port
      {"COM5", folder.Ports() + "/COM5"},
      {"COM3", ""},
      {"COM4", ""},
      {"COM8", ""},
      {"COM12", folder.Ports() + "/COM12"},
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

// Where a route of COM1 to COM8 leads, in short: "entry", "built-in ttyS0",
// "adapter serial/by-id/NAME" or "adapter ttyUSB0" (paths in the tree's
// /dev), or "none".
std::string Described(const TPortRoute& route, const FakeDeviceTree& tree) {
  std::string device = route.Device;
  if (device.rfind(tree.Dev() + "/", 0) == 0) device = device.substr(tree.Dev().size() + 1);
  switch (route.Kind) {
    case TPortRoute::rkEntry:
      return "entry";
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

}  // namespace
}  // namespace serial_tests
