#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

TFileReader::~TFileReader() {
  if (fd_ >= 0) close(fd_);
}

TFileReader::TOpen TFileReader::Open(const std::string& path, std::size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A named pipe or a socket is not opened at all (ENXIO, ENXIO/EOPNOTSUPP),
    // but it is there.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return TOpen::Missing;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return TOpen::NotAFile;
    return TOpen::Refused;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return TOpen::NotAFile;
  }
  fd_ = fd;
  left_ = limit;
  return TOpen::Opened;
}

int TFileReader::Peek() {
  if (pos_ == len_ && !Fill()) return state_;
  return static_cast<unsigned char>(buf_[pos_]);
}

int TFileReader::Get() {
  int c = Peek();
  if (c >= 0) ++pos_;
  return c;
}

bool TFileReader::Fill() {
  if (state_ != 0) return false;
  if (fd_ < 0) {
    state_ = kError;
    return false;
  }
  if (left_ == 0) {
    state_ = kEnd;
    return false;
  }
  for (;;) {
    ssize_t n = read(fd_, buf_, std::min(sizeof buf_, left_));
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      left_ -= len_;
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    state_ = n == 0 ? kEnd : kError;
    return false;
  }
}

namespace {

// Writes all of `text` to `fd` from `offset`, going on after partial writes.
bool WriteAll(int fd, const std::string& text, off_t offset) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = pwrite(fd, text.data() + done, text.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& file) {
  const std::string::size_type slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return file.substr(0, slash == 0 ? 1 : slash);
}

// Flushes the folder's entry of a renamed file; the save counts even if the
// folder cannot be flushed.
void SyncFolderOf(const std::string& file) {
  int dir = open(FolderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  fsync(dir);
  close(dir);
}

// Writes the whole text over an open regular file. The room for the text is
// reserved first, so a full disk or a file-size limit fails before a byte of
// the old content is touched; then the text is written, the file cut to its
// length and flushed. A file system that cannot reserve room is written
// without.
bool WriteInPlace(int fd, const std::string& text) {
  if (!text.empty() && fallocate(fd, 0, 0, static_cast<off_t>(text.size())) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS)
    return false;
  return WriteAll(fd, text, 0) && ftruncate(fd, static_cast<off_t>(text.size())) == 0 && fsync(fd) == 0;
}

enum class TReplaced { Done, Failed, NoTempFile };

// Puts the text in place of `path` by a rename of a temporary file beside
// it. `old` describes the file it replaces (null for a new file): the new
// one takes its mode and group. NoTempFile when the temporary file cannot be
// made as it should be (the folder may not be written, the group cannot be
// kept); nothing is left behind then.
TReplaced ReplaceByRename(const std::string& path, const std::string& text, const struct stat* old) {
  const std::string temp = SaveTempNameOf(path);
  // A leftover of a save that was killed. Only the name is removed: a link
  // there is removed, never followed.
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return TReplaced::NoTempFile;
  if (old) {
    const bool kept = (old->st_gid == getegid() || fchown(fd, static_cast<uid_t>(-1), old->st_gid) == 0) &&
                      fchmod(fd, old->st_mode & 07777) == 0;
    if (!kept) {
      close(fd);
      unlink(temp.c_str());
      return TReplaced::NoTempFile;
    }
  }
  bool written = WriteAll(fd, text, 0) && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (!written || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return TReplaced::Failed;
  }
  SyncFolderOf(path);
  return TReplaced::Done;
}

// Writes through a symbolic link: the kernel follows it (and applies its
// rules on links in shared folders), and creates the file it names when
// there is none. Only a regular file is written; a device or a pipe behind
// the link is not even opened.
bool WriteThroughLink(const std::string& path, const std::string& text) {
  struct stat target {};
  if (stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) return false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && WriteInPlace(fd, text);
  ok = close(fd) == 0 && ok;
  return ok;
}

}  // namespace

std::string SaveTempNameOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  const std::string::size_type nameAt = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, nameAt) + "." + path.substr(nameAt) + ".new";
}

bool WriteFileSafely(const std::string& path, const std::string& text) {
  // A write past the process's file-size limit would otherwise end the
  // program (SIGXFSZ); ignored, it is a failed write like any other.
  std::signal(SIGXFSZ, SIG_IGN);
  struct stat entry {};
  if (lstat(path.c_str(), &entry) != 0)
    return errno == ENOENT && ReplaceByRename(path, text, nullptr) == TReplaced::Done;
  if (S_ISLNK(entry.st_mode)) return WriteThroughLink(path, text);
  if (!S_ISREG(entry.st_mode)) return false;

  // Whether the file may be written is the system's decision: a file that
  // cannot be opened for writing is left as it is.
  int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  // The rename keeps the file whole at every instant, but it makes a new
  // file: it may do so only where the new file is in every way the old one.
  if (st.st_nlink == 1 && st.st_uid == geteuid()) {
    const TReplaced replaced = ReplaceByRename(path, text, &st);
    if (replaced != TReplaced::NoTempFile) {
      close(fd);
      return replaced == TReplaced::Done;
    }
  }
  bool ok = WriteInPlace(fd, text);
  ok = close(fd) == 0 && ok;
  return ok;
}
