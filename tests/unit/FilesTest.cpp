// Files as the program meets them in the user's folders: what a save does
// to each kind of thing that may stand at the file's place, as an ordinary
// user (root ignores file modes, so the saves run with root's privileges
// dropped), what it keeps of the file it replaces, two saves at once in two
// processes, and what the reader opens.
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/inotify.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/FilesTesting.h"
#include "tests/unit/FileBytes.h"
#include "tests/unit/LeaseHolder.h"
#include "tests/unit/OpenWatch.h"

// The reader's results by name in a failure's message.
void PrintTo(TFileReader::TOpen open, std::ostream* os) {
  constexpr const char* kNames[] = {"Opened", "Missing", "NotAFile", "Refused"};
  *os << kNames[static_cast<int>(open)];
}

namespace {

namespace fs = std::filesystem;
using files_testing::TStep;

// The user the saves run as: "nobody" when the tests run as root, else the
// user running them.
constexpr uid_t kNobody = 65534;
bool AsRoot() { return geteuid() == 0; }
uid_t User() { return AsRoot() ? kNobody : geteuid(); }
gid_t Group() { return AsRoot() ? kNobody : getegid(); }

// Gives a path to the user the saves run as (without following a link).
void GiveToUser(const fs::path& path) {
  if (AsRoot()) {
    ASSERT_EQ(lchown(path.c_str(), User(), Group()), 0) << path;
  }
}

// In a child process: becomes the user `uid` in the group `gid`. False when
// that fails.
bool BecomeId(uid_t uid, gid_t gid) {
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

// In a child process: becomes the user the saves run as.
bool BecomeUser() { return !AsRoot() || BecomeId(kNobody, kNobody); }

// Checks how a child process that saves ended: 0 (saved) or 1 (not saved),
// never by a signal. True when it saved.
bool Saved(int status) {
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1)
      << (WIFSIGNALED(status) ? "the save ended the process by signal " + std::to_string(WTERMSIG(status))
                              : "the child failed to set up: " + std::to_string(status));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `fn` in a child process as the unprivileged user; true when it
// returned true. `limitBytes` > 0 also sets a file-size limit there, with
// the limit's signal as a new process has it (it would end the process).
bool RunAsUser(const std::function<bool()>& fn, rlim_t limitBytes = 0) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!BecomeUser()) _exit(3);
    if (limitBytes > 0) {
      rlimit small{limitBytes, limitBytes};
      if (setrlimit(RLIMIT_FSIZE, &small) != 0 || signal(SIGXFSZ, SIG_DFL) == SIG_ERR) _exit(4);
    }
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return Saved(status);
}

