#include "platform/Files.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "platform/FilesTesting.h"
#include "platform/posix/FileSizeSignal.h"
#include "platform/posix/LockHolder.h"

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

// How many symbolic links one path may pass, as the kernel allows.
constexpr int kMostLinks = 40;

// How long a reader or a save waits in all for another program: for a
// lease to be given back, for another save's lock. A save holds its lock
// for a moment only, and a program that holds a lease gives it back when
// told to, so a longer wait means that something is stuck.
constexpr auto kWaitBound = std::chrono::seconds(2);
constexpr auto kWaitStep = std::chrono::milliseconds(10);

// An open file descriptor, closed when it goes.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : fd_(fd) {}
  TFd(TFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TFd& operator=(TFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~TFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the file (keeping errno) and takes `fd` in its place.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int err = errno;
      close(fd_);
      errno = err;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The same regular file as the one looked at.
bool SameFile(const struct stat& opened, const struct stat& seen) {
  return S_ISREG(opened.st_mode) && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino;
}

// Whether `name` in the folder `dir` still names the regular file `seen`.
bool IsNamed(int dir, const std::string& name, const struct stat& seen) {
  struct stat now {};
  return fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, seen);
}

// Opens `name` in the folder `dir` with `flags`, as the regular file that
// was looked at (`seen`), never following a link and never waiting for a
// pipe or a device; `opened` tells what it is now. Anything else opened
// there is closed at once, and errno is then ESTALE.
TFd OpenSeen(int dir, const std::string& name, int flags, const struct stat& seen, struct stat& opened) {
  TFd fd(openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd && (fstat(fd.get(), &opened) != 0 || !SameFile(opened, seen))) {
    fd.reset();
    errno = ESTALE;
  }
  return fd;
}

// Whether the group `gid` is the user's own: the group of the user's name
// that is the user's primary group, with no other member listed, as
// systems make it that give each user a group of their own (and then a
// umask of 002, so that the user's folders are group-writable).
bool IsUsersOwnGroup(gid_t gid) {
  passwd user {};
  passwd* foundUser = nullptr;
  char userBuffer[1024];
  if (getpwuid_r(geteuid(), &user, userBuffer, sizeof userBuffer, &foundUser) != 0 || !foundUser ||
      user.pw_gid != gid)
    return false;
  group own {};
  group* foundGroup = nullptr;
  char groupBuffer[4096];
  if (getgrgid_r(gid, &own, groupBuffer, sizeof groupBuffer, &foundGroup) != 0 || !foundGroup ||
      std::strcmp(own.gr_name, user.pw_name) != 0)
    return false;
  for (char** member = own.gr_mem; *member; ++member)
    if (std::strcmp(*member, user.pw_name) != 0) return false;
  return true;
}

// Whether a user other than this one and root may change the names in the
// folder `folder`: put a link there, or move one of the user's own links
// there from elsewhere. The folder's owner always may (the owner can change
// its mode at any time, and change the names of a sticky folder even
// then); a group other than the user's own, or all, may where they may
// write it and it is not sticky.
bool OthersMayChange(const struct stat& folder) {
  if (folder.st_uid != geteuid() && folder.st_uid != 0) return true;
  if (folder.st_mode & S_ISVTX) return false;
  return (folder.st_mode & S_IWOTH) || ((folder.st_mode & S_IWGRP) && !IsUsersOwnGroup(folder.st_gid));
}

// A user in words: the name where the system knows it, and the number.
std::string UserText(uid_t uid) {
  const std::string number = "uid " + std::to_string(uid);
  passwd entry {};
  passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name + (", " + number);
  return number;
}

TMessage LinkRefusedWhy(const TRefusedLink& link) {
  if (!link.inOpenFolder)
    return {N_("the symbolic link %1$s is another user's (%2$s), and is not followed"),
            {link.path, UserText(link.owner)}};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(link.folderMode));
  return {N_("the symbolic link %1$s stands in a folder that other users may change (its owner %2$s, mode %3$s), "
             "and is not followed"),
          {link.path, UserText(link.folderOwner), std::string(mode)}};
}

