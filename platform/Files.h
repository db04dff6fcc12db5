// Files as the program reads and writes them: a regular file read byte by
// byte up to a bound, and a small file written so that a failure never
// leaves it truncated and nothing but a regular file is ever replaced.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "platform/Messages.h"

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
  // Opens `path` for reading. The path is followed one name at a time, each
  // folder on the way entered as a folder (so that what an automounter mounts
  // there is mounted), and each symbolic link on the way only when it belongs
  // to the user or to root and stands in a folder whose names no other user
  // may change: one of the user's or root's that neither a group (other than
  // the user's own) nor all may write, or that is sticky. A chain with any
  // other link anywhere is Refused: another user's link, or one that another
  // user may have put where it stands (a folder owner can make a folder sticky
  // and open to all at any time, so the owner of a sticky folder is trusted no
  // more than any other user). What the path leads to is looked at first
  // without opening it, and only a regular file is opened, so a named pipe or
  // a device in the file's place is never touched: a writer waiting on a pipe
  // stays waiting, a serial device keeps its modem lines. What was opened is
  // then checked to be what was looked at; a thing that was replaced or
  // removed meanwhile is looked at again. NotAFile for anything but a regular
  // file, Missing when there is nothing (or a link to nothing, or no folder on
  // the way), Refused when the system or the rule on links refuses it. The
  // opening never waits for a pipe's writer or a device; a lease that another
  // program holds on the file (a folder shared through Samba, say) is waited
  // for up to two seconds. A stalled network file system can still hold up any
  // look or opening. At most `limit` bytes are read: the file ends there.
  TOpen Open(const std::string& path, std::size_t limit);
  // The next byte (0..255) without taking it, kEnd at the end of the file,
  // kError when the file cannot be read.
  int Peek();
  // The next byte, taken.
  int Get();
  // True once the reading has ended at the limit while the file went on.
  bool Cut() const { return cut_; }
  // Why the file was not opened (anything but Opened or Missing), or why
  // its reading failed (kError).
  const TMessage& Why() const { return why_; }

 private:
  bool Fill();
  int fd_ = -1;
  char buf_[512];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::size_t left_ = 0;  // bytes that may still be read
  int state_ = 0;         // 0 while bytes may follow, else kEnd or kError
  bool cut_ = false;
  TMessage why_;
};

// A symbolic link on the way to a file that is not followed, and why.
struct TRefusedLink {
  std::string path;  // the link, as the path leads to it
  uid_t owner = 0;   // the link's
  // Not followed for the folder it stands in, whose names another user may
  // change, whoever owns the link: the folder's owner and mode.
  bool inOpenFolder = false;
  uid_t folderOwner = 0;
  mode_t folderMode = 0;
};

// How a save ended, beyond whether it saved: what the user's log needs to
// say why. Filled by WriteFileSafely; SaveFailureText puts it in words.
struct TSaveOutcome {
  enum TKind {
    // The whole text is in place, flushed to the disk.
    Saved,
    // The whole text is in place and flushed, but the file could not be cut
    // to its length (`error`): blank lines follow the text.
    SavedLonger,
    // A file made read-only on purpose: the user's own file without its
    // owner's write permission, or a file that nobody may write (no write
    // permission at all; root too leaves it alone). Left alone, and not
    // even opened.
    ReadOnly,
    // A symbolic link of the chain that is not followed: `link`.
    LinkRefused,
    // Something other than a regular file stands there (its type in
    // `mode`).
    NotAFile,
    // A folder on the way to the file cannot be passed (`error`).
    NotReached,
    // The file cannot be opened for writing (`error`).
    NotOpened,
    // There is no file, and none can be made in its folder (`error`).
    NotMade,
    // Writing failed (`error`); `partly` when the file may hold part of
    // the new text.
    NotWritten,
    // The text was written in place, but flushing it to the disk failed
    // (`error`).
    NotFlushed,
    // Another program (`holder`, where the system tells it) held a lock on
    // the file for longer than a save waits.
    LockHeld,
    // Another program kept its lease on the file for longer than a save
    // waits.
    LeaseKept,
    // Another program replaced the file at every look.
    KeptChanging,
    // Another program put a file of its own in the place of this save's
    // temporary file, which the rename then put at the path.
    Swapped,
  };
  TKind kind = Saved;
  int error = 0;
  bool partly = false;
  mode_t mode = 0;
  TRefusedLink link;
  // "process 4711 (its command)".
  TMessage holder;
  // Where the links of the path led, when that is not the path itself.
  std::string file;
};

