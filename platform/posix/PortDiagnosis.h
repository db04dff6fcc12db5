// Why a serial port could not be opened, in words a user can act on: where
// the port name led, what the system's error means for that device (none
// there, no permission, another program holding it) and what helps; why a
// name was or was not kept for its adapter, and where a kept adapter is.
// Each text is made here once, in English, and returned: the program and
// the port tool show the same words.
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

// The adapter a recording keeps its name for: "the adapter
// /dev/serial/by-id/...", or "the adapter 1a86:7523 USB Serial in USB socket
// /dev/serial/by-path/...".
std::string KeptAdapterText(const TRecording& kept);

// What came of recording `portName` (RecordPortName), as one line: that
// the name is kept for its adapter from now on, or why it is not and what
// helps. Empty when there was nothing to keep.
std::string RecordedText(const std::string& portName, const TRecordOutcome& outcome);

// Where the adapter that the recorded name `portName` is kept for is (not
// plugged in, in another USB socket, a stranger in its socket, more than
// one device answering to its by-id name), when the name does not lead to
// it, and what helps; empty when it does. `map` is the names as they are
// now.
std::string WhereKeptText(const std::string& portName, const TRecording& kept, const TPortMap& map);

// For a socket that an earlier ROTOKAM recorded without the adapter's
// model, with a device in it: that the device is opened as it was then,
// and that the turntable found on it gives the name its model. Empty for
// any other recording.
std::string EarlierRecordingText(const std::string& portName, const TRecording& kept);

// Why the recorded name is not opened: its adapter is not there (not
// plugged in, in another USB socket, a stranger in its socket), or more
// than one device answers to its by-id name.
std::string NotThereText(const TRecording& kept);

// Why a recorded name's opening was let go at once: the device opened was
// not, or could not be told for, the adapter the name is kept for.
std::string NotKeptAdapterText(const std::string& portName, const TRecording& kept);

// That the user's entry has replaced the recording `kept` of the same
// name, which is removed.
std::string RemovedHiddenText(const TRecording& kept);

// That the user's entry (to a pseudo-terminal, to nothing or out of /dev)
// stands in for the recording `kept` of the same name while it is there,
// and that the recording stays.
std::string StandsInText(const TRecording& kept);

// The names kept for adapters that are not where they were kept, and how
// to free them, when all eight names are taken and `map` leaves a port
// without one; empty otherwise.
std::string NamesTakenText(const TPortMap& map);

// What helps when `portName` names no port.
std::string NoPortHint(const std::string& portName);

// What the error `err` of opening `route.Device`, where `portName` led,
// means and what helps: a device that is not there (for a name kept for an
// adapter that is away: where the adapter is, which names the adapters
// plugged in have now and how to free the name), or no permission to use
// it. Empty when there is nothing to add to the system's error text.
std::string HintFor(int err, const std::string& portName, const TPortRoute& route);

// Who holds the device at `devicePath`: the process `lockOwner` (with its
// command name) that the UUCP lock file `lockPath` names, when not 0; else
// the process that /proc/locks shows holding a lock on the device.
std::string HolderText(const std::string& devicePath, pid_t lockOwner, const std::string& lockPath);

// The same in short, "process 4711 (minicom)"; empty when neither the lock
// file nor /proc/locks names one.
std::string HolderName(const std::string& devicePath, pid_t lockOwner);

}  // namespace port_diagnosis