// Runs `fn` in a child process as the unprivileged user, and gives back
// what it tells.
std::string AskAsUser(const std::function<std::string()>& fn) {
  int answer[2];
  if (pipe2(answer, O_CLOEXEC) != 0) return "(no pipe)";
  const pid_t pid = fork();
  if (pid == 0) {
    close(answer[0]);
    if (!BecomeUser()) _exit(3);
    const std::string told = fn();
    _exit(write(answer[1], told.data(), told.size()) == static_cast<ssize_t>(told.size()) ? 0 : 4);
  }
  close(answer[1]);
  std::string told;
  char buffer[256];
  ssize_t n;
  while ((n = read(answer[0], buffer, sizeof buffer)) > 0) told.append(buffer, static_cast<std::size_t>(n));
  close(answer[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
  return told;
}

// What a reader makes of `path`: how it opened, and what it read or why it
// did not.
std::string ReadAsUser(const fs::path& path) {
  return AskAsUser([&] {
    TFileReader in;
    switch (in.Open(path.string(), 4096)) {
      case TFileReader::TOpen::Opened: {
        std::string read;
        for (int b; (b = in.Get()) >= 0;) read += static_cast<char>(b);
        return "opened: " + read;
      }
      case TFileReader::TOpen::Missing:
        return std::string("missing");
      case TFileReader::TOpen::NotAFile:
        return "not a file: " + in.Why();
      case TFileReader::TOpen::Refused:
        break;
    }
    return "refused: " + in.Why();
  });
}

// Gives this test process mounts of its own, as `unshare -m` does: what it
// mounts is seen by no other process but its children, and goes with it.
// Only root may; false where that cannot be done. In a chroot the root is
// no mount point of its own: there each mount point it sees is made
// private.
bool MountsOfItsOwn() {
  if (!AsRoot() || unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return true;
  std::ifstream mounts("/proc/self/mountinfo");
  bool any = false;
  for (std::string line; std::getline(mounts, line);) {
    // The fifth field is the mount point, as this process sees it.
    std::istringstream fields(line);
    std::string point;
    for (int i = 0; i < 5; ++i) fields >> point;
    if (mount(nullptr, point.c_str(), nullptr, MS_PRIVATE, nullptr) != 0) return false;
    any = true;
  }
  return any;
}

// A save of `text` at `file` in a child process, as the user the saves run
// as, that stops at the first `pauseAt` until the test lets it go on.
class PausedSave {
 public:
  PausedSave(const fs::path& file, const std::string& text, TStep pauseAt) {
    if (pipe2(reached_, O_CLOEXEC) != 0 || pipe2(go_, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipes";
    pid_ = fork();
    if (pid_ == 0) {
      if (!BecomeUser()) _exit(3);
      close(reached_[0]);
      close(go_[1]);
      bool paused = false;
      files_testing::SetStepHook([&](TStep step, const std::string& path) {
        if (step != pauseAt || paused) return;
        paused = true;
        const std::string line = path + "\n";
        if (write(reached_[1], line.data(), line.size()) < 0) _exit(5);
        char go;
        if (read(go_[0], &go, 1) != 1) _exit(6);
      });
      _exit(WriteFileSafely(file.string(), text) ? 0 : 1);
    }
    close(reached_[1]);
    close(go_[0]);
  }
  ~PausedSave() {
    if (pid_ > 0) Kill();
    close(reached_[0]);
    close(go_[1]);
  }
  PausedSave(const PausedSave&) = delete;
  PausedSave& operator=(const PausedSave&) = delete;

  // Waits until the save has stopped where it was told; false when it
  // ended without stopping there.
  bool Paused() {
    std::string line;
    char c;
    pollfd p{reached_[0], POLLIN, 0};
    while (poll(&p, 1, 10000) == 1 && read(reached_[0], &c, 1) == 1) {
      if (c == '\n') {
        stoppedAt = line;
        return true;
      }
      line += c;
    }
    return false;
  }
  // Lets it go on to its end; true when it saved.
  bool Finish() {
    // A save that ended without stopping has nobody to read the word.
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      if (write(go_[1], "g", 1) != 1) ADD_FAILURE() << "cannot let the save go on";
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return Saved(status);
  }
  // Ends it as the session manager's SIGKILL does.
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string stoppedAt;  // the path the save was at when it stopped

 private:
  pid_t pid_ = -1;
  int reached_[2] = {-1, -1};
  int go_[2] = {-1, -1};
};

// A process that waits to write to a named pipe until a reader opens it.
class WaitingWriter {
 public:
  explicit WaitingWriter(const fs::path& pipe) : pid_(fork()) {
    if (pid_ == 0) _exit(open(pipe.c_str(), O_WRONLY | O_CLOEXEC) < 0 ? 1 : 0);
  }
  ~WaitingWriter() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  WaitingWriter(const WaitingWriter&) = delete;
  WaitingWriter& operator=(const WaitingWriter&) = delete;

 private:
  pid_t pid_;
};

// The pages of a file that are not yet on the disk, or -1 when the system
// cannot tell (cachestat(2) came with Linux 6.5) or its file system keeps
// no such count.
long long UnwrittenPages(const fs::path& path) {
  struct Range {
    std::uint64_t offset, length;
  };
  struct Counts {
    std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
  };
  constexpr long kCachestat = 451;
  auto unwritten = [](int fd) -> long long {
    Range all{0, 0};
    Counts counts{};
    if (syscall(kCachestat, fd, &all, &counts, 0) != 0) return -1;
    return static_cast<long long>(counts.dirty + counts.writeback);
  };
  // Whether the count means anything here: a file just written has pages
  // to write, and none once it is flushed.
  static const bool counts = [&] {
    const fs::path probe = path.parent_path() / "probe-of-unwritten-pages";
    const int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && write(fd, "probe", 5) == 5;
    const bool meaningful = written && unwritten(fd) > 0 && fsync(fd) == 0 && unwritten(fd) == 0;
    if (fd >= 0) close(fd);
    unlink(probe.c_str());
    if (!meaningful) std::cout << "[ note     ] no count of unwritten pages here: the flush is not checked\n";
    return meaningful;
  }();
  if (!counts) return -1;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const long long pages = fd < 0 ? -1 : unwritten(fd);
  if (fd >= 0) close(fd);
  return pages;
}

// The names in a folder, sorted.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() {
    char pattern[] = "/tmp/rk-files-XXXXXX";
    dir_ = mkdtemp(pattern);
    GiveToUser(dir_);
  }
  ~FilesTest() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    for (const auto& e : fs::recursive_directory_iterator(dir_, ec))
      if (e.is_directory(ec) && !e.is_symlink(ec)) fs::permissions(e.path(), fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// What stood at the file's place, and what a save made of it.
struct Seen {
  bool isLink = false;
  std::string content;  // of the file, or of what a link points to
  ino_t inode = 0;      // of the file, or of what a link points to
  mode_t mode = 0;
  uid_t owner = 0;
};

Seen Look(const fs::path& path) {
  Seen s;
  struct stat st {};
  s.isLink = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (stat(path.c_str(), &st) == 0) {
    s.inode = st.st_ino;
    s.mode = st.st_mode;
    s.owner = st.st_uid;
    if (S_ISREG(st.st_mode)) s.content = ReadBytes(path);
  }
  return s;
}

// The old text is the longer, so that a file written in place must be cut
// to the new text's length.
const std::string kOld = "1\r\n150\r\n1\r\n1\r\n1\r\n100\r\n60\r\n10\r\n10\r\n";
const std::string kNew = "2\r\n48\r\n0\r\n0\r\n0\r\n5\r\n10\r\n2\r\n9\r\n";

enum class TOutcome {
  Renamed,    // a new file with the new text, the old one's mode and owner
  InPlace,    // the same file, now with the new text
  LeftAlone,  // nothing changed at all
};

TEST_F(FilesTest, ASaveWritesWhatTheUserMayWriteAndLeavesEverythingElseAlone) {
  const fs::path file = dir_ / "params.rs";
  const fs::path elsewhere = dir_ / "elsewhere";
  struct Case {
    const char* what;
    // Makes what stands at `file`; false when it cannot be made here.
    std::function<bool()> make;
    TOutcome outcome;
    // Whether openings of what stands there can be watched: not of the
    // system's own /dev/null, which everything opens.
    bool watched = true;
  };
  std::vector<int> held;  // the test's own ends of named pipes
  // A named pipe at `p` with a reader waiting on it, so that an opening for
  // writing would succeed.
  auto pipeWithReader = [&](const fs::path& p) {
    if (mkfifo(p.c_str(), 0666) != 0) return false;
    GiveToUser(p);
    held.push_back(open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return held.back() >= 0;
  };
  auto ownFile = [&](const fs::path& p, fs::perms mode) {
    WriteBytes(p, kOld);
    GiveToUser(p);
    fs::permissions(p, mode);
  };
  // `file` as a link, of the user's, to `target`.
  auto linkTo = [&](const fs::path& target) {
    fs::create_symlink(target, file);
    GiveToUser(file);
  };
  auto folderElsewhere = [&](fs::perms mode) {
    fs::create_directory(elsewhere);
    GiveToUser(elsewhere);
    fs::permissions(elsewhere, mode);
  };
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
  const fs::perms rwr = rw | fs::perms::group_read;
  const fs::perms rx = fs::perms::owner_read | fs::perms::owner_exec;
  const Case cases[] = {
      {"the user's own file", [&] { ownFile(file, rwr); return true; }, TOutcome::Renamed},
      {"a read-only file (0444)",
       [&] { ownFile(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read); return true; },
       TOutcome::LeftAlone},
      {"another owner's file that the user may not write",
       [&] {
         WriteBytes(file, kOld);
         fs::permissions(file, rw | fs::perms::group_read | fs::perms::others_read);
         return AsRoot();
       },
       TOutcome::LeftAlone},
      {"another owner's file that the user may write: the owner stays",
       [&] {
         WriteBytes(file, kOld);
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
         return AsRoot();
       },
       TOutcome::InPlace},
      // A new file would be the user's, though it could have the group.
      {"another owner's file in the user's group, which may write it: the owner stays",
       [&] {
         WriteBytes(file, kOld);
         if (!AsRoot() || lchown(file.c_str(), 0, Group()) != 0) return false;
         fs::permissions(file, rwr | fs::perms::group_write);
         return true;
       },
       TOutcome::InPlace},
      {"the user's file in a folder the user may not write",
       [&] {
         ownFile(file, rwr);
         fs::permissions(dir_, rx);
         return true;
       },
       TOutcome::InPlace},
      {"a link to the user's file in a folder the user may not write",
       [&] {
         folderElsewhere(fs::perms::owner_all);
         ownFile(elsewhere / "params.rs", rwr);
         fs::permissions(elsewhere, rx);
         linkTo(elsewhere / "params.rs");
         return true;
       },
       TOutcome::InPlace},
      {"a file with a second hard link",
       [&] {
         ownFile(file, rwr);
         fs::create_hard_link(file, dir_ / "second");
         return true;
       },
       TOutcome::InPlace},
      {"a link to the user's file in another folder",
       [&] {
         folderElsewhere(fs::perms::owner_all);
         ownFile(elsewhere / "settings", rwr);
         linkTo(elsewhere / "settings");
         return true;
       },
       TOutcome::InPlace},
      {"a link to a read-only file",
       [&] {
         ownFile(dir_ / "settings", fs::perms::owner_read);
         linkTo("settings");
         return true;
       },
       TOutcome::LeftAlone},
      {"a named pipe", [&] { return mkfifo(file.c_str(), 0666) == 0 && (GiveToUser(file), true); },
       TOutcome::LeftAlone},
      {"a link to a named pipe",
       [&] {
         if (mkfifo((dir_ / "pipe").c_str(), 0666) != 0) return false;
         GiveToUser(dir_ / "pipe");
         linkTo("pipe");
         return true;
       },
       TOutcome::LeftAlone},
      {"a named pipe with a reader", [&] { return pipeWithReader(file); }, TOutcome::LeftAlone},
      {"a link to a named pipe with a reader",
       [&] {
         if (!pipeWithReader(dir_ / "pipe")) return false;
         linkTo("pipe");
         return true;
       },
       TOutcome::LeftAlone},
      {"a link to a device", [&] { linkTo("/dev/null"); return true; }, TOutcome::LeftAlone, false},
      // A null device of the test's own, which the user may write.
      {"a device node",
       [&] {
         if (mknod(file.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return false;
         GiveToUser(file);
         return true;
       },
       TOutcome::LeftAlone},
      {"a socket",
       [&] {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", file.c_str());
         const bool made = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         close(fd);
         if (made) GiveToUser(file);
         return made;
       },
       TOutcome::LeftAlone},
      {"a folder", [&] { fs::create_directory(file); GiveToUser(file); return true; }, TOutcome::LeftAlone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.is_directory() && !e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all);
      fs::remove_all(e.path());
    }
    const bool made = c.make();
    if (!made) {
      std::cout << "[ note     ] not arranged as this user: " << c.what << "\n";
    } else {
      const Seen before = Look(file);
      const std::vector<std::string> names = Names(dir_);
      std::optional<OpenWatch> watch;
      if (c.outcome == TOutcome::LeftAlone && c.watched) watch.emplace(file);
      const bool saved = RunAsUser([&] { return WriteFileSafely(file.string(), kNew); });
      if (watch) {
        EXPECT_FALSE(watch->Opened()) << "what the save leaves alone is not even opened";
      }
      fs::permissions(dir_, fs::perms::owner_all);
      const Seen after = Look(file);
      EXPECT_EQ(after.isLink, before.isLink) << "a link stays a link, a file a file";
      if (c.outcome == TOutcome::LeftAlone) {
        EXPECT_FALSE(saved);
        EXPECT_EQ(after.content, before.content);
        EXPECT_EQ(after.inode, before.inode);
        EXPECT_EQ(after.mode, before.mode);
      } else {
        EXPECT_TRUE(saved);
        EXPECT_EQ(after.content, kNew);
        EXPECT_EQ(after.inode == before.inode, c.outcome == TOutcome::InPlace) << "the same file, or a new one";
        EXPECT_EQ(after.mode, before.mode);
        EXPECT_EQ(after.owner, before.owner);
        EXPECT_LE(UnwrittenPages(file), 0) << "the text is on the disk when the save ends";
      }
      if (fs::exists(dir_ / "second")) {
        EXPECT_EQ(ReadBytes(dir_ / "second"), kNew) << "both names see the text";
      }
      EXPECT_EQ(Names(dir_), names) << "no temporary file is left";
    }
    for (int fd : held) close(fd);
    held.clear();
  }
}

TEST_F(FilesTest, AsRootALinkToADeviceNodeIsNeverReplaced) {
  // Root may write anything, so only the save's own rule keeps it from
  // replacing a device. A null device of the test's own stands in for
  // /dev/null.
  if (!AsRoot()) GTEST_SKIP() << "needs root";
  const fs::path node = dir_ / "null";
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "cannot make a device node here";
  const fs::path file = dir_ / "params.rs";
  fs::create_symlink(node, file);
  EXPECT_FALSE(WriteFileSafely(file.string(), kNew));
  struct stat st {};
  ASSERT_EQ(lstat(node.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_TRUE(fs::is_symlink(file));
}

TEST_F(FilesTest, AFileSizeLimitFailsOnlyAWritePastItAndTheProgramRunsOn) {
  // A file-size limit of 16 bytes makes every save of the nine lines fail
  // halfway, by a rename or in place; a limit of exactly the text's size
  // lets it be written. The saving process starts with the limit's signal
  // as every process does (it would end the process): the save itself keeps
  // the program alive.
  const fs::path file = dir_ / "params.rs";
  struct Case {
    const char* what;
    bool inPlace;  // a second hard link makes the save write in place
    rlim_t limit;
    bool saved;
  };
  const Case cases[] = {
      {"replaced by a rename, the limit within the text", false, 16, false},
      {"written in place, the limit within the text", true, 16, false},
      {"replaced by a rename, the text exactly at the limit", false, kNew.size(), true},
      {"written in place, the text exactly at the limit", true, kNew.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    WriteBytes(file, kOld);
    GiveToUser(file);
    if (c.inPlace) fs::create_hard_link(file, dir_ / "second");
    const std::vector<std::string> names = Names(dir_);
    // The save ends as it should, and then the signal is as it was before.
    EXPECT_TRUE(RunAsUser(
        [&] {
          const bool saved = WriteFileSafely(file.string(), kNew);
          struct sigaction now {};
          return saved == c.saved && sigaction(SIGXFSZ, nullptr, &now) == 0 && now.sa_handler == SIG_DFL;
        },
        c.limit));
    EXPECT_EQ(ReadBytes(file), c.saved ? kNew : kOld);
    EXPECT_EQ(Names(dir_), names) << "no temporary file is left";
  }
}

// Two programs that save at once: two windows in one folder, ended together
// at a logout, the later one perhaps killed by the session manager. Each
// case stops the saves of two processes at chosen points and lets them on
// in a chosen order.
TEST_F(FilesTest, TwoSavesAtOnceNeverLeaveTheFileEmptyOrCutShortNorTakeEachOthersFiles) {
  const fs::path file = dir_ / "params.rs";
  // Three texts of different lengths; the first is the longest.
  const std::string textA = "3\r\n150\r\n1\r\n1\r\n1\r\n100\r\n60\r\n10\r\n10\r\n";
  const std::string textB = "1\r\n1\r\n0\r\n0\r\n0\r\n0\r\n0\r\n0\r\n1\r\n";
  const std::string textC = "4\r\n24\r\n1\r\n0\r\n1\r\n2\r\n5\r\n3\r\n7\r\n";
  // After each step, the file holds one whole text: a save that ends with
  // success has its own text in place at that moment.
  struct Case {
    const char* what;
    bool inPlace;  // the file has a second hard link, so it is written in place
    std::function<void()> play;
  };
  const Case cases[] = {
      {"the second starts while the first writes; the first is renamed, the second killed", false,
       [&] {
         PausedSave a(file, textA, TStep::TempWritten);
         ASSERT_TRUE(a.Paused());
         // The text is on the disk before it takes the file's name.
         EXPECT_LE(UnwrittenPages(a.stoppedAt), 0);
         PausedSave b(file, textB, TStep::TempMade);
         ASSERT_TRUE(b.Paused());
         EXPECT_NE(a.stoppedAt, b.stoppedAt) << "each save has a temporary file of its own";
         EXPECT_TRUE(a.Finish());
         EXPECT_EQ(ReadBytes(file), textA);
         b.Kill();
         EXPECT_EQ(ReadBytes(file), textA);
       }},
      {"both written, then renamed one after the other", false,
       [&] {
         PausedSave a(file, textA, TStep::TempWritten);
         ASSERT_TRUE(a.Paused());
         PausedSave b(file, textB, TStep::TempWritten);
         ASSERT_TRUE(b.Paused());
         EXPECT_TRUE(a.Finish());
         EXPECT_EQ(ReadBytes(file), textA);
         EXPECT_TRUE(b.Finish());
         EXPECT_EQ(ReadBytes(file), textB);
       }},
      {"a whole save runs while another is about to rename", false,
       [&] {
         PausedSave a(file, textA, TStep::TempWritten);
         ASSERT_TRUE(a.Paused());
         EXPECT_TRUE(RunAsUser([&] { return WriteFileSafely(file.string(), textB); }));
         EXPECT_EQ(ReadBytes(file), textB);
         EXPECT_TRUE(fs::exists(a.stoppedAt)) << "the other save's temporary file is not cleared";
         EXPECT_TRUE(a.Finish());
         EXPECT_EQ(ReadBytes(file), textA);
       }},
      {"both killed before their renames", false,
       [&] {
         PausedSave a(file, textA, TStep::TempWritten);
         ASSERT_TRUE(a.Paused());
         PausedSave b(file, textB, TStep::TempWritten);
         ASSERT_TRUE(b.Paused());
         a.Kill();
         b.Kill();
         EXPECT_EQ(ReadBytes(file), kOld);
       }},
      // A save through the user's own link writes in place; a save of the
      // file itself renames over it, but not while the other writes.
      {"a save by a rename comes while a save in place writes", false,
       [&] {
         const fs::path alias = dir_ / "alias";
         fs::create_symlink("params.rs", alias);
         GiveToUser(alias);
         PausedSave a(alias, textA, TStep::InPlaceWritten);
         ASSERT_TRUE(a.Paused());
         PausedSave b(file, textB, TStep::LockBusy);
         EXPECT_TRUE(b.Paused()) << "the rename waits for the save in place";
         EXPECT_TRUE(a.Finish());
         EXPECT_EQ(ReadBytes(file), textA);
         EXPECT_TRUE(b.Finish());
         EXPECT_EQ(ReadBytes(file), textB);
         fs::remove(alias);
       }},
      // The longer text is written first; the shorter one must not be left
      // with the longer one's length.
      {"in place: the second comes while the first writes", true,
       [&] {
         PausedSave a(file, textA, TStep::InPlaceWritten);
         ASSERT_TRUE(a.Paused());
         PausedSave b(file, textB, TStep::LockBusy);
         EXPECT_TRUE(b.Paused()) << "the second waits for the first";
         EXPECT_TRUE(a.Finish());
         EXPECT_EQ(ReadBytes(file), textA);
         EXPECT_TRUE(b.Finish());
         EXPECT_EQ(ReadBytes(file), textB);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    WriteBytes(file, kOld);
    GiveToUser(file);
    if (c.inPlace) fs::create_hard_link(file, dir_ / "second");
    const std::vector<std::string> names = Names(dir_);
    c.play();
    // A later save clears what killed saves left, and only that.
    EXPECT_TRUE(RunAsUser([&] { return WriteFileSafely(file.string(), textC); }));
    EXPECT_EQ(ReadBytes(file), textC);
    EXPECT_EQ(Names(dir_), names) << "no temporary file is left";
  }
}

TEST_F(FilesTest, LeftoversOfKilledSavesAreClearedAndNothingElse) {
  const fs::path file = dir_ / "params.rs";
  WriteBytes(file, kOld);
  GiveToUser(file);
  WriteBytes(dir_ / "victim", "keep");
  // What killed saves leave: a temporary file of this version's, and the
  // one name that earlier versions used.
  for (const char* leftover : {".params.rs.new.k1lled0X", ".params.rs.new"}) {
    WriteBytes(dir_ / leftover, "half");
    GiveToUser(dir_ / leftover);
  }
  // A link among them is no save's: it is neither followed nor removed; nor
  // is anything under another name.
  fs::create_symlink(dir_ / "victim", dir_ / ".params.rs.new.l1nk0000");
  GiveToUser(dir_ / ".params.rs.new.l1nk0000");
  for (const char* other : {".params.rs.newer", "params.rs.new", ".params.rs.new.short"}) {
    WriteBytes(dir_ / other, "mine");
    GiveToUser(dir_ / other);
  }
  EXPECT_TRUE(RunAsUser([&] { return WriteFileSafely(file.string(), kNew); }));
  EXPECT_EQ(ReadBytes(file), kNew);
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{".params.rs.new.l1nk0000", ".params.rs.new.short",
                                                   ".params.rs.newer", "params.rs", "params.rs.new", "victim"}));
  EXPECT_EQ(ReadBytes(dir_ / "victim"), "keep");
}

// What the file's owner set on it: an access list, extended attributes.
struct Access {
  mode_t mode = 0;
  std::string acl;  // in short text form
  std::vector<std::pair<std::string, std::string>> attributes;
  bool operator==(const Access&) const = default;
};

void PrintTo(const Access& a, std::ostream* os) {
  *os << std::oct << a.mode << std::dec << " [" << a.acl << "]";
  for (const auto& [name, value] : a.attributes) *os << " " << name << "=" << value;
}

Access AccessOf(const fs::path& path) {
  Access a;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) a.mode = st.st_mode & 07777;
  // Only a list with more than the mode in it.
  if (acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS)) {
    if (char* text = acl_equiv_mode(acl, nullptr) == 1 ? acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE) : nullptr) {
      a.acl = text;
      acl_free(text);
    }
    acl_free(acl);
  }
  char names[4096];
  const ssize_t size = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t i = 0; i < size; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
    const std::string name = names + i;
    if (name.starts_with("system.")) continue;  // the access list, above
    char value[256];
    const ssize_t length = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    a.attributes.emplace_back(name, std::string(value, static_cast<std::size_t>(std::max<ssize_t>(length, 0))));
  }
  std::sort(a.attributes.begin(), a.attributes.end());
  return a;
}

TEST_F(FilesTest, ASaveKeepsTheFilesAccessListAndAttributesAndNeverWidensAccess) {
  const fs::path file = dir_ / "params.rs";
  // The named user "nobody" may read and write, the owning group only read.
  const char* kAcl = "u::rw-,u:nobody:rw-,g::r--,m::rw-,o::r--";
  struct Case {
    const char* what;
    mode_t mode;
    const char* acl;  // null: none beyond the mode
    std::vector<std::pair<std::string, std::string>> attributes;
    TOutcome outcome;
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"an access list and a user's attribute", 0664, kAcl, {{"user.rotokam.note", "kept"}}, TOutcome::Renamed},
      {"a file for its owner alone", 0600, nullptr, {}, TOutcome::Renamed},
      // Only root may set an attribute of the security namespace: a new
      // file could not have it.
      {"an attribute the user may not set: written in place", 0664, kAcl, {{"security.rotokam.note", "kept"}},
       TOutcome::InPlace, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    if (c.needsRoot && !AsRoot()) {
      std::cout << "[ note     ] not arranged as this user: " << c.what << "\n";
      continue;
    }
    WriteBytes(file, kOld);
    GiveToUser(file);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    if (c.acl) {
      acl_t acl = acl_from_text(c.acl);
      ASSERT_NE(acl, nullptr);
      const int set = acl_set_file(file.c_str(), ACL_TYPE_ACCESS, acl);
      acl_free(acl);
      if (set != 0) GTEST_SKIP() << "no access lists on this file system";
    }
    for (const auto& [name, value] : c.attributes)
      if (lsetxattr(file.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
        GTEST_SKIP() << "no attribute " << name << " on this file system";
    const Access before = AccessOf(file);
    const ino_t inode = Look(file).inode;
    ASSERT_EQ(before.acl.empty(), c.acl == nullptr) << before.acl;
    ASSERT_EQ(before.attributes, c.attributes);

    // The access that the save's temporary file gives the group and others
    // beyond the old file's, at each step it stops at.
    auto* wider = static_cast<mode_t*>(
        mmap(nullptr, sizeof(mode_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(wider, MAP_FAILED);
    *wider = 0;
    EXPECT_TRUE(RunAsUser([&] {
      files_testing::SetStepHook([&](TStep step, const std::string& path) {
        struct stat st {};
        if ((step == TStep::TempMade || step == TStep::TempWritten) && stat(path.c_str(), &st) == 0)
          *wider |= st.st_mode & 077 & ~c.mode;
      });
      return WriteFileSafely(file.string(), kNew);
    }));
    EXPECT_EQ(*wider, 0u) << "the temporary file gave others more than the file did: " << std::oct << *wider;
    munmap(wider, sizeof(mode_t));

    EXPECT_EQ(ReadBytes(file), kNew);
    EXPECT_EQ(Look(file).inode == inode, c.outcome == TOutcome::InPlace) << "the same file, or a new one";
    EXPECT_EQ(AccessOf(file), before);
    EXPECT_EQ(Look(file).owner, User());
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"params.rs"});
  }
}

TEST_F(FilesTest, ALinkIsFollowedOnlyWhenItIsTheUsersRootsOrItsFolderOwners) {
  // A folder shared by a group (mode 2775), or one open to all (/tmp),
  // where fs.protected_symlinks may be off: a member plants a link to a
  // file of the user's in the settings file's place. Neither the reader
  // nor the save follows it; a link of the user's, of root's or of the
  // folder's owner is followed.
  if (!AsRoot()) GTEST_SKIP() << "needs root, to plant links as other users";
  constexpr uid_t kFolderOwner = 65532, kMember = 65533;
  constexpr gid_t kShared = 65531;
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path shared = dir_ / "shared";
  const fs::path file = shared / "params.rs";
  const fs::path usersFile = dir_ / "users-file";  // ~/.bashrc, say
  struct Case {
    const char* what;
    uid_t linkOwner;
    bool followed;
    bool toNothing = false;
    bool openToAll = false;  // a sticky folder of root's that anyone may write
  };
  const Case cases[] = {
      {"the user's own link", User(), true},
      {"root's link", 0, true},
      {"the folder owner's link", kFolderOwner, true},
      {"the user's own link to nothing: the file it names is made", User(), true, true},
      {"another member's link", kMember, false},
      {"another member's link to nothing", kMember, false, true},
      {"another user's link in a folder open to all", kMember, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(shared);
    fs::remove(usersFile);
    fs::create_directory(shared);
    ASSERT_EQ(chown(shared.c_str(), c.openToAll ? 0 : kFolderOwner, c.openToAll ? 0 : kShared), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.openToAll ? 01777 : 02775), 0);
    if (!c.toNothing) {
      WriteBytes(usersFile, kOld);
      GiveToUser(usersFile);
    }
    // Planted by its owner, a member of the folder's group.
    const pid_t planter = fork();
    if (planter == 0) _exit(BecomeId(c.linkOwner, kShared) && symlink(usersFile.c_str(), file.c_str()) == 0 ? 0 : 1);
    int status = 0;
    waitpid(planter, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the link could not be planted";

    const std::string read = ReadAsUser(file);
    std::string refusal;
    const std::string saved = AskAsUser([&] {
      TSaveOptions options;
      options.refusal = &refusal;
      const bool done = WriteFileSafely(file.string(), kNew, options);
      return (done ? "saved" : "not saved") + (refusal.empty() ? "" : ": " + refusal);
    });
    const std::string refused = "a symbolic link of another user's (uid " + std::to_string(c.linkOwner) + ")";
    if (c.followed) {
      EXPECT_EQ(read, c.toNothing ? "missing" : "opened: " + kOld);
      EXPECT_EQ(saved, "saved");
      EXPECT_EQ(ReadBytes(usersFile), kNew);
    } else {
      EXPECT_TRUE(read.starts_with("refused: " + refused)) << read;
      EXPECT_TRUE(saved.starts_with("not saved: " + refused)) << saved;
      EXPECT_EQ(fs::exists(usersFile), !c.toNothing) << "nothing is made where the link points";
      if (!c.toNothing) {
        EXPECT_EQ(ReadBytes(usersFile), kOld);
      }
    }
    EXPECT_TRUE(fs::is_symlink(file)) << "the link stays a link";
    EXPECT_EQ(Names(shared), std::vector<std::string>{"params.rs"});
  }
}

TEST_F(FilesTest, ASaveWhoseRenameCannotTakeEffectWritesInPlace) {
  // The rename fails, or the temporary file cannot be written, where the
  // file itself can be written in place: a file mounted over params.rs (a
  // container's, say) and a full disk. The saves run as the user. (A full
  // quota, EDQUOT, takes the same road; it is not arranged here, as few
  // kernels give quotas on a file system a test can mount.)
  if (!MountsOfItsOwn()) GTEST_SKIP() << "needs root, to mount in a mount namespace of the test's own";
  const fs::path file = dir_ / "params.rs";
  const fs::path host = dir_ / "host";
  struct Case {
    const char* what;
    std::function<void()> make;  // puts the user's kOld at `file`
  };
  const Case cases[] = {
      {"a file mounted over params.rs: the rename fails (EBUSY)",
       [&] {
         fs::create_directory(host);
         WriteBytes(host / "params.rs", kOld);
         GiveToUser(host / "params.rs");
         WriteBytes(file, "");
         ASSERT_EQ(mount((host / "params.rs").c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0);
       }},
      {"a full file system: the temporary file gets no room (ENOSPC)",
       [&] {
         ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
         GiveToUser(dir_);
         WriteBytes(file, kOld);
         GiveToUser(file);
         const int fill = open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         const std::string block(4096, 'x');
         while (write(fill, block.data(), block.size()) > 0) {
         }
         close(fill);
         GiveToUser(dir_ / "filler");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const ino_t inode = Look(file).inode;
    const std::vector<std::string> names = Names(dir_);
    EXPECT_TRUE(RunAsUser([&] { return WriteFileSafely(file.string(), kNew); }));
    EXPECT_EQ(ReadBytes(file), kNew);
    EXPECT_EQ(Look(file).inode, inode) << "written in place";
    EXPECT_EQ(Names(dir_), names) << "no temporary file is left";
    // What is mounted goes; the folder is as before the case.
    umount2(file.c_str(), MNT_DETACH);
    umount2(dir_.c_str(), MNT_DETACH);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
  }
}

TEST_F(FilesTest, ASaveInPlaceThatWaitedForTheLockWritesIntoTheFileThePathNamesThen) {
  // Two saves in place (the file has a second hard link): the second waits
  // for the first one's lock. When the first is done, a save by a rename
  // (played by the test: it takes the lock, renames a new file over the
  // path and lets go) comes before the second takes the lock. The second
  // must put its text at the path, not into the file that the path no
  // longer names.
  const fs::path file = dir_ / "params.rs";
  const std::string first = "3\r\n150\r\n1\r\n1\r\n1\r\n100\r\n60\r\n10\r\n10\r\n";
  WriteBytes(file, kOld);
  GiveToUser(file);
  fs::create_hard_link(file, dir_ / "second");
  PausedSave a(file, first, TStep::InPlaceWritten);
  ASSERT_TRUE(a.Paused());
  PausedSave b(file, kNew, TStep::LockBusy);
  ASSERT_TRUE(b.Paused());
  EXPECT_TRUE(a.Finish());
  {
    const int old = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(old, LOCK_EX | LOCK_NB), 0) << "the first save let the lock go";
    WriteBytes(dir_ / "renamed", "4\r\n24\r\n");
    GiveToUser(dir_ / "renamed");
    fs::rename(dir_ / "renamed", file);
    close(old);
  }
  EXPECT_TRUE(b.Finish());
  EXPECT_EQ(ReadBytes(file), kNew) << "the save says it saved: its text is at the path";
  EXPECT_EQ(ReadBytes(dir_ / "second"), first) << "the file that the path no longer names is left alone";
}

TEST_F(FilesTest, ALeaseOfAnotherProgramsIsWaitedForAShortTimeAndNoLonger) {
  // Another program (Samba, say) holds a lease on the file: an opening that
  // would wait fails at once (EWOULDBLOCK) and tells the program to give the
  // lease back. The reader and the save try again for a short time.
  const fs::path file = dir_ / "params.rs";
  struct Case {
    const char* what;
    bool save;
    int lease;  // a reader waits only for a write lease; a save for any
    bool givenBack;
    std::string result;
  };
  const Case cases[] = {
      {"a reader; the lease is given back", false, F_WRLCK, true, "opened: " + kOld},
      {"a reader; the lease is kept", false, F_WRLCK, false,
       "refused: held by another program (a lease) that did not give it back"},
      {"a save; the lease is given back", true, F_RDLCK, true, "saved"},
      {"a save; the lease is kept", true, F_RDLCK, false, "not saved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(file, kOld);
    GiveToUser(file);
    std::string result;
    {
      LeaseHolder holder(file, c.lease, c.givenBack, BecomeUser);
      if (!holder.Held()) GTEST_SKIP() << "no leases on this system";
      const auto start = std::chrono::steady_clock::now();
      result = c.save ? AskAsUser([&] {
        return std::string(WriteFileSafely(file.string(), kNew) ? "saved" : "not saved");
      })
                      : ReadAsUser(file);
      // The kernel would let an opening wait for the lease for 45 s.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
      EXPECT_TRUE(holder.AskedToGiveBack());
    }  // a lease kept would hold up the test's own reading
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ReadBytes(file), c.result == "saved" ? kNew : kOld);
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"params.rs"});
  }
}

TEST_F(FilesTest, TheReaderOpensOnlyARegularFileWithoutWaitingAndStopsAtItsLimit) {
  const fs::path path = dir_ / "file";
  const fs::path pipe = dir_ / "pipe";
  struct Case {
    const char* what;
    std::function<void()> make;
    TFileReader::TOpen expected;
    // Done between the reader's look and its opening, the first time.
    std::function<void()> betweenLookAndOpen = nullptr;
    // A pipe renamed into the file's place between the look and the opening
    // is opened (without waiting) before it is told from the file, and
    // closed at once; no other pipe is ever opened.
    bool pipeOpened = false;
  };
  std::optional<WaitingWriter> writer;
  auto pipeWithWriter = [&](const fs::path& p) {
    ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
    writer.emplace(p);
  };
  auto socketAt = [](const fs::path& p) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  };
  const Case cases[] = {
      {"nothing there", [] {}, TFileReader::TOpen::Missing},
      {"a link to nothing", [&] { fs::create_symlink("nowhere", path); }, TFileReader::TOpen::Missing},
      {"a regular file", [&] { WriteBytes(path, "abcdef"); }, TFileReader::TOpen::Opened},
      {"a link to a regular file",
       [&] {
         WriteBytes(dir_ / "target", "abcdef");
         fs::create_symlink("target", path);
       },
       TFileReader::TOpen::Opened},
      {"a named pipe without a writer", [&] { mkfifo(path.c_str(), 0644); }, TFileReader::TOpen::NotAFile},
      // Opening the pipe would let the writer go on, into a pipe that is
      // closed at once.
      {"a named pipe with a waiting writer", [&] { pipeWithWriter(path); }, TFileReader::TOpen::NotAFile},
      {"a link to a named pipe with a waiting writer",
       [&] {
         pipeWithWriter(pipe);
         fs::create_symlink("pipe", path);
       },
       TFileReader::TOpen::NotAFile},
      {"a socket", [&] { socketAt(path); }, TFileReader::TOpen::NotAFile},
      {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", path); }, TFileReader::TOpen::NotAFile},
      {"a folder", [&] { fs::create_directory(path); }, TFileReader::TOpen::NotAFile},
      {"a file that another program replaces with a named pipe",
       [&] {
         WriteBytes(path, "abcdef");
         mkfifo(pipe.c_str(), 0644);
       },
       TFileReader::TOpen::NotAFile, [&] { fs::rename(pipe, path); }, true},
      {"a file that another program replaces with a link to a named pipe with a waiting writer",
       [&] {
         WriteBytes(path, "abcdef");
         pipeWithWriter(pipe);
       },
       TFileReader::TOpen::NotAFile,
       [&] {
         fs::create_symlink("pipe", dir_ / "link");
         fs::rename(dir_ / "link", path);
       }},
      {"a file that another program removes", [&] { WriteBytes(path, "abcdef"); }, TFileReader::TOpen::Missing,
       [&] { fs::remove(path); }},
      {"a link whose file another program removes",
       [&] {
         WriteBytes(dir_ / "target", "abcdef");
         fs::create_symlink("target", path);
       },
       TFileReader::TOpen::Missing, [&] { fs::remove(dir_ / "target"); }},
      {"a file that another program replaces with a socket", [&] { WriteBytes(path, "abcdef"); },
       TFileReader::TOpen::NotAFile,
       [&] {
         socketAt(dir_ / "socket");
         fs::rename(dir_ / "socket", path);
       }},
      {"a file that another program replaces with another file",
       [&] {
         WriteBytes(path, "uvwxyz");
         WriteBytes(dir_ / "newer", "abcdef");
       },
       TFileReader::TOpen::Opened, [&] { fs::rename(dir_ / "newer", path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writer.reset();
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    c.make();
    std::optional<OpenWatch> watch;
    if (fs::exists(pipe))
      watch.emplace(pipe);
    else if (c.expected == TFileReader::TOpen::NotAFile && !c.betweenLookAndOpen && !fs::is_symlink(path))
      watch.emplace(path);
    bool changed = false;
    files_testing::SetStepHook([&](TStep step, const std::string&) {
      if (step == TStep::Looked && c.betweenLookAndOpen && !changed) {
        changed = true;
        c.betweenLookAndOpen();
      }
    });
    TFileReader in;
    EXPECT_EQ(in.Open(path.string(), 4), c.expected);
    files_testing::SetStepHook(nullptr);
    if (watch && !c.pipeOpened) {
      EXPECT_FALSE(watch->Opened()) << "what is no regular file is not opened";
    }
    if (c.expected == TFileReader::TOpen::Opened) {
      std::string read;
      int b;
      while ((b = in.Get()) >= 0) read += static_cast<char>(b);
      EXPECT_EQ(read, "abcd");
      EXPECT_EQ(b, TFileReader::kEnd);
      EXPECT_TRUE(in.Cut()) << "the file goes on after the limit";
    }
  }
  writer.reset();

  // A file that ends at the limit is whole.
  WriteBytes(path, "abcd");
  TFileReader whole;
  ASSERT_EQ(whole.Open(path.string(), 4), TFileReader::TOpen::Opened);
  while (whole.Get() >= 0) {
  }
  EXPECT_FALSE(whole.Cut());
}

}  // namespace
