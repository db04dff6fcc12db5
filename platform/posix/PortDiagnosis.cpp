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
  // Kinds other than these four, such as a FIFO or a socket, show as "?". The kind is only the
  // first letter; the nine permission letters follow it, so the text is ten characters long.
  std::string text = S_ISCHR(mode) ? "c" : S_ISBLK(mode) ? "b" : S_ISDIR(mode) ? "d" : S_ISREG(mode) ? "-" : "?";
  const char letters[] = "rwxrwxrwx";
  // 0400 is the owner's read bit, and each shift moves one place down to 0001, execute for others,
  // in the order of `letters`. For a character device of mode 0660, bits 0, 1, 3 and 4 are set,
  // which gives "crw-rw----". The set-user-ID, set-group-ID and sticky bits are not shown.
  for (int bit = 0; bit < 9; ++bit) text += (mode & (0400u >> bit)) != 0 ? letters[bit] : '-';
  return text;
}

// How to join a group; the new group counts only in a new session.
TMessage JoinAdvice(const std::string& group) {
  // The text is a fragment without a capital or a full stop, because PermissionHintOf sets it into
  // sentences of its own, such as "Then %s.". $USER stays as it is for the user's shell to fill
  // in; only the group is put in, in both places of %1$s.
  return {N_("join the group %1$s with \"sudo usermod -aG %1$s $USER\", then log out and in again"), {group}};
}

// The system's words for the error `err`, in the user's language where the
// system has them.
TMessage SystemError(int err) { return std::string(std::strerror(err)); }

// Items as a sentence lists them: "A", "A and B", "A, B and C"; `between`
// joins two items, `last` the last two.
TMessage Listed(const std::vector<TMessage>& items, const char* between, const char* last) {
  // An empty list gives an empty message, which callers test with Empty() to leave out a whole
  // sentence.
  if (items.empty()) return {};
  TMessage list = items.front();
  // The list nests to the left: each round wraps the list so far as the first part and the next
  // item as the second. For A, B and C, `between` makes "A, B" and `last` then makes "A, B and C".
  // With two items only `last` is used, and a single item is returned without any joining. Both
  // formats must therefore take exactly two parts.
  for (std::size_t i = 1; i < items.size(); ++i) list = TMessage(i + 1 == items.size() ? last : between, {list, items[i]});
  return list;
}

// For plain names such as "COM2" or device paths: the items before the last pair are joined by a
// comma, so a caller gives only the wording for the end, "and" or "or".
TMessage Listed(const std::vector<std::string>& names, const char* last) {
  // TRANSLATORS: two items of a list, the list so far and the next one.
  return Listed(std::vector<TMessage>(names.begin(), names.end()), N_("%1$s, %2$s"), last);
}

// The device that `path` leads to, for the window: "/dev/ttyUSB0".
std::string RealDevice(const std::string& path) { return RealPathOf(path).value_or(path); }

// The way out that most reasons end with.
TMessage PlugInAndTest() { return N_("Plug the adapter in, then press Test portu."); }

// A model as the system names it, or that the device is no USB adapter.
TMessage ModelText(const std::string& model) {
  // TRANSLATORS: in place of a device's USB model, "(2341:0043 Arduino
  // Uno, /dev/ttyACM0)", for a device that is no USB adapter.
  return model.empty() ? TMessage(N_("no USB adapter")) : TMessage(model);
}

}  // namespace

