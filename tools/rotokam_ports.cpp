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
//   rotokam-ports forget               remove the recorded entries whose
//                                      adapters are not plugged in
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Messages.h"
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
         "       rotokam-ports forget\n"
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
         "                      and is free (or which process holds it), and which\n"
         "                      name ROTOKAM is set to; then the recorded names an\n"
         "                      entry of yours has replaced or stands in for, those\n"
         "                      beyond COM8, the ports left without a name, the\n"
         "                      kernel's console, and the serial adapters plugged in\n"
         "                      with their names. Entries that lead out of /dev are\n"
         "                      not looked at\n"
         "  link COMn DEVICE    make COMn point to DEVICE. Given a kernel name such as\n"
         "                      /dev/ttyUSB0, the adapter's stable name is used when\n"
         "                      it has one; an adapter known by its USB socket is\n"
         "                      recorded with its model, as ROTOKAM records it. A\n"
         "                      recorded COMn gives way, and so does the adapter's\n"
         "                      recording under another name\n"
         "  unlink COMn         remove the entry COMn and the recorded COMn: the name\n"
         "                      goes to the computer's ports in order again\n"
         "  forget              remove the recorded names whose adapters are not\n"
         "                      plugged in where they were kept, and any beyond COM8\n"
         "\n"
         "Examples:\n"
         "  rotokam-ports list\n"
         "  rotokam-ports link COM1 /dev/ttyUSB0\n"
         "  rotokam-ports unlink COM1\n"
         "  rotokam-ports forget\n";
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
  if (const TMessage holder = SerialPortHolder(path); !holder.Empty()) state += ", in use by " + holder.InEnglish();
  return state;
}

// A device as "list" shows it: its path, the device behind a stable name,
// and the device's state.
std::string PortText(const std::string& path) {
  if (auto real = RealPathOf(path); real && *real != path) return path + "  (" + *real + ", " + DeviceState(path) + ")";
  return path + "  (" + DeviceState(path) + ")";
}

// An entry: where its link points, the device behind it and its state. An
// entry that ROTOKAM does not look at for another name (one that leads out
// of the device folder) is not looked at here either: it may lead into a
// network folder that does not answer.
std::string EntryText(const std::string& kind, const std::string& entry) {
  const std::optional<std::string> target = LinkTextOf(entry);
  if (!target) return kind + " " + entry + "  (an entry that is no link, " + DeviceState(entry) + ")";
  std::string text = kind + " -> " + *target + "  (";
  if (LeadsRoundInALoop(entry)) return text + "a loop of links: it never reaches a device)";
  if (!LeadsIntoDeviceFolder(entry)) return text + "not looked at: it leads out of /dev)";
  if (auto real = RealPathOf(entry); real && *real != *target) text += *real + ", ";
  return text + DeviceState(entry) + ")";
}

// A recorded name: the adapter it is kept for, the device and its state.
std::string RecordingText(const TRecording& kept) {
  if (!LinkTextOf(kept.Entry))
    return "recorded " + kept.Entry +
           "  (no link, which ROTOKAM never records: the entry itself is opened; move it away)";
  if (kept.State == TRecording::ksShared)
    return "recorded -> " + kept.Target + "  (" + std::to_string(kept.SharedBy.size()) + " devices answer to it)";
  if (!kept.Socket) return EntryText("recorded", kept.Entry);
  std::string state = kept.State == TRecording::ksStranger ? "another device is there" : "missing";
  if (kept.State == TRecording::ksPresent)
    state = RealPathOf(kept.Device).value_or(kept.Device) + ", " + DeviceState(kept.Device);
  return "recorded: " + port_diagnosis::KeptAdapterText(kept).InEnglish() + "  (" + state + ")";
}

// The sentences of a text, each with its full stop.
std::vector<std::string> Sentences(const std::string& text) {
  std::vector<std::string> sentences;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find(". ", start);
    sentences.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start));
    start = end == std::string::npos ? text.size() : end + 2;
  }
  return sentences;
}

