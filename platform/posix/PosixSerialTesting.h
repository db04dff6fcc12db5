// Seams of the POSIX serial driver for tests: line-error counters that a
// pseudo-terminal does not have, and the folder of the UUCP lock files.
// The program itself never calls these.
#pragma once

#include <functional>
#include <string>

#include "platform/VaComm.h"

namespace posix_serial_testing {

// The driver's cumulative line-error counters (what TIOCGICOUNT reports).
struct TLineCounters {
  int frame = 0;
  int parity = 0;
  int overrun = 0;
  int bufOverrun = 0;
  int brk = 0;
};

// Reads the counters of the open descriptor `fd`; false when the device has
// none. While set, lines read their counters from here instead of the
// driver (also for the baseline taken when a line opens); an empty function
// restores the driver.
using TCounterSource = std::function<bool(int fd, TLineCounters& counters)>;
void SetCounterSource(TCounterSource source);

// The folder where UUCP lock files are made; an empty text restores
// /run/lock.
void SetLockFolder(const std::string& folder);

// The terminal flags a line applies for `settings`, as (c_iflag, c_cflag)
// bits that depend on the settings: parity, character size, stop bits,
// parity checking. Raises EVaCommError for a combination the driver cannot
// do.
struct TSettingBits {
  unsigned iflag = 0;
  unsigned cflag = 0;
  unsigned speed = 0;  // a B... constant
};
TSettingBits SettingBitsOf(const TSerialSettings& settings);

}  // namespace posix_serial_testing
