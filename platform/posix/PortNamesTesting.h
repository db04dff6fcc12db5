// What the port names open up to tests: the folder in which the computer's
// serial ports are looked for, so that a test can offer a device tree of its
// own. The program itself never sets this seam.
#pragma once

#include <string>

namespace port_names_testing {

// Looks for the ports in the device tree `root` from now on: its folders
// dev (the built-in ports ttyS<n> and the adapters' kernel names ttyUSB<n>
// and ttyACM<n>), dev/serial/by-id and dev/serial/by-path (the adapters'
// stable names) and sys/class/tty (whether a built-in port has a UART,
// which port is the console, an adapter's USB device) stand for the
// system's. An empty text restores the system's own.
void SetDeviceTree(const std::string& root);

}  // namespace port_names_testing
