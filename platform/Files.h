// Files as the program reads and writes them: a regular file read byte by
// byte, and a file replaced whole or not at all.
#pragma once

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

  // Opens `path` for reading. The opening does not block, so a named pipe
  // in the file's place cannot stop the program; only a regular file is
  // opened. False when there is no such file or it cannot be opened.
  bool Open(const std::string& path);
  // The next byte (0..255) without taking it, kEnd at the end of the file,
  // kError when the file cannot be read.
  int Peek();
  // The next byte, taken.
  int Get();

 private:
  bool Fill();
  int fd_ = -1;
  char buf_[512];
  size_t pos_ = 0;
  size_t len_ = 0;
  int state_ = 0;  // 0 while bytes may follow, else kEnd or kError
};

// Replaces the file at `path` by one holding `text`: the text goes to a
// temporary file beside it, which is flushed to the disk and renamed over
// the file. On any failure the temporary file is removed, the old file
// stays as it was, and the result is false. The new file takes over the
// permissions (and, where allowed, the owner) of the old one; a new file is
// rw-r--r-- less the umask. When `path` is a symbolic link, the file it
// points to is replaced and the link stays.
bool ReplaceFile(const std::string& path, const std::string& text);
