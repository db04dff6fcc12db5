// Where the serial ports named "COM1" to "COM8" are on this system.
#pragma once

#include <string>

// The user's port folder: $XDG_CONFIG_HOME/rotokam/ports, by default
// ~/.config/rotokam/ports.
std::string PortFolder();

// How a port name leads to a device: through the entry of the port folder,
// to the built-in port because the folder has no entry, or as a device path
// given in place of a port name.
struct TPortRoute {
  enum TKind { rkEntry, rkBuiltIn, rkPath };
  TKind Kind = rkPath;
  std::string Folder;  // the port folder that was looked in (rkEntry, rkBuiltIn)
  std::string Device;  // the path that is opened
};
TPortRoute PortRouteOf(const std::string& portName);

// The device behind a port name: "COMn" is the entry COMn of the port folder
// when it exists (usually a symbolic link to a device), else /dev/ttyS<n-1>;
// any other name is taken as a device path.
std::string DevicePathOf(const std::string& portName);