// A text of several sentences under a name's line, wrapped and indented.
std::string Indented(const std::string& text) {
  if (text.empty()) return "";
  std::string wrapped = "      " + WrapText(text, 70);
  for (std::size_t at = wrapped.find('\n'); at != std::string::npos && at + 1 < wrapped.size();
       at = wrapped.find('\n', at + 1))
    wrapped.insert(at + 1, "      ");
  return wrapped;
}

// Where a COM name leads and where the name comes from.
std::string RouteText(const TPortRoute& route) {
  switch (route.Kind) {
    case TPortRoute::rkEntry:
      return EntryText("entry", route.Device);
    case TPortRoute::rkRecorded:
      return RecordingText(route.Kept);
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

// The settings file of the ROTOKAM that the user starts: the one in the
// current folder, where ROTOKAM started from a terminal keeps it, else the
// one in ~/ROTOKAM, the folder of the menu entry.
std::string SettingsPath() {
  if (HasEntry("params.rs")) return std::filesystem::current_path().string() + "/params.rs";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && *home != '\0' ? home : "") + "/ROTOKAM/params.rs";
}

// The name ROTOKAM is set to, by its settings file as ROTOKAM reads it:
// line 1, the number of COM1 to COM8 (a line ends at a carriage return or
// a Ctrl-Z; anything that is not a number is 1; the number is kept within 1
// to 8); COM1 without a settings file.
std::string SettingsPortName(const std::string& path) {
  TFileReader in;
  std::string line = "1";
  if (in.Open(path, 4096) == TFileReader::TOpen::Opened) {
    line.clear();
    for (int c = in.Get(); c >= 0 && c != '\r' && c != 26; c = in.Get()) line += static_cast<char>(c);
  }
  return "COM" + std::to_string(std::clamp(StrToIntDef(line, 1), 1, AutomaticPortNames));
}

// The recordings of COM1 to COM8 under an entry of the user's that has
// replaced them (`replaced`), or that stands in for them, under `heading`.
void ListHidden(const std::vector<TRecording>& recordings, bool replaced, const char* heading) {
  bool first = true;
  for (const TRecording& kept : recordings) {
    if (!kept.Hidden || kept.Replaced != replaced || *PortNumberOf(kept.Name) > AutomaticPortNames) continue;
    if (first) std::printf("\n%s\n", heading);
    first = false;
    std::printf("  %s  %s\n", kept.Name.c_str(), RecordingText(kept).c_str());
  }
}

void List() {
  const TPortMap map = PortMapNow();
  const std::string settings = SettingsPath();
  const std::string chosen = SettingsPortName(settings);
  std::printf("Port folder: %s\n", map.Folder.c_str());
  if (HasEntry(settings))
    std::printf("ROTOKAM is set to %s (in %s).\n\n", chosen.c_str(), settings.c_str());
  else
    std::printf("ROTOKAM starts with %s (%s does not exist).\n\n", chosen.c_str(), settings.c_str());
  std::set<std::string> said;
  for (std::size_t index = 0; index < map.Names.size(); ++index) {
    const std::string name = "COM" + std::to_string(index + 1);
    // Names left without a port, one after the other, are one line.
    std::size_t last = index;
    while (map.Names[index].Kind == TPortRoute::rkNone && name != chosen && last + 1 < map.Names.size() &&
           map.Names[last + 1].Kind == TPortRoute::rkNone && "COM" + std::to_string(last + 2) != chosen)
      ++last;
    if (last > index) {
      std::printf("COM%zu to COM%zu  no port: no entry, and no port of this computer is left for them\n", index + 1,
                  last + 1);
      index = last;
      continue;
    }
    const TPortRoute& route = map.Names[index];
    std::printf("%s  %s%s\n", name.c_str(), RouteText(route).c_str(),
                name == chosen ? "  <- ROTOKAM is set to this name" : "");
    if (route.Kind != TPortRoute::rkRecorded) continue;
    // What was said under a name before is not said again.
    std::string text;
    TMessages where = port_diagnosis::WhereKeptText(name, route.Kept, map);
    where.push_back(port_diagnosis::EarlierRecordingText(name, route.Kept));
    for (const std::string& sentence : Sentences(InUserLanguage(where)))
      if (said.insert(sentence).second) text += (text.empty() ? "" : " ") + sentence;
    std::fputs(Indented(text).c_str(), stdout);
  }
  const std::vector<TRecording> recordings = RecordingsNow();
  ListHidden(recordings, true,
             "Recorded names that an entry of yours has replaced (ROTOKAM removes them when it next opens a port):");
  ListHidden(recordings, false,
             "Recorded names that an entry of yours stands in for while it is there (it leads to a pseudo-terminal, "
             "as the simulator's does, or to nothing); each goes back to its adapter when the entry goes:");
  bool first = true;
  for (const TRecording& kept : recordings) {
    if (*PortNumberOf(kept.Name) <= AutomaticPortNames) continue;
    if (first)
      std::printf("\nRecorded names beyond COM8, which ROTOKAM never uses (\"rotokam-ports forget\" frees them):\n");
    first = false;
    std::printf("  %s  %s\n", kept.Name.c_str(), RecordingText(kept).c_str());
  }
  if (!map.Unnamed.empty()) {
    std::printf("\nPorts without a COM name (all eight are given):\n");
    for (const TComputerPort& port : map.Unnamed)
      std::printf("  %s\n", RouteText({port.Kind, "", port.Device, 0, {}}).c_str());
    std::fputs(Indented(InUserLanguage(port_diagnosis::NamesTakenText(map))).c_str(), stdout);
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
    std::string where;
    if (auto real = RealPathOf(port.Device); real && *real != port.Device) where = *real;
    if (auto stable = StableNameOf(port.Device); stable && stable->find("/by-path/") != std::string::npos)
      where += (where.empty() ? "" : ", ") + std::string("USB socket ") + *stable;
    std::printf("  %s%s  [%s]\n", port.Device.c_str(), where.empty() ? "" : ("  (" + where + ")").c_str(),
                names.empty() ? "left without a name" : names.c_str());
  }
  if (!any) std::printf("  none\n");
  std::printf("\n%s", WrapText(TMessage(PortNameRule).InUserLanguage(), 76).c_str());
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
  const std::string hint =
      InUserLanguage(port_diagnosis::HintFor(EACCES, device, {TPortRoute::rkPath, "", device, 0, {}}).Detail);
  if (!hint.empty()) std::fprintf(stderr, "  %s\n", hint.c_str());
}

// Removes the recording `kept`, or fails saying so.
void Remove(const TRecording& kept) {
  if (const int err = RemoveRecording(kept); err != 0) Fail("cannot remove " + kept.Entry + ": " + std::strerror(err));
}

// Gives `name` to `device`: an entry, or for an adapter known by its USB
// socket a recording of the socket and the adapter's model, as ROTOKAM
// makes one, so that no device of another model in that socket is opened
// under the name. One adapter has one name: its recordings under other
// names go. Under the recorded folder's hold, as ROTOKAM records.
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
  const TRecordedFolderHold hold(folder);
  if (hold.Error() == EWOULDBLOCK) Fail("another program has held " + hold.Path() + " for over a second: try again");
  if (hold.Error() != 0) Fail("cannot use " + hold.Path() + ": " + std::strerror(hold.Error()));
  const std::vector<TRecording> recordings = RecordingsNow();
  for (const TRecording& kept : recordings)
    if (kept.Name == name) {
      Remove(kept);
      std::printf("%s removed\n", kept.Entry.c_str());
    }
  if (const std::optional<TRecording> socket = SocketRecordingFor(name, device)) {
    if (IsLink(entry) && unlink(entry.c_str()) != 0) Fail("cannot remove " + entry + ": " + std::strerror(errno));
    std::string failed;
    if (const int err = WriteRecording(*socket, failed); err != 0)
      Fail("cannot make " + failed + ": " + std::strerror(err));
    std::printf("%s -> USB socket %s, kept for the adapter %s in it (recorded as %s)\n", name.c_str(),
                socket->Target.c_str(), socket->Model.c_str(), socket->Entry.c_str());
  } else {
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
  }
  for (const TRecording& kept : recordings) {
    if (kept.Name == name || !KeepsAdapterAt(kept, device)) continue;
    Remove(kept);
    std::printf("%s removed: the adapter is %s now, not %s\n", kept.Entry.c_str(), name.c_str(), kept.Name.c_str());
  }
  if (!Exists(device))
    Warn(device + " does not exist (yet): plug the adapter in before starting ROTOKAM");
  else if (!MayReadAndWrite(device))
    WarnAccess(device);
}

