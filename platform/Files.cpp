#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

TFileReader::~TFileReader() {
  if (fd_ >= 0) close(fd_);
}

bool TFileReader::Open(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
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
  for (;;) {
    ssize_t n = read(fd_, buf_, sizeof buf_);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    state_ = n == 0 ? kEnd : kError;
    return false;
  }
}

namespace {

// Writes all of `text` to `fd`, going on after partial writes.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The file that is replaced: `path` itself or, for a symbolic link, the
// file it points to.
std::string ReplacedFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return path;  // a dangling link: the rename replaces it
  std::string target = resolved;
  std::free(resolved);
  return target;
}

void TakeOverAccess(int fd, const std::string& target) {
  struct stat st {};
  if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_uid != geteuid() || st.st_gid != getegid()) {
      // Only root may give the file away; a failure keeps our own owner.
      [[maybe_unused]] int ignored = fchown(fd, st.st_uid, st.st_gid);
    }
    fchmod(fd, st.st_mode & 07777);
    return;
  }
  // The umask can only be read by setting it; it is put straight back.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, static_cast<mode_t>(0644 & ~mask));
}

// Flushes the folder's entry of the renamed file; the save counts even if
// the folder cannot be flushed.
void SyncFolderOf(const std::string& file) {
  std::string::size_type slash = file.rfind('/');
  std::string folder = slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  fsync(dir);
  close(dir);
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::string& text) {
  // A write past the process's file-size limit would otherwise end the
  // program (SIGXFSZ) with the temporary file left behind; ignored, it is a
  // failed write like any other.
  std::signal(SIGXFSZ, SIG_IGN);
  const std::string target = ReplacedFile(path);
  std::string temp = target + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  TakeOverAccess(fd, target);
  bool written = WriteAll(fd, text) && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (!written || rename(temp.c_str(), target.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  SyncFolderOf(target);
  return true;
}
