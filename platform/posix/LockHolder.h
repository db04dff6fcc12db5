// Who holds a lock on a file: what a user needs to know to free a serial
// port or the settings file that another program keeps locked.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/Messages.h"

// The process that holds a lock (flock, or a record lock) on the file
// `inode` of the file system `device`, as /proc/locks lists it; nothing
// when it lists none.
std::optional<pid_t> LockHolderOf(dev_t device, ino_t inode);

// "process 4711 (minicom)", or without the name when /proc does not show
// it.
TMessage ProcessText(pid_t pid);
