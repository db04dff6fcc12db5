// What the file layer opens up to tests: the points of a read or a save
// where another process may act (so that a test can stop a save there, or
// change what stands at the path), and the system's read, so that a test
// can make a read fail halfway through a file. The program itself never
// sets these seams.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace files_testing {

enum class TStep {
  // A reader or a save has followed the path (`path`) and its links, and
  // found a regular file at their end; it opens it next.
  Looked,
  // A save's temporary file (`path`) is made and locked; nothing of the
  // old file's is on it yet and nothing is written.
  TempMade,
  // The temporary file (`path`) holds the whole text, flushed to the disk;
  // the rename comes next.
  TempWritten,
  // A save (`path`) found the file locked by another save, before it
  // writes in place or renames over it; it waits for the lock.
  LockBusy,
  // A save that writes in place (`path`) has the file's lock and has
  // reserved the room for its text; nothing is written yet.
  InPlaceReserved,
  // A save that writes in place (`path`) has written its text over the
  // old; cutting the file to the text's length and the flush come next.
  InPlaceWritten,
  // A save that writes in place (`path`) has cut the file to its text's
  // length; the flush comes next.
  InPlaceCut,
};

// Called at each step, in the process that reads or saves. An empty
// function (the default) does nothing.
using TStepHook = std::function<void(TStep step, const std::string& path)>;
void SetStepHook(TStepHook hook);

// Reads as read(2) does; stands in for the system's read of the file
// readers. An empty function restores the system's.
using TRead = std::function<ssize_t(int fd, void* buffer, std::size_t size)>;
void SetRead(TRead read);

}  // namespace files_testing
