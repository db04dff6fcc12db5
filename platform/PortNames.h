// Where the serial ports named "COM1" to "COM8" are on this system.
#pragma once

#include <string>

// The user's port folder: $XDG_CONFIG_HOME/rotokam/ports, by default
// ~/.config/rotokam/ports.
std::string PortFolder();

// The port names the computer's own ports are given to: COM1 to COM8, the
// names the program offers.
constexpr int AutomaticPortNames = 8;

// How a port name leads to a device:
// - rkEntry: the port folder has an entry of that name (usually a symbolic
//   link to a device);
// - rkBuiltIn, rkAdapter: no entry, and the name falls to a built-in port
//   with a UART or to a USB serial adapter plugged in, in the order that
//   PortRouteOf describes;
// - rkNone: no entry, and no port of the computer is left for the name;
// - rkPath: not a port name but a device path, taken as it is.
struct TPortRoute {
  enum TKind { rkEntry, rkBuiltIn, rkAdapter, rkNone, rkPath };
  TKind Kind = rkPath;
  std::string Folder;  // the port folder that was looked in (all but rkPath)
  std::string Device;  // the path that is opened; empty for rkNone
  int Found = 0;       // rkNone: how many ports the computer has beside the entries' devices
};

// Where "COMn" leads, looked up afresh at each call:
// - the entry COMn of the port folder, when there is one, even a dangling
//   link;
// - else, for COM1 to COM8, the computer's serial ports fill the names
//   without an entry in order: first the built-in ports ttyS<n> whose UART
//   the kernel found (/sys/class/tty/ttyS<n>/type is not 0), by number; then
//   the USB serial adapters, by their names in /dev/serial/by-id, then any
//   ttyUSB<n> and then ttyACM<n> that has no such name, by number. A device
//   that an entry of COM1 to COM8 leads to is not given a second name, and
//   nothing is opened to find out;
// - else no port.
// Any other name is a device path.
TPortRoute PortRouteOf(const std::string& portName);

// The device that PortRouteOf leads to: empty when the name has no port.
std::string DevicePathOf(const std::string& portName);
