// Prints where ROTOKAM's COM1 to COM8 lead over a device tree given on the
// command line (its folders dev, dev/serial/by-id, dev/serial/by-path and
// sys/class/tty), one "COMn<tab>KIND<tab>PATH" line each (KIND: entry,
// recorded, built-in, adapter or none, with an empty PATH), each name
// looked up by itself as the program opens it, so that a test can hold
// rotokam-ports to the program's own names:
//   port-routes-probe TREE
// The port folder is the one of the environment, as for the program.
#include <cstdio>
#include <string>

#include "platform/PortNames.h"
#include "platform/posix/PortNamesTesting.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: port-routes-probe TREE\n", stderr);
    return 2;
  }
  port_names_testing::SetDeviceTree(argv[1]);
  for (int n = 1; n <= AutomaticPortNames; ++n) {
    const std::string name = "COM" + std::to_string(n);
    const TPortRoute route = PortRouteOf(name);
    const char* kind = route.Kind == TPortRoute::rkEntry      ? "entry"
                       : route.Kind == TPortRoute::rkRecorded ? "recorded"
                       : route.Kind == TPortRoute::rkBuiltIn  ? "built-in"
                       : route.Kind == TPortRoute::rkAdapter  ? "adapter"
                                                              : "none";
    std::printf("%s\t%s\t%s\n", name.c_str(), kind, route.Device.c_str());
  }
  return 0;
}
