// What a test's process (often a child of it) does to play another user,
// a failing system or a disk of its own: take on another user, make a
// system call fail, mount what no other process sees.
#pragma once

#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

// Becomes the user `uid` in the group `gid`, for good. False when that
// fails.
inline bool BecomeId(uid_t uid, gid_t gid) {
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

// Makes every later call of the system call `number` in this process fail
// with `error`, as a failing disk or file system would.
inline bool FailSystemCall(long number, int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Gives this process mounts of its own, as `unshare -m` does: what it
// mounts is seen by no other process but its children, and goes with it.
// Only root may; false where that cannot be done. In a chroot the root is
// no mount point of its own: there each mount point it sees is made
// private.
inline bool MountsOfItsOwn() {
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return true;
  std::ifstream mounts("/proc/self/mountinfo");
  bool any = false;
  for (std::string line; std::getline(mounts, line);) {
    // The fifth field is the mount point, as this process sees it.
    std::istringstream fields(line);
    std::string point;
    for (int i = 0; i < 5; ++i) fields >> point;
    if (mount(nullptr, point.c_str(), nullptr, MS_PRIVATE, nullptr) != 0) return false;
    any = true;
  }
  return any;
}