namespace port_diagnosis {
namespace {

// "COM2", "COM2 and COM5": the names of `map` that lead to `device`; empty
// when none does (all eight names are taken, which NamesTakenText says).
TMessage NamesNowText(const TPortMap& map, const std::string& device) {
  // TRANSLATORS: the last two items of a list: "COM2 and COM5".
  return Listed(PortNamesOf(map, device), N_("%1$s and %2$s"));
}

// The device the path leads to, and the path it is reached by when that
// differs: "/dev/serial/by-id/usb-... (/dev/ttyUSB0)".
std::string DeviceText(const std::string& path) {
  // When no real path is found, or it equals `path`, the path stands alone, so that the same name
  // is not shown twice.
  if (auto real = RealPathOf(path); real && *real != path) return path + " (" + *real + ")";
  return path;
}

// `device` (DeviceText) and the names it has now, by `which`:
// "/dev/serial/by-path/... (/dev/ttyUSB0), which is COM2".
TMessage DeviceNowText(const TPortMap& map, const std::string& device, const char* which) {
  // The names are looked up by the path as it stands in the map; DeviceText makes its longer form
  // for display only, and that form would not be found by PortNamesOf.
  const TMessage names = NamesNowText(map, device);
  if (names.Empty()) return DeviceText(device);
  // The format `which` takes the device as %1$s and its names as %2$s; it is a parameter because
  // the callers need different wording, "which is" or "where it is".
  return {which, {DeviceText(device), names}};
}

// The adapters plugged in now and the names they have, for a name kept for
// an adapter that is away; those left without a name NamesTakenText names.
TMessage AdaptersNowText(const TPortMap& map) {
  // `any` and `adapters` are kept apart because they answer different questions: whether an
  // adapter is there at all, and which of them have names. With one adapter plugged in that has no
  // name, `any` is true and `adapters` is empty, and it would be wrong to say that none is plugged
  // in.
  std::vector<TMessage> adapters;
  bool any = false;
  for (const TComputerPort& port : ComputerPortsNow()) {
    // Built-in ports are left out, and so is an adapter that serves as the kernel's console.
    if (port.Kind != TPortRoute::rkAdapter || port.Console) continue;
    any = true;
    if (const TMessage names = NamesNowText(map, port.Device); !names.Empty())
      // TRANSLATORS: an adapter and its port names: "/dev/serial/by-id/... is COM2".
      adapters.push_back({N_("%1$s is %2$s"), {port.Device, names}});
  }
  if (!any) return N_("No other adapter is plugged in.");
  // Adapters are there but none has a name: the message is empty, since NamesTakenText speaks of
  // them.
  if (adapters.empty()) return {};
  // TRANSLATORS: %s lists the adapters, each with its port names.
  return {N_("The adapters plugged in now: %s."), {Listed(adapters, N_("%1$s; %2$s"), N_("%1$s; %2$s"))}};
}

// The names of `map` other than `portName` that lead to a port now.
std::vector<std::string> OtherNamesWithAPort(const TPortMap& map, const std::string& portName) {
  std::vector<std::string> names;
  // The place in `map.Names` gives the name: index 0 is COM1, index 7 is COM8.
  for (std::size_t index = 0; index < map.Names.size(); ++index) {
    const TPortRoute& route = map.Names[index];
    const std::string name = "COM" + std::to_string(index + 1);
    // A recorded name counts only while its adapter is present, since otherwise choosing it would
    // lead to the same kind of failure. A name that leads by the user's own entry (rkEntry) is not
    // offered, as its kind alone does not tell that a port is behind it.
    const bool leads = route.Kind == TPortRoute::rkBuiltIn || route.Kind == TPortRoute::rkAdapter ||
                       (route.Kind == TPortRoute::rkRecorded && route.Kept.State == TRecording::ksPresent);
    if (leads && name != portName) names.push_back(name);
  }
  return names;
}

// That the names given may be chosen instead; empty when there are none.
TMessage OrChoose(const std::vector<std::string>& names) {
  // The callers add this message to their lists without a test, so those lists can hold an empty
  // message.
  if (names.empty()) return {};
  return {N_("Or choose %s in the Port list."), {Listed(names, N_("%1$s or %2$s"))}};
}

// The adapter a recording keeps its name for, after "the adapter":
// "/dev/serial/by-id/...", or "1a86:7523 USB Serial in USB socket ...".
TMessage AdapterOf(const TRecording& kept) {
  // A recording by socket has a by-path name as its target, which tells the place but not the
  // adapter, so the model has to be named as well. Otherwise the target is the adapter's own name
  // and is enough.
  if (!kept.Socket) return kept.Target;
  // TRANSLATORS: follows "the adapter" in the messages, in whatever case
  // the sentence puts it; %s is the socket's /dev/serial/by-path name.
  if (kept.Model.empty()) return {N_("of a model not recorded in USB socket %s"), {kept.Target}};
  // TRANSLATORS: follows "the adapter": the adapter's model, then the socket.
  return {N_("%1$s in USB socket %2$s"), {kept.Model, kept.Target}};
}

// For the window: that an adapter of the kept model is in another USB
// socket, and what helps; the names it has there may be chosen instead.
TMessages ElsewhereWayOut(const TRecording& kept, const TPortMap& map) {
  // The names are gathered over all sockets that hold the model now. With the adapter in one other
  // socket that is COM3, the second message offers COM3; with no names there, it is empty.
  std::vector<std::string> names;
  for (const std::string& socket : kept.SameModelIn)
    for (const std::string& name : PortNamesOf(map, socket)) names.push_back(name);
  return {{N_("An adapter of that model is in another USB socket now: plug it back into USB socket %s, then press "
              "Test portu."),
           {kept.Target}},
          OrChoose(names)};
}

// What helps when the entry that `portName` led to leads round in a loop of
// links; nothing when it does not.
TAdvice LoopAdvice(const std::string& portName, const TPortRoute& route) {
  // Only a name that goes through an entry, the user's or a recorded one, can be mended with the
  // link command, so other kinds get no advice. The returned advice has the detail first and the
  // text for the window second, as in the functions below.
  if ((route.Kind != TPortRoute::rkEntry && route.Kind != TPortRoute::rkRecorded) || !LeadsRoundInALoop(route.Device))
    return {};
  return {{{N_("The entry %1$s leads round in a loop of links and never reaches a device: \"rotokam-ports link %2$s "
               "DEVICE\" makes it lead to one."),
            {route.Device, portName}}},
          {{N_("%s leads round in a loop of links and never reaches a device. Make it lead to the turntable's "
               "adapter: rotokam-ports link %s DEVICE (rotokam-ports list shows the adapters plugged in)."),
            {portName, portName}}}};
}

// For an open that failed because the path does not exist. What that means depends on how the name
// was resolved: a link may dangle, a recorded adapter may be away, and a port the computer listed
// itself must have vanished since. A name without a port, or a bare path, gets no advice here.
TAdvice MissingAdvice(const std::string& portName, const TPortRoute& route) {
  switch (route.Kind) {
    case TPortRoute::rkEntry:
      if (auto target = LinkTextOf(route.Device))
        return {{{N_("The link leads to %s, which does not exist: the adapter is not plugged in, or the link names "
                     "the wrong device (\"rotokam-ports list\" shows the adapters plugged in)."),
                  {*target}}},
                {{N_("%1$s leads to %2$s, which does not exist: the adapter is not plugged in, or the link names the "
                     "wrong device."),
                  {portName, *target}},
                 PlugInAndTest()}};
      // The entry is no link, or its text can no longer be read, so there is no target to name.
      return {};
    case TPortRoute::rkRecorded:
      // The port map is read anew, because the advice names the ports that can be chosen now,
      // which may differ from those at the time `route` was made.
      return KeptAdvice(portName, route.Kept, PortMapNow());
    case TPortRoute::rkBuiltIn:
    case TPortRoute::rkAdapter:
      // These routes are made from the ports found on the computer, not from an entry that may be
      // stale, so a missing path means that the device went between the search and the open.
      return {{{N_("%s was there a moment before: the adapter has just been unplugged."), {route.Device}}},
              {{N_("%1$s is %2$s, which was there a moment before: the adapter has just been unplugged."),
                {portName, route.Device}},
               PlugInAndTest()}};
    case TPortRoute::rkNone:
    case TPortRoute::rkPath:
      break;
  }
  return {};
}

// What helps when a file or folder of the recording cannot be made for the
// error `err`.
TMessage WayOut(int err, const std::string& portFolder) {
  // The texts have no capital and no full stop, because RecordedText puts them last in a sentence
  // that supplies the stop: "... cannot be made (No space left on device): free some room on that
  // disk, then press Test portu." Only the advice for missing rights uses `portFolder`.
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return N_("free some room on that disk, then press Test portu");
    case EROFS:
      return N_("the file system is read-only: make it writable, or set XDG_CONFIG_HOME to a folder that is, then "
                "press Test portu");
    case EACCES:
    case EPERM:
      return {N_("you may not write there: make the folder yours (\"sudo chown -R $USER %s\"), then press Test portu"),
              {portFolder}};
    default:
      return N_("mend that, then press Test portu");
  }
}

// The ports that are the kernel's console, "/dev/ttyS0"; empty when there
// is none.
std::string ConsoleDevices() {
  // Several consoles are joined by a comma and a space, with none before the first: "/dev/ttyS0,
  // /dev/ttyS1".
  std::string devices;
  for (const TComputerPort& port : ComputerPortsNow())
    if (port.Console) devices += (devices.empty() ? "" : ", ") + port.Device;
  return devices;
}

// Whether the user of this process belongs to the group `gid` in this
// session (the groups the process runs with).
bool InGroupNow(gid_t gid) {
  // The effective group is tested by itself, because POSIX leaves it open whether getgroups lists
  // it.
  if (getegid() == gid) return true;
  // A size of 0 asks getgroups only for the number of groups and writes nothing.
  const int count = getgroups(0, nullptr);
  // 0 means no supplementary groups and -1 an error; both count as not being a member.
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // Only the `got` entries that were filled in are compared. If the second call fails, `got` is
  // -1, the loop does not run, and the answer is no.
  const int got = getgroups(count, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  return false;
}

// Whether the group database puts the user into the group `gid`: also a
// group joined after this session began.
bool InGroupByDatabase(const std::string& user, gid_t primary, gid_t gid) {
  // The primary group comes from the user's passwd entry, so it decides at once, without a search
  // of the group database.
  if (primary == gid) return true;
  int count = 32;
  std::vector<gid_t> groups;
  // getgrouplist takes the room in `n` and fails when the user has more groups than that. The list
  // then grows and the call is made again, at most four times, so that a user with many groups is
  // handled without an endless loop. When no try succeeds, the user counts as not in the group.
  for (int attempt = 0; attempt < 4; ++attempt) {
    groups.resize(static_cast<std::size_t>(count));
    // `n` is set afresh for each try because the call overwrites it, while `count` keeps the size
    // that was offered.
    int n = count;
    if (getgrouplist(user.c_str(), primary, groups.data(), &n) >= 0) {
      // On success `n` is the number of groups found; the entries behind it were not filled in and
      // must not be compared.
      groups.resize(static_cast<std::size_t>(n));
      for (gid_t g : groups)
        if (g == gid) return true;
      return false;
    }
    // glibc leaves the number needed in `n`, so 32 places for a user with 50 groups lead to a
    // second try with 50. Where `n` has not grown, the size doubles instead, from 32 to 64, so
    // that each try has more room than the last.
    count = n > count ? n : count * 2;
  }
  return false;
}

// Gathers what the system knows about the device and the user, and leaves the choice of words to
// PermissionHintOf, which works from these facts alone and so can be given made-up ones. A new
// case needs its fact filled in here and its text there.
TAdvice PermissionAdvice(const std::string& portName, const std::string& devicePath) {
  struct stat info {};
  // stat follows links, so the mode, owner and group are those of the device and not of the entry
  // that leads to it. A device that has gone by now yields no advice.
  if (stat(devicePath.c_str(), &info) != 0) return {};
  posix_serial_testing::TAccessFacts facts;
  facts.port = portName;
  facts.device = RealDevice(devicePath);
  facts.mode = info.st_mode;
  // The effective user is compared, not the real one, because the effective identity is what an
  // open is checked against.
  facts.ownsDevice = info.st_uid == geteuid();
  facts.rootGroup = info.st_gid == 0;
  // The group database hands out static records: each is copied at once.
  if (const group* entry = getgrgid(info.st_gid); entry != nullptr && entry->gr_name != nullptr)
    facts.group = entry->gr_name;
  else
    facts.group = std::to_string(info.st_gid);
  // Not every system has a group dialout. Without it the value stays empty, and the two facts
  // about dialout further down are left as they were initialised.
  std::optional<gid_t> dialout;
  if (const group* entry = getgrnam("dialout")) dialout = entry->gr_gid;
  // The effective group stands in only when the user has no passwd entry. Otherwise the primary
  // group of that entry is used, which can differ from the effective one, for example after
  // newgrp.
  gid_t primary = getegid();
  if (const passwd* me = getpwuid(geteuid()); me != nullptr && me->pw_name != nullptr) {
    facts.user = me->pw_name;
    primary = me->pw_gid;
  } else {
    // A user without a passwd entry is shown by number.
    facts.user = std::to_string(geteuid());
  }
  facts.console = IsKernelConsole(devicePath);
  // Membership is asked for twice, for the running session and in the database. The two differ
  // when the user was added to the group after logging in, and that difference lets
  // PermissionHintOf advise a new login instead of usermod.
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
  // The lock list names a file by its file system and inode. So st_dev is needed here, the file
  // system that holds the device's node, and not st_rdev, the number of the device itself. As stat
  // follows links, a lock is found whichever link was used to open the port.
  struct stat info {};
  if (stat(devicePath.c_str(), &info) != 0) return std::nullopt;
  return LockHolderOf(info.st_dev, info.st_ino);
}

}  // namespace

// Tells how a COM name was resolved, without saying whether the port opens. Names that the
// computer gave out in order are followed by the rule for that order; names with an entry are
// followed to where the entry leads. A bare path has nothing to explain and gives an empty list.
TMessages RouteText(const std::string& portName, const TPortRoute& route) {
  const TMessage rule = PortNameRule;
  switch (route.Kind) {
    case TPortRoute::rkBuiltIn:
      return {{N_("%1$s is the built-in port %2$s, as the port folder %3$s has no entry %1$s."),
               {portName, route.Device, route.Folder}},
              rule};
    case TPortRoute::rkAdapter:
      return {{N_("%1$s is the USB serial adapter %2$s, as the port folder %3$s has no entry %1$s."),
               {portName, DeviceText(route.Device), route.Folder}},
              rule};
    case TPortRoute::rkNone: {
      // A name past the automatic ones, such as COM12, can lead to a port only by an entry, so the
      // rule and the count of ports found would not help and are left out. A name that gives no
      // number counts as 0 and goes on below.
      if (PortNumberOf(portName).value_or(0) > AutomaticPortNames)
        return {{N_("%1$s names no port: the port folder %2$s has no entry %1$s, and the computer's own ports go only "
                    "to COM1 to COM%3$s."),
                 {portName, route.Folder, std::to_string(AutomaticPortNames)}}};
      TMessages text;
      // Three wordings by the number of ports found: none at all, one that went to an earlier
      // name, and several. For COM3 with two ports found, the text says that the computer's 2
      // serial ports went to the names before it.
      if (route.Found == 0)
        text.push_back({N_("%1$s names no port: the port folder %2$s has no entry %1$s, and this computer has no serial "
                           "port for it: no built-in port with a UART, no USB serial adapter plugged in."),
                        {portName, route.Folder}});
      else
        text.push_back({route.Found == 1 ? N_("%1$s names no port: the port folder %2$s has no entry %1$s, and the "
                                              "computer's %3$s serial port went to the names before it.")
                                         : N_("%1$s names no port: the port folder %2$s has no entry %1$s, and the "
                                              "computer's %3$s serial ports went to the names before it."),
                        {portName, route.Folder, std::to_string(route.Found)}});
      // A console port is mentioned because the user may see it on the computer and wonder why it
      // got no name.
      if (const std::string consoles = ConsoleDevices(); !consoles.empty())
        text.push_back({N_("The kernel's console (%s) is left out."), {consoles}});
      text.push_back(rule);
      return text;
    }
    case TPortRoute::rkEntry:
    case TPortRoute::rkRecorded: {
      // The start of the sentence, without a full stop; one of the endings below is put after it.
      const TMessage entry =
          route.Kind == TPortRoute::rkEntry
              ? TMessage(N_("%1$s is the entry %1$s of the port folder %2$s"), {portName, route.Folder})
              : TMessage(N_("%1$s is the entry %1$s recorded in %2$s/recorded when it found the turntable on that "
                            "adapter"),
                         {portName, route.Folder});
      const std::optional<std::string> target = LinkTextOf(route.Device);
      // An entry can be a device node or another file instead of a link, and then there is no
      // target to show.
      if (!target) return {{N_("%s (not a link: the entry itself is opened)."), {entry}}};
      std::string to = *target;
      // The link's own text is shown first and the final device in brackets, when one is found and
      // differs: "/dev/serial/by-id/... (/dev/ttyUSB0)". A link whose end cannot be resolved shows
      // only its text.
      if (auto real = RealPathOf(route.Device); real && *real != *target) to += " (" + *real + ")";
      // TRANSLATORS: what a link leads to, after "a link to".
      const TMessage link = route.Kept.Socket ? TMessage(N_("USB socket %s"), {to}) : TMessage(to);
      // A recording by socket holds for one model in that socket, so the model belongs to the
      // description; a recording without one is said to lack it.
      if (route.Kind == TPortRoute::rkRecorded && route.Kept.Socket) {
        if (route.Kept.Model.empty()) return {{N_("%1$s, a link to %2$s, without the adapter's model."), {entry, link}}};
        return {{N_("%1$s, a link to %2$s, with the adapter's model %3$s."), {entry, link, route.Kept.Model}}};
      }
      return {{N_("%1$s, a link to %2$s."), {entry, link}}};
    }
    case TPortRoute::rkPath:
      break;
  }
  return {};
}

// One line for a port that did open: the real device, and the way from the COM name to it, so that
// a wrong adapter can be traced to the entry or the automatic order that chose it.
TMessage OpenedText(const std::string& portName, const TPortRoute& route) {
  const std::string device = RealDevice(route.Device);
  switch (route.Kind) {
    case TPortRoute::rkEntry:
    case TPortRoute::rkRecorded: {
      const bool entry = route.Kind == TPortRoute::rkEntry;
      if (auto target = LinkTextOf(route.Device))
        return {entry ? N_("%1$s opened: %2$s, by the entry %3$s -> %4$s.")
                      : N_("%1$s opened: %2$s, by the recorded entry %3$s -> %4$s."),
                {portName, device, route.Device, *target}};
      return {entry ? N_("%1$s opened: %2$s, the entry %3$s itself.") : N_("%1$s opened: %2$s, the recorded entry %3$s itself."),
              {portName, device, route.Device}};
    }
    case TPortRoute::rkBuiltIn:
      return {N_("%1$s opened: %2$s, the built-in port that %1$s falls to without an entry."), {portName, device}};
    case TPortRoute::rkAdapter:
      // When the adapter's path is already the real device, it is named once; otherwise its stable
      // name is shown beside the device.
      if (route.Device == device)
        return {N_("%1$s opened: %2$s, the adapter that %1$s falls to without an entry."), {portName, device}};
      return {N_("%1$s opened: %2$s, the adapter %3$s that %1$s falls to without an entry."),
              {portName, device, route.Device}};
    case TPortRoute::rkNone:
    case TPortRoute::rkPath:
      break;
  }
  // For a port opened by its path, there is no COM name to explain, so only the device is named.
  return {N_("Serial port %s opened."), {device}};
}

// AdapterOf gives only what follows these words; the messages that write "the adapter" themselves
// use AdapterOf directly, or the words would come twice.
TMessage KeptAdapterText(const TRecording& kept) {
  // TRANSLATORS: %s is the adapter's by-id name, or its model and socket.
  return {N_("the adapter %s"), {AdapterOf(kept)}};
}

// Says what became of the attempt to keep a name for the adapter on which the turntable was found.
// The outcomes that fail share one sentence, "found, but is not kept", into which each puts its
// reason. An empty list means that there is nothing to tell.
TMessages RecordedText(const std::string& portName, const TRecordOutcome& outcome) {
  const TMessage adapter = AdapterOf(outcome.Kept);
  // A recorded entry lies in the folder "recorded" inside the port folder, so two steps up are
  // needed: PORTS/recorded/COM2 gives PORTS/recorded, then PORTS.
  const std::string portFolder = FolderOf(FolderOf(outcome.Kept.Entry));
  // Added where making the recording failed on a file or folder. It is not added where an entry,
  // another recording or a name the adapter already has settles the matter, as "until then" would
  // not fit.
  const TMessage meanwhile{
      N_("%s goes to the computer's ports in order until then, and may name another adapter."), {portName}};
  auto notKept = [&](TMessage why) -> TMessage {
    return {N_("%1$s has found the turntable on the adapter %2$s, but is not kept for it: %3$s"),
            {portName, adapter, std::move(why)}};
  };
  // The format `what` must take three parts in this order: the path that failed, the system's
  // words for the error, and the way out.
  auto failed = [&](const char* what) -> TMessage {
    return notKept({what, {outcome.Path, SystemError(outcome.Error), WayOut(outcome.Error, portFolder)}});
  };
  switch (outcome.Kind) {
    case TRecordOutcome::roNotNeeded:
      return {};
    case TRecordOutcome::roNoStableName:
      return {{N_("%1$s has found the turntable on the adapter %2$s, but is not kept for it: it has no name that stays "
                  "with it, neither a /dev/serial/by-id name of its own nor a USB socket's /dev/serial/by-path name."),
               {portName, adapter}},
              {N_("%1$s goes to the computer's ports in order, and may name another adapter: a udev rule can give the "
                  "adapter a name of its own (see the example 99-rotokam.rules), and \"rotokam-ports link %1$s "
                  "/dev/rotokam\" keeps %1$s for it."),
               {portName}}};
    case TRecordOutcome::roRecorded:
      return {{N_("%1$s has found the turntable on the adapter %2$s, and is kept for it from now on: recorded as %3$s "
                  "(\"rotokam-ports unlink %1$s\" frees the name)."),
               {portName, adapter, outcome.Kept.Entry}}};
    case TRecordOutcome::roFolderNotMade:
      return {failed(N_("the folder %1$s cannot be made (%2$s): %3$s.")), meanwhile};
    case TRecordOutcome::roNotWritten:
      return {failed(N_("%1$s cannot be made (%2$s): %3$s.")), meanwhile};
    case TRecordOutcome::roNotAFolder:
      // No error number is involved here, so the reason is written out in full and goes to
      // `notKept` without the system's words.
      return {notKept({N_("%s is no folder: move it away, then press Test portu."), {outcome.Path}}), meanwhile};
    case TRecordOutcome::roLockNotHad:
      return {notKept({N_("another program held the folder %s for over a second: press Test portu to try again."),
                       {outcome.Path}})};
    case TRecordOutcome::roEntryMeanwhile:
      return {notKept({N_("your entry %1$s, made since the port was opened, decides where %2$s leads."),
                       {outcome.Path, portName}})};
    case TRecordOutcome::roNameTaken:
      return {notKept({N_("another program has recorded %1$s meanwhile, for the adapter %2$s, which keeps the name "
                          "(\"rotokam-ports unlink %1$s\" frees it)."),
                       {portName, AdapterOf(outcome.Other)}})};
    case TRecordOutcome::roAdapterKept:
      // A hidden recording has an entry of the user's in front of it, so choosing that name would
      // open whatever the entry leads to and not this adapter. The text names the entry in the
      // port folder instead of advising that name.
      if (outcome.Other.Hidden)
        return {notKept({N_("it is kept as %1$s, for which your entry %2$s stands in while it is there."),
                         {outcome.Other.Name, portFolder + "/" + outcome.Other.Name}})};
      return {notKept({N_("it is kept as %1$s already, and one adapter has one name: choose %1$s in the Port list."),
                       {outcome.Other.Name}})};
  }
  return {};
}

// Explains why a recorded name does not lead to its adapter now. A present adapter needs no words,
// and a shared name is dealt with in one go. For a stranger in the socket and for an absent
// adapter, the text ends early when the model is nowhere else; otherwise both cases leave the
// switch and share the closing lines about the other sockets.
TMessages WhereKeptText(const std::string& portName, const TRecording& kept, const TPortMap& map) {
  TMessages text;
  switch (kept.State) {
    case TRecording::ksPresent:
      return {};
    case TRecording::ksShared: {
      // Each device is listed with its COM name, since the user has to tell apart adapters that
      // give the same identity. None is picked, because a guess could open the wrong one.
      std::vector<TMessage> devices;
      for (const std::string& device : kept.SharedBy)
        devices.push_back(DeviceNowText(map, device, N_("%1$s, which is %2$s")));
      return {{N_("%1$s is kept for the adapter %2$s, and %3$s devices plugged in answer to that name now (the same "
                  "vendor, product and serial number): %4$s."),
               {portName, kept.Target, std::to_string(devices.size()),
                Listed(devices, N_("%1$s, %2$s"), N_("%1$s, and %2$s"))}},
              {N_("Nothing tells which of them is the turntable's adapter, so none is opened as %s."), {portName}},
              {N_("Unplug all but the turntable's adapter, or \"rotokam-ports link %1$s USB-SOCKET\" keeps %1$s for the "
                  "adapter in the USB socket named."),
               {portName}}};
    }
    case TRecording::ksStranger: {
      // The device now in the socket may have a COM name of its own; the text then says so, to
      // make clear under which name it can be opened.
      const TMessage names = NamesNowText(map, kept.Device);
      // Both formats get the same six parts, and the one without names simply does not use %6$s.
      // The places are fixed by the texts and their translations, so a new part belongs at the
      // end.
      const std::vector<TMessage> parts = {kept.Target, ModelText(kept.DeviceModel), RealDevice(kept.Device),
                                           portName,    kept.Model,                  names};
      text.push_back({names.Empty() ? N_("USB socket %1$s holds another device now (%2$s, %3$s): it is never opened "
                                         "as %4$s, which is kept for the adapter %5$s in that socket.")
                                    : N_("USB socket %1$s holds another device now (%2$s, %3$s), which is %6$s: it is "
                                         "never opened as %4$s, which is kept for the adapter %5$s in that socket."),
                      parts});
      if (kept.SameModelIn.empty()) {
        text.push_back({N_("Plug that adapter back in there, or \"rotokam-ports unlink %s\" frees the name for another "
                           "adapter."),
                        {portName}});
        return text;
      }
      // The right model is in another socket, so the lines after the switch tell where.
      break;
    }
    case TRecording::ksAbsent:
      // With the model in another socket, the adapter may well be plugged in, so the text says
      // only that it is not in "that socket" and does not claim that it is missing.
      text.push_back({kept.SameModelIn.empty() ? N_("%1$s is kept for the adapter %2$s, on which it found the "
                                                    "turntable, and that adapter is not plugged in.")
                                               : N_("%1$s is kept for the adapter %2$s, on which it found the "
                                                    "turntable, and that adapter is not in that socket."),
                      {portName, AdapterOf(kept)}});
      if (kept.SameModelIn.empty()) {
        text.push_back(
            {N_("Plug it back in, or \"rotokam-ports unlink %s\" frees the name for another adapter."), {portName}});
        return text;
      }
      break;
  }
  // Reached only when SameModelIn has at least one socket, so the list is not empty.
  std::vector<TMessage> elsewhere;
  for (const std::string& socket : kept.SameModelIn)
    elsewhere.push_back(DeviceNowText(map, socket, N_("%1$s, where it is %2$s")));
  text.push_back({N_("An adapter of that model is in another USB socket: %s."),
                  {Listed(elsewhere, N_("%1$s; %2$s"), N_("%1$s; %2$s"))}});
  text.push_back({N_("Plug it back into USB socket %1$s, or \"rotokam-ports unlink %2$s\" frees the name."),
                  {kept.Target, portName}});
  return text;
}

// Speaks only when three things hold: the recording is by socket, it has no model, and a device is
// there. Without a model nothing can show that the device is a stranger, so it is opened on the
// strength of the socket alone, and the user is told so. In all other cases the message is empty.
TMessage EarlierRecordingText(const std::string& portName, const TRecording& kept) {
  if (!kept.Socket || !kept.Model.empty() || kept.State != TRecording::ksPresent) return {};
  return {N_("%1$s was recorded by an earlier ROTOKAM for USB socket %2$s without the adapter's model: the device in "
             "it (%3$s) is opened as it was then, and %1$s is kept for that model once the turntable is found on it "
             "(\"rotokam-ports unlink %1$s\" frees the name)."),
          {portName, kept.Target, ModelText(kept.DeviceModel)}};
}

// The short reason for a place that has room for one phrase. The shared and stranger states are
// asked first, because a stranger in the socket can go together with the same model in another
// one, and the stranger is then the more telling reason.
TMessage NotThereText(const TRecording& kept) {
  if (kept.State == TRecording::ksShared)
    return {N_("not opened: %s devices plugged in answer to the name it is kept by"),
            {std::to_string(kept.SharedBy.size())}};
  if (kept.State == TRecording::ksStranger)
    return N_("not opened: another device is in the USB socket of the adapter it is kept for");
  if (!kept.SameModelIn.empty()) return N_("the adapter it is kept for is not in its USB socket");
  return N_("the adapter it is kept for is not plugged in");
}

// The wording follows how the adapter is known. A socket with a model can show that the device is
// a different one; a name that several devices may share can only leave it undecided. Both formats
// take the adapter as %1$s and the port name as %2$s.
TMessage NotKeptAdapterText(const std::string& portName, const TRecording& kept) {
  return {kept.Socket ? N_("let go at once: the device opened is not the adapter %1$s, which %2$s is kept for (it "
                           "changed as it was opened)")
                      : N_("let go at once: the device opened cannot be told for the adapter %1$s, which %2$s is kept "
                           "for (the devices plugged in changed as it was opened)"),
          {AdapterOf(kept), portName}};
}

// Only the window's text is filled in and the detail stays empty. A new test is the whole remedy,
// because the change happened while the port was being opened.
TAdvice NotKeptAdapterAdvice(const std::string& portName) {
  return {{}, {{N_("%s: the devices plugged in changed as it was being opened. Press Test portu again."), {portName}}}};
}

// Tells that an entry of the user's goes before a recording of the same name, which is kept and
// counts again once the entry is gone. The entry's path is rebuilt from the recording's:
// PORTS/recorded/COM2 becomes PORTS/COM2.
TMessage StandsInText(const TRecording& kept) {
  std::string entry = FolderOf(FolderOf(kept.Entry)) + "/" + kept.Name;
  // The order of the tests matters: only an entry that leads into the device folder is looked at
  // with stat, and `info` is read only after stat has filled it.
  const bool pseudoTerminal = [&] {
    struct stat info {};
    return LeadsIntoDeviceFolder(entry) && stat(entry.c_str(), &info) == 0 && IsPseudoTerminal(info);
  }();
  // The target is appended only now, because the test above needs `entry` as a plain path;
  // "PORTS/COM2 -> /dev/pts/3" names no file.
  if (const std::optional<std::string> target = LinkTextOf(entry)) entry += " -> " + *target;
  return {pseudoTerminal ? N_("Your entry %1$s, a pseudo-terminal, stands in for %2$s while it is there: %2$s stays "
                              "recorded for the adapter %3$s, and leads to it again when the entry goes.")
                         : N_("Your entry %1$s stands in for %2$s while it is there: %2$s stays recorded for the "
                              "adapter %3$s, and leads to it again when the entry goes."),
          {entry, kept.Name, AdapterOf(kept)}};
}

// Unlike StandsInText, this is for a recording that has been given up: %1$s is the user's entry in
// the port folder, %4$s the recorded entry that was removed.
TMessage RemovedHiddenText(const TRecording& kept) {
  return {N_("Your entry %1$s has replaced the name %2$s recorded for the adapter %3$s: the recording %4$s is "
             "removed, so %2$s never goes back to that adapter."),
          {FolderOf(FolderOf(kept.Entry)) + "/" + kept.Name, kept.Name, AdapterOf(kept), kept.Entry}};
}

// Speaks only when a port was left without a name. It lists those ports and then what can free a
// name: the recordings whose adapters are away, or, when there are none, any name of the user's
// choice.
TMessages NamesTakenText(const TPortMap& map) {
  if (map.Unnamed.empty()) return {};
  std::vector<std::string> unnamed;
  for (const TComputerPort& port : map.Unnamed) unnamed.push_back(port.Device);
  std::vector<std::string> away;
  // Every state but present counts, so a name whose adapter is shared or whose socket holds a
  // stranger is listed beside those of absent adapters. With COM2 absent and COM5 held by a
  // stranger, the text names "COM2 and COM5".
  for (std::size_t index = 0; index < map.Names.size(); ++index)
    if (map.Names[index].Kind == TPortRoute::rkRecorded && map.Names[index].Kept.State != TRecording::ksPresent)
      away.push_back("COM" + std::to_string(index + 1));
  TMessages text = {{unnamed.size() == 1 ? N_("All eight names are taken, and %s is left without one.")
                                         : N_("All eight names are taken, and %s are left without one."),
                     {Listed(unnamed, N_("%1$s and %2$s"))}}};
  if (away.empty())
    text.push_back(N_("\"rotokam-ports unlink COMn\" frees a name."));
  else
    text.push_back({away.size() == 1 ? N_("Kept for adapters that are not plugged in where they were kept: %s; "
                                          "\"rotokam-ports forget\" frees it.")
                                     : N_("Kept for adapters that are not plugged in where they were kept: %s; "
                                          "\"rotokam-ports forget\" frees them."),
                    {Listed(away, N_("%1$s and %2$s"))}});
  return text;
}

// For a COM name that leads nowhere. The detail gives the commands, the window what can be done by
// hand: plug in, or choose another name.
TAdvice NoPortAdvice(const std::string& portName, const TPortRoute& route) {
  TAdvice advice;
  advice.Detail = {{N_("Plug the adapter in and press Test portu, or make %1$s point to a device: \"rotokam-ports link "
                       "%1$s DEVICE\" (\"rotokam-ports list\" shows every COM name and its device)."),
                    {portName}}};
  // Plugging in an adapter cannot help a name such as COM9, which the automatic order does not
  // reach, so the window gets this one message and the function ends here.
  if (PortNumberOf(portName).value_or(0) > AutomaticPortNames) {
    advice.Window = {{N_("%s names no port: only COM1 to COM8 go to the computer's ports. Choose one of them in the "
                         "Port list."),
                      {portName}}};
    return advice;
  }
  // The map is read only when ports were found. It is read now and not when `route` was made, so
  // `others` can be empty even then, for example after an adapter was pulled; the text below goes
  // by `others`, not by the count.
  const std::vector<std::string> others = route.Found > 0 ? OtherNamesWithAPort(PortMapNow(), portName)
                                                          : std::vector<std::string>();
  if (others.empty())
    advice.Window = {{N_("%s names no port: no USB serial adapter is plugged in, and the computer has no built-in "
                         "serial port for it."),
                      {portName}}};
  else
    advice.Window = {{N_("%1$s names no port: the computer's serial ports went to %2$s."),
                      {portName, Listed(others, N_("%1$s and %2$s"))}}};
  if (const std::string consoles = ConsoleDevices(); !consoles.empty())
    advice.Window.push_back(
        {N_("The system console (%s) is never given a COM name: it is no port for the turntable."), {consoles}});
  advice.Window.push_back(PlugInAndTest());
  // This is an empty message when there is no other name to choose.
  advice.Window.push_back(OrChoose(others));
  return advice;
}

// Both texts for a recorded name whose adapter cannot be opened: the detail comes from
// WhereKeptText, with commands, and the window has shorter sentences with steps to take. A present
// adapter gets no window text.
TAdvice KeptAdvice(const std::string& portName, const TRecording& kept, const TPortMap& map) {
  TAdvice advice;
  advice.Detail = WhereKeptText(portName, kept, map);
  const TMessage others = OrChoose(OtherNamesWithAPort(map, portName));
  // Only when the model is nowhere to be found are the other adapters and names listed. If it sits
  // in another socket, the text about that socket is the better help.
  if (kept.State == TRecording::ksAbsent && kept.SameModelIn.empty()) {
    advice.Detail.push_back(AdaptersNowText(map));
    advice.Detail.push_back(others);
  }
  for (const TMessage& taken : NamesTakenText(map)) advice.Detail.push_back(taken);

  // A reference, so the assignments below fill the advice that is returned.
  TMessages& window = advice.Window;
  switch (kept.State) {
    case TRecording::ksPresent:
      break;
    case TRecording::ksShared:
      window = {{N_("%1$s is kept for the adapter %2$s, and more than one device plugged in answers to that name now: "
                    "nothing tells which of them is the turntable's adapter. Unplug all but the turntable's adapter, "
                    "then press Test portu."),
                 {portName, AdapterOf(kept)}}};
      break;
    case TRecording::ksStranger:
      window = {{N_("USB socket %1$s, where %2$s is kept for the adapter %3$s, holds another device now (%4$s): it is "
                    "never opened as %2$s."),
                 {kept.Target, portName, kept.Model, ModelText(kept.DeviceModel)}}};
      // If the same model is in another socket, this step is left out, because ElsewhereWayOut
      // below gives the way back.
      if (kept.SameModelIn.empty()) window.push_back(N_("Plug that adapter back in there, then press Test portu."));
      break;
    case TRecording::ksAbsent:
      if (kept.SameModelIn.empty())
        window = {{N_("%1$s is kept for the adapter %2$s, which is not plugged in."), {portName, AdapterOf(kept)}},
                  N_("Plug it in, then press Test portu."),
                  others};
      else
        window = {{N_("%1$s is kept for the adapter %2$s, which is not in that socket."), {portName, AdapterOf(kept)}}};
      break;
  }
  // Completes the window for a stranger or an absent adapter whose model was found in another
  // socket; those cases left out their own last step above.
  if (kept.State != TRecording::ksPresent && !kept.SameModelIn.empty())
    for (const TMessage& way : ElsewhereWayOut(kept, map)) window.push_back(way);
  return advice;
}

// Chooses the advice by the error number of the failed open. Errors that are not listed get empty
// advice, so a caller must be ready for both texts to be empty.
TAdvice HintFor(int err, const std::string& portName, const TPortRoute& route) {
  switch (err) {
    case ENOENT:
      return MissingAdvice(portName, route);
    case ELOOP:
      return LoopAdvice(portName, route);
    // The node exists but the driver finds no device behind it, as with a ttyS node for a UART the
    // computer does not have. The two causes cannot be told apart by the error, so both are named.
    case ENXIO:
    case ENODEV:
      return {{{N_("%s is there, but no device answers behind it: a built-in port this computer does not have, or an "
                   "adapter that is being unplugged."),
                {RealDevice(route.Device)}}},
              {{N_("%1$s is %2$s, but no device answers behind it: a built-in port this computer does not have, or an "
                   "adapter that is being unplugged. Choose another port in the Port list, or plug the adapter in and "
                   "press Test portu."),
                {portName, RealDevice(route.Device)}}}};
    case EACCES:
    case EPERM:
      return PermissionAdvice(portName, route.Device);
    default:
      return {};
  }
}

// For a path that could be found but is no serial port. The detail is left empty; the window gives
// the real device, so that a link to the wrong place shows at once.
TAdvice NotSerialAdvice(const std::string& portName, const TPortRoute& route) {
  return {{},
          {{N_("%1$s is %2$s, which is no serial port. Make %1$s lead to the turntable's adapter: rotokam-ports link "
               "%1$s DEVICE (rotokam-ports list shows the adapters plugged in)."),
            {portName, RealDevice(route.Device)}}}};
}

// The owner given by the caller, taken from a lock file, goes first, and /proc/locks is searched
// only without one. 0 or a negative number means that no owner is known. The message is empty when
// neither source gives a process.
TMessage HolderName(const std::string& devicePath, pid_t lockOwner) {
  if (lockOwner > 0) return ProcessText(lockOwner);
  if (auto holder = DeviceLockHolder(devicePath)) return ProcessText(*holder);
  return {};
}

// The wording names the source of the knowledge, so it must follow the order of HolderName: the
// lock file when `lockOwner` is above 0, otherwise /proc/locks. `lockPath` is used only in the
// first case.
TAdvice HolderAdvice(const std::string& portName, const TPortRoute& route, pid_t lockOwner,
                     const std::string& lockPath) {
  const std::string device = RealDevice(route.Device);
  const TMessage holder = HolderName(route.Device, lockOwner);
  TAdvice advice;
  // The port is held, but by whom is not known, so the window can only ask to close whichever
  // program uses it.
  if (holder.Empty()) {
    advice.Detail = {N_("Another program holds it; neither a lock file nor /proc/locks tells which.")};
    advice.Window = {{N_("%1$s is %2$s, held by another program."), {portName, device}},
                     N_("Close the program that uses the port, then press Test portu.")};
    return advice;
  }
  if (lockOwner > 0)
    advice.Detail = {{N_("Another program holds it: %1$s, by its lock file %2$s."), {holder, lockPath}}};
  else
    advice.Detail = {{N_("Another program holds it: %s has locked it (/proc/locks)."), {holder}}};
  advice.Window = {{N_("%1$s is %2$s, held by another program: %3$s."), {portName, device, holder}},
                   N_("Close that program, then press Test portu.")};
  return advice;
}

}  // namespace port_diagnosis

