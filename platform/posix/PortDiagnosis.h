// Why a serial port could not be opened, in words a user can act on: where
// the port name led, what the system's error means for that device (none
// there, no permission, another program holding it) and what helps; why a
// name was or was not kept for its adapter, and where a kept adapter is.
// Each text is made here once, as messages written in English and
// translated through the catalogue (platform/Messages.h): the program and
// the port tool show the same words, standard error in the user's language
// and the alert window in Polish.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/Messages.h"
#include "platform/PortNames.h"

namespace port_diagnosis {

// What a failure to open a port says beyond its own line, each part empty
// where there is nothing to add: the detail for standard error (after where
// the name led), and for the alert window the reason and the way out in
// short, "COM1 is /dev/ttyUSB0: permission denied. Add your account to...".
struct TAdvice {
  TMessages Detail;
  TMessages Window;
};

// Where `portName` led: the port folder's entry, or the recorded entry,
// and the device it links to; or, as there is no entry, the built-in port
// or the adapter that the name falls to, or that none is left for it. Empty
// for a device path given as the name.
TMessages RouteText(const std::string& portName, const TPortRoute& route);

// The one line an opening writes: the device that `portName` opened and
// where the name came from (an entry, a recorded entry, a built-in port or
// an adapter without an entry).
TMessage OpenedText(const std::string& portName, const TPortRoute& route);

// The adapter a recording keeps its name for: "the adapter
// /dev/serial/by-id/...", or "the adapter 1a86:7523 USB Serial in USB socket
// /dev/serial/by-path/...".
TMessage KeptAdapterText(const TRecording& kept);

// What came of recording `portName` (RecordPortName), as one line: that
// the name is kept for its adapter from now on, or why it is not and what
// helps. Empty when there was nothing to keep.
TMessages RecordedText(const std::string& portName, const TRecordOutcome& outcome);

// Where the adapter that the recorded name `portName` is kept for is (not
// plugged in, in another USB socket, a stranger in its socket, more than
// one device answering to its by-id name), when the name does not lead to
// it, and what helps; empty when it does. `map` is the names as they are
// now.
TMessages WhereKeptText(const std::string& portName, const TRecording& kept, const TPortMap& map);

// For a socket that an earlier ROTOKAM recorded without the adapter's
// model, with a device in it: that the device is opened as it was then,
// and that the turntable found on it gives the name its model. Empty for
// any other recording.
TMessage EarlierRecordingText(const std::string& portName, const TRecording& kept);

// Why the recorded name is not opened: its adapter is not there (not
// plugged in, in another USB socket, a stranger in its socket), or more
// than one device answers to its by-id name.
TMessage NotThereText(const TRecording& kept);

// Why a recorded name's opening was let go at once: the device opened was
// not, or could not be told for, the adapter the name is kept for; and, for
// the window, to try again.
TMessage NotKeptAdapterText(const std::string& portName, const TRecording& kept);
TAdvice NotKeptAdapterAdvice(const std::string& portName);

// That the user's entry has replaced the recording `kept` of the same
// name, which is removed.
TMessage RemovedHiddenText(const TRecording& kept);

// That the user's entry (to a pseudo-terminal, to nothing or out of /dev)
// stands in for the recording `kept` of the same name while it is there,
// and that the recording stays.
TMessage StandsInText(const TRecording& kept);

// The names kept for adapters that are not where they were kept, and how
// to free them, when all eight names are taken and `map` leaves a port
// without one; empty otherwise.
TMessages NamesTakenText(const TPortMap& map);

// What helps when `portName` names no port (`route` of kind rkNone): plug
// the adapter in, or link the name to a device; in the window, also the
// names that lead to a port now.
TAdvice NoPortAdvice(const std::string& portName, const TPortRoute& route);

// Where the adapter that the recorded name `portName` is kept for is, and
// what helps, for a name that does not lead to its adapter: on standard
// error WhereKeptText, with the adapters plugged in now and the other names
// to choose when it is nowhere to be seen; in the window where the adapter
// is and what to plug where. `map` is the names as they are now.
TAdvice KeptAdvice(const std::string& portName, const TRecording& kept, const TPortMap& map);

// What the error `err` of opening `route.Device`, where `portName` led,
// means and what helps: a device that is not there (for a name kept for an
// adapter that is away: where the adapter is, which names the adapters
// plugged in have now and how to free the name), an entry that leads round
// in a loop, no device behind the name, or no permission to use it.
TAdvice HintFor(int err, const std::string& portName, const TPortRoute& route);

// What helps when the device that `portName` led to is no serial port.
TAdvice NotSerialAdvice(const std::string& portName, const TPortRoute& route);

// Who holds the device that `portName` led to (`route.Device`): the process
// `lockOwner` (with its command name) that the UUCP lock file `lockPath`
// names, when not 0; else the process that /proc/locks shows holding a lock
// on the device; and that closing it helps.
TAdvice HolderAdvice(const std::string& portName, const TPortRoute& route, pid_t lockOwner,
                     const std::string& lockPath);

// The same in short, "process 4711 (minicom)"; empty when neither the lock
// file nor /proc/locks names one.
TMessage HolderName(const std::string& devicePath, pid_t lockOwner);

}  // namespace port_diagnosis
