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
// sentence that the program's messages, its help and the port tool print.
extern const char* const PortNameRule;

// The port number n of a name "COMn" (exactly "COM" and 1 to 99 written
// without leading zeros, upper case); nothing for any other name.
std::optional<int> PortNumberOf(const std::string& name);

// How a port name leads to a device:
// - rkEntry: the port folder has an entry of that name (usually a symbolic
//   link to a device), made by the user;
// - rkRecorded: the recorded folder has an entry of that name, made when
//   the name found the turntable on an adapter; it leads to that adapter's
//   stable name, and nowhere while the adapter is not plugged in;
// - rkBuiltIn, rkAdapter: no entry, and the name falls to a built-in port
//   with a UART or to a USB serial adapter plugged in, in the order that
//   PortRouteOf describes;
// - rkNone: no entry, and no port of the computer is left for the name;
// - rkPath: not a port name but a device path, taken as it is.
struct TPortRoute {
  enum TKind { rkEntry, rkRecorded, rkBuiltIn, rkAdapter, rkNone, rkPath };
  TKind Kind = rkPath;
  std::string Folder;  // the port folder that was looked in (all but rkPath)
  std::string Device;  // the path that is opened; empty for rkNone
  int Found = 0;       // rkNone: how many ports the computer has beside the entries' devices
};

// Where "COMn" leads, looked up afresh at each call:
// - the entry COMn of the port folder, when there is one, even a dangling
//   link; else the recorded entry COMn, even while its adapter is away;
// - else, for COM1 to COM8, the computer's serial ports fill the names
//   without an entry in order: first the built-in ports ttyS<n> whose UART
//   the kernel found (/sys/class/tty/ttyS<n>/type is not 0), by number; then
//   the USB serial adapters, by their names in /dev/serial/by-id, then any
//   ttyUSB<n> and then ttyACM<n> that has no such name, by number. A port
//   that is the kernel's console never takes a name so, and a device that
//   an entry of COM1 to COM8 leads to is not given a second name. Nothing
//   is opened to find out, and of an entry only the link is read unless it
//   leads into /dev: another name's entry that leads to a network folder
//   never holds this name up;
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

// The most stable name of the adapter at `devicePath`: its name in
// /dev/serial/by-id when no other adapter can have that name (the adapter
// has a serial number, and no other adapter plugged in has the same one),
// else its name in /dev/serial/by-path (the USB socket it is plugged into);
// nothing when it has neither (a built-in port, or a system without udev).
std::optional<std::string> StableNameOf(const std::string& devicePath);

// Records that `portName`, which `route` led to an adapter without an entry,
// has found the turntable there: the recorded entry `portName` then leads to
// the adapter's stable name, so the name stays with the adapter. Made at
// once and whole (a symbolic link), never over an entry of the user's or
// another recording, under a lock that a second ROTOKAM waits for. The
// recorded entry's path, or nothing when nothing was recorded: another
// route, no stable name, the name or the adapter already kept.
std::optional<std::string> RecordPortName(const std::string& portName, const TPortRoute& route);
