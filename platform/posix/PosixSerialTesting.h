// What the POSIX serial driver opens up to tests: line-error counters that
// a pseudo-terminal does not have, the folder of the UUCP lock files, and
// the terminal flags it derives from the settings (a pseudo-terminal drops
// the parity and character size, so they cannot be read back from one).
// The program itself never sets these seams.
#pragma once

#include <functional>
#include <string>

#include "platform/SerialLine.h"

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

// The terminal flags that depend on the settings: the speed, parity,
// character size and stop bits (c_cflag) and parity checking (c_iflag).
// Raises EVaCommError for a combination a serial device cannot do.
struct TSettingBits {
  unsigned iflag = 0;
  unsigned cflag = 0;
  unsigned speed = 0;  // a B... constant
};
TSettingBits SettingBitsOf(const TSerialSettings& settings);

}  // namespace posix_serial_testing
