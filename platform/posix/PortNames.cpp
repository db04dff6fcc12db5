// Where the serial ports named "COM1" to "COM8" are on this system: the
// entry COMn of the user's port folder (usually a symbolic link to a device
// such as /dev/ttyUSB0, or to the simulator's pseudo-terminal), else the
// built-in port /dev/ttyS<n-1>.
#include "platform/PortNames.h"
#include "platform/posix/PortNamesTesting.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

port_names_testing::TDeviceRoots& RootsSetting() {
  static port_names_testing::TDeviceRoots roots;
  return roots;
}

std::string DevRoot() { return RootsSetting().Dev.empty() ? "/dev" : RootsSetting().Dev; }

// A variable of the environment that is set and not empty.
std::optional<std::string> EnvValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The user's home folder: $HOME, or the password database when HOME is not
// set (a program started by a service manager may have no HOME).
std::string HomeFolder() {
  if (auto home = EnvValue("HOME")) return *home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "/";
}

// The port number n of a name "COMn" (exactly "COM" and 1 to 99 written
// without leading zeros, upper case); nothing for any other name.
std::optional<int> ComNumber(const std::string& name) {
  constexpr std::string_view prefix = "COM";
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 2) return std::nullopt;
  if (name.compare(0, prefix.size(), prefix) != 0 || name[prefix.size()] == '0') return std::nullopt;
  int number = 0;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    number = number * 10 + (name[i] - '0');
  }
  return number;
}

}  // namespace

std::string PortFolder() {
  // The XDG rule: a relative XDG_CONFIG_HOME is invalid and is ignored.
  if (auto config = EnvValue("XDG_CONFIG_HOME"); config && config->front() == '/') return *config + "/rotokam/ports";
  return HomeFolder() + "/.config/rotokam/ports";
}

TPortRoute PortRouteOf(const std::string& portName) {
  const std::optional<int> number = ComNumber(portName);
  if (!number) return {TPortRoute::rkPath, "", portName};
  // An entry that exists in the port folder is used even when it is a
  // dangling link: the user meant that device, and opening it then fails
  // with a clear "cannot open" instead of silently opening the built-in port.
  const std::string folder = PortFolder();
  const std::string entry = folder + "/" + portName;
  struct stat info {};
  if (lstat(entry.c_str(), &info) == 0) return {TPortRoute::rkEntry, folder, entry};
  return {TPortRoute::rkBuiltIn, folder, DevRoot() + "/ttyS" + std::to_string(*number - 1)};
}

std::string DevicePathOf(const std::string& portName) { return PortRouteOf(portName).Device; }

namespace port_names_testing {

void SetDeviceRoots(const TDeviceRoots& roots) { RootsSetting() = roots; }

}  // namespace port_names_testing
