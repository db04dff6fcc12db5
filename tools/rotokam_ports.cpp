// rotokam-ports: shows and sets which device ROTOKAM opens for "COM1" to
// "COM8". Built from the program's own port names (platform/PortNames.h),
// so what it lists is what the program opens.
//
//   rotokam-ports list                 every COM name, its device and where
//                                      the name comes from, and the serial
//                                      adapters plugged in
//   rotokam-ports link COMn DEVICE     make COMn a link to DEVICE
//   rotokam-ports unlink COMn          remove the entry and the recorded
//                                      entry COMn
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/PortNames.h"
#include "platform/SysUtils.h"
#include "platform/posix/Links.h"
#include "platform/posix/PortDiagnosis.h"
#include "platform/posix/PosixSerial.h"

namespace {

constexpr int kFailure = 1;
constexpr int kUsageError = 2;

std::string Usage() {
  return "Usage: rotokam-ports list\n"
         "       rotokam-ports link COMn DEVICE\n"
         "       rotokam-ports unlink COMn\n"
         "\n"
         "Shows and sets which serial device ROTOKAM opens for COM1 to COM8. An entry\n"
         "COMn in the port folder ($XDG_CONFIG_HOME/rotokam/ports, by default\n"
         "~/.config/rotokam/ports) is a link to the device, and always wins.\n" +
         WrapText(PortNameRule, 76) +
         "The names without an entry move as devices come and go, until a name has\n"
         "found the turntable. When the alert says that there is no device or an\n"
         "unknown motor, look here first.\n"
         "\n"
         "  list                every COM name, where it comes from (an entry, a\n"
         "                      recorded entry, a built-in port or an adapter) and\n"
         "                      its device, whether the device is there, may be used\n"
         "                      and is free (or which process holds it); then the\n"
         "                      ports left without a name, the kernel's console, and\n"
         "                      the serial adapters plugged in with their names\n"
         "  link COMn DEVICE    make COMn point to DEVICE. Given a kernel name such as\n"
         "                      /dev/ttyUSB0, the adapter's stable name is used when\n"
         "                      it has one. A recorded COMn gives way to the entry\n"
         "  unlink COMn         remove the entry COMn and the recorded COMn: the name\n"
         "                      goes to the computer's ports in order again\n"
         "\n"
         "Examples:\n"
         "  rotokam-ports list\n"
         "  rotokam-ports link COM1 /dev/ttyUSB0\n"
         "  rotokam-ports unlink COM1\n";
}

[[noreturn]] void Fail(const std::string& text) {
  std::fprintf(stderr, "rotokam-ports: %s\n", text.c_str());
  std::exit(kFailure);
}

[[noreturn]] void UsageFailure() {
  std::fputs(Usage().c_str(), stderr);
  std::exit(kUsageError);
}

void Warn(const std::string& text) { std::fprintf(stderr, "rotokam-ports: warning: %s\n", text.c_str()); }

bool IsLink(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

bool MayReadAndWrite(const std::string& path) { return faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0; }

// "present", "missing", and whether this user may read and write it and
// which process holds it.
std::string DeviceState(const std::string& path) {
  if (!Exists(path)) return "missing";
  std::string state = MayReadAndWrite(path) ? "present" : "present, no read/write permission";
  if (const std::string holder = SerialPortHolder(path); !holder.empty()) state += ", in use by " + holder;
  return state;
}

// A device as "list" shows it: its path, the device behind a stable name,
// and the device's state.
std::string PortText(const std::string& path) {
  if (auto real = RealPathOf(path); real && *real != path) return path + "  (" + *real + ", " + DeviceState(path) + ")";
  return path + "  (" + DeviceState(path) + ")";
}

// An entry: where its link points, the device behind it and its state.
std::string EntryText(const std::string& kind, const std::string& entry) {
  const std::optional<std::string> target = LinkTextOf(entry);
  if (!target) return kind + " " + entry + "  (an entry that is no link, " + DeviceState(entry) + ")";
  std::string text = kind + " -> " + *target + "  (";
  if (auto real = RealPathOf(entry); real && *real != *target) text += *real + ", ";
  return text + DeviceState(entry) + ")";
}

// Where a COM name leads and where the name comes from.
std::string RouteText(const std::string& name, const TPortRoute& route) {
  switch (route.Kind) {
    case TPortRoute::rkEntry:
      return EntryText("entry", route.Device);
    case TPortRoute::rkRecorded: {
      std::string text = EntryText("recorded", route.Device);
      if (!Exists(route.Device))
        text += ": kept for that adapter, which is not plugged in; \"rotokam-ports unlink " + name +
                "\" frees the name";
      return text;
    }
    case TPortRoute::rkBuiltIn:
      return "built-in port " + PortText(route.Device);
    case TPortRoute::rkAdapter:
      return "adapter " + PortText(route.Device);
    case TPortRoute::rkNone:
    case TPortRoute::rkPath:
      break;
  }
  return "no port: no entry, and no port of this computer is left for it";
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

void List() {
  const TPortMap map = PortMapNow();
  std::printf("Port folder: %s\n%s\n", map.Folder.c_str(), PortNameRule);
  for (std::size_t index = 0; index < map.Names.size(); ++index) {
    const std::string name = "COM" + std::to_string(index + 1);
    std::printf("%s  %s\n", name.c_str(), RouteText(name, map.Names[index]).c_str());
  }
  if (!map.Unnamed.empty()) {
    std::printf("\nPorts without a COM name (all eight are given):\n");
    for (const TComputerPort& port : map.Unnamed) std::printf("  %s\n", RouteText("", {port.Kind, "", port.Device, 0}).c_str());
  }
  if (!map.Consoles.empty()) {
    std::printf("\nThe kernel's console, never given a name by the order (an entry may name it):\n");
    for (const TComputerPort& port : map.Consoles) {
      const std::string names = Joined(PortNamesOf(map, port.Device));
      std::printf("  %s%s\n", port.Device.c_str(), names.empty() ? "" : ("  [" + names + "]").c_str());
    }
  }
  std::printf("\nSerial adapters plugged in:\n");
  bool any = false;
  for (const TComputerPort& port : ComputerPortsNow()) {
    if (port.Kind != TPortRoute::rkAdapter) continue;
    any = true;
    const std::string names = Joined(PortNamesOf(map, port.Device));
    std::printf("  %s -> %s%s\n", port.Device.c_str(), RealPathOf(port.Device).value_or(port.Device).c_str(),
                names.empty() ? "" : ("  [" + names + "]").c_str());
  }
  if (!any) std::printf("  none\n");
}

// Refuses anything but COM1 to COM8, the names ROTOKAM offers.
void CheckName(const std::string& name) {
  const std::optional<int> number = PortNumberOf(name);
  if (!number || *number > AutomaticPortNames)
    Fail("'" + name + "' is no port name of ROTOKAM: use COM1 to COM" + std::to_string(AutomaticPortNames) +
         " (upper case)");
}

// Explains why the user cannot read and write a device, and what helps.
void WarnAccess(const std::string& device) {
  struct stat info {};
  stat(device.c_str(), &info);
  const group* entry = getgrgid(info.st_gid);
  const std::string groupName = entry != nullptr && entry->gr_name != nullptr ? entry->gr_name : std::to_string(info.st_gid);
  Warn("you cannot read and write " + device + " (group " + groupName + ")");
  const std::string hint = port_diagnosis::HintFor(EACCES, device, {TPortRoute::rkPath, "", device, 0});
  if (!hint.empty()) std::fprintf(stderr, "  %s\n", hint.c_str());
}

void Link(const std::string& name, std::string device) {
  CheckName(name);
  if (device.empty()) Fail("no device given");
  if (device.front() != '/') device = std::filesystem::current_path().string() + "/" + device;
  // A kernel name such as /dev/ttyUSB0 may name another adapter after the
  // next plug-in; the adapter's stable name stays with it.
  if (!IsLink(device) && Exists(device)) {
    if (std::optional<std::string> stable = StableNameOf(device)) {
      std::printf("Using the stable name %s for %s\n", stable->c_str(), device.c_str());
      device = *stable;
    }
  }
  const std::string folder = PortFolder();
  const std::string entry = folder + "/" + name;
  if (HasEntry(entry) && !IsLink(entry)) Fail(entry + " exists and is no link: move it away first");
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) Fail("cannot make the port folder " + folder + ": " + error.message());
  // A new link beside the entry, renamed over it: the entry is never
  // missing meanwhile.
  const std::string fresh = folder + "/." + name + ".new." + std::to_string(getpid());
  unlink(fresh.c_str());
  if (symlink(device.c_str(), fresh.c_str()) != 0) Fail("cannot make " + fresh + ": " + std::strerror(errno));
  if (rename(fresh.c_str(), entry.c_str()) != 0) {
    const int err = errno;
    unlink(fresh.c_str());
    Fail("cannot make " + entry + ": " + std::strerror(err));
  }
  std::printf("%s -> %s\n", name.c_str(), device.c_str());
  // The user's entry decides from now on: a recorded one would only come
  // back when it goes.
  const std::string recorded = RecordedFolder() + "/" + name;
  if (IsLink(recorded) && unlink(recorded.c_str()) == 0) std::printf("%s removed\n", recorded.c_str());
  if (!Exists(device))
    Warn(device + " does not exist (yet): plug the adapter in before starting ROTOKAM");
  else if (!MayReadAndWrite(device))
    WarnAccess(device);
}

void Unlink(const std::string& name) {
  CheckName(name);
  const std::string entry = PortFolder() + "/" + name;
  const std::string recorded = RecordedFolder() + "/" + name;
  if (HasEntry(entry) && !IsLink(entry)) Fail(entry + " is no link: left alone");
  std::vector<std::string> removed;
  for (const std::string& path : {entry, recorded}) {
    if (!IsLink(path)) continue;
    if (unlink(path.c_str()) != 0) Fail("cannot remove " + path + ": " + std::strerror(errno));
    removed.push_back(path);
  }
  if (removed.empty()) {
    std::printf("%s has no entry: nothing to remove\n", name.c_str());
    return;
  }
  std::printf("%s removed: %s is now: %s\n", Joined(removed).c_str(), name.c_str(),
              RouteText(name, PortRouteOf(name)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) UsageFailure();
  const std::string& command = args[0];
  if (command == "list" && args.size() == 1) {
    List();
  } else if (command == "link" && args.size() == 3) {
    Link(args[1], args[2]);
  } else if (command == "unlink" && args.size() == 2) {
    Unlink(args[1]);
  } else if ((command == "-h" || command == "--help" || command == "help") && args.size() == 1) {
    std::fputs(Usage().c_str(), stdout);
  } else {
    UsageFailure();
  }
  return 0;
}
