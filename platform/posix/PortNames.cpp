// Where the serial ports named "COM1" to "COM8" are on this system: the
// entry COMn of the user's port folder (usually a symbolic link to a device
// such as /dev/serial/by-id/..., or to the simulator's pseudo-terminal), or
// the recorded entry COMn that keeps a name with the adapter on which it
// found the turntable; without either, the computer's own ports in a fixed
// order, built-in ports with a UART first, then USB serial adapters, never
// the kernel's console. The mapping is made afresh at each look-up, so an
// adapter plugged in meanwhile is found; devices are only looked at (stat,
// readdir, sysfs), never opened. A recording is made, and checked when its
// name is opened, by what the opened descriptor is (its device number and
// the USB device sysfs shows for it).
#include "platform/PortNames.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/Messages.h"
#include "platform/posix/Links.h"
#include "platform/posix/PortNamesTesting.h"

const char* const PortNameRule =
    N_("Without an entry, COM1 to COM8 go in order to the built-in ports that have a UART (never the kernel's "
       "console), then to the USB serial adapters plugged in; a name that has found the turntable on an adapter is "
       "then recorded as an entry, and stays with that adapter.");

namespace {

std::string& TreeSetting() {
  static std::string root;
  return root;
}

std::string DevRoot() { return TreeSetting() + "/dev"; }
std::string ByIdRoot() { return TreeSetting() + "/dev/serial/by-id"; }
std::string ByPathRoot() { return TreeSetting() + "/dev/serial/by-path"; }
std::string SysRoot() { return TreeSetting() + "/sys"; }
std::string SysClassTtyRoot() { return TreeSetting() + "/sys/class/tty"; }
std::string SysDevCharRoot() { return TreeSetting() + "/sys/dev/char"; }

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

// What a path leads to (links followed): the same device, whatever the path.
using TIdentity = std::pair<dev_t, ino_t>;
std::optional<TIdentity> IdentityOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return TIdentity{info.st_dev, info.st_ino};
}

std::string BaseNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool StartsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

// Whether `path` lies in the device folder where the computer's ports are
// (/dev, or the test's device tree).
bool InPortsFolder(const std::string& path) { return StartsWith(path, DevRoot() + "/"); }

// The device that the entry at `path` leads to, when its link leads into
// the device folder. Of a link that leads elsewhere only the link is read:
// it names no port of the computer, and its target may be a network folder
// that does not answer, which must not hold up the other names.
std::optional<TIdentity> EntryDeviceOf(const std::string& path) {
  if (!LeadsIntoDeviceFolder(path)) return std::nullopt;
  return IdentityOf(path);
}