// A failed save in words, for one line: the path, what stopped the save,
// and what the user can do about it. Empty when there is nothing to say:
// the save succeeded, or the file was left alone because it was made
// read-only.
TMessages SaveFailureMessage(const std::string& path, const TSaveOutcome& outcome);

// What a save asks of its caller, and tells it beyond its result.
struct TSaveOptions {
  // Called once, before the save first waits for another program (another
  // save's lock on the file, a lease): the save may then take up to two
  // seconds, and a caller whose window is closing hides it first.
  std::function<void()> beforeWaiting;
  // Set to how the save ended, when given.
  TSaveOutcome* outcome = nullptr;
};

// Writes `text` as the whole content of the file at `path`, as the system's
// own file handling permits, and never so that a failure (a full disk, a
// file-size limit, the program killed) leaves the file truncated or a mix
// of the old and the new text. The path is followed as TFileReader::Open
// follows it: a chain with a link anywhere that is not followed is not
// written through. Where the chain ends, one rule for every save:
//  - nothing there: a new file (rw-r--r-- less the umask), put in place
//    whole by a rename in the folder where the chain ends, and only while
//    nothing stands at its name; a save that fails leaves nothing there;
//  - a regular file that the user owns, with one link: replaced whole by a
//    rename in its own folder, the new file taking the old one's group,
//    mode, access list and extended attributes. When the rename cannot
//    take effect, for whatever reason (the folder may not be written, the
//    new file cannot take the old one's access, a full disk or quota, the
//    file-size limit, a file that is a mount point or on another file
//    system), the file is written in place as below;
//  - a regular file that the user may write otherwise (another owner,
//    several links): written in place. The room for the text is reserved
//    first (without changing the file's size), so that a full disk fails
//    before a byte of the old text is touched; then the text is written
//    over the old one, with blank lines after it up to the old length, and
//    the file is cut to the text's length. A save killed at any point
//    leaves the old text, or the new text followed by blank lines only
//    (blank lines up to 64 KiB and within the file-size limit: a longer
//    old file keeps the rest of its tail after them until the cut);
//  - a file made read-only on purpose (the user's own file without its
//    owner's write permission, or a file without any write permission,
//    also when root saves): left alone, and never opened;
//  - anything else (a file the user may not write, a folder, a device, a
//    named pipe, a socket): left alone, and never opened.
// Two saves may run at once, in two programs. Each writes its own
// temporary file beside the file (".NAME.rotokam-save-" and eight random
// letters and digits, a name that no other file takes by chance), locked
// while the save owns it; a save clears, in the folder it writes in, the
// temporary files of that name that no save owns any more (those of saves
// that were killed), and never one that is still being written nor any
// other file. Saves of one file take turns on its lock, and a save that
// took the lock renames or writes only while the path still leads to the
// file it opened; else it looks again. After a rename the name must hold
// the temporary file that this save wrote; where another program put its
// own file in that one's place, the save says so (Swapped). A save by a
// rename that is killed leaves the file as it was, or whole with the text
// of another save. A write past the process's file-size limit is a failed
// write, which does not end the program. True when the whole text was in
// place, and flushed, when the save ended (SavedLonger included); how the
// save ended is told in `options.outcome`.
bool WriteFileSafely(const std::string& path, const std::string& text, const TSaveOptions& options = {});
