// Why a serial port could not be opened, in words a user can act on.
#include "platform/posix/PortDiagnosis.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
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

// "COM2", "COM2 and COM5": the names of `map` that lead to `device`; empty
// when none does (all eight names are taken, which NamesTakenText says).
std::string NamesNowText(const TPortMap& map, const std::string& device) {
  std::string names;
  for (const std::string& name : PortNamesOf(map, device)) names += (names.empty() ? "" : " and ") + name;
  return names;
}

// The device the path leads to, and the path it is reached by when that
// differs: "/dev/serial/by-id/usb-... (/dev/ttyUSB0)".
std::string DeviceText(const std::string& path) {
  if (auto real = RealPathOf(path); real && *real != path) return path + " (" + *real + ")";
  return path;
}

// `device` (DeviceText) and the names it has now, after `which`:
// "/dev/serial/by-path/... (/dev/ttyUSB0), which is COM2".
std::string DeviceNowText(const TPortMap& map, const std::string& device, const std::string& which) {
  const std::string names = NamesNowText(map, device);
  return DeviceText(device) + (names.empty() ? "" : which + names);
}

// The adapters plugged in now and the names they have, for a name kept for
// an adapter that is away; those left without a name NamesTakenText names.
std::string AdaptersNowText(const TPortMap& map) {
  std::string text;
  bool any = false;
  for (const TComputerPort& port : ComputerPortsNow()) {
    if (port.Kind != TPortRoute::rkAdapter || port.Console) continue;
    any = true;
    if (const std::string names = NamesNowText(map, port.Device); !names.empty())
      text += (text.empty() ? " The adapters plugged in now: " : "; ") + port.Device + " is " + names;
  }
  if (!any) return " No other adapter is plugged in.";
  return text.empty() ? "" : text + ".";
}

// The names of `map` other than `portName` that lead to a port now.
std::vector<std::string> OtherNamesWithAPort(const TPortMap& map, const std::string& portName) {
  std::vector<std::string> names;
  for (std::size_t index = 0; index < map.Names.size(); ++index) {
    const TPortRoute& route = map.Names[index];
    const std::string name = "COM" + std::to_string(index + 1);
    const bool leads = route.Kind == TPortRoute::rkBuiltIn || route.Kind == TPortRoute::rkAdapter ||
                       (route.Kind == TPortRoute::rkRecorded && route.Kept.State == TRecording::ksPresent);
    if (leads && name != portName) names.push_back(name);
  }
  return names;
}

std::string Listed(const std::vector<std::string>& words, const std::string& last) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) text += (i == 0 ? "" : i + 1 == words.size() ? last : ", ") + words[i];
  return text;
}

// Where the adapter that `portName` is kept for is, and what helps, for a
// recorded name that does not lead to its adapter; with the adapters
// plugged in now and the other names to choose when it is nowhere to be
// seen.
std::string KeptHint(const std::string& portName, const TRecording& kept) {
  const TPortMap map = PortMapNow();
  std::string text = WhereKeptText(portName, kept, map);
  if (kept.State == TRecording::ksAbsent && kept.SameModelIn.empty()) {
    text += AdaptersNowText(map);
    if (const std::vector<std::string> others = OtherNamesWithAPort(map, portName); !others.empty())
      text += " Or choose " + Listed(others, " or ") + " in the Port list.";
  }
  if (const std::string taken = NamesTakenText(map); !taken.empty()) text += " " + taken;
  return text;
}

// What helps when the entry that `portName` led to leads round in a loop of
// links; empty when it does not.
std::string LoopHint(const std::string& portName, const TPortRoute& route) {
  if ((route.Kind != TPortRoute::rkEntry && route.Kind != TPortRoute::rkRecorded) || !LeadsRoundInALoop(route.Device))
    return "";
  const std::string link = "\"rotokam-ports link " + portName + " DEVICE\"";
  return "The entry " + route.Device + " leads round in a loop of links and never reaches a device: " + link +
         " makes it lead to one.";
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
      return KeptHint(portName, route.Kept);
    case TPortRoute::rkBuiltIn:
    case TPortRoute::rkAdapter:
      return route.Device + " was there a moment before: the adapter has just been unplugged.";
    case TPortRoute::rkNone:
    case TPortRoute::rkPath:
      break;
  }
  return "";
}

// What helps when a file or folder of the recording cannot be made for the
// error `err`.
std::string WayOut(int err, const std::string& portFolder) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return "free some room on that disk, then press Test portu";
    case EROFS:
      return "the file system is read-only: make it writable, or set XDG_CONFIG_HOME to a folder that is, then press "
             "Test portu";
    case EACCES:
    case EPERM:
      return "you may not write there: make the folder yours (\"sudo chown -R $USER " + portFolder +
             "\"), then press Test portu";
    default:
      return "mend that, then press Test portu";
  }
}