// The kernel's name of the device at `path` (ttyUSB0 for
// /dev/serial/by-id/usb-...): the links are followed as long as they stay
// in the device folder.
std::string KernelNameOf(const std::string& path) {
  std::string device = path;
  for (int hop = 0; hop < 8; ++hop) {
    std::optional<std::string> next = LinkDestinationOf(device);
    if (!next || !InPortsFolder(*next)) break;
    device = std::move(*next);
  }
  return BaseNameOf(device);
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

std::optional<std::string> FirstLineOf(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  return line;
}

// Whether the kernel found a UART behind the built-in port `name`: its
// type in sysfs is a number above 0 (0 is a legacy port that the kernel
// lists whether or not the hardware is there).
bool HasUart(const std::string& name) {
  std::ifstream typeFile(SysClassTtyRoot() + "/" + name + "/type");
  long type = 0;
  return static_cast<bool>(typeFile >> type) && type > 0;
}

// The terminals that the kernel writes its console to: the words of
// /sys/class/tty/console/active ("tty0 ttyS0").
std::set<std::string> ActiveConsoles() {
  std::ifstream active(SysClassTtyRoot() + "/console/active");
  std::set<std::string> names;
  for (std::string name; active >> name;) names.insert(name);
  return names;
}

// Whether the terminal `kernelName` is the kernel's console: listed as
// active, or a serial port whose sysfs says so ("Y").
bool IsConsole(const std::string& kernelName, const std::set<std::string>& active) {
  if (active.count(kernelName) != 0) return true;
  const std::optional<std::string> flag = FirstLineOf(SysClassTtyRoot() + "/" + kernelName + "/console");
  return flag && flag->rfind('Y', 0) == 0;
}

struct TFoundPort {
  TComputerPort Port;
  TIdentity Identity;
};

// The computer's serial ports in the order the COM names take them: the
// built-in ports with a UART, then the adapters by their stable names, then
// the adapters' kernel names that no stable name leads to. Only ports whose
// device is there count, each device once.
std::vector<TFoundPort> FindPorts() {
  std::vector<TFoundPort> ports;
  std::set<TIdentity> seen;
  const std::set<std::string> active = ActiveConsoles();
  auto add = [&](TPortRoute::TKind kind, const std::string& device) {
    const std::optional<TIdentity> identity = IdentityOf(device);
    if (!identity || !seen.insert(*identity).second) return;
    TComputerPort port{kind, device, KernelNameOf(device), false};
    port.Console = IsConsole(port.KernelName, active);
    ports.push_back({std::move(port), *identity});
  };
  for (const std::string& name : NumberedNames(NamesIn(SysClassTtyRoot()), "ttyS"))
    if (HasUart(name)) add(TPortRoute::rkBuiltIn, DevRoot() + "/" + name);
  for (const std::string& name : NamesIn(ByIdRoot())) add(TPortRoute::rkAdapter, ByIdRoot() + "/" + name);
  const std::vector<std::string> devices = NamesIn(DevRoot());
  for (const char* prefix : {"ttyUSB", "ttyACM"})
    for (const std::string& name : NumberedNames(devices, prefix)) add(TPortRoute::rkAdapter, DevRoot() + "/" + name);
  return ports;
}

// The USB device behind a terminal, as sysfs shows it.
struct TUsbDevice {
  std::string Folder;  // its sysfs folder, the one with idVendor
  std::string Vendor, Product, Name, Serial;
};

// The USB device of the terminal whose sysfs folder is `ttyFolder`
// (sys/class/tty/NAME, or sys/dev/char/MAJOR:MINOR): the nearest folder
// above its device with an idVendor; nothing for a terminal of no USB
// device (a built-in port, a pseudo-terminal).
std::optional<TUsbDevice> UsbDeviceBehind(const std::string& ttyFolder) {
  const std::optional<std::string> device = RealPathOf(ttyFolder + "/device");
  const std::optional<std::string> sys = RealPathOf(SysRoot());
  if (!device || !sys) return std::nullopt;
  for (std::string folder = *device; StartsWith(folder, *sys + "/"); folder = FolderOf(folder)) {
    if (!HasEntry(folder + "/idVendor")) continue;
    TUsbDevice usb{folder, FirstLineOf(folder + "/idVendor").value_or(""),
                   FirstLineOf(folder + "/idProduct").value_or(""), FirstLineOf(folder + "/product").value_or(""),
                   FirstLineOf(folder + "/serial").value_or("")};
    if (usb.Serial.find_first_not_of(" \t") == std::string::npos) usb.Serial.clear();
    return usb;
  }
  return std::nullopt;
}

// The USB device of the adapter at `path`, by the kernel's name of it.
std::optional<TUsbDevice> UsbDeviceAt(const std::string& path) {
  return UsbDeviceBehind(SysClassTtyRoot() + "/" + KernelNameOf(path));
}

// The USB device of the device that `info` (of an open descriptor) is, by
// its device number.
std::optional<TUsbDevice> UsbDeviceOf(const struct stat& info) {
  if (!S_ISCHR(info.st_mode)) return std::nullopt;
  return UsbDeviceBehind(SysDevCharRoot() + "/" + std::to_string(major(info.st_rdev)) + ":" +
                         std::to_string(minor(info.st_rdev)));
}

// An adapter's model as a recording keeps it: vendor and product id, and
// the product string where the adapter has one ("1a86:7523 USB Serial").
std::string ModelOf(const TUsbDevice& usb) {
  return usb.Vendor + ":" + usb.Product + (usb.Name.empty() ? "" : " " + usb.Name);
}

// Whether two looks (stat) see the same device: a character device by its
// device number, whatever node it is reached by; anything else by its node.
bool SameDevice(const struct stat& a, const struct stat& b) {
  if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) return a.st_rdev == b.st_rdev;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name in `folder` that leads to the device `device` is.
std::optional<std::string> NameLeadingTo(const std::string& folder, const struct stat& device) {
  for (const std::string& name : NamesIn(folder)) {
    struct stat info {};
    if (stat((folder + "/" + name).c_str(), &info) == 0 && SameDevice(info, device)) return folder + "/" + name;
  }
  return std::nullopt;
}

// An adapter plugged in: its USB device's sysfs folder, and the device, by
// its USB socket's by-path name (by its kernel name when it has none).
struct TPluggedIn {
  std::string Folder;
  std::string Device;
};

// The adapters plugged in that udev's /dev/serial/by-id name of `usb` may
// lead to: every USB device with its vendor, product and serial number
// (none, for one without), `usb` among them, in the order of their kernel
// names. udev makes the name from those, so the adapters share it, and it
// follows whichever was plugged in last.
std::vector<TPluggedIn> AdaptersAnsweringAs(const TUsbDevice& usb) {
  std::vector<TPluggedIn> adapters;
  for (const std::string& tty : NamesIn(SysClassTtyRoot())) {
    if (tty.rfind("ttyUSB", 0) != 0 && tty.rfind("ttyACM", 0) != 0) continue;
    const std::optional<TUsbDevice> other = UsbDeviceBehind(SysClassTtyRoot() + "/" + tty);
    if (!other || other->Vendor != usb.Vendor || other->Product != usb.Product || other->Serial != usb.Serial ||
        std::any_of(adapters.begin(), adapters.end(), [&](const TPluggedIn& a) { return a.Folder == other->Folder; }))
      continue;
    const std::string device = DevRoot() + "/" + tty;
    struct stat info {};
    const std::optional<std::string> socket =
        stat(device.c_str(), &info) == 0 ? NameLeadingTo(ByPathRoot(), info) : std::nullopt;
    adapters.push_back({other->Folder, socket.value_or(device)});
  }
  return adapters;
}

// Whether `usb` is the only adapter plugged in that answers to its by-id name.
bool AloneAsItIs(const TUsbDevice& usb) {
  const std::vector<TPluggedIn> adapters = AdaptersAnsweringAs(usb);
  return std::all_of(adapters.begin(), adapters.end(), [&](const TPluggedIn& a) { return a.Folder == usb.Folder; });
}

// Whether udev's /dev/serial/by-id name of `usb` can only ever be this
// adapter's: it has a serial number, and no other adapter plugged in the
// same one.
bool HasOwnById(const TUsbDevice& usb) { return !usb.Serial.empty() && AloneAsItIs(usb); }

// Where a recording's model is kept: beside its entry, hidden, as a
// symbolic link whose text is the model (made at once and whole, as the
// entry is).
std::string ModelEntryOf(const std::string& entry) { return FolderOf(entry) + "/." + BaseNameOf(entry) + ".adapter"; }

// Whether the user's entry at `entry` replaces a recording of its name: it
// leads to a device in /dev that is no pseudo-terminal. An entry to a
// pseudo-terminal (the simulator's, which goes when the simulator ends), to
// nothing or out of /dev only stands in for the recording while it is
// there.
bool ReplacesRecording(const std::string& entry) {
  struct stat info {};
  return LeadsIntoDeviceFolder(entry) && stat(entry.c_str(), &info) == 0 && !IsPseudoTerminal(info);
}

// The recording `name` of the recorded folder in `folder`, and where its
// adapter is now. Of a recording that leads out of the device folder only
// the link is read (only the user makes such a one by hand).
TRecording RecordingAt(const std::string& folder, const std::string& name) {
  TRecording kept;
  kept.Name = name;
  kept.Entry = folder + "/recorded/" + name;
  kept.Hidden = HasEntry(folder + "/" + name);
  kept.Replaced = kept.Hidden && ReplacesRecording(folder + "/" + name);
  kept.Target = LinkDestinationOf(kept.Entry).value_or(kept.Entry);
  kept.Socket = StartsWith(kept.Target, ByPathRoot() + "/");
  if (kept.Socket) kept.Model = LinkTextOf(ModelEntryOf(kept.Entry)).value_or("");
  if (!InDeviceFolder(kept.Target)) {
    kept.State = TRecording::ksPresent;  // the opening of the name tells
    kept.Device = kept.Target;
    return kept;
  }
  struct stat info {};
  if (stat(kept.Target.c_str(), &info) == 0) {
    kept.Device = kept.Target;
    kept.State = TRecording::ksPresent;
    const std::optional<TUsbDevice> usb = UsbDeviceAt(kept.Target);
    if (kept.Socket) {
      kept.DeviceModel = usb ? ModelOf(*usb) : "";
      if (!kept.Model.empty() && kept.DeviceModel != kept.Model) kept.State = TRecording::ksStranger;
    } else if (usb) {
      if (const std::vector<TPluggedIn> adapters = AdaptersAnsweringAs(*usb); adapters.size() > 1) {
        kept.State = TRecording::ksShared;
        for (const TPluggedIn& adapter : adapters) kept.SharedBy.push_back(adapter.Device);
      }
    }
  }
  if (kept.Socket && kept.State != TRecording::ksPresent && !kept.Model.empty())
    for (const std::string& socket : NamesIn(ByPathRoot())) {
      const std::string path = ByPathRoot() + "/" + socket;
      const std::optional<TUsbDevice> usb = path == kept.Target ? std::nullopt : UsbDeviceAt(path);
      if (usb && ModelOf(*usb) == kept.Model) kept.SameModelIn.push_back(path);
    }
  return kept;
}

// Whether `a` and `b` keep a name for the same adapter: the same stable
// name, and for a USB socket the same model (a socket recorded without the
// model keeps it for any).
bool KeepSameAdapter(const TRecording& a, const TRecording& b) {
  return a.Target == b.Target && a.Socket == b.Socket &&
         (!a.Socket || a.Model == b.Model || a.Model.empty() || b.Model.empty());
}

// Makes `folder` and the folders above it that are missing: the system's
// error, or 0. ENOTDIR when something that is no folder stands on the way,
// which `inTheWay` then names.
int MakeFolder(const std::string& folder, std::string& inTheWay) {
  if (mkdir(folder.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT && FolderOf(folder) != folder) {
    if (const int above = MakeFolder(FolderOf(folder), inTheWay); above != 0) return above;
    if (mkdir(folder.c_str(), 0777) == 0) return 0;
    err = errno;
  }
  struct stat info {};
  if (err == EEXIST) {
    if (stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
    inTheWay = folder;
    return ENOTDIR;
  }
  if (err == ENOTDIR) {
    // The first thing above that is there is what stands in the way.
    inTheWay = FolderOf(folder);
    while (stat(inTheWay.c_str(), &info) != 0 && FolderOf(inTheWay) != inTheWay) inTheWay = FolderOf(inTheWay);
  }
  return err;
}

std::string PortName(int number) { return "COM" + std::to_string(number); }

// The entry that decides where `portName` leads: the user's, else the
// recorded one; nothing when there is neither. `names` and `recorded`, when
// given, are the names in the two folders, read before.
std::optional<TPortRoute> EntryRouteOf(const std::string& folder, const std::string& portName,
                                       const std::set<std::string>* names = nullptr,
                                       const std::set<std::string>* recorded = nullptr) {
  const std::string entry = folder + "/" + portName;
  if (names ? names->count(portName) != 0 : HasEntry(entry))
    return TPortRoute{TPortRoute::rkEntry, folder, entry, 0, {}};
  if (PortNumberOf(portName).value_or(0) > AutomaticPortNames) return std::nullopt;  // never recorded
  const std::string kept = folder + "/recorded/" + portName;
  if (recorded ? recorded->count(portName) != 0 : HasEntry(kept))
    return TPortRoute{TPortRoute::rkRecorded, folder, kept, 0, RecordingAt(folder, portName)};
  return std::nullopt;
}

std::set<std::string> NameSetIn(const std::string& folder) {
  const std::vector<std::string> names = NamesIn(folder);
  return {names.begin(), names.end()};
}

TPortMap MapOf(const std::string& folder) {
  TPortMap map;
  map.Folder = folder;
  map.Names.resize(AutomaticPortNames);
  const std::set<std::string> names = NameSetIn(folder);
  const std::set<std::string> recorded = NameSetIn(folder + "/recorded");
  std::set<TIdentity> taken;
  std::vector<std::size_t> free;
  for (int n = 1; n <= AutomaticPortNames; ++n) {
    const auto index = static_cast<std::size_t>(n - 1);
    if (std::optional<TPortRoute> route = EntryRouteOf(folder, PortName(n), &names, &recorded)) {
      // A recorded name takes its adapter only while the adapter is there:
      // a stranger in its USB socket gets a name of its own.
      const bool leads = route->Kind == TPortRoute::rkEntry || route->Kept.State == TRecording::ksPresent;
      if (auto device = leads ? EntryDeviceOf(route->Device) : std::nullopt) taken.insert(*device);
      map.Names[index] = std::move(*route);
    } else {
      free.push_back(index);
    }
  }
  std::vector<TComputerPort> left;
  for (TFoundPort& found : FindPorts()) {
    if (found.Port.Console)
      map.Consoles.push_back(std::move(found.Port));
    else if (taken.count(found.Identity) == 0)
      left.push_back(std::move(found.Port));
  }
  std::size_t next = 0;
  for (std::size_t index : free) {
    if (next < left.size()) {
      map.Names[index] = {left[next].Kind, folder, left[next].Device, 0, {}};
      ++next;
    } else {
      map.Names[index] = {TPortRoute::rkNone, folder, "", static_cast<int>(left.size()), {}};
    }
  }
  map.Unnamed.assign(left.begin() + static_cast<std::ptrdiff_t>(next), left.end());
  return map;
}

}  // namespace

std::string PortFolder() {
  // The XDG rule: a relative XDG_CONFIG_HOME is invalid and is ignored.
  if (auto config = EnvValue("XDG_CONFIG_HOME"); config && config->front() == '/') return *config + "/rotokam/ports";
  return HomeFolder() + "/.config/rotokam/ports";
}

std::string RecordedFolder() { return PortFolder() + "/recorded"; }

std::optional<int> PortNumberOf(const std::string& name) {
  const std::optional<int> number = NumberAfter("COM", name, 2);
  if (!number || *number == 0) return std::nullopt;
  return number;
}

TPortRoute PortRouteOf(const std::string& portName) {
  const std::optional<int> number = PortNumberOf(portName);
  if (!number) return {TPortRoute::rkPath, "", portName, 0, {}};
  // An entry that exists is used even when it is a dangling link: the user
  // meant that device, and opening it then fails with a clear "cannot
  // open" instead of silently opening another port. So is a recorded
  // entry while its adapter is away.
  const std::string folder = PortFolder();
  if (std::optional<TPortRoute> route = EntryRouteOf(folder, portName)) return *route;
  if (*number > AutomaticPortNames) return {TPortRoute::rkNone, folder, "", 0, {}};
  return MapOf(folder).Names[static_cast<std::size_t>(*number - 1)];
}

std::string DevicePathOf(const std::string& portName) { return PortRouteOf(portName).Device; }

TPortMap PortMapNow() { return MapOf(PortFolder()); }

std::vector<std::string> PortNamesOf(const TPortMap& map, const std::string& devicePath) {
  std::vector<std::string> names;
  const std::optional<TIdentity> device = IdentityOf(devicePath);
  if (!device) return names;
  for (std::size_t index = 0; index < map.Names.size(); ++index) {
    const TPortRoute& route = map.Names[index];
    const bool entry = route.Kind == TPortRoute::rkEntry ||
                       (route.Kind == TPortRoute::rkRecorded && route.Kept.State == TRecording::ksPresent);
    const bool port = route.Kind == TPortRoute::rkBuiltIn || route.Kind == TPortRoute::rkAdapter;
    if ((entry && EntryDeviceOf(route.Device) == device) || (port && IdentityOf(route.Device) == device))
      names.push_back(PortName(static_cast<int>(index) + 1));
  }
  return names;
}

std::vector<TComputerPort> ComputerPortsNow() {
  std::vector<TComputerPort> ports;
  for (TFoundPort& found : FindPorts()) ports.push_back(std::move(found.Port));
  return ports;
}

bool IsKernelConsole(const std::string& devicePath) { return IsConsole(KernelNameOf(devicePath), ActiveConsoles()); }

bool InDeviceFolder(const std::string& path) { return StartsWith(path, "/dev/") || InPortsFolder(path); }

bool LeadsIntoDeviceFolder(const std::string& entry) {
  const std::optional<std::string> destination = LinkDestinationOf(entry);
  return destination && InDeviceFolder(*destination);
}

std::optional<std::string> StableNameOf(const std::string& devicePath) {
  struct stat device {};
  if (stat(devicePath.c_str(), &device) != 0) return std::nullopt;
  if (const std::optional<TUsbDevice> usb = UsbDeviceAt(devicePath); usb && HasOwnById(*usb))
    if (auto byId = NameLeadingTo(ByIdRoot(), device)) return byId;
  return NameLeadingTo(ByPathRoot(), device);
}

bool IsKeptAdapter(const TRecording& kept, int descriptor) {
  struct stat opened {};
  struct stat there {};
  if (fstat(descriptor, &opened) != 0 || stat(kept.Target.c_str(), &there) != 0 || !SameDevice(opened, there))
    return false;
  const std::optional<TUsbDevice> usb = UsbDeviceOf(opened);
  if (!kept.Socket) return !usb || AloneAsItIs(*usb);
  return kept.Model.empty() || (usb && ModelOf(*usb) == kept.Model);
}

TRecordedFolderHold::TRecordedFolderHold(const std::string& portFolder) : path_(portFolder + "/recorded") {
  std::string inTheWay;
  if ((error_ = MakeFolder(path_, inTheWay)) != 0) {
    if (error_ == ENOTDIR) path_ = inTheWay;
    return;
  }
  fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) break;  // no locks here
    if (std::chrono::steady_clock::now() >= deadline) {
      error_ = EWOULDBLOCK;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TRecordedFolderHold::~TRecordedFolderHold() {
  if (fd_ >= 0) close(fd_);  // also drops the lock
}

namespace {

// Writes the model of the socket recording `kept` beside its entry: a link
// renamed into place, over a leftover of a recording removed by hand. The
// system's error, or 0.
int WriteModel(const TRecording& kept) {
  const std::string modelEntry = ModelEntryOf(kept.Entry);
  const std::string fresh = modelEntry + ".new." + std::to_string(getpid());
  unlink(fresh.c_str());
  if (symlink(kept.Model.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), modelEntry.c_str()) == 0) return 0;
  const int error = errno;
  unlink(fresh.c_str());
  return error;
}

}  // namespace

int WriteRecording(const TRecording& kept, std::string& failed) {
  // The model first, then the entry: a recording is there whole or not at
  // all.
  if (kept.Socket) {
    if (const int error = WriteModel(kept); error != 0) {
      failed = ModelEntryOf(kept.Entry);
      return error;
    }
  }
  if (symlink(kept.Target.c_str(), kept.Entry.c_str()) == 0) return 0;
  const int error = errno;
  if (kept.Socket) unlink(ModelEntryOf(kept.Entry).c_str());
  failed = kept.Entry;
  return error;
}

TRecordOutcome RecordPortName(const std::string& portName, const TPortRoute& route, int descriptor) {
  TRecordOutcome outcome;
  const std::optional<int> number = PortNumberOf(portName);
  // A socket that an earlier ROTOKAM recorded without the model: the
  // turntable found on the device in it gives it the model.
  const bool giveModel = route.Kind == TPortRoute::rkRecorded && route.Kept.Socket && route.Kept.Model.empty();
  if ((route.Kind != TPortRoute::rkAdapter && !giveModel) || !number || *number > AutomaticPortNames) return outcome;
  // The stable name of what is open, not of what the route's path names
  // now: the adapter may have been swapped since the opening.
  struct stat opened {};
  const std::optional<TUsbDevice> usb = fstat(descriptor, &opened) == 0 ? UsbDeviceOf(opened) : std::nullopt;
  TRecording& kept = outcome.Kept;
  kept.Name = portName;
  kept.Entry = route.Folder + "/recorded/" + portName;
  kept.State = TRecording::ksPresent;
  if (giveModel) {
    if (!usb) return outcome;  // no model to give: the recording stays as it is
    kept.Target = route.Kept.Target;
  } else if (usb && HasOwnById(*usb)) {
    kept.Target = NameLeadingTo(ByIdRoot(), opened).value_or("");
  }
  if (kept.Target.empty() && usb) kept.Target = NameLeadingTo(ByPathRoot(), opened).value_or("");
  // A kernel name alone may name another adapter tomorrow.
  if (kept.Target.empty()) {
    outcome.Kind = TRecordOutcome::roNoStableName;
    kept.Target = route.Device;
    return outcome;
  }
  kept.Socket = StartsWith(kept.Target, ByPathRoot() + "/");
  if (kept.Socket) kept.Model = ModelOf(*usb);
  kept.Device = kept.Target;
  auto failed = [&outcome](TRecordOutcome::TKind kind, const std::string& path, int error) {
    outcome.Kind = kind;
    outcome.Path = path;
    outcome.Error = error;
    return outcome;
  };
  const TRecordedFolderHold hold(route.Folder);
  if (hold.Error() != 0)
    return failed(hold.Error() == ENOTDIR       ? TRecordOutcome::roNotAFolder
                  : hold.Error() == EWOULDBLOCK ? TRecordOutcome::roLockNotHad
                                                : TRecordOutcome::roFolderNotMade,
                  hold.Path(), hold.Error() == EWOULDBLOCK ? 0 : hold.Error());
  // As things are now: the user may have made an entry of that name since
  // the opening, and another ROTOKAM may have recorded the name or the
  // adapter. A recording that an entry of the user's has replaced keeps
  // nothing; one that an entry only stands in for keeps its adapter.
  if (HasEntry(route.Folder + "/" + portName))
    return failed(TRecordOutcome::roEntryMeanwhile, route.Folder + "/" + portName, 0);
  for (const std::string& name : NamesIn(hold.Path())) {
    if (!PortNumberOf(name)) continue;
    TRecording other = RecordingAt(route.Folder, name);
    if (name == portName && giveModel && KeepSameAdapter(other, kept)) continue;  // the recording to give the model
    if (name == portName || (!other.Replaced && KeepSameAdapter(other, kept))) {
      outcome.Other = std::move(other);
      return failed(name == portName ? TRecordOutcome::roNameTaken : TRecordOutcome::roAdapterKept, kept.Entry, 0);
    }
  }
  std::string path;
  if (const int error = giveModel ? WriteModel(kept) : WriteRecording(kept, path); error != 0)
    return failed(TRecordOutcome::roNotWritten, giveModel ? ModelEntryOf(kept.Entry) : path, error);
  outcome.Kind = TRecordOutcome::roRecorded;
  return outcome;
}

std::optional<TRecording> SocketRecordingFor(const std::string& portName, const std::string& devicePath) {
  const std::string socket = NormalPath("/", devicePath);
  if (!StartsWith(socket, ByPathRoot() + "/")) return std::nullopt;
  const std::optional<TUsbDevice> usb = UsbDeviceAt(socket);
  if (!usb) return std::nullopt;
  TRecording kept;
  kept.Name = portName;
  kept.Entry = RecordedFolder() + "/" + portName;
  kept.Target = socket;
  kept.Socket = true;
  kept.Model = ModelOf(*usb);
  kept.State = TRecording::ksPresent;
  kept.Device = socket;
  kept.DeviceModel = kept.Model;
  return kept;
}

std::vector<TRecording> RecordingsNow() {
  const std::string folder = PortFolder();
  std::vector<std::pair<int, std::string>> names;
  for (const std::string& name : NamesIn(folder + "/recorded"))
    if (const std::optional<int> number = PortNumberOf(name)) names.emplace_back(*number, name);
  std::sort(names.begin(), names.end());
  std::vector<TRecording> recordings;
  for (const auto& [number, name] : names) recordings.push_back(RecordingAt(folder, name));
  return recordings;
}

bool KeepsAdapterAt(const TRecording& kept, const std::string& devicePath) {
  // A USB socket names whatever is plugged into it: only the device there
  // now, of the kept model, is the kept adapter.
  if (kept.Target == devicePath && !kept.Socket) return true;
  struct stat device {};
  struct stat there {};
  return kept.State == TRecording::ksPresent && InDeviceFolder(kept.Device) && stat(devicePath.c_str(), &device) == 0 &&
         stat(kept.Device.c_str(), &there) == 0 && SameDevice(device, there);
}

int RemoveRecording(const TRecording& kept) {
  if (unlink(kept.Entry.c_str()) != 0 && errno != ENOENT) return errno;
  unlink(ModelEntryOf(kept.Entry).c_str());
  return 0;
}

namespace port_names_testing {

void SetDeviceTree(const std::string& root) { TreeSetting() = root; }

}  // namespace port_names_testing
