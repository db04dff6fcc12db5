// Files as the program reads and writes them: a regular file read byte by
// byte up to a bound, and a small file written so that a failure never
// leaves it truncated and nothing but a regular file is ever replaced.
#pragma once

#include <cstddef>
#include <functional>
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
  // A link is followed only when it belongs to the user, to root or to the
  // owner of its folder (the kernel's rule for links in shared folders,
  // applied in every folder); another user's link is Refused. What was
  // opened is then checked to be what was looked at; a thing that was
  // replaced or removed meanwhile is looked at again. NotAFile for anything
  // but a regular file, Missing when there is nothing (or a link to
  // nothing), Refused when the system or the rule on links refuses it.
  // The opening never waits for a pipe's writer or a device; a lease that
  // another program holds on the file (a folder shared through Samba, say)
  // is waited for up to two seconds. A stalled network file system can
  // still hold up any look or opening. At most `limit` bytes are read: the
  // file ends there.
  TOpen Open(const std::string& path, std::size_t limit);
  // The next byte (0..255) without taking it, kEnd at the end of the file,
  // kError when the file cannot be read.
  int Peek();
  // The next byte, taken.
  int Get();
  // True once the reading has ended at the limit while the file went on.
  bool Cut() const { return cut_; }
  // Why the file was not opened (anything but Opened or Missing), or why
  // its reading failed (kError), in words for the user's log.
  const std::string& Why() const { return why_; }

 private:
  bool Fill();
  int fd_ = -1;
  char buf_[512];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::size_t left_ = 0;  // bytes that may still be read
  int state_ = 0;         // 0 while bytes may follow, else kEnd or kError
  bool cut_ = false;
  std::string why_;
};

// What a save asks of its caller, and tells it beyond its result.
struct TSaveOptions {
  // Called once, before the save first waits for another program (another
  // save's lock on the file, a lease): the save may then take up to two
  // seconds, and a caller whose window is closing hides it first.
  std::function<void()> beforeWaiting;
  // Set to why the save left the file alone by its own rule (a link of
  // another user's), in words for the user's log; untouched otherwise.
  std::string* refusal = nullptr;
};

// Writes `text` as the whole content of the file at `path`, as the system's
// own file handling permits, and never so that a failure (a full disk, a
// file-size limit, the program killed) leaves the file truncated. One rule
// for every save:
//  - nothing there: a new file (rw-r--r-- less the umask), put in place
//    whole by a rename;
//  - a regular file that the user owns, with one link, reached by no
//    symbolic link: replaced whole by a rename, the new file taking the old
//    one's group, mode, access list and extended attributes. When the
//    rename cannot take effect, for whatever reason (the folder may not be
//    written, the new file cannot take the old one's access, a full disk or
//    quota, the file-size limit, a file that is a mount point or on another
//    file system), the file is written in place as below;
//  - a regular file that the user may write otherwise (another owner,
//    several links, reached through a link): written in place, after the
//    room for the new text has been reserved, so that a failure leaves the
//    old text whole;
//  - a symbolic link: followed only when it belongs to the user, to root
//    or to the owner of its folder, and then written in place through it
//    (the file it names is created when there is none); the link stays a
//    link. Another user's link is left alone, and the reason given in
//    `options.refusal`;
//  - anything else (a file the user may not write, a folder, a device, a
//    named pipe, a socket, or a link to one of these): left alone, and
//    never opened.
// Two saves may run at once, in two programs. Each writes its own
// temporary file beside the file (".NAME.new." and eight random letters),
// locked while the save owns it; a save clears the temporary files that no
// save owns any more (those of saves that were killed), and never one that
// is still being written. A save in place and a save by a rename take turns
// on the old file's lock; a save in place that took the lock writes only
// when the path still names the file it opened, and else looks again. A
// save by a rename that is killed leaves the file as it was, or whole with
// the text of another save. A write past the process's file-size limit is a
// failed write, which does not end the program. True only when the whole
// text was in place when the save ended.
bool WriteFileSafely(const std::string& path, const std::string& text, const TSaveOptions& options = {});
