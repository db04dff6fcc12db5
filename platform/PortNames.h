// Where the serial ports named "COM1" to "COM8" are on this system.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The user's port folder: $XDG_CONFIG_HOME/rotokam/ports, by default
// ~/.config/rotokam/ports. Its entries COMn are the user's own.
std::string PortFolder();

// The folder of the recorded entries, "recorded" in the port folder: a name
// that found the turntable on an adapter, kept with that adapter.
std::string RecordedFolder();

// The port names the computer's own ports are given to: COM1 to COM8, the
// names the program offers.
constexpr int AutomaticPortNames = 8;

// The rule by which the names without an entry find a port, in the one
// sentence that the program's messages, its help and the port tool print:
// a text of the message catalogue (platform/Messages.h), in English here.
extern const char* const PortNameRule;

// The port number n of a name "COMn" (exactly "COM" and 1 to 99 written
// without leading zeros, upper case); nothing for any other name.
std::optional<int> PortNumberOf(const std::string& name);

// A name kept for the adapter on which it found the turntable: the
// recorded entry COMn, a link to the adapter's stable name, and where that
// adapter is now. An adapter with a serial number of its own is kept by its
// /dev/serial/by-id name, which leads to it only while no other device
// plugged in has the same vendor, product and serial number. One without is
// kept as Windows keeps it: by its USB socket (its /dev/serial/by-path
// name) and its model together, so that a device of another model in that
// socket is a stranger that the name never leads to (two adapters of one
// model cannot be told apart so).
struct TRecording {
  enum TState {
    ksPresent,   // the kept adapter is there: the name leads to it
    ksStranger,  // another device is in the kept adapter's USB socket
    ksAbsent,    // nothing is where the adapter was kept
    ksShared,    // more than one device plugged in answers to the kept by-id name
  };
  std::string Name;     // COMn
  std::string Entry;    // the recorded entry
  std::string Target;   // where its link leads: the stable name, or the USB socket
  bool Socket = false;  // kept by the USB socket and the model
  // Socket: the adapter's model, "1a86:7523 USB Serial" (vendor and product
  // id, and the product string where the adapter has one); empty for a
  // recording that an earlier ROTOKAM made without it, which leads to the
  // device in the socket until the turntable found on it gives it the model.
  std::string Model;
  TState State = ksAbsent;
  std::string Device;       // ksPresent and ksStranger: the device there (Target)
  std::string DeviceModel;  // Socket, a device there: its model; empty when it is no USB device
  // Socket, and the kept adapter not there: the USB sockets (by-path names)
  // into which an adapter of the kept model is plugged now.
  std::vector<std::string> SameModelIn;
  // ksShared: the devices that answer to the kept by-id name, each by its
  // USB socket's by-path name (its kernel name when it has none).
  std::vector<std::string> SharedBy;
  // The port folder has the user's entry of that name, which decides while
  // it is there.
  bool Hidden = false;
  // Hidden, and the entry leads to a device in /dev that is no
  // pseudo-terminal: it has replaced the recording (as "rotokam-ports link"
  // does), which ROTOKAM removes at its next opening, so that the name
  // never comes back to the adapter once the entry is gone. An entry to a
  // pseudo-terminal (the simulator's), to nothing or out of /dev stands in
  // for the recording while it is there.
  bool Replaced = false;
};

// How a port name leads to a device:
// - rkEntry: the port folder has an entry of that name (usually a symbolic
//   link to a device), made by the user;
// - rkRecorded: the recorded folder has an entry of that name, made when
//   the name found the turntable on an adapter (Kept says where that
//   adapter is); the name leads to that adapter, and to nothing while it is
//   not there;
// - rkBuiltIn, rkAdapter: no entry, and the name falls to a built-in port
//   with a UART or to a USB serial adapter plugged in, in the order that
//   PortRouteOf describes;
// - rkNone: no entry, and no port of the computer is left for the name;
// - rkPath: not a port name but a device path, taken as it is.
struct TPortRoute {
  enum TKind { rkEntry, rkRecorded, rkBuiltIn, rkAdapter, rkNone, rkPath };
  TKind Kind = rkPath;
  std::string Folder;  // the port folder that was looked in (all but rkPath)
  std::string Device;  // the path that is opened (rkRecorded: the recorded entry); empty for rkNone
  int Found = 0;       // rkNone: how many ports the computer has beside the entries' devices
  TRecording Kept;     // rkRecorded: the recording
};