// The ports that the order leaves out as the kernel's console, as a
// sentence; empty when there is none.
std::string ConsolesText() {
  std::string devices;
  for (const TComputerPort& port : ComputerPortsNow())
    if (port.Console) devices += (devices.empty() ? "" : ", ") + port.Device;
  return devices.empty() ? "" : " The kernel's console (" + devices + ") is left out.";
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
      text += ", a link to " + (route.Kept.Socket ? "USB socket " : std::string()) + *target;
      if (auto real = RealPathOf(route.Device); real && *real != *target) text += " (" + *real + ")";
      if (route.Kind == TPortRoute::rkRecorded && route.Kept.Socket)
        text += route.Kept.Model.empty() ? ", without the adapter's model"
                                         : ", with the adapter's model " + route.Kept.Model;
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

std::string KeptAdapterText(const TRecording& kept) {
  if (!kept.Socket) return "the adapter " + kept.Target;
  return "the adapter " + (kept.Model.empty() ? std::string("of a model not recorded") : kept.Model) +
         " in USB socket " + kept.Target;
}

std::string RecordedText(const std::string& portName, const TRecordOutcome& outcome) {
  const std::string found = portName + " has found the turntable on " + KeptAdapterText(outcome.Kept);
  const std::string portFolder = FolderOf(FolderOf(outcome.Kept.Entry));
  const std::string failure =
      " (" + std::string(std::strerror(outcome.Error)) + "): " + WayOut(outcome.Error, portFolder);
  const std::string meanwhile =
      portName + " goes to the computer's ports in order until then, and may name another adapter.";
  std::string why;
  switch (outcome.Kind) {
    case TRecordOutcome::roNotNeeded:
      return "";
    case TRecordOutcome::roNoStableName:
      return found +
             ", but is not kept for it: it has no name that stays with it, neither a /dev/serial/by-id name of its "
             "own nor a USB socket's /dev/serial/by-path name. " +
             portName +
             " goes to the computer's ports in order, and may name another adapter: a udev rule can give the "
             "adapter a name of its own (see the example 99-rotokam.rules), and \"rotokam-ports link " +
             portName + " /dev/rotokam\" keeps " + portName + " for it.";
    case TRecordOutcome::roRecorded:
      return found + ", and is kept for it from now on: recorded as " + outcome.Kept.Entry +
             " (\"rotokam-ports unlink " + portName + "\" frees the name).";
    case TRecordOutcome::roFolderNotMade:
      why = "the folder " + outcome.Path + " cannot be made" + failure + ". " + meanwhile;
      break;
    case TRecordOutcome::roNotWritten:
      why = outcome.Path + " cannot be made" + failure + ". " + meanwhile;
      break;
    case TRecordOutcome::roNotAFolder:
      why = outcome.Path + " is no folder: move it away, then press Test portu. " + meanwhile;
      break;
    case TRecordOutcome::roLockNotHad:
      why = "another program held the folder " + outcome.Path + " for over a second: press Test portu to try again.";
      break;
    case TRecordOutcome::roEntryMeanwhile:
      why = "your entry " + outcome.Path + ", made since the port was opened, decides where " + portName + " leads.";
      break;
    case TRecordOutcome::roNameTaken:
      why = "another program has recorded " + portName + " meanwhile, for " + KeptAdapterText(outcome.Other) +
            ", which keeps the name (\"rotokam-ports unlink " + portName + "\" frees it).";
      break;
    case TRecordOutcome::roAdapterKept:
      if (outcome.Other.Hidden)
        why = "it is kept as " + outcome.Other.Name + ", for which your entry " + portFolder + "/" +
              outcome.Other.Name + " stands in while it is there.";
      else
        why = "it is kept as " + outcome.Other.Name + " already, and one adapter has one name: choose " +
              outcome.Other.Name + " in the Port list.";
      break;
  }
  return found + ", but is not kept for it: " + why;
}

std::string WhereKeptText(const std::string& portName, const TRecording& kept, const TPortMap& map) {
  const std::string unlink = "\"rotokam-ports unlink " + portName + "\"";
  std::string text;
  switch (kept.State) {
    case TRecording::ksPresent:
      return "";
    case TRecording::ksShared: {
      std::vector<std::string> devices;
      for (const std::string& device : kept.SharedBy) devices.push_back(DeviceNowText(map, device, ", which is "));
      return portName + " is kept for the adapter " + kept.Target + ", and " + std::to_string(devices.size()) +
             " devices plugged in answer to that name now (the same vendor, product and serial number): " +
             Listed(devices, ", and ") +
             ". Nothing tells which of them is the turntable's adapter, so none is opened as " + portName +
             ". Unplug all but the turntable's adapter, or \"rotokam-ports link " + portName + " USB-SOCKET\" keeps " +
             portName + " for the adapter in the USB socket named.";
    }
    case TRecording::ksStranger: {
      const std::string names = NamesNowText(map, kept.Device);
      text = "USB socket " + kept.Target + " holds another device now (" +
             (kept.DeviceModel.empty() ? std::string("no USB adapter") : kept.DeviceModel) + ", " +
             RealPathOf(kept.Device).value_or(kept.Device) + ")" + (names.empty() ? "" : ", which is " + names) +
             ": it is never opened as " + portName + ", which is kept for the adapter " + kept.Model +
             " in that socket.";
      if (kept.SameModelIn.empty())
        return text + " Plug that adapter back in there, or " + unlink + " frees the name for another adapter.";
      break;
    }
    case TRecording::ksAbsent:
      text = portName + " is kept for " + KeptAdapterText(kept) +
             ", on which it found the turntable, and that adapter is " +
             (kept.SameModelIn.empty() ? "not plugged in." : "not in that socket.");
      if (kept.SameModelIn.empty())
        return text + " Plug it back in, or " + unlink + " frees the name for another adapter.";
      break;
  }
  std::string elsewhere;
  for (const std::string& socket : kept.SameModelIn)
    elsewhere += (elsewhere.empty() ? "" : "; ") + DeviceNowText(map, socket, ", where it is ");
  return text + " An adapter of that model is in another USB socket: " + elsewhere + ". Plug it back into USB socket " +
         kept.Target + ", or " + unlink + " frees the name.";
}

std::string EarlierRecordingText(const std::string& portName, const TRecording& kept) {
  if (!kept.Socket || !kept.Model.empty() || kept.State != TRecording::ksPresent) return "";
  return portName + " was recorded by an earlier ROTOKAM for USB socket " + kept.Target +
         " without the adapter's model: the device in it (" +
         (kept.DeviceModel.empty() ? std::string("no USB adapter") : kept.DeviceModel) +
         ") is opened as it was then, and " + portName +
         " is kept for that model once the turntable is found on it (\"rotokam-ports unlink " + portName +
         "\" frees the name).";
}

std::string NotThereText(const TRecording& kept) {
  if (kept.State == TRecording::ksShared)
    return "not opened: " + std::to_string(kept.SharedBy.size()) +
           " devices plugged in answer to the name it is kept by";
  if (kept.State == TRecording::ksStranger)
    return "not opened: another device is in the USB socket of the adapter it is kept for";
  if (!kept.SameModelIn.empty()) return "the adapter it is kept for is not in its USB socket";
  return "the adapter it is kept for is not plugged in";
}

std::string NotKeptAdapterText(const std::string& portName, const TRecording& kept) {
  if (!kept.Socket)
    return "let go at once: the device opened cannot be told for " + KeptAdapterText(kept) + ", which " + portName +
           " is kept for (the devices plugged in changed as it was opened)";
  return "let go at once: the device opened is not " + KeptAdapterText(kept) + ", which " + portName +
         " is kept for (it changed as it was opened)";
}

std::string StandsInText(const TRecording& kept) {
  const std::string entry = FolderOf(FolderOf(kept.Entry)) + "/" + kept.Name;
  std::string text = "Your entry " + entry;
  if (const std::optional<std::string> target = LinkTextOf(entry)) text += " -> " + *target;
  struct stat info {};
  if (LeadsIntoDeviceFolder(entry) && stat(entry.c_str(), &info) == 0 && IsPseudoTerminal(info))
    text += ", a pseudo-terminal,";
  return text + " stands in for " + kept.Name + " while it is there: " + kept.Name + " stays recorded for " +
         KeptAdapterText(kept) + ", and leads to it again when the entry goes.";
}

std::string RemovedHiddenText(const TRecording& kept) {
  return "Your entry " + FolderOf(FolderOf(kept.Entry)) + "/" + kept.Name + " has replaced the name " + kept.Name +
         " recorded for " + KeptAdapterText(kept) + ": the recording " + kept.Entry + " is removed, so " + kept.Name +
         " never goes back to that adapter.";
}

std::string NamesTakenText(const TPortMap& map) {
  if (map.Unnamed.empty()) return "";
  std::vector<std::string> unnamed;
  for (const TComputerPort& port : map.Unnamed) unnamed.push_back(port.Device);
  std::vector<std::string> away;
  for (std::size_t index = 0; index < map.Names.size(); ++index)
    if (map.Names[index].Kind == TPortRoute::rkRecorded && map.Names[index].Kept.State != TRecording::ksPresent)
      away.push_back("COM" + std::to_string(index + 1));
  const std::string text = "All eight names are taken, and " + Listed(unnamed, " and ") +
                           (unnamed.size() == 1 ? " is" : " are") + " left without one.";
  if (away.empty()) return text + " \"rotokam-ports unlink COMn\" frees a name.";
  return text + " Kept for adapters that are not plugged in where they were kept: " + Listed(away, " and ") +
         "; \"rotokam-ports forget\" frees " + (away.size() == 1 ? "it." : "them.");
}

std::string NoPortHint(const std::string& portName) {
  return "Plug the adapter in and press Test portu, or make " + portName + " point to a device: \"rotokam-ports link " +
         portName + " DEVICE\" (\"rotokam-ports list\" shows every COM name and its device).";
}

std::string HintFor(int err, const std::string& portName, const TPortRoute& route) {
  switch (err) {
    case ENOENT:
      return MissingHint(portName, route);
    case ELOOP:
      return LoopHint(portName, route);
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
