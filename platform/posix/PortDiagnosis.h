// Why a serial port could not be opened, in words a user can act on: where
// the port name led, what the system's error means for that device (none
// there, no permission, another program holding it) and what helps.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/PortNames.h"

namespace port_diagnosis {

// Where `portName` led: the port folder's entry, or the recorded entry,
// and the device it links to; or, as there is no entry, the built-in port
// or the adapter that the name falls to, or that none is left for it. Empty
// for a device path given as the name.
std::string RouteText(const std::string& portName, const TPortRoute& route);

// The one line an opening writes: the device that `portName` opened and
// where the name came from (an entry, a recorded entry, a built-in port or
// an adapter without an entry).
std::string OpenedText(const std::string& portName, const TPortRoute& route);

// What recording `portName` as the entry `entry` means for the user.
std::string RecordedText(const std::string& portName, const std::string& entry);

// What helps when `portName` names no port.
std::string NoPortHint(const std::string& portName);

// What the error `err` of opening `route.Device`, where `portName` led,
// means and what helps: a device that is not there (for a name kept for an
// adapter that is away, which names the adapters plugged in have now and
// how to free it), or no permission to use it. Empty when there is nothing
// to add to the system's error text.
std::string HintFor(int err, const std::string& portName, const TPortRoute& route);

// Who holds the device at `devicePath`: the process `lockOwner` (with its
// command name) that the UUCP lock file `lockPath` names, when not 0; else
// the process that /proc/locks shows holding a lock on the device.
std::string HolderText(const std::string& devicePath, pid_t lockOwner, const std::string& lockPath);

// The same in short, "process 4711 (minicom)"; empty when neither the lock
// file nor /proc/locks names one.
std::string HolderName(const std::string& devicePath, pid_t lockOwner);

}  // namespace port_diagnosis
