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
#include <cstring>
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

// How long a reader or a save waits in all for another program: for a
// lease to be given back, for another save's lock. A save holds its lock
// for a moment only, and a program that holds a lease gives it back when
// told to, so a longer wait means that something is stuck.
constexpr auto kWaitBound = std::chrono::seconds(2);
constexpr auto kWaitStep = std::chrono::milliseconds(10);

// The same regular file as the one looked at.
bool SameFile(const struct stat& opened, const struct stat& seen) {
  return S_ISREG(opened.st_mode) && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino;
}

// An error of an opening that follows a look: the thing at the path has
// changed since (gone, now a link, a pipe or a socket), so look again.
bool ChangedSinceLooked(int err) { return err == ENOENT || err == ELOOP || err == ENXIO || err == ENOTDIR; }

// An error of a look that means there is nothing at the path.
bool NothingThere(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

std::string FolderOf(const std::string& file) {
  const std::string::size_type slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return file.substr(0, slash == 0 ? 1 : slash);
}

std::string NameOf(const std::string& file) {
  const std::string::size_type slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// Whether the link at `path`, which belongs to `owner`, may be followed:
// only a link of the user's own, of root's or of the folder's owner. In a
// folder that others may write (a group's shared folder, /tmp), another
// user's link is a trap: it would have the settings read from, or written
// into, a file of the user's that the link's owner chose.
bool MayFollowLink(const std::string& path, uid_t owner) {
  if (owner == geteuid() || owner == 0) return true;
  struct stat folder {};
  return stat(FolderOf(path).c_str(), &folder) == 0 && folder.st_uid == owner;
}

std::string ForeignLinkWhy(uid_t owner) {
  return "a symbolic link of another user's (uid " + std::to_string(owner) + "), which is not followed";
}

// The waits of one reading or one save, which share one bound.
class TWaiting {
 public:
  explicit TWaiting(std::function<void()> before = nullptr) : before_(std::move(before)) {}
  // Waits a moment for another program; false once the bound has passed.
  // The first call tells the caller and comes back at once.
  bool Again() {
    const auto now = std::chrono::steady_clock::now();
    if (!started_) {
      started_ = true;
      deadline_ = now + kWaitBound;
      if (before_) before_();
      return true;
    }
    if (now >= deadline_) return false;
    std::this_thread::sleep_for(kWaitStep);
    return true;
  }

 private:
  std::function<void()> before_;
  bool started_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

// A regular file opened by OpenLooked.
struct TOpened {
  enum TFound { Opened, Missing, NotAFile, Refused } found = Missing;
  int fd = -1;
  struct stat st {};         // of the file opened
  bool viaLink = false;      // the path is a link, followed
  bool foreignLink = false;  // Refused: the path is another user's link
  std::string why;           // why it was not opened, for the user's log
};

// Looks at what stands at `path` and opens it with `flags` only when it is
// a regular file, or a link that may be followed to one; what was opened is
// then checked to be what was looked at, and a thing that was replaced or
// removed meanwhile is looked at again. A file that was no link when it was
// looked at is opened only if it still is none. With `createBehindLink`, a
// link that may be followed and names nothing has the file it names
// created. An opening refused for a lease another program holds is tried
// again while `waiting` allows.
TOpened OpenLooked(const std::string& path, int flags, TWaiting& waiting, bool createBehindLink = false) {
  TOpened r;
  for (int look = 0; look < kLooks;) {
    r = TOpened{};
    struct stat seen {};
    if (lstat(path.c_str(), &seen) != 0) {
      if (NothingThere(errno)) return r;
      r.found = TOpened::Refused;
      r.why = std::strerror(errno);
      return r;
    }
    r.viaLink = S_ISLNK(seen.st_mode);
    bool there = true;
    if (r.viaLink) {
      if (!MayFollowLink(path, seen.st_uid)) {
        r.found = TOpened::Refused;
        r.foreignLink = true;
        r.why = ForeignLinkWhy(seen.st_uid);
        return r;
      }
      if (stat(path.c_str(), &seen) != 0) {
        const int err = errno;
        if (!NothingThere(err)) {
          r.found = TOpened::Refused;
          r.why = std::strerror(err);
          return r;
        }
        if (!createBehindLink) return r;
        there = false;
      }
    }
    if (there && !S_ISREG(seen.st_mode)) {
      r.found = TOpened::NotAFile;
      r.why = "not a regular file";
      return r;
    }
    Step(files_testing::TStep::Looked, path);
    const int how = flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (r.viaLink ? 0 : O_NOFOLLOW) | (there ? 0 : O_CREAT);
    const int fd = open(path.c_str(), how, 0644);
    if (fd < 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) {
        if (waiting.Again()) continue;  // the same look, once the lease is given back
        r.found = TOpened::Refused;
        r.why = "held by another program (a lease) that did not give it back";
        return r;
      }
      ++look;
      if (ChangedSinceLooked(err)) continue;
      r.found = TOpened::Refused;
      r.why = std::strerror(err);
      return r;
    }
    ++look;
    // A file the opening made through a link is new; any other must still
    // be the one looked at.
    if (fstat(fd, &r.st) == 0 && S_ISREG(r.st.st_mode) && (!there || SameFile(r.st, seen))) {
      r.found = TOpened::Opened;
      r.fd = fd;
      return r;
    }
    close(fd);
  }
  r.found = TOpened::NotAFile;
  r.why = "replaced by another program at every look";
  return r;
}

}  // namespace

namespace files_testing {

void SetStepHook(TStepHook hook) { StepHook() = std::move(hook); }
void SetRead(TRead read) { ReadHook() = std::move(read); }

}  // namespace files_testing

TFileReader::~TFileReader() {
  if (fd_ >= 0) close(fd_);
}

TFileReader::TOpen TFileReader::Open(const std::string& path, std::size_t limit) {
  TWaiting waiting;
  const TOpened opened = OpenLooked(path, O_RDONLY, waiting);
  why_ = opened.why;
  switch (opened.found) {
    case TOpened::Opened:
      fd_ = opened.fd;
      left_ = limit;
      return TOpen::Opened;
    case TOpened::Missing:
      return TOpen::Missing;
    case TOpened::NotAFile:
      return TOpen::NotAFile;
    case TOpened::Refused:
      break;
  }
  return TOpen::Refused;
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
    if (n < 0) why_ = std::strerror(errno);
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

// Takes the file's lock, so that two saves of one file write one after the
// other; a save holds it for a moment only, so one that waits long is stuck
// behind something else and gives up (false). A file system without locks
// is written without.
bool LockForWriting(int fd, const std::string& path, TWaiting& waiting) {
  bool told = false;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return true;
    if (!waiting.Again()) return false;
    if (!told) {
      Step(files_testing::TStep::LockBusy, path);
      told = true;
    }
  }
  return true;
}

// Puts the text in place of `path` by a rename of a temporary file of this
// save beside it. `old` is the open file it replaces (null for a new file),
// whose lock it takes before the rename, so that it never renames over a
// save that is writing in place. The temporary file is made accessible to
// its owner alone and then takes the old file's access, so at no moment may
// anyone open it who could not open the old file. False when the rename
// did not take effect, for whatever reason; then nothing is left behind,
// and the old file is as it was.
bool ReplaceByRename(const std::string& path, const std::string& text, const TOpened* old, TWaiting& waiting) {
  ClearLeftovers(path);
  std::string temp;
  const int fd = MakeTempFile(path, old ? 0600 : 0644, temp);
  if (fd < 0) return false;
  Step(files_testing::TStep::TempMade, temp);
  // The temporary file's lock is held until the rename is done: the name
  // is this save's.
  auto put = [&] {
    if (old && !TakeOver(path, old->fd, old->st, temp, fd)) return false;
    if (!WriteAll(fd, text, 0) || fsync(fd) != 0) return false;
    Step(files_testing::TStep::TempWritten, temp);
    if (old && !LockForWriting(old->fd, path, waiting)) return false;
    return rename(temp.c_str(), path.c_str()) == 0;
  };
  const bool renamed = put();
  if (!renamed) unlink(temp.c_str());
  // The text was flushed before the rename: what closing might report no
  // longer changes what is in place.
  close(fd);
  if (renamed) SyncFolderOf(path);
  return renamed;
}

enum class TWritten { Done, Failed, Changed };

// Whether `path` still names the open file `file` as it did when it was
// opened (through the same kind of entry, a link or none).
bool StillNamed(const std::string& path, const TOpened& file) {
  struct stat now {};
  if (lstat(path.c_str(), &now) != 0 || S_ISLNK(now.st_mode) != file.viaLink) return false;
  if (file.viaLink && (!MayFollowLink(path, now.st_uid) || stat(path.c_str(), &now) != 0)) return false;
  return SameFile(now, file.st);
}

// Writes the whole text over the open regular file `file`, which `path`
// named when it was opened. The room for the text is reserved first, so a
// full disk or a file-size limit fails before a byte of the old content is
// touched (a file already longer than the limit has the room, but the limit
// still stops a write past it); then the text is written, the file cut to
// its length and flushed. A file system that cannot reserve room is written
// without. Changed when, by the time this save has the file's lock,
// another save has put another file at the path.
TWritten WriteInPlace(const TOpened& file, const std::string& path, const std::string& text, TWaiting& waiting) {
  rlimit fileSize {};
  if (getrlimit(RLIMIT_FSIZE, &fileSize) == 0 && fileSize.rlim_cur != RLIM_INFINITY &&
      text.size() > fileSize.rlim_cur)
    return TWritten::Failed;
  if (!LockForWriting(file.fd, path, waiting)) return TWritten::Failed;
  if (!StillNamed(path, file)) return TWritten::Changed;
  const int fd = file.fd;
  if (!text.empty() && fallocate(fd, 0, 0, static_cast<off_t>(text.size())) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS)
    return TWritten::Failed;
  if (!WriteAll(fd, text, 0)) return TWritten::Failed;
  Step(files_testing::TStep::InPlaceWritten, path);
  return ftruncate(fd, static_cast<off_t>(text.size())) == 0 && fsync(fd) == 0 ? TWritten::Done : TWritten::Failed;
}

}  // namespace