// Where a path leads, its symbolic links followed one at a time by this
// code, never by the system.
struct TPlace {
  enum TFound {
    There,        // something stands at the end of the chain: `seen`
    Missing,      // nothing stands there; its folder exists
    NoWay,        // a folder on the way cannot be passed: `error`
    LinkRefused,  // a link on the way may not be followed: `link`
  } found = NoWay;
  TFd folder;         // the folder where the chain ends (a path only)
  std::string name;   // the end's name in that folder
  std::string shown;  // the end's path, as far as it is known, for the log
  struct stat seen {};
  int error = 0;
  TRefusedLink link;
  bool viaLink = false;  // a link was followed on the way

  std::string Shown(const std::string& inFolder) const { return shown + "/" + inFolder; }
};

// Adds the names of `path` to `names`, in front or at the back, leaving out
// empty names and ".".
void AddNames(std::deque<std::string>& names, const std::string& path, bool inFront) {
  std::deque<std::string> added;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string name = path.substr(at, slash - at);
    if (!name.empty() && name != ".") added.push_back(name);
    at = slash + 1;
  }
  names.insert(inFront ? names.begin() : names.end(), added.begin(), added.end());
}

// Follows `path` from the current folder (or the root) one name at a time:
// each folder is entered as it is, never through a link, and each symbolic
// link is read and followed here, only when it is the user's or root's and
// stands where no other user may have put it: in any folder that others
// may change, a link is a trap, which would have the settings read from,
// or written into, a file of the user's that another user chose. What
// stands at the end is looked at without being opened.
TPlace Resolve(const std::string& path) {
  TPlace p;
  auto startAt = [&p](bool root) {
    p.folder = TFd(open(root ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    p.shown = root ? "" : ".";
    return static_cast<bool>(p.folder);
  };
  std::deque<std::string> left;
  AddNames(left, path, false);
  if (!startAt(path.starts_with('/'))) {
    p.error = errno;
    return p;
  }
  if (left.empty()) left.push_back(".");  // the folder itself
  for (int links = 0;;) {
    const std::string name = left.front();
    left.pop_front();
    const bool last = left.empty();
    if (name == ".." && !last) {
      TFd up(openat(p.folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) {
        p.error = errno;
        return p;
      }
      p.folder = std::move(up);
      const std::size_t slash = p.shown.rfind('/');
      if (slash != std::string::npos && p.shown.substr(slash + 1) != "..")
        p.shown.erase(slash);
      else if (p.shown != "")
        p.shown += "/..";
      continue;
    }
    // Opened as a place only: nothing behind it is opened, and a link is
    // the link itself. A name on the way is opened as a folder first, which
    // mounts what an automounter mounts there (a place alone does not); a
    // name that is no folder, a link say, is then opened as what it is.
    constexpr int kPlace = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    TFd at;
    if (!last) at = TFd(openat(p.folder.get(), name.c_str(), kPlace | O_DIRECTORY));
    if (!at && (last || errno == ENOTDIR)) at = TFd(openat(p.folder.get(), name.c_str(), kPlace));
    struct stat st {};
    if (!at || fstat(at.get(), &st) != 0) {
      if (errno == ENOENT && last) {
        p.found = TPlace::Missing;
        p.name = name;
      }
      p.error = errno;
      return p;
    }
    if (S_ISLNK(st.st_mode)) {
      struct stat folder {};
      if (fstat(p.folder.get(), &folder) != 0) {
        p.error = errno;
        return p;
      }
      const bool othersLink = st.st_uid != geteuid() && st.st_uid != 0;
      if (othersLink || OthersMayChange(folder)) {
        p.found = TPlace::LinkRefused;
        p.link = {p.Shown(name), st.st_uid, !othersLink, folder.st_uid, folder.st_mode & 07777};
        return p;
      }
      char target[PATH_MAX];
      const ssize_t length = readlinkat(at.get(), "", target, sizeof target);
      if (++links > kMostLinks || length < 0 || length == static_cast<ssize_t>(sizeof target)) {
        p.error = length < 0 ? errno : links > kMostLinks ? ELOOP : ENAMETOOLONG;
        return p;
      }
      const std::string to(target, static_cast<std::size_t>(length));
      if (to.starts_with('/') && !startAt(true)) {
        p.error = errno;
        return p;
      }
      AddNames(left, to, true);
      p.viaLink = true;
      if (left.empty()) left.push_back(".");  // a link to a folder ends there
      continue;
    }
    if (last) {
      p.found = TPlace::There;
      p.name = name;
      p.seen = st;
      return p;
    }
    if (!S_ISDIR(st.st_mode)) {
      p.error = ENOTDIR;
      return p;
    }
    p.folder = std::move(at);
    p.shown = p.Shown(name);
  }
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
  enum TFound {
    Opened,
    Missing,   // nothing at the end of the chain (`place` says where)
    NotAFile,  // `place.seen` is no regular file
    Refused,   // by the rule on links, a lease (`lease`), as read-only (`readOnly`) or by the system (`error`)
    Changed,   // it changed between the look and the opening: look again
  } found = Refused;
  TPlace place;
  TFd fd;
  struct stat st {};  // of the file opened
  int error = 0;
  bool lease = false;
  bool readOnly = false;
};

// A file made read-only on purpose, to keep a set of settings fixed: the
// user's own file without its owner's write permission, or one that nobody
// may write. Root, who may write any file, leaves it alone too.
bool ReadOnlyOnPurpose(const struct stat& file) {
  return (file.st_uid == geteuid() && !(file.st_mode & S_IWUSR)) || !(file.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH));
}

// One look at what `path` leads to, and an opening of it with `flags` only
// when it is a regular file, and for writing only when it is not read-only
// on purpose; what was opened is then checked to be what was looked at. An
// opening refused for a lease that another program holds is tried again
// while `waiting` allows.
TOpened OpenLooked(const std::string& path, int flags, TWaiting& waiting) {
  TOpened r;
  r.place = Resolve(path);
  switch (r.place.found) {
    case TPlace::Missing:
      r.found = TOpened::Missing;
      return r;
    case TPlace::NoWay:
      r.error = r.place.error;
      return r;
    case TPlace::LinkRefused:
      return r;
    case TPlace::There:
      break;
  }
  if (!S_ISREG(r.place.seen.st_mode)) {
    r.found = TOpened::NotAFile;
    return r;
  }
  if ((flags & O_ACCMODE) != O_RDONLY && ReadOnlyOnPurpose(r.place.seen)) {
    r.readOnly = true;
    return r;
  }
  Step(files_testing::TStep::Looked, path);
  while (!(r.fd = OpenSeen(r.place.folder.get(), r.place.name, flags, r.place.seen, r.st))) {
    const int err = errno;
    if (err == EWOULDBLOCK && waiting.Again()) continue;  // once the lease is given back
    r.lease = err == EWOULDBLOCK;
    // Gone, now a link, a pipe or a socket, or another file.
    const bool changed = err == ENOENT || err == ELOOP || err == ENXIO || err == ESTALE;
    r.found = changed ? TOpened::Changed : TOpened::Refused;
    r.error = err;
    return r;
  }
  r.found = TOpened::Opened;
  return r;
}

// Why a reader's opening was refused, in words for the user's log.
TMessage RefusedWhy(const TOpened& opened) {
  if (opened.place.found == TPlace::LinkRefused) return LinkRefusedWhy(opened.place.link);
  if (opened.lease) return N_("held by another program (a lease) that did not give it back");
  return ErrorMessage(opened.error);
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
  for (int look = 0; look < kLooks; ++look) {
    TOpened opened = OpenLooked(path, O_RDONLY, waiting);
    switch (opened.found) {
      case TOpened::Opened:
        fd_ = opened.fd.release();
        left_ = limit;
        return TOpen::Opened;
      case TOpened::Missing:
        return TOpen::Missing;
      case TOpened::NotAFile:
        why_ = N_("not a regular file");
        return TOpen::NotAFile;
      case TOpened::Refused:
        // No folder on the way, or links that go round: nothing there.
        if (opened.place.found == TPlace::NoWay &&
            (opened.error == ENOENT || opened.error == ENOTDIR || opened.error == ELOOP))
          return TOpen::Missing;
        why_ = RefusedWhy(opened);
        return TOpen::Refused;
      case TOpened::Changed:
        break;
    }
  }
  why_ = N_("replaced by another program at every look");
  return TOpen::NotAFile;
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
    if (n < 0) why_ = ErrorMessage(errno);
    return false;
  }
}

namespace {

using TKind = TSaveOutcome::TKind;

TSaveOutcome Outcome(TKind kind, int error = 0) {
  TSaveOutcome o;
  o.kind = kind;
  o.error = error;
  return o;
}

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
void SyncFolder(int folder) {
  const TFd dir(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) fsync(dir.get());
}

// A save's temporary files beside the file NAME are named
// ".NAME.rotokam-save-" and eight random letters and digits: a name of the
// saves' own, which no other file takes by chance (".NAME.new", say, may
// well be the user's), so that clearing the leftovers of killed saves
// never takes a file of the user's.
std::string TempPrefixOf(const std::string& name) { return "." + name + ".rotokam-save-"; }
constexpr std::size_t kTempRandomLetters = 8;

bool IsTempName(const std::string& name, const std::string& prefix) {
  return name.size() == prefix.size() + kTempRandomLetters && name.starts_with(prefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

std::string TempNameOf(const std::string& name) {
  static constexpr char kLetters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string temp = TempPrefixOf(name);
  for (std::size_t i = 0; i < kTempRandomLetters; ++i) temp += kLetters[arc4random_uniform(sizeof kLetters - 1)];
  return temp;
}

// Removes the temporary file `name` in the folder `dir` if no save owns it
// any more: a save holds its temporary file locked for as long as it runs,
// so one that can be locked was left by a save that was killed. Only a
// regular file is opened, and it is removed only while its name still
// stands for the file that was locked.
void ClearLeftover(int dir, const std::string& name) {
  struct stat seen {};
  if (fstatat(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) return;
  // Opened for writing where it may be: some network file systems lock
  // only a file open for writing.
  struct stat opened {};
  TFd fd = OpenSeen(dir, name, O_WRONLY, seen, opened);
  if (!fd && errno == EACCES) fd = OpenSeen(dir, name, O_RDONLY, seen, opened);
  if (fd && flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && IsNamed(dir, name, seen)) unlinkat(dir, name.c_str(), 0);
}

// Clears the leftovers of killed saves of the file at `at`, in its folder,
// where this save writes.
void ClearLeftovers(const TPlace& at) {
  const int listed = openat(at.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = listed < 0 ? nullptr : fdopendir(listed);
  if (!entries) {
    if (listed >= 0) close(listed);
    return;
  }
  const std::string prefix = TempPrefixOf(at.name);
  while (const dirent* entry = readdir(entries))
    if (IsTempName(entry->d_name, prefix)) ClearLeftover(at.folder.get(), entry->d_name);
  closedir(entries);
}

// A temporary file of this save in the folder of `at`, made with `mode`
// (less the umask) and locked: no other save can take it, and none clears
// it while this save runs. Its name in `temp`, what it is in `made`.
TFd MakeTempFile(const TPlace& at, mode_t mode, std::string& temp, struct stat& made) {
  for (int attempt = 0; attempt < kLooks; ++attempt) {
    temp = TempNameOf(at.name);
    TFd fd(openat(at.folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
      if (errno == EEXIST) continue;
      return fd;
    }
    // Between the creation and the lock another save may take the new file
    // for a leftover and remove it; then this save makes another. (On a
    // file system without locks no save can tell a leftover, and none is
    // cleared.)
    const bool locked = flock(fd.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    if (locked && fstat(fd.get(), &made) == 0 && IsNamed(at.folder.get(), temp, made)) return fd;
  }
  errno = EEXIST;
  return TFd();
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

// A save that gave up on the lock of `file`, with the process that holds
// it where the system tells it.
TSaveOutcome LockHeldOn(const struct stat& file) {
  TSaveOutcome o = Outcome(TKind::LockHeld);
  if (const std::optional<pid_t> holder = LockHolderOf(file.st_dev, file.st_ino)) o.holder = ProcessText(*holder);
  return o;
}

// Whether `path` still leads to the regular file `file`: what a save that
// waited for the file's lock asks before it writes.
bool StillLeadsTo(const std::string& path, const struct stat& file) {
  const TPlace now = Resolve(path);
  return now.found == TPlace::There && SameFile(now.seen, file);
}

// Puts the text at the end of the chain `at` by a rename of a temporary
// file of this save in the same folder. `old` is the open file it replaces
// (null where nothing stands there), whose lock it takes before the rename,
// so that it never renames over a save that is writing in place; a new
// file takes the name only while nothing stands there. The temporary file
// is made accessible to its owner alone and then takes the old file's
// access, so at no moment may anyone open it who could not open the old
// file. Nothing is left behind when the rename does not take effect, and
// the old file is as it was: NotMade then, with the reason, unless the file
// changed or its lock was not had. Once renamed, the name must hold the
// temporary file: in a folder that others may write, another program may
// have put a file of its own under the temporary name (Swapped).
TSaveOutcome ByRename(const std::string& path, const TPlace& at, const TOpened* old, const std::string& text,
                      TWaiting& waiting) {
  ClearLeftovers(at);
  std::string temp;
  struct stat made {};
  TFd fd = MakeTempFile(at, old ? 0600 : 0644, temp, made);
  if (!fd) return Outcome(TKind::NotMade, errno);
  const std::string shownTemp = at.Shown(temp);
  Step(files_testing::TStep::TempMade, shownTemp);
  const int folder = at.folder.get();
  // The temporary file's lock is held until the rename is done and looked
  // at: the name is this save's, and no other save renames over it before.
  const TSaveOutcome put = [&] {
    if (old && !TakeOver(at.Shown(at.name), old->fd.get(), old->st, shownTemp, fd.get()))
      return Outcome(TKind::NotMade, errno);
    if (!WriteAll(fd.get(), text, 0) || fsync(fd.get()) != 0) return Outcome(TKind::NotMade, errno);
    Step(files_testing::TStep::TempWritten, shownTemp);
    if (!old) {
      // Something came meanwhile: look at it. A file system that cannot
      // refuse to replace takes a plain rename.
      if (renameat2(folder, temp.c_str(), folder, at.name.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return Outcome(TKind::KeptChanging);
        if (errno != EINVAL || renameat(folder, temp.c_str(), folder, at.name.c_str()) != 0)
          return Outcome(TKind::NotMade, errno);
      }
    } else {
      if (!LockForWriting(old->fd.get(), path, waiting)) return LockHeldOn(old->st);
      if (!StillLeadsTo(path, old->st)) return Outcome(TKind::KeptChanging);
      if (renameat(folder, temp.c_str(), folder, at.name.c_str()) != 0) return Outcome(TKind::NotMade, errno);
    }
    return IsNamed(folder, at.name, made) ? Outcome(TKind::Saved) : Outcome(TKind::Swapped);
  }();
  // The temporary name goes where the save failed, while it names this
  // save's file (after a swap it names nothing, or another's).
  if (put.kind != TKind::Saved && IsNamed(folder, temp, made)) unlinkat(folder, temp.c_str(), 0);
  // The text was flushed before the rename: what closing might report no
  // longer changes what is in place.
  fd.reset();
  if (put.kind == TKind::Saved) SyncFolder(folder);
  return put;
}

// How far a save in place pads its text with blank lines: beyond that (or
// beyond the file-size limit), a longer old file, which no settings file
// is, keeps its tail after the blank lines until the cut.
constexpr off_t kMostPadding = 64 * 1024;

// The process's file-size limit: a write past it fails.
rlim_t FileSizeLimit() {
  rlimit limit {};
  return getrlimit(RLIMIT_FSIZE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}

// Writes the whole text over the open regular file `old`, which `path` led
// to when it was opened, once this save has the file's lock and the path
// still leads there. The room is reserved first without changing the size,
// so that a full disk or quota fails before a byte of the old content is
// touched. The text is written with blank lines after it up to the old
// length (CR LF pairs, and a lone CR where one byte is left), in one
// write, and the file is then cut to the text's length: a kill at any point
// leaves the old text, or the new one with only blank lines after it, which
// no reader takes for settings. A file system that cannot reserve room is
// written without. A cut that fails leaves the blank lines: SavedLonger.
TSaveOutcome InPlace(const std::string& path, const TOpened& old, const std::string& text, TWaiting& waiting) {
  const int fd = old.fd.get();
  const rlim_t limit = FileSizeLimit();
  if (limit != RLIM_INFINITY && text.size() > limit) return Outcome(TKind::NotWritten, EFBIG);
  if (!LockForWriting(fd, path, waiting)) return LockHeldOn(old.st);
  if (!StillLeadsTo(path, old.st)) return Outcome(TKind::KeptChanging);
  struct stat now {};
  if (fstat(fd, &now) != 0) return Outcome(TKind::NotWritten, errno);
  const off_t padTo =
      std::min(now.st_size, limit == RLIM_INFINITY ? kMostPadding : std::min<off_t>(kMostPadding, limit));
  const std::size_t pad = padTo > static_cast<off_t>(text.size()) ? padTo - text.size() : 0;
  std::string padded = text;
  for (std::size_t pair = 0; pair < pad / 2; ++pair) padded += "\r\n";
  if (pad % 2) padded += '\r';
  if (!padded.empty() && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(padded.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    return Outcome(TKind::NotWritten, errno);
  Step(files_testing::TStep::InPlaceReserved, path);
  if (!WriteAll(fd, padded, 0)) {
    TSaveOutcome failed = Outcome(TKind::NotWritten, errno);
    failed.partly = true;
    return failed;
  }
  Step(files_testing::TStep::InPlaceWritten, path);
  const bool cut = ftruncate(fd, static_cast<off_t>(text.size())) == 0;
  const int cutError = errno;
  if (cut) Step(files_testing::TStep::InPlaceCut, path);
  if (fsync(fd) != 0) return Outcome(TKind::NotFlushed, errno);
  return cut ? Outcome(TKind::Saved) : Outcome(TKind::SavedLonger, cutError);
}

// A save at what OpenLooked found.
TSaveOutcome SaveTo(const std::string& path, const TOpened& old, const std::string& text, TWaiting& waiting) {
  switch (old.found) {
    case TOpened::Missing:
      return ByRename(path, old.place, nullptr, text, waiting);
    case TOpened::NotAFile: {
      TSaveOutcome o = Outcome(TKind::NotAFile);
      o.mode = old.place.seen.st_mode;
      return o;
    }
    case TOpened::Changed:
      return Outcome(TKind::KeptChanging);
    case TOpened::Refused: {
      if (old.place.found == TPlace::LinkRefused) {
        TSaveOutcome o = Outcome(TKind::LinkRefused);
        o.link = old.place.link;
        return o;
      }
      if (old.place.found == TPlace::NoWay) return Outcome(TKind::NotReached, old.error);
      if (old.lease) return Outcome(TKind::LeaseKept);
      if (old.readOnly) return Outcome(TKind::ReadOnly);
      return Outcome(TKind::NotOpened, old.error);
    }
    case TOpened::Opened:
      break;
  }
  // The rename keeps the file whole at every instant, but it makes a new
  // file: it may do so only where the new file is in every way the old
  // one, which takes the old file's owner to make it, and a file that no
  // other name leads to. Where it cannot take effect (NotMade), the file is
  // written in place.
  if (old.st.st_nlink == 1 && old.st.st_uid == geteuid()) {
    TSaveOutcome renamed = ByRename(path, old.place, &old, text, waiting);
    if (renamed.kind != TKind::NotMade) return renamed;
  }
  return InPlace(path, old, text, waiting);
}

// One look at what `path` leads to, and a save there; KeptChanging when it
// changed in the meantime and must be looked at again.
TSaveOutcome SaveOnce(const std::string& path, const std::string& text, TWaiting& waiting) {
  // Look first: nothing but a regular file is ever opened. Whether it may
  // be written is the system's decision: a file that cannot be opened for
  // writing is left as it is.
  const TOpened old = OpenLooked(path, O_WRONLY, waiting);
  TSaveOutcome saved = SaveTo(path, old, text, waiting);
  if (old.place.viaLink && (old.place.found == TPlace::There || old.place.found == TPlace::Missing))
    saved.file = old.place.Shown(old.place.name);
  return saved;
}

// What stands in a file's place, in words.
TMessage TypeText(mode_t mode) {
  if (S_ISDIR(mode)) return N_("a folder");
  if (S_ISFIFO(mode)) return N_("a named pipe");
  if (S_ISCHR(mode) || S_ISBLK(mode)) return N_("a device");
  if (S_ISSOCK(mode)) return N_("a socket");
  return N_("something that is not a regular file");
}

}  // namespace

TMessages SaveFailureMessage(const std::string& path, const TSaveOutcome& o) {
  // What stopped the save, what the user can do, and what the file holds
  // now where that is worth saying.
  const char* head = N_("%1$s is not saved: %2$s.");
  TMessage cause, advice, note;
  switch (o.kind) {
    case TKind::Saved:
    case TKind::ReadOnly:
      return {};
    case TKind::SavedLonger:
      head = N_("%1$s is saved, but %2$s.");
      cause = N_("blank lines are left after the text, as the file could not be cut to its length");
      advice = N_("They do no harm.");
      break;
    case TKind::LinkRefused:
      cause = LinkRefusedWhy(o.link);
      advice = o.link.inOpenFolder
                   ? N_("Keep the link in a folder that only you may change, or put the file itself in its place.")
                   : N_("Remove the link if you did not put it there; a link of your own or of root's is followed.");
      break;
    case TKind::NotAFile:
      cause = {N_("%s stands in its place"), {TypeText(o.mode)}};
      advice = N_("Move it away, and the next save makes the file.");
      break;
    case TKind::NotReached:
      if (o.error == EACCES) {
        cause = N_("you may not enter its folder");
        advice = N_("The folder's owner can let you in, or start ROTOKAM in a folder of yours.");
      } else if (o.error == ELOOP) {
        cause = N_("more than 40 symbolic links lead to it");
        advice = N_("Point its link at the file itself.");
      } else if (o.error == ENOENT || o.error == ENOTDIR) {
        cause = N_("its folder is not there");
        advice = N_("Make the folder, or start ROTOKAM in one that is there.");
      } else {
        cause = N_("its folder cannot be reached");
        advice = N_("Check that the folder can be opened (a network share may be down).");
      }
      break;
    case TKind::NotOpened:
      if (o.error == EACCES) {
        cause = N_("you may not write it");
        advice = N_("Its owner can let you, or move it away.");
      } else if (o.error == EPERM) {
        cause = N_("the system keeps it from being changed (an immutable file, say)");
        advice = N_("Root can let it be changed again (chattr -i).");
      } else {
        cause = N_("it cannot be opened for writing");
        advice = N_("Check the file and the disk it is on.");
      }
      break;
    case TKind::NotMade:
      if (o.error == EACCES) {
        cause = N_("you may not make files in its folder");
        advice = N_("The folder's owner can let you, or start ROTOKAM in a folder of yours.");
      } else {
        cause = N_("it cannot be made");
        advice = N_("Check that files can be made in its folder.");
      }
      break;
    case TKind::NotWritten:
      cause = N_("it cannot be written");
      advice = N_("Check the disk it is on.");
      note = o.partly ? N_("It may hold part of the new text.") : N_("It keeps what it held.");
      break;
    case TKind::NotFlushed:
      head = N_("%1$s may not be saved: %2$s.");
      cause = N_("the text was written, but the disk reported an error when it was flushed");
      advice = N_("Have the disk checked.");
      break;
    case TKind::LockHeld:
      cause = {N_("%s holds a lock on it, and did not let it go within two seconds"),
               {o.holder.Empty() ? TMessage(N_("another program")) : o.holder}};
      advice = N_("Close that program; until then the settings cannot be saved.");
      break;
    case TKind::LeaseKept:
      cause =
          N_("another program (a file server such as Samba) holds it under a lease and did not give it back within two "
          "seconds");
      advice = N_("Close the file where it is open over the network.");
      break;
    case TKind::KeptChanging:
      cause = N_("other programs replaced it at every look");
      advice = N_("Stop the program that keeps replacing it (a synchronising tool, say).");
      break;
    case TKind::Swapped:
      cause = N_("another program put a file of its own in the place of the new settings as they were saved, and that "
              "file is there now");
      advice = N_("See who else may write in its folder.");
      break;
  }
  // An error that a save may meet at any step tells more than the step; a
  // flush that failed says what it did, with the error's advice.
  static constexpr struct {
    int error;
    const char* cause;
    const char* advice;
  } kAnywhere[] = {
      {ENOSPC, N_("no room is left on its disk"), N_("Free some room there.")},
      {EDQUOT, N_("your disk quota is used up"), N_("Remove some of your files there.")},
      {EFBIG, N_("it would go past the file-size limit of the process"), N_("Raise the limit (ulimit -f).")},
      {EROFS, N_("its file system is mounted read-only"), N_("Mount it for writing.")},
      {EIO, N_("the disk reported an error"), N_("Have the disk checked.")},
  };
  for (const auto& anywhere : kAnywhere) {
    if (anywhere.error != o.error || o.kind == TKind::SavedLonger) continue;
    if (o.kind != TKind::NotFlushed) cause = anywhere.cause;
    advice = anywhere.advice;
  }
  const TMessage subject = o.file.empty() ? TMessage(path) : TMessage(N_("%1$s (a link to %2$s)"), {path, o.file});
  // The system's own words for the error, as they are in every language.
  if (o.error) cause = {N_("%1$s (%2$s)"), {cause, std::string(strerrordesc_np(o.error) ? strerrordesc_np(o.error) : "")}};
  return {{head, {subject, cause}}, advice, note};
}

bool WriteFileSafely(const std::string& path, const std::string& text, const TSaveOptions& options) {
  TFileSizeSignalIgnored fileSizeSignal;
  TWaiting waiting(options.beforeWaiting);
  TSaveOutcome outcome = Outcome(TKind::KeptChanging);
  for (int look = 0; look < kLooks && outcome.kind == TKind::KeptChanging; ++look) {
    outcome = SaveOnce(path, text, waiting);
  }
  if (options.outcome) *options.outcome = outcome;
  return outcome.kind == TKind::Saved || outcome.kind == TKind::SavedLonger;
}
