// Prints where ROTOKAM's COM1 to COM8 lead over a device tree given on the
// command line, one "COMn<tab>KIND<tab>PATH" line each (KIND: entry,
// built-in, adapter or none, with an empty PATH), so that a test can hold
// rotokam-ports to the program's own rule:
//   port-routes-probe DEV BY_ID SYS_CLASS_TTY
// The port folder is the one of the environment, as for the program.
#include <cstdio>
#include <string>

#include "platform/PortNames.h"
#include "platform/posix/PortNamesTesting.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: port-routes-probe DEV BY_ID SYS_CLASS_TTY\n", stderr);
    return 2;
  }
  port_names_testing::SetDeviceRoots({argv[1], argv[2], argv[3]});
  for (int n = 1; n <= AutomaticPortNames; ++n) {
    const std::string name = "COM" + std::to_string(n);
    const TPortRoute route = PortRouteOf(name);
    const char* kind = route.Kind == TPortRoute::rkEntry     ? "entry"
                       : route.Kind == TPortRoute::rkBuiltIn ? "built-in"
                       : route.Kind == TPortRoute::rkAdapter ? "adapter"
                                                             : "none";
    std::printf("%s\t%s\t%s\n", name.c_str(), kind, route.Device.c_str());
  }
  return 0;
}