// Where "COMn" leads, looked up afresh at each call:
// - the entry COMn of the port folder, when there is one, even a dangling
//   link; else, for COM1 to COM8, the recorded entry COMn, even while its
//   adapter is away or a stranger is in its USB socket;
// - else, for COM1 to COM8, the computer's serial ports fill the names
//   without an entry in order: first the built-in ports ttyS<n> whose UART
//   the kernel found (/sys/class/tty/ttyS<n>/type is not 0), by number; then
//   the USB serial adapters, by their names in /dev/serial/by-id, then any
//   ttyUSB<n> and then ttyACM<n> that has no such name, by number. A port
//   that is the kernel's console never takes a name so, and a device that
//   an entry of COM1 to COM8 leads to, or a recorded one's adapter, is not
//   given a second name. Nothing is opened to find out, and of an entry only
//   the link is read unless it leads into /dev: another name's entry that
//   leads to a network folder never holds this name up;
// - else no port.
// Any other name is a device path.
TPortRoute PortRouteOf(const std::string& portName);

// The device that PortRouteOf leads to: empty when the name has no port.
std::string DevicePathOf(const std::string& portName);

// A serial port of the computer, as the names without an entry find it.
struct TComputerPort {
  TPortRoute::TKind Kind = TPortRoute::rkBuiltIn;  // rkBuiltIn or rkAdapter
  std::string Device;      // the path that is opened: /dev/ttyS0, /dev/serial/by-id/..., /dev/ttyUSB0
  std::string KernelName;  // ttyS0, ttyUSB0
  bool Console = false;    // the kernel's console: never given a name by the order
};

// COM1 to COM8 and the computer's ports at one look: where each name leads
// (as PortRouteOf), the ports left without a name when there are more than
// the names, and the ports that are the kernel's console.
struct TPortMap {
  std::string Folder;
  std::vector<TPortRoute> Names;  // COM1 to COM8
  std::vector<TComputerPort> Unnamed;
  std::vector<TComputerPort> Consoles;
};
TPortMap PortMapNow();

// The names of `map` that lead to the device at `devicePath`, an entry's
// only when its link leads into /dev.
std::vector<std::string> PortNamesOf(const TPortMap& map, const std::string& devicePath);

// The serial ports of the computer in the order the names take them,
// consoles included (marked); each device once.
std::vector<TComputerPort> ComputerPortsNow();

// Whether the device at `devicePath` is the kernel's console.
bool IsKernelConsole(const std::string& devicePath);

// Whether a path (absolute, without "." and "..") lies in a device folder
// (/dev, or the device tree a test gives), whose looks never wait for a
// network.
bool InDeviceFolder(const std::string& path);

// Whether the names look at what the entry at `entry` leads to: it is a
// symbolic link whose text leads into a device folder, worked out from the
// text alone ("/dev/../x" does not, "../../dev/ttyUSB0" may). Of any other
// entry only the link is read, unless it is the name being opened: it may
// lead into a network folder that does not answer.
bool LeadsIntoDeviceFolder(const std::string& entry);

// The most stable name of the adapter at `devicePath`: its name in
// /dev/serial/by-id when no other adapter can have that name (the adapter
// has a serial number, and no other adapter plugged in has the same one),
// else its name in /dev/serial/by-path (the USB socket it is plugged into);
// nothing when it has neither (a built-in port, or a system without udev).
std::optional<std::string> StableNameOf(const std::string& devicePath);

// Whether the device open on `descriptor` is the adapter that `kept` keeps
// its name for: what the descriptor is (its device number, and the USB
// device sysfs shows for it), not what a path named a moment before. The
// recording's link leads to that very device now; for a by-id name, no
// other device plugged in has its vendor, product and serial number; for a
// USB socket, the adapter is of the recorded model (any device, for a
// socket recorded without the model).
bool IsKeptAdapter(const TRecording& kept, int descriptor);

