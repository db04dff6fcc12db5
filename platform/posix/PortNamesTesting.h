// What the port names open up to tests: the folders in which the computer's
// serial ports are looked for, so that a test can offer a device tree of its
// own. The program itself never sets this seam.
#pragma once

#include <string>

namespace port_names_testing {

// The folders of the device tree. An empty text stands for the system's
// own: /dev (the built-in ports ttyS<n> and the adapters' kernel names
// ttyUSB<n> and ttyACM<n>), /dev/serial/by-id (the adapters' stable names)
// and /sys/class/tty (whether a built-in port has a UART).
struct TDeviceRoots {
  std::string Dev;
  std::string ById;
  std::string SysClassTty;
};

// Looks for the ports in `roots` from now on; TDeviceRoots{} restores the
// system's folders.
void SetDeviceRoots(const TDeviceRoots& roots);

}  // namespace port_names_testing
