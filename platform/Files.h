// Files as the program reads and writes them: a regular file read byte by
// byte up to a bound, and a small file written so that a failure never
// leaves it truncated and nothing but a regular file is ever replaced.
#pragma once

#include <cstddef>
#include <string>

// Reads a regular file byte by byte through a small buffer, so that only
// what is used of a file of any size is read.
class TFileReader {
 public:
  enum : int { kEnd = -1, kError = -2 };

  TFileReader() = default;
  TFileReader(const TFileReader&) = delete;
  TFileReader& operator=(const TFileReader&) = delete;
  ~TFileReader();

  enum class TOpen { Opened, Missing, NotAFile, Refused };
  // Opens `path` for reading. What stands there is looked at first without
  // opening it, and only a regular file (or a link to one) is opened, so a
  // named pipe or a device in the file's place is never touched: a writer
  // waiting on a pipe stays waiting, a serial device keeps its modem lines.
  // What was opened is then checked to be what was looked at; a file that
  // was replaced meanwhile is looked at again. NotAFile for anything but a
  // regular file, Missing when there is nothing (or a link to nothing),
  // Refused when the system refuses it. The opening never blocks. At most
  // `limit` bytes are read: the file ends there.
  TOpen Open(const std::string& path, std::size_t limit);
  // The next byte (0..255) without taking it, kEnd at the end of the file,
  // kError when the file cannot be read.
  int Peek();
  // The next byte, taken.
  int Get();
  // True once the reading has ended at the limit while the file went on.
  bool Cut() const { return cut_; }

 private:
  bool Fill();
  int fd_ = -1;
  char buf_[512];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::size_t left_ = 0;  // bytes that may still be read
  int state_ = 0;         // 0 while bytes may follow, else kEnd or kError
  bool cut_ = false;
};

// Writes `text` as the whole content of the file at `path`, as the system's
// own file handling permits, and never so that a failure (a full disk, a
// file-size limit, the program killed) leaves the file truncated:
//  - nothing there: a new file (rw-r--r-- less the umask), put in place
//    whole by a rename;
//  - a regular file that the user owns, with one link, in a folder the user
//    may write: replaced whole by a rename, the new file taking the old
//    one's group, mode, access list and extended attributes;
//  - a regular file that the user may write otherwise (another owner,
//    several links, a folder the user may not write, a group, access list
//    or extended attribute that the new file could not take): written in
//    place, after the room for the new text has been reserved;
//  - a symbolic link: written in place through the link, as the kernel
//    follows it (so its rules on links in shared folders hold); the link
//    stays a link;
//  - anything else (a file the user may not write, a folder, a device, a
//    named pipe, a socket, or a link to one of these): left alone, and
//    never opened.
// Two saves may run at once, in two programs. Each writes its own
// temporary file beside the file (".NAME.new." and eight random letters),
// locked while the save owns it; a save clears the temporary files that no
// save owns any more (those of saves that were killed), and never one that
// is still being written. Two saves in place take turns on the file's lock.
// A save by a rename that is killed leaves the file as it was, or whole
// with the text of another save. A write past the process's file-size
// limit is a failed write, which does not end the program. True only when
// the whole text was in place when the save ended.
bool WriteFileSafely(const std::string& path, const std::string& text);
