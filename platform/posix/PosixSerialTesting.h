// What the POSIX serial driver opens up to tests: line-error counters and
// the serial driver's settings (TIOCGSERIAL) that a pseudo-terminal does not
// have, the folder of the UUCP lock files, the terminal flags it derives
// from the settings (a pseudo-terminal drops the parity and character size,
// so they cannot be read back from one), and the advice it gives when a
// device may not be used. The program itself never sets these seams.
#pragma once

#include <linux/serial.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "platform/SerialLine.h"
#include "platform/posix/PortDiagnosis.h"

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

// Stands in for the driver's TIOCGSERIAL and TIOCSSERIAL (`request`):
// reads or writes `info` of the open descriptor `fd` and returns 0, or the
// error number the driver would give. An empty function restores the
// driver.
using TSerialInfoIoctl = std::function<int(int fd, unsigned long request, serial_struct& info)>;
void SetSerialInfoIoctl(TSerialInfoIoctl hook);

// The folder where UUCP lock files are made; an empty text restores
// /run/lock.
void SetLockFolder(const std::string& folder);

// The bytes received, read back from the terminal layer's marks (PARMRK
// with INPCK): a byte 0xFF comes doubled, and 0xFF 0x00 comes before a
// marked byte (a byte with a parity or framing error, or a break's NUL),
// which is taken as it is: the error itself is reported by the driver's
// counters. A mark split between two reads is completed by the next.
class TMarkedInput {
 public:
  void Feed(const std::uint8_t* bytes, std::size_t count);
  std::size_t Size() const { return bytes_.size(); }
  bool Take(std::uint8_t& value);
  void Clear();

 private:
  std::deque<std::uint8_t> bytes_;
  int escape_ = 0;  // 1 after a 0xFF, 2 after 0xFF 0x00
};

// The terminal flags that depend on the settings: the speed, parity,
// character size and stop bits (c_cflag). Raises EVaCommError for a
// combination a serial device cannot do. (Parity is checked in every case,
// for the marks; see TMarkedInput.)
struct TSettingBits {
  unsigned cflag = 0;
  unsigned speed = 0;  // a B... constant
};
TSettingBits SettingBitsOf(const TSerialSettings& settings);

// What decides the advice for a device that may not be opened: the device's
// owner, group and mode, and the user's groups, both those of this session
// and those the group database gives (joined since the session began).
struct TAccessFacts {
  std::string port;    // the port name that led to the device
  std::string device;  // the device itself, links resolved
  std::string user;    // the user's login name
  bool console = false;  // the device is the kernel's console
  bool ownsDevice = false;
  std::string group;    // the device's group, by name
  bool rootGroup = false;  // the device's group is root's (number 0)
  unsigned mode = 0;       // st_mode of the device
  bool inGroupNow = false;
  bool inGroupByDatabase = false;
  bool inDialoutNow = false;
  bool inDialoutByDatabase = false;
};
// The advice for a device that the user may not read and write.
port_diagnosis::TAdvice PermissionHintOf(const TAccessFacts& facts);

}  // namespace posix_serial_testing