void Unlink(const std::string& name) {
  CheckName(name);
  const std::string entry = PortFolder() + "/" + name;
  if (HasEntry(entry) && !IsLink(entry)) Fail(entry + " is no link: left alone");
  std::vector<std::string> removed;
  if (IsLink(entry)) {
    if (unlink(entry.c_str()) != 0) Fail("cannot remove " + entry + ": " + std::strerror(errno));
    removed.push_back(entry);
  }
  for (const TRecording& kept : RecordingsNow()) {
    if (kept.Name != name) continue;
    Remove(kept);
    removed.push_back(kept.Entry);
  }
  if (removed.empty()) {
    std::printf("%s has no entry: nothing to remove\n", name.c_str());
    return;
  }
  std::printf("%s removed: %s is now: %s\n", Joined(removed).c_str(), name.c_str(),
              RouteText(PortRouteOf(name)).c_str());
}

// Where the adapter that `kept` is kept for is now, when not where it was
// kept, after the adapter's name: "which is not plugged in".
std::string WhereNowText(const TRecording& kept) {
  std::string text = kept.State == TRecording::ksStranger ? "which holds another device now"
                     : kept.SameModelIn.empty()           ? "which is not plugged in"
                                                          : "which is empty now";
  if (!kept.SameModelIn.empty()) text += ", and an adapter of that model is in another USB socket";
  return text;
}