bool WriteFileSafely(const std::string& path, const std::string& text, const TSaveOptions& options) {
  TFileSizeSignalIgnored fileSizeSignal;
  TWaiting waiting(options.beforeWaiting);
  for (int look = 0; look < kLooks; ++look) {
    // Look first: nothing but a regular file is ever opened. Whether it may
    // be written is the system's decision: a file that cannot be opened for
    // writing is left as it is.
    const TOpened old = OpenLooked(path, O_WRONLY, waiting, true);
    switch (old.found) {
      case TOpened::Missing:
        return ReplaceByRename(path, text, nullptr, waiting);
      case TOpened::NotAFile:
        return false;
      case TOpened::Refused:
        if (old.foreignLink && options.refusal) *options.refusal = old.why;
        return false;
      case TOpened::Opened:
        break;
    }
    // The rename keeps the file whole at every instant, but it makes a new
    // file: it may do so only where the new file is in every way the old
    // one, which takes the old file's owner to make it, and a file that no
    // other name or link leads to. Where it does not take effect, the file
    // is written in place.
    const bool replaceable = !old.viaLink && old.st.st_nlink == 1 && old.st.st_uid == geteuid();
    TWritten written = TWritten::Done;
    if (!replaceable || !ReplaceByRename(path, text, &old, waiting)) written = WriteInPlace(old, path, text, waiting);
    const bool closed = close(old.fd) == 0;
    if (written != TWritten::Changed) return written == TWritten::Done && closed;
  }
  return false;  // it changed at every look
}
