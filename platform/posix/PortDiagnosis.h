// Why a serial port could not be opened, in words a user can act on: where
// the port name led, what the system's error means for that device (none
// there, no permission, another program holding it) and what helps.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/PortNames.h"

namespace port_diagnosis {

// Where `portName` led: the port folder's entry and the device it links
// to; or, as the folder has no entry, the built-in port or the adapter that
// the name falls to, or that none is left for it. Empty for a device path
// given as the name.
std::string RouteText(const std::string& portName, const TPortRoute& route);

// What helps when `portName` names no port.
std::string NoPortHint(const std::string& portName);

// What the error `err` of opening `route.Device` means and what helps: a
// device that is not there, or no permission to use it. Empty when there
// is nothing to add to the system's error text.
std::string HintFor(int err, const TPortRoute& route);

// Who holds the device at `devicePath`: the process `lockOwner` (with its
// command name) that the UUCP lock file `lockPath` names, when not 0; else
// the process that /proc/locks shows holding a lock on the device.
std::string HolderText(const std::string& devicePath, pid_t lockOwner, const std::string& lockPath);

}  // namespace port_diagnosis