// Frees the names kept for adapters that are not plugged in where they
// were kept, and the recordings beyond COM8, which ROTOKAM never uses; says
// why a recorded entry that is no link stays.
void Forget() {
  bool said = false;
  for (const TRecording& kept : RecordingsNow()) {
    if (!LinkTextOf(kept.Entry)) {
      std::printf("%s left alone: %s is no link, which ROTOKAM never records: move it away by hand.\n",
                  kept.Name.c_str(), kept.Entry.c_str());
    } else if (*PortNumberOf(kept.Name) > AutomaticPortNames) {
      Remove(kept);
      std::printf("%s freed: ROTOKAM offers COM1 to COM%d only, and never used it (%s removed)\n", kept.Name.c_str(),
                  AutomaticPortNames, kept.Entry.c_str());
    } else if (kept.State == TRecording::ksStranger || kept.State == TRecording::ksAbsent) {
      Remove(kept);
      std::printf("%s freed: it was kept for %s, %s (%s removed)\n", kept.Name.c_str(),
                  port_diagnosis::KeptAdapterText(kept).InEnglish().c_str(), WhereNowText(kept).c_str(),
                  kept.Entry.c_str());
    } else {
      continue;
    }
    said = true;
  }
  if (!said) std::printf("No name to free: every adapter a name is kept for is plugged in.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // What the tool tells of the ports (why a name leads nowhere, where a kept
  // adapter is) comes in the user's language, as ROTOKAM says it.
  std::setlocale(LC_ALL, "");
  FindMessageCatalogues();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) UsageFailure();
  const std::string& command = args[0];
  if (command == "list" && args.size() == 1) {
    List();
  } else if (command == "link" && args.size() == 3) {
    Link(args[1], args[2]);
  } else if (command == "unlink" && args.size() == 2) {
    Unlink(args[1]);
  } else if (command == "forget" && args.size() == 1) {
    Forget();
  } else if ((command == "-h" || command == "--help" || command == "help") && args.size() == 1) {
    std::fputs(Usage().c_str(), stdout);
  } else {
    UsageFailure();
  }
  return 0;
}