namespace posix_serial_testing {

// Finds the one reason that fits a refused open. The order of the tests matters, because each text
// relies on the earlier ones not having applied: console, owner, no usable group, member in this
// session, member only in the database, and last no member at all.
port_diagnosis::TAdvice PermissionHintOf(const TAccessFacts& facts) {
  // Reads "/dev/ttyUSB0 (crw-rw----, group dialout)" and goes into the detail texts; the window
  // shows the plain device instead.
  const TMessage device{N_("%1$s (%2$s, group %3$s)"), {facts.device, ModeText(facts.mode), facts.group}};
  const TMessage udevRule = N_("a udev rule can give it to the group dialout (GROUP=\"dialout\", MODE=\"0660\"; see "
                               "the example 99-rotokam.rules)");
  // The window's reason, after "COM1 is /dev/ttyUSB0".
  auto window = [&](const char* text, std::vector<TMessage> parts = {}) -> TMessages {
    // The port and the device are put in front of the caller's parts, so in the window's texts
    // they are %1$s and %2$s, and a caller's first part is %3$s. From `addToGroup`, the group and
    // the user become %3$s and %4$s.
    parts.insert(parts.begin(), {facts.port, facts.device});
    return {{text, std::move(parts)}};
  };
  auto addToGroup = [&](const std::string& group) {
    return window(N_("%1$s is %2$s: permission denied. Add your account to the group %3$s (sudo usermod -aG %3$s "
                     "%4$s), then log out and in again."),
                  {group, facts.user});
  };
  // Asked before everything else, since the later texts would tell the user how to get access to a
  // port that is not to be used.
  if (facts.console)
    return {{{N_("%s is the kernel's console: the system writes its messages there, and a login may run on it. It is "
                 "no port for the turntable, and no group of users is to have it: use another port."),
              {facts.device}}},
            window(N_("%1$s is %2$s, the system console: the system writes its messages there. It is no port for the "
                      "turntable: choose another port in the Port list."))};
  // For the owner the system looks only at the owner's bits of the mode and not at the group's, so
  // joining a group would not help. This must come before the tests of the group.
  if (facts.ownsDevice)
    return {{{N_("You own %s, but its mode does not let you read and write it."), {device}}},
            window(N_("%1$s is %2$s: permission denied. The device is yours, but its mode does not let you read and "
                      "write it."))};
  const bool inDialout = facts.inDialoutNow || facts.inDialoutByDatabase;
  // Both bits are needed, as the port is read and written. Mode 0660 has 0060 set and passes; 0640
  // has only 0040 and does not.
  const bool groupMayUse = (facts.mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  // The group root counts as no group at all, whatever its bits allow, because users are not to be
  // told to join it.
  if (!groupMayUse || facts.rootGroup) {
    TMessages detail = {{N_("%1$s is not given to a group of users: %2$s."), {device, udevRule}}};
    // The rule would give the device to dialout, so joining is a second step only for a user who
    // is not in it, neither now nor by the database.
    if (!inDialout) detail.push_back({N_("Then %s."), {JoinAdvice("dialout")}});
    return {detail, window(N_("%1$s is %2$s: permission denied. No group of users may use it: a udev rule can give it "
                              "to the group dialout (see the example 99-rotokam.rules)."))};
  }
  // Here the group may read and write and the session has it, so the ordinary permissions would
  // have allowed the open. The cause must lie outside them.
  if (facts.inGroupNow)
    return {{{N_("You are in the group of %s in this session, so something else refuses it: an access control list "
                 "or a security module."),
              {device}}},
            window(N_("%1$s is %2$s: permission denied, though your account is in its group %3$s: an access control "
                      "list or a security module refuses it."),
                   {facts.group})};
  // The account has been added already, so usermod is not advised again; a running session keeps
  // the groups it began with.
  if (facts.inGroupByDatabase)
    return {{{N_("You are in the group of %s, but not in this session, which began before you joined the group: log "
                 "out and in again."),
              {device}}},
            window(N_("%1$s is %2$s: permission denied. Your account joined the group %3$s after this session began: "
                      "log out and in again."),
                   {facts.group})};
  // What is left is a user outside a group that may use the device. For dialout, joining is the
  // whole remedy; no udev rule is needed.
  if (facts.group == "dialout")
    return {{{N_("You (%1$s) are not in the group dialout, which may use %2$s: %3$s."),
              {facts.user, device, JoinAdvice("dialout")}}},
            addToGroup("dialout")};
  // For another group, such as uucp, the detail offers two ways, a rule that gives the device to
  // dialout or joining the device's own group. The window gives only the second, which needs no
  // rule.
  return {{{inDialout ? N_("%1$s belongs to another group than dialout, the one you are in: %2$s, or %3$s.")
                      : N_("%1$s belongs to another group than dialout: %2$s, or %3$s."),
            {device, udevRule, JoinAdvice(facts.group)}}},
          addToGroup(facts.group)};
}

}  // namespace posix_serial_testing
