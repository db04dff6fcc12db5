#include "platform/Files.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>

#include "platform/FilesTesting.h"
#include "platform/posix/FileSizeSignal.h"

namespace {

files_testing::TStepHook& StepHook() {
  static files_testing::TStepHook hook;
  return hook;
}

files_testing::TRead& ReadHook() {
  static files_testing::TRead hook;
  return hook;
}

void Step(files_testing::TStep step, const std::string& path) {
  if (StepHook()) StepHook()(step, path);
}

ssize_t ReadSome(int fd, void* buffer, std::size_t size) {
  if (ReadHook()) return ReadHook()(fd, buffer, size);
  return read(fd, buffer, size);
}

// How often a reader or a save looks again when what it opened is not what
// it looked at (another program replaced the file in between).
constexpr int kLooks = 3;

// The same regular file as the one looked at.
bool SameFile(const struct stat& opened, const struct stat& seen) {
  return S_ISREG(opened.st_mode) && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino;
}

// An error of an opening that follows a look: the thing at the path has
// changed since (gone, now a link, a pipe or a socket), so look again.
bool ChangedSinceLooked(int err) { return err == ENOENT || err == ELOOP || err == ENXIO || err == ENOTDIR; }

}  // namespace

namespace files_testing {

void SetStepHook(TStepHook hook) { StepHook() = std::move(hook); }
void SetRead(TRead read) { ReadHook() = std::move(read); }

}  // namespace files_testing

TFileReader::~TFileReader() {
  if (fd_ >= 0) close(fd_);
}

TFileReader::TOpen TFileReader::Open(const std::string& path, std::size_t limit) {
  for (int look = 0; look < kLooks; ++look) {
    // Look first: only a regular file is ever opened.
    struct stat seen {};
    if (lstat(path.c_str(), &seen) != 0)
      return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? TOpen::Missing : TOpen::Refused;
    const bool link = S_ISLNK(seen.st_mode);
    if (link && stat(path.c_str(), &seen) != 0)
      return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? TOpen::Missing : TOpen::Refused;
    if (!S_ISREG(seen.st_mode)) return TOpen::NotAFile;
    Step(files_testing::TStep::Looked, path);
    // A file that was no link when looked at is opened only if it still is
    // none.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
    if (fd < 0) {
      if (ChangedSinceLooked(errno)) continue;
      return TOpen::Refused;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && SameFile(st, seen)) {
      fd_ = fd;
      left_ = limit;
      return TOpen::Opened;
    }
    close(fd);
  }
  return TOpen::NotAFile;  // it changed at every look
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
    // At the limit, one byte more tells whether the file went on.
    char probe;
    ssize_t n = left_ == 0 ? ReadSome(fd_, &probe, 1) : ReadSome(fd_, buf_, std::min(sizeof buf_, left_));
    if (n < 0 && errno == EINTR) continue;
    if (left_ == 0) {
      cut_ = n > 0;
      state_ = kEnd;
      return false;
    }
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      left_ -= len_;
      return true;
    }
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

