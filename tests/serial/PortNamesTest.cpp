// Port names: where "COMn" leads on this system.
#include <gtest/gtest.h>
#include <pwd.h>

#include <filesystem>
#include <fstream>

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
  folder.Link("COM1", "/dev/null");
  folder.Link("COM2", folder.Root() + "/no-such-device");  // dangling
  std::ofstream(folder.Ports() + "/COM5") << "";            // not a link, but an entry
  folder.Link("com4", "/dev/null");                         // not a port name: never looked at

  const std::pair<std::string, std::string> cases[] = {
      {"COM1", folder.Ports() + "/COM1"},
      {"COM2", folder.Ports() + "/COM2"},  // a missing device gives "cannot open", not ttyS1
      {"COM5", folder.Ports() + "/COM5"},
      {"COM3", "/dev/ttyS2"},
      {"COM4", "/dev/ttyS3"},
      {"COM8", "/dev/ttyS7"},
      {"COM12", "/dev/ttyS11"},
      {"COM99", "/dev/ttyS98"},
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

}  // namespace
}  // namespace serial_tests
