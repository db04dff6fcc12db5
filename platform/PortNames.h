// Where the serial ports named "COM1" to "COM8" are on this system.
#pragma once

#include <string>

// The user's port folder: $XDG_CONFIG_HOME/rotokam/ports, by default
// ~/.config/rotokam/ports.
std::string PortFolder();

// The device behind a port name: "COMn" is the entry COMn of the port folder
// when it exists (usually a symbolic link to a device), else /dev/ttyS<n-1>;
// any other name is taken as a device path.
std::string DevicePathOf(const std::string& portName);
