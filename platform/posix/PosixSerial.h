// The serial driver over POSIX terminal devices.
#pragma once

#include <memory>
#include <string>

#include "platform/SerialLine.h"

// Opens the device behind `portName` (see PortNames.h) with the settings:
// exclusively (flock and TIOCEXCL, plus a UUCP lock file when one can be
// made), raw, no flow control, DTR and RTS lowered right after opening.
// Raises EVaCommError when the device is missing, not permitted, in use, or
// refuses a setting; nothing stays open then.
std::unique_ptr<ISerialLine> OpenPosixSerial(const AnsiString& portName, const TSerialSettings& settings);

// Who holds the device at `devicePath` now, "process 4711 (minicom)": the
// live process its UUCP lock file names, else the one that /proc/locks
// shows holding a lock on it; empty when neither tells.
TMessage SerialPortHolder(const std::string& devicePath);
