#include "platform/posix/LockHolder.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

// /proc/locks lists a lock as "1: FLOCK  ADVISORY  WRITE 4711 00:05:88 0
// EOF": the file system as hexadecimal major and minor numbers, and the
// inode. Lines of waiting locks ("1: -> FLOCK ...") are passed over, and so
// are open file description locks, which name no process (-1).
std::optional<pid_t> LockHolderOf(dev_t device, ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    if (!(fields >> number >> kind) || kind == "->") continue;
    if (!(fields >> mode >> access >> pid >> where)) continue;
    unsigned major_ = 0, minor_ = 0;
    unsigned long listed = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%lu", &major_, &minor_, &listed) != 3) continue;
    if (pid > 0 && major_ == major(device) && minor_ == minor(device) && listed == inode)
      return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

TMessage ProcessText(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (std::getline(comm, name) && !name.empty()) return {N_("process %1$s (%2$s)"), {std::to_string(pid), name}};
  return {N_("process %s"), {std::to_string(pid)}};
}
