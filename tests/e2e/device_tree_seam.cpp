// Linked into the end-to-end tests' own build of ROTOKAM (never into the
// program that is installed): before the program starts, the computer's
// serial ports are looked for in the device tree that the test names in
// ROTOKAM_TEST_DEVICE_TREE, with its folders dev, dev/serial/by-id and
// sys/class/tty, in place of the system's.
#include <cstdlib>
#include <string>

#include "platform/posix/PortNamesTesting.h"

namespace {

const bool kDeviceTreeSet = [] {
  const char* root = std::getenv("ROTOKAM_TEST_DEVICE_TREE");
  if (root == nullptr || *root != '/') return false;
  const std::string tree = root;
  port_names_testing::SetDeviceRoots({tree + "/dev", tree + "/dev/serial/by-id", tree + "/sys/class/tty"});
  return true;
}();

}  // namespace