std::string NameOf(const std::string& file) {
  const std::string::size_type slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// Flushes the folder's entry of a renamed file; the save counts even if the
// folder cannot be flushed.
void SyncFolderOf(const std::string& file) {
  int dir = open(FolderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  fsync(dir);
  close(dir);
}

// A save's temporary files beside `file` are named ".NAME.new." and eight
// random letters and digits; ".NAME.new" alone is the one name that earlier
// versions used.
std::string TempPrefixOf(const std::string& file) { return "." + NameOf(file) + ".new"; }
constexpr std::size_t kTempRandomLetters = 8;

bool IsTempName(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = name.substr(prefix.size());
  if (rest.empty()) return true;
  return rest.size() == 1 + kTempRandomLetters && rest[0] == '.' &&
         std::all_of(rest.begin() + 1, rest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

std::string RandomLetters() {
  static constexpr char kLetters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  unsigned char bytes[kTempRandomLetters];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No randomness yet (early at boot): the process and the clock differ
    // between two saves as well; the creation refuses a name in use anyway.
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long seed = static_cast<unsigned long long>(now.tv_nsec) ^
                              (static_cast<unsigned long long>(getpid()) << 32) ^
                              static_cast<unsigned long long>(now.tv_sec);
    for (unsigned char& b : bytes) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  std::string letters;
  for (unsigned char b : bytes) letters += kLetters[b % (sizeof kLetters - 1)];
  return letters;
}

// Removes the temporary file `name` in the folder `dir` if no save owns it
// any more: a save holds its temporary file locked for as long as it runs,
// so one that can be locked was left by a save that was killed. Only a
// regular file is opened, and it is removed only while its name still
// stands for the file that was locked.
void ClearLeftover(int dir, const char* name) {
  struct stat seen {};
  if (fstatat(dir, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) return;
  // Opened for writing where it may be: some network file systems lock
  // only a file open for writing.
  int fd = openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {}, now {};
  if (fstat(fd, &st) == 0 && SameFile(st, seen) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, st))
    unlinkat(dir, name, 0);
  close(fd);
}

// Clears the leftovers of killed saves of `file`.
void ClearLeftovers(const std::string& file) {
  const int dir = open(FolderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const int listed = dup(dir);
  DIR* entries = listed < 0 ? nullptr : fdopendir(listed);
  if (!entries) {
    if (listed >= 0) close(listed);
    close(dir);
    return;
  }
  const std::string prefix = TempPrefixOf(file);
  while (const dirent* entry = readdir(entries))
    if (IsTempName(entry->d_name, prefix)) ClearLeftover(dir, entry->d_name);
  closedir(entries);
  close(dir);
}

// A temporary file of this save beside `file`, made with `mode` (less the
// umask) and locked: no other save can take it, and none clears it while
// this save runs. -1 when none can be made.
int MakeTempFile(const std::string& file, mode_t mode, std::string& temp) {
  const std::string base = FolderOf(file) + "/" + TempPrefixOf(file) + ".";
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = base + RandomLetters();
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // Between the creation and the lock another save may take the new file
    // for a leftover and remove it; then this save makes another. (On a
    // file system without locks no save can tell a leftover, and none is
    // cleared.)
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      close(fd);
      continue;
    }
    struct stat st {}, now {};
    if (fstat(fd, &st) == 0 && lstat(temp.c_str(), &now) == 0 && SameFile(now, st)) return fd;
    close(fd);
  }
  return -1;
}

// Gives the new file `fd` the group, mode, access list and extended
// attributes of the old file `old` (described by `oldStat`). False when one
// of them cannot be given.
bool TakeOver(const std::string& path, int old, const struct stat& oldStat, const std::string& temp, int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (st.st_gid != oldStat.st_gid && fchown(fd, static_cast<uid_t>(-1), oldStat.st_gid) != 0) return false;
  // The access list carries the mode's permission bits; the set-id and
  // sticky bits are set by the mode alone.
  if (perm_copy_fd(path.c_str(), old, temp.c_str(), fd, nullptr) != 0) return false;
  if (fstat(fd, &st) != 0) return false;
  if ((st.st_mode & 07777) != (oldStat.st_mode & 07777) && fchmod(fd, oldStat.st_mode & 07777) != 0) return false;
  if (attr_copy_fd(path.c_str(), old, temp.c_str(), fd, nullptr, nullptr) != 0) return false;
  return fstat(fd, &st) == 0 && (st.st_mode & 07777) == (oldStat.st_mode & 07777) && st.st_gid == oldStat.st_gid;
}

enum class TReplaced { Done, Failed, NoTempFile };

// Puts the text in place of `path` by a rename of a temporary file of this
// save beside it. `old` is the open file it replaces, described by
// `oldStat` (-1 and null for a new file). The temporary file is made
// accessible to its owner alone and then takes the old file's access, so
// at no moment may anyone open it who could not open the old file.
// NoTempFile when the temporary file cannot be made as it should be
// (the folder may not be written, the group, access list or an attribute
// cannot be kept); nothing is left behind then.
TReplaced ReplaceByRename(const std::string& path, const std::string& text, int old, const struct stat* oldStat) {
  ClearLeftovers(path);
  std::string temp;
  const int fd = MakeTempFile(path, oldStat ? 0600 : 0644, temp);
  if (fd < 0) return TReplaced::NoTempFile;
  Step(files_testing::TStep::TempMade, temp);
  if (oldStat && !TakeOver(path, old, *oldStat, temp, fd)) {
    unlink(temp.c_str());
    close(fd);
    return TReplaced::NoTempFile;
  }
  if (!WriteAll(fd, text, 0) || fsync(fd) != 0) {
    unlink(temp.c_str());
    close(fd);
    return TReplaced::Failed;
  }
  Step(files_testing::TStep::TempWritten, temp);
  // The lock is held until the rename is done: the name is this save's.
  const bool renamed = rename(temp.c_str(), path.c_str()) == 0;
  if (!renamed) unlink(temp.c_str());
  const bool closed = close(fd) == 0;
  if (!renamed || !closed) return TReplaced::Failed;
  SyncFolderOf(path);
  return TReplaced::Done;
}

// Takes the file's lock, so that two saves in place write one after the
// other; a save holds it for a moment only, so one that waits long is
// stuck behind something else and gives up. A file system without locks is
// written without.
bool LockForWriting(int fd, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool told = false;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return true;
    if (!told) {
      Step(files_testing::TStep::InPlaceBusy, path);
      told = true;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Writes the whole text over an open regular file. The room for the text is
// reserved first, so a full disk or a file-size limit fails before a byte of
// the old content is touched (a file already longer than the limit has the
// room, but the limit still stops a write past it); then the text is
// written, the file cut to its length and flushed. A file system that
// cannot reserve room is written without.
bool WriteInPlace(int fd, const std::string& path, const std::string& text) {
  rlimit fileSize {};
  if (getrlimit(RLIMIT_FSIZE, &fileSize) == 0 && fileSize.rlim_cur != RLIM_INFINITY &&
      text.size() > fileSize.rlim_cur)
    return false;
  if (!LockForWriting(fd, path)) return false;
  if (!text.empty() && fallocate(fd, 0, 0, static_cast<off_t>(text.size())) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS)
    return false;
  if (!WriteAll(fd, text, 0)) return false;
  Step(files_testing::TStep::InPlaceWritten, path);
  return ftruncate(fd, static_cast<off_t>(text.size())) == 0 && fsync(fd) == 0;
}

// Writes through a symbolic link: the kernel follows it (and applies its
// rules on links in shared folders), and creates the file it names when
// there is none. What the link leads to is looked at first, and only a
// regular file is opened; a device or a pipe behind the link is not even
// opened.
bool WriteThroughLink(const std::string& path, const std::string& text) {
  for (int look = 0; look < kLooks; ++look) {
    struct stat seen {};
    const bool there = stat(path.c_str(), &seen) == 0;
    if (!there && errno != ENOENT) return false;
    if (there && !S_ISREG(seen.st_mode)) return false;
    Step(files_testing::TStep::Looked, path);
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (there ? 0 : O_CREAT), 0644);
    if (fd < 0) {
      if (ChangedSinceLooked(errno)) continue;
      return false;
    }
    // A file the link led to must still be the one looked at; one that the
    // opening made is new.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (there && !SameFile(st, seen))) {
      close(fd);
      continue;
    }
    bool ok = WriteInPlace(fd, path, text);
    ok = close(fd) == 0 && ok;
    return ok;
  }
  return false;
}

enum class TWritten { Done, Failed, Changed };

// Writes over the regular file at `path` (no link) that `entry` describes;
// Changed when another file stands there by the time it is opened.
TWritten WriteRegularFile(const std::string& path, const std::string& text, const struct stat& entry) {
  Step(files_testing::TStep::Looked, path);
  // Whether the file may be written is the system's decision: a file that
  // cannot be opened for writing is left as it is.
  const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ChangedSinceLooked(errno) ? TWritten::Changed : TWritten::Failed;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !SameFile(st, entry)) {
    close(fd);
    return TWritten::Changed;
  }
  // The rename keeps the file whole at every instant, but it makes a new
  // file: it may do so only where the new file is in every way the old one,
  // which takes the old file's owner to make it.
  if (st.st_nlink == 1 && st.st_uid == geteuid()) {
    const TReplaced replaced = ReplaceByRename(path, text, fd, &st);
    if (replaced != TReplaced::NoTempFile) {
      close(fd);
      return replaced == TReplaced::Done ? TWritten::Done : TWritten::Failed;
    }
  }
  bool ok = WriteInPlace(fd, path, text);
  ok = close(fd) == 0 && ok;
  return ok ? TWritten::Done : TWritten::Failed;
}

}  // namespace

bool WriteFileSafely(const std::string& path, const std::string& text) {
  TFileSizeSignalIgnored fileSizeSignal;
  for (int look = 0; look < kLooks; ++look) {
    // Look first: nothing but a regular file is ever opened.
    struct stat entry {};
    if (lstat(path.c_str(), &entry) != 0)
      return errno == ENOENT && ReplaceByRename(path, text, -1, nullptr) == TReplaced::Done;
    if (S_ISLNK(entry.st_mode)) return WriteThroughLink(path, text);
    if (!S_ISREG(entry.st_mode)) return false;
    const TWritten written = WriteRegularFile(path, text, entry);
    if (written != TWritten::Changed) return written == TWritten::Done;
  }
  return false;  // it changed at every look
}
