// Where the serial ports named "COM1" to "COM8" are on this system: the
// entry COMn of the user's port folder (usually a symbolic link to a device
// such as /dev/serial/by-id/..., or to the simulator's pseudo-terminal);
// without one, the computer's own ports in a fixed order, built-in ports
// with a UART first, then USB serial adapters. The mapping is made afresh at
// each look-up, so an adapter plugged in meanwhile is found; devices are
// only looked at (stat, readdir, sysfs), never opened.
#include "platform/PortNames.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix/PortNamesTesting.h"

namespace {

port_names_testing::TDeviceRoots& RootsSetting() {
  static port_names_testing::TDeviceRoots roots;
  return roots;
}

std::string DevRoot() { return RootsSetting().Dev.empty() ? "/dev" : RootsSetting().Dev; }
std::string ByIdRoot() { return RootsSetting().ById.empty() ? "/dev/serial/by-id" : RootsSetting().ById; }
std::string SysClassTtyRoot() {
  return RootsSetting().SysClassTty.empty() ? "/sys/class/tty" : RootsSetting().SysClassTty;
}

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

// The number written after `prefix` in `name` (decimal, without leading
// zeros, at most `maxDigits` digits); nothing when `name` is not so made.
std::optional<int> NumberAfter(std::string_view prefix, std::string_view name, std::size_t maxDigits) {
  if (name.size() <= prefix.size() || name.size() > prefix.size() + maxDigits) return std::nullopt;
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  int number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return number;
}

// The port number n of a name "COMn" (exactly "COM" and 1 to 99 written
// without leading zeros, upper case); nothing for any other name.
std::optional<int> ComNumber(const std::string& name) {
  const std::optional<int> number = NumberAfter("COM", name, 2);
  if (!number || *number == 0) return std::nullopt;
  return number;
}

// What a path leads to (links followed): the same device, whatever the path.
using TIdentity = std::pair<dev_t, ino_t>;
std::optional<TIdentity> IdentityOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return TIdentity{info.st_dev, info.st_ino};
}

// The names in a folder, except the hidden ones, in the order of their
// bytes; none when the folder cannot be read.
std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The names `prefix`<n> among `names`, by their number n.
std::vector<std::string> NumberedNames(const std::vector<std::string>& names, std::string_view prefix) {
  std::vector<std::pair<int, std::string>> numbered;
  for (const std::string& name : names)
    if (auto number = NumberAfter(prefix, name, 9)) numbered.emplace_back(*number, name);
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> sorted;
  for (auto& [number, name] : numbered) sorted.push_back(std::move(name));
  return sorted;
}

// Whether the kernel found a UART behind the built-in port `name`: its
// type in sysfs is a number above 0 (0 is a legacy port that the kernel
// lists whether or not the hardware is there).
bool HasUart(const std::string& name) {
  std::ifstream typeFile(SysClassTtyRoot() + "/" + name + "/type");
  long type = 0;
  return static_cast<bool>(typeFile >> type) && type > 0;
}

// The computer's serial ports in the order the COM names take them, leaving
// out the devices in `taken`: the built-in ports with a UART, then the
// adapters by their stable names, then the adapters' kernel names that no
// stable name leads to. Only ports whose device is there count.
std::vector<TPortRoute> ComputerPorts(std::set<TIdentity> taken) {
  std::vector<TPortRoute> ports;
  auto add = [&](TPortRoute::TKind kind, const std::string& device) {
    const std::optional<TIdentity> identity = IdentityOf(device);
    if (!identity || !taken.insert(*identity).second) return;
    ports.push_back({kind, "", device, 0});
  };
  for (const std::string& name : NumberedNames(NamesIn(SysClassTtyRoot()), "ttyS"))
    if (HasUart(name)) add(TPortRoute::rkBuiltIn, DevRoot() + "/" + name);
  for (const std::string& name : NamesIn(ByIdRoot())) add(TPortRoute::rkAdapter, ByIdRoot() + "/" + name);
  const std::vector<std::string> devices = NamesIn(DevRoot());
  for (const char* prefix : {"ttyUSB", "ttyACM"})
    for (const std::string& name : NumberedNames(devices, prefix)) add(TPortRoute::rkAdapter, DevRoot() + "/" + name);
  return ports;
}

bool HasEntry(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::string PortFolder() {
  // The XDG rule: a relative XDG_CONFIG_HOME is invalid and is ignored.
  if (auto config = EnvValue("XDG_CONFIG_HOME"); config && config->front() == '/') return *config + "/rotokam/ports";
  return HomeFolder() + "/.config/rotokam/ports";
}

TPortRoute PortRouteOf(const std::string& portName) {
  const std::optional<int> number = ComNumber(portName);
  if (!number) return {TPortRoute::rkPath, "", portName, 0};
  // An entry that exists in the port folder is used even when it is a
  // dangling link: the user meant that device, and opening it then fails
  // with a clear "cannot open" instead of silently opening another port.
  const std::string folder = PortFolder();
  const std::string entry = folder + "/" + portName;
  if (HasEntry(entry)) return {TPortRoute::rkEntry, folder, entry, 0};
  if (*number > AutomaticPortNames) return {TPortRoute::rkNone, folder, "", 0};

  // The names before this one that have no entry take the first ports.
  std::set<TIdentity> taken;
  int before = 0;
  for (int n = 1; n <= AutomaticPortNames; ++n) {
    const std::string other = folder + "/COM" + std::to_string(n);
    if (HasEntry(other)) {
      if (auto identity = IdentityOf(other)) taken.insert(*identity);
    } else if (n < *number) {
      ++before;
    }
  }
  const std::vector<TPortRoute> ports = ComputerPorts(std::move(taken));
  if (static_cast<std::size_t>(before) >= ports.size())
    return {TPortRoute::rkNone, folder, "", static_cast<int>(ports.size())};
  TPortRoute route = ports[static_cast<std::size_t>(before)];
  route.Folder = folder;
  return route;
}

std::string DevicePathOf(const std::string& portName) { return PortRouteOf(portName).Device; }

namespace port_names_testing {

void SetDeviceRoots(const TDeviceRoots& roots) { RootsSetting() = roots; }

}  // namespace port_names_testing