// A hold on the recorded folder of the port folder `portFolder`: the folder
// is made when missing and locked for as long as the object lives, so that
// programs that change the recordings (ROTOKAM recording a name, the port
// tool linking one) take turns; a second waits at most a second. A file
// system without locks goes without.
class TRecordedFolderHold {
 public:
  explicit TRecordedFolderHold(const std::string& portFolder);
  ~TRecordedFolderHold();
  TRecordedFolderHold(const TRecordedFolderHold&) = delete;
  TRecordedFolderHold& operator=(const TRecordedFolderHold&) = delete;
  // 0 when held; else ENOTDIR when Path(), on the way to the folder, is no
  // folder, EWOULDBLOCK when another program held the lock past a second,
  // or the system's error of making or opening Path().
  int Error() const { return error_; }
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string path_;
};

// What came of recording a name that found the turntable; what the user
// is told of it is port_diagnosis::RecordedText.
struct TRecordOutcome {
  enum TKind {
    roNotNeeded,       // nothing to keep: not an adapter that the order gave the name to
    roNoStableName,    // the adapter (Kept.Target) has neither a by-id nor a by-path name
    roRecorded,        // Kept is the new recording, or a socket recording given its model
    roFolderNotMade,   // the recorded folder could not be made (Error, Path)
    roNotAFolder,      // Path, where the recorded folder is to be, is no folder
    roLockNotHad,      // another program held the recorded folder's lock past a second
    roNotWritten,      // the recorded entry could not be made (Error, Path)
    roEntryMeanwhile,  // the user made an entry of that name since the opening
    roNameTaken,       // another program recorded the name for another adapter first (Other)
    roAdapterKept,     // the adapter is kept under another name (Other), maybe under an entry of the user's
  };
  TKind Kind = roNotNeeded;
  TRecording Kept;   // the adapter as it would be kept (all but roNotNeeded)
  std::string Path;  // the folder or entry that failed
  int Error = 0;     // the system's error
  TRecording Other;  // roNameTaken, roAdapterKept: the recording that was there
};

// Records that `portName`, which `route` led to an adapter without an entry,
// has found the turntable on the device open on `descriptor`: the recorded
// entry `portName` then leads to that adapter's stable name (and, for a USB
// socket, its model is kept beside it), so the name stays with the adapter.
// A socket that an earlier ROTOKAM recorded without the model is given the
// model of that device. Made at once and whole (symbolic links), never over
// an entry of the user's or another recording, and never a second name for
// an adapter, under the recorded folder's hold.
TRecordOutcome RecordPortName(const std::string& portName, const TPortRoute& route, int descriptor);

// How "rotokam-ports link" keeps `portName` for the device at `devicePath`
// when that is a USB socket's by-path name with an adapter in it: as a
// recording of the socket and the adapter's model, as ROTOKAM records one,
// so that no device of another model in that socket is ever opened under
// the name. Nothing for any other device, which an entry names.
std::optional<TRecording> SocketRecordingFor(const std::string& portName, const std::string& devicePath);

// Writes the recording `kept` (for a socket, its model first, then its
// entry), each at once and whole, the entry never over anything that is
// there: the system's error and the path that failed, or 0.
int WriteRecording(const TRecording& kept, std::string& failed);

// Every recording of the port folder (COM1 to COM99, though ROTOKAM
// records and reads only COM1 to COM8), by number, with where its adapter
// is now; those under an entry of the user's marked Hidden.
std::vector<TRecording> RecordingsNow();

// Whether `kept` keeps its name for the adapter at `devicePath`: it leads
// to that very device now, or it is kept by that very by-id name.
bool KeepsAdapterAt(const TRecording& kept, const std::string& devicePath);

// Removes the recording `kept` (its entry, and its model beside it): the
// system's error, or 0.
int RemoveRecording(const TRecording& kept);
