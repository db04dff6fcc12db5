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
  // Opens `path` for reading. The opening does not block, so a named pipe
  // or a device in the file's place cannot stop the program; only a
  // regular file is opened (NotAFile for anything else, Missing when there
  // is nothing, Refused when the system refuses it). At most `limit` bytes
  // are read: the file ends there.
  TOpen Open(const std::string& path, std::size_t limit);
  // The next byte (0..255) without taking it, kEnd at the end of the file,
  // kError when the file cannot be read.
  int Peek();
  // The next byte, taken.
  int Get();

 private:
  bool Fill();
  int fd_ = -1;
  char buf_[512];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::size_t left_ = 0;  // bytes that may still be read
  int state_ = 0;         // 0 while bytes may follow, else kEnd or kError
};

// Writes `text` as the whole content of the file at `path`, as the system's
// own file handling permits, and never so that a failure (a full disk, a
// file-size limit, the program killed) leaves the file truncated:
//  - nothing there: a new file (rw-r--r-- less the umask), put in place
//    whole by a rename;
//  - a regular file that the user owns, with one link, in a folder the user
//    may write: replaced whole by a rename, keeping its mode and group;
//  - a regular file that the user may write otherwise (another owner,
//    several links, a folder the user may not write): written in place,
//    after the room for the new text has been reserved;
//  - a symbolic link: written in place through the link, as the kernel
//    follows it (so its rules on links in shared folders hold); the link
//    stays a link;
//  - anything else (a file the user may not write, a folder, a device, a
//    named pipe, a socket, or a link to one of these): left alone.
// The rename goes through one temporary name beside the file, so a save
// that was killed leaves at most one leftover, which the next save clears.
// False when the text was not written.
bool WriteFileSafely(const std::string& path, const std::string& text);

// The temporary name WriteFileSafely uses beside `path`.
std::string SaveTempNameOf(const std::string& path);
