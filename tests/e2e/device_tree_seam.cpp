// Linked into the tests' own builds of ROTOKAM and of rotokam-ports (never
// into the programs that are installed): before the program starts, the
// computer's serial ports are looked for in the device tree that the test
// names in ROTOKAM_TEST_DEVICE_TREE (its folders dev, dev/serial/by-id,
// dev/serial/by-path and sys/class/tty), in place of the system's; and the
// UUCP lock files in ROTOKAM_TEST_LOCK_FOLDER, in place of /run/lock.
#include <cstdlib>
#include <string>

#include "platform/posix/PortNamesTesting.h"
#include "platform/posix/PosixSerialTesting.h"

namespace {

const bool kSeamsSet = [] {
  if (const char* root = std::getenv("ROTOKAM_TEST_DEVICE_TREE"); root != nullptr && *root == '/')
    port_names_testing::SetDeviceTree(root);
  if (const char* locks = std::getenv("ROTOKAM_TEST_LOCK_FOLDER"); locks != nullptr && *locks == '/')
    posix_serial_testing::SetLockFolder(locks);
  return true;
}();

}  // namespace
