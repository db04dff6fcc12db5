// Why a serial port could not be opened, in words a user can act on.
#include "platform/posix/PortDiagnosis.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/posix/Links.h"
#include "platform/posix/LockHolder.h"
#include "platform/posix/PosixSerialTesting.h"

namespace {

// The mode as `ls -l` shows it: "crw-rw----".
std::string ModeText(unsigned mode) {
  std::string text = S_ISCHR(mode) ? "c" : S_ISBLK(mode) ? "b" : S_ISDIR(mode) ? "d" : S_ISREG(mode) ? "-" : "?";
  const char letters[] = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) text += (mode & (0400u >> bit)) != 0 ? letters[bit] : '-';
  return text;
}

// How to join a group; the new group counts only in a new session.
std::string JoinAdvice(const std::string& group) {
  return "join the group " + group + " with \"sudo usermod -aG " + group + " $USER\", then log out and in again";
}

}  // namespace

namespace port_diagnosis {
namespace {

// The adapters plugged in now and the names they have, for a name kept for
// an adapter that is away.
std::string AdaptersNowText() {
  const TPortMap map = PortMapNow();
  std::string text;
  for (const TComputerPort& port : ComputerPortsNow()) {
    if (port.Kind != TPortRoute::rkAdapter || port.Console) continue;
    std::string names;
    for (const std::string& name : PortNamesOf(map, port.Device)) names += (names.empty() ? "" : " and ") + name;
    text += (text.empty() ? " The adapters plugged in now: " : "; ") + port.Device + " is " +
            (names.empty() ? "left without a name" : names);
  }
  return text.empty() ? " No other adapter is plugged in." : text + ".";
}

std::string MissingHint(const std::string& portName, const TPortRoute& route) {
  switch (route.Kind) {
    case TPortRoute::rkEntry:
      if (auto target = LinkTextOf(route.Device))
        return "The link leads to " + *target +
               ", which does not exist: the adapter is not plugged in, or the link names the wrong device "
               "(\"rotokam-ports list\" shows the adapters plugged in).";
      return "";
    case TPortRoute::rkRecorded:
      return portName + " is kept for the adapter " + LinkTextOf(route.Device).value_or(route.Device) +
             ", on which it found the turntable, and that adapter is not plugged in." + AdaptersNowText() +
             " \"rotokam-ports unlink " + portName + "\" frees the name for another adapter; or choose another name "
             "in the Port list.";
    case TPortRoute::rkBuiltIn:
    case TPortRoute::rkAdapter:
      return route.Device + " was there a moment before: the adapter has just been unplugged.";
    case TPortRoute::rkNone:
    case TPortRoute::rkPath:
      break;
  }
  return "";
}

// The ports that the order leaves out as the kernel's console, as a
// sentence; empty when there is none.
std::string ConsolesText() {
  std::string devices;
  for (const TComputerPort& port : ComputerPortsNow())
    if (port.Console) devices += (devices.empty() ? "" : ", ") + port.Device;
  return devices.empty() ? "" : " The kernel's console (" + devices + ") is left out.";
}

// The device the path leads to, and the path it is reached by when that
// differs: "/dev/serial/by-id/usb-... (/dev/ttyUSB0)".
std::string DeviceText(const std::string& path) {
  if (auto real = RealPathOf(path); real && *real != path) return path + " (" + *real + ")";
  return path;
}

// Whether the user of this process belongs to the group `gid` in this
// session (the groups the process runs with).
bool InGroupNow(gid_t gid) {
  if (getegid() == gid) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = getgroups(count, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  return false;
}

// Whether the group database puts the user into the group `gid`: also a
// group joined after this session began.
bool InGroupByDatabase(const std::string& user, gid_t primary, gid_t gid) {
  if (primary == gid) return true;
  int count = 32;
  std::vector<gid_t> groups;
  for (int attempt = 0; attempt < 4; ++attempt) {
    groups.resize(static_cast<std::size_t>(count));
    int n = count;
    if (getgrouplist(user.c_str(), primary, groups.data(), &n) >= 0) {
      groups.resize(static_cast<std::size_t>(n));
      for (gid_t g : groups)
        if (g == gid) return true;
      return false;
    }
    count = n > count ? n : count * 2;
  }
  return false;
}

std::string PermissionHint(const std::string& devicePath) {
  struct stat info {};
  if (stat(devicePath.c_str(), &info) != 0) return "";
  posix_serial_testing::TAccessFacts facts;
  facts.device = RealPathOf(devicePath).value_or(devicePath);
  facts.mode = info.st_mode;
  facts.ownsDevice = info.st_uid == geteuid();
  facts.rootGroup = info.st_gid == 0;
  // The group database hands out static records: each is copied at once.
  if (const group* entry = getgrgid(info.st_gid); entry != nullptr && entry->gr_name != nullptr)
    facts.group = entry->gr_name;
  else
    facts.group = std::to_string(info.st_gid);
  std::optional<gid_t> dialout;
  if (const group* entry = getgrnam("dialout")) dialout = entry->gr_gid;
  gid_t primary = getegid();
  if (const passwd* me = getpwuid(geteuid()); me != nullptr && me->pw_name != nullptr) {
    facts.user = me->pw_name;
    primary = me->pw_gid;
  } else {
    facts.user = std::to_string(geteuid());
  }
  facts.console = IsKernelConsole(devicePath);
  facts.inGroupNow = InGroupNow(info.st_gid);
  facts.inGroupByDatabase = InGroupByDatabase(facts.user, primary, info.st_gid);
  if (dialout) {
    facts.inDialoutNow = InGroupNow(*dialout);
    facts.inDialoutByDatabase = InGroupByDatabase(facts.user, primary, *dialout);
  }
  return posix_serial_testing::PermissionHintOf(facts);
}

// The process that holds a lock on the device, as /proc/locks lists it.
std::optional<pid_t> DeviceLockHolder(const std::string& devicePath) {
  struct stat info {};
  if (stat(devicePath.c_str(), &info) != 0) return std::nullopt;
  return LockHolderOf(info.st_dev, info.st_ino);
}

}  // namespace

std::string RouteText(const std::string& portName, const TPortRoute& route) {
  const std::string noEntry = "the port folder " + route.Folder + " has no entry " + portName;
  switch (route.Kind) {
    case TPortRoute::rkBuiltIn:
      return portName + " is the built-in port " + route.Device + ", as " + noEntry + ". " + PortNameRule;
    case TPortRoute::rkAdapter:
      return portName + " is the USB serial adapter " + DeviceText(route.Device) + ", as " + noEntry + ". " +
             PortNameRule;
    case TPortRoute::rkNone: {
      std::string text = portName + " names no port: " + noEntry + ", and ";
      if (PortNumberOf(portName).value_or(0) > AutomaticPortNames)
        return text + "the computer's own ports go only to COM1 to COM" + std::to_string(AutomaticPortNames) + ".";
      if (route.Found == 0)
        text += "this computer has no serial port for it: no built-in port with a UART, no USB serial adapter "
                "plugged in.";
      else
        text += "the computer's " + std::to_string(route.Found) + " serial port" + (route.Found == 1 ? "" : "s") +
                " went to the names before it.";
      return text + ConsolesText() + " " + PortNameRule;
    }
    case TPortRoute::rkEntry:
    case TPortRoute::rkRecorded: {
      std::string text = route.Kind == TPortRoute::rkEntry
                             ? portName + " is the entry " + portName + " of the port folder " + route.Folder
                             : portName + " is the entry " + portName + " recorded in " + route.Folder +
                                   "/recorded when it found the turntable on that adapter";
      const std::optional<std::string> target = LinkTextOf(route.Device);
      if (!target) return text + " (not a link: the entry itself is opened).";
      text += ", a link to " + *target;
      if (auto real = RealPathOf(route.Device); real && *real != *target) text += " (" + *real + ")";
      return text + ".";
    }
    case TPortRoute::rkPath:
      break;
  }
  return "";
}

std::string OpenedText(const std::string& portName, const TPortRoute& route) {
  const std::string device = RealPathOf(route.Device).value_or(route.Device);
  const std::string opened = portName + " opened: " + device;
  switch (route.Kind) {
    case TPortRoute::rkEntry:
    case TPortRoute::rkRecorded: {
      const std::string entry = (route.Kind == TPortRoute::rkEntry ? "the entry " : "the recorded entry ") + route.Device;
      if (auto target = LinkTextOf(route.Device)) return opened + ", by " + entry + " -> " + *target + ".";
      return opened + ", " + entry + " itself.";
    }
    case TPortRoute::rkBuiltIn:
      return opened + ", the built-in port that " + portName + " falls to without an entry.";
    case TPortRoute::rkAdapter:
      return opened + ", the adapter " + (route.Device == device ? "" : route.Device + " ") + "that " + portName +
             " falls to without an entry.";
    case TPortRoute::rkNone:
    case TPortRoute::rkPath:
      break;
  }
  return "Serial port " + device + " opened.";
}

std::string RecordedText(const std::string& portName, const std::string& entry) {
  return portName + " has found the turntable on the adapter " + LinkTextOf(entry).value_or("?") +
         ", and is kept for it from now on: recorded as " + entry + " (\"rotokam-ports unlink " + portName +
         "\" frees the name).";
}

std::string NoPortHint(const std::string& portName) {
  return "Plug the adapter in and press Test portu, or make " + portName + " point to a device: \"rotokam-ports link " +
         portName + " DEVICE\" (\"rotokam-ports list\" shows every COM name and its device).";
}

std::string HintFor(int err, const std::string& portName, const TPortRoute& route) {
  switch (err) {
    case ENOENT:
      return MissingHint(portName, route);
    case ENXIO:
    case ENODEV:
      return RealPathOf(route.Device).value_or(route.Device) +
             " is there, but no device answers behind it: a built-in port this computer does not have, or an "
             "adapter that is being unplugged.";
    case EACCES:
    case EPERM:
      return PermissionHint(route.Device);
    default:
      return "";
  }
}

std::string HolderName(const std::string& devicePath, pid_t lockOwner) {
  if (lockOwner > 0) return ProcessText(lockOwner);
  if (auto holder = DeviceLockHolder(devicePath)) return ProcessText(*holder);
  return "";
}

std::string HolderText(const std::string& devicePath, pid_t lockOwner, const std::string& lockPath) {
  if (lockOwner > 0)
    return "Another program holds it: " + ProcessText(lockOwner) + ", by its lock file " + lockPath + ".";
  if (auto holder = DeviceLockHolder(devicePath))
    return "Another program holds it: " + ProcessText(*holder) + " has locked it (/proc/locks).";
  return "Another program holds it; neither a lock file nor /proc/locks tells which.";
}

}  // namespace port_diagnosis

namespace posix_serial_testing {

std::string PermissionHintOf(const TAccessFacts& facts) {
  const std::string device = facts.device + " (" + ModeText(facts.mode) + ", group " + facts.group + ")";
  const std::string udevRule =
      "a udev rule can give it to the group dialout (GROUP=\"dialout\", MODE=\"0660\"; see the example "
      "99-rotokam.rules)";
  if (facts.console)
    return facts.device + " is the kernel's console: the system writes its messages there, and a login may run on "
                          "it. It is no port for the turntable, and no group of users is to have it: use another "
                          "port.";
  if (facts.ownsDevice) return "You own " + device + ", but its mode does not let you read and write it.";
  const bool inDialout = facts.inDialoutNow || facts.inDialoutByDatabase;
  const bool groupMayUse = (facts.mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  if (!groupMayUse || facts.rootGroup) {
    std::string text = device + " is not given to a group of users: " + udevRule + ".";
    if (!inDialout) text += " Then " + JoinAdvice("dialout") + ".";
    return text;
  }
  if (facts.inGroupNow)
    return "You are in the group of " + device +
           " in this session, so something else refuses it: an access control list or a security module.";
  if (facts.inGroupByDatabase)
    return "You are in the group of " + device +
           ", but not in this session, which began before you joined the group: log out and in again.";
  if (facts.group == "dialout")
    return "You (" + facts.user + ") are not in the group dialout, which may use " + device + ": " +
           JoinAdvice("dialout") + ".";
  return device + " belongs to another group than dialout" +
         (inDialout ? std::string(", the one you are in") : std::string()) + ": " + udevRule +
         ", or " + JoinAdvice(facts.group) + ".";
}

}  // namespace posix_serial_testing
