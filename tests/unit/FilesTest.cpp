// Files as the program meets them in the user's folders: what a save does
// to each kind of thing that may stand at the file's place, as an ordinary
// user (root ignores file modes, so the saves run with root's privileges
// dropped), what it keeps of the file it replaces, two saves at once in two
// processes, and what the reader opens.
#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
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
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/FilesTesting.h"
#include "tests/unit/ChildProcess.h"
#include "tests/unit/FileBytes.h"
#include "tests/unit/LeaseHolder.h"
#include "tests/unit/OpenWatch.h"

// The reader's and the save's results by name in a failure's message.
void PrintTo(TFileReader::TOpen open, std::ostream* os) {
  constexpr const char* kNames[] = {"Opened", "Missing", "NotAFile", "Refused"};
  *os << kNames[static_cast<int>(open)];
}

void PrintTo(TSaveOutcome::TKind kind, std::ostream* os) {
  constexpr const char* kNames[] = {"Saved",      "SavedLonger", "ReadOnly",    "LinkRefused", "NotAFile",
                                    "NotReached", "NotOpened",   "NotMade",     "NotWritten",  "NotFlushed",
                                    "LockHeld",   "LeaseKept",   "KeptChanging", "Swapped"};
  *os << kNames[kind];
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

// Runs `fn` in a child process that runs `setUp` first, and gives back
// what it tells; "(not arranged)" when `setUp` failed.
std::string AskInAChild(const std::function<bool()>& setUp, const std::function<std::string()>& fn) {
  int answer[2];
  if (pipe2(answer, O_CLOEXEC) != 0) return "(no pipe)";
  const pid_t pid = fork();
  if (pid == 0) {
    close(answer[0]);
    const std::string told = setUp() ? fn() : "(not arranged)";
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

// Runs `fn` in a child process as the unprivileged user, and gives back
// what it tells.
std::string AskAsUser(const std::function<std::string()>& fn) { return AskInAChild(BecomeUser, fn); }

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
        return "not a file: " + in.Why().InEnglish();
      case TFileReader::TOpen::Refused:
        break;
    }
    return "refused: " + in.Why().InEnglish();
  });
}

// A save as the unprivileged user in a child process: how it ended,
// whether it said it saved, and what the user's log says of it. `before`
// runs first in the child.
struct Said {
  TSaveOutcome::TKind kind;
  int error;
  bool saved;
  std::string text;  // what the log says of it
};
Said SaveAsUser(const fs::path& file, const std::string& text, const std::function<bool()>& before = nullptr) {
  const std::string told = AskAsUser([&] {
    if (before && !before()) return std::string("-1 0 0");
    TSaveOutcome outcome;
    TSaveOptions options;
    options.outcome = &outcome;
    const bool saved = WriteFileSafely(file.string(), text, options);
    return std::to_string(outcome.kind) + " " + std::to_string(outcome.error) + " " + std::to_string(saved) + " " +
           InEnglish(SaveFailureMessage(file.string(), outcome));
  });
  int kind = -1, error = 0, saved = 0;
  std::istringstream words(told);
  words >> kind >> error >> saved;
  words.get();
  std::string said;
  std::getline(words, said);
  EXPECT_GE(kind, 0) << "the child could not be set up";
  return {static_cast<TSaveOutcome::TKind>(kind), error, saved == 1, said};
}

// A save of `text` at `file` in a child process, as the user the saves run
// as, that stops at the first `pauseAt` until the test lets it go on; given
// several steps, it stops at the first of each, in turn.
class PausedSave {
 public:
  PausedSave(const fs::path& file, const std::string& text, TStep pauseAt)
      : PausedSave(file, text, std::vector<TStep>{pauseAt}) {}
  PausedSave(const fs::path& file, const std::string& text, std::vector<TStep> pauseAt) {
    if (pipe2(reached_, O_CLOEXEC) != 0 || pipe2(go_, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipes";
    pid_ = fork();
    if (pid_ == 0) {
      if (!BecomeUser()) _exit(3);
      close(reached_[0]);
      close(go_[1]);
      std::size_t next = 0;
      files_testing::SetStepHook([&](TStep step, const std::string& path) {
        if (next == pauseAt.size() || step != pauseAt[next]) return;
        ++next;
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
  // Lets it go on from where it stopped, without waiting for it.
  void Go() {
    if (write(go_[1], "g", 1) != 1) ADD_FAILURE() << "cannot let the save go on";
  }
  // Lets it go on to its end; true when it saved.
  bool Finish() {
    // A save that ended without stopping has nobody to read the word.
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      Go();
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
    // How the save says it ended.
    TSaveOutcome::TKind said = TSaveOutcome::Saved;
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
       TOutcome::LeftAlone, TSaveOutcome::ReadOnly},
      {"another owner's file that the user may not write",
       [&] {
         WriteBytes(file, kOld);
         fs::permissions(file, rw | fs::perms::group_read | fs::perms::others_read);
         return AsRoot();
       },
       TOutcome::LeftAlone, TSaveOutcome::NotOpened},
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
      // Replaced in its own folder: the link stays.
      {"a link to the user's file in another folder",
       [&] {
         folderElsewhere(fs::perms::owner_all);
         ownFile(elsewhere / "settings", rwr);
         linkTo(elsewhere / "settings");
         return true;
       },
       TOutcome::Renamed},
      {"a link to a read-only file",
       [&] {
         ownFile(dir_ / "settings", fs::perms::owner_read);
         linkTo("settings");
         return true;
       },
       TOutcome::LeftAlone, TSaveOutcome::ReadOnly},
      {"a named pipe", [&] { return mkfifo(file.c_str(), 0666) == 0 && (GiveToUser(file), true); },
       TOutcome::LeftAlone, TSaveOutcome::NotAFile},
      {"a link to a named pipe",
       [&] {
         if (mkfifo((dir_ / "pipe").c_str(), 0666) != 0) return false;
         GiveToUser(dir_ / "pipe");
         linkTo("pipe");
         return true;
       },
       TOutcome::LeftAlone, TSaveOutcome::NotAFile},
      {"a named pipe with a reader", [&] { return pipeWithReader(file); }, TOutcome::LeftAlone, TSaveOutcome::NotAFile},
      {"a link to a named pipe with a reader",
       [&] {
         if (!pipeWithReader(dir_ / "pipe")) return false;
         linkTo("pipe");
         return true;
       },
       TOutcome::LeftAlone, TSaveOutcome::NotAFile},
      {"a link to a device", [&] { linkTo("/dev/null"); return true; }, TOutcome::LeftAlone, TSaveOutcome::NotAFile,
       false},
      // A null device of the test's own, which the user may write.
      {"a device node",
       [&] {
         if (mknod(file.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return false;
         GiveToUser(file);
         return true;
       },
       TOutcome::LeftAlone, TSaveOutcome::NotAFile},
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
       TOutcome::LeftAlone, TSaveOutcome::NotAFile},
      {"a folder", [&] { fs::create_directory(file); GiveToUser(file); return true; }, TOutcome::LeftAlone,
       TSaveOutcome::NotAFile},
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
      const std::vector<std::string> namesElsewhere = fs::is_directory(elsewhere) ? Names(elsewhere) : names;
      std::optional<OpenWatch> watch;
      if (c.outcome == TOutcome::LeftAlone && c.watched) watch.emplace(file);
      const Said said = SaveAsUser(file, kNew);
      const bool saved = said.saved;
      EXPECT_EQ(said.kind, c.said);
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
      if (fs::is_directory(elsewhere)) {
        fs::permissions(elsewhere, fs::perms::owner_all);
        EXPECT_EQ(Names(elsewhere), namesElsewhere) << "no temporary file is left where the link leads";
      }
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

TEST_F(FilesTest, AsRootAFileWithoutAnyWriteBitIsLeftAloneWithoutAWord) {
  // Photographers run "sudo rotokam" to reach the port. Root may write any
  // file, so only the save's own rule keeps it from writing a params.rs
  // that was made read-only to keep a set of settings fixed: such a file is
  // not even opened, and the log says nothing of it.
  if (!AsRoot()) GTEST_SKIP() << "needs root";
  const fs::path roots = dir_ / "roots";  // a folder of root's
  fs::create_directory(roots);
  const fs::path file = roots / "params.rs";
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool viaLink;  // file is root's link to "settings"
    bool saved;
  };
  const Case cases[] = {
      {"root's own file, read-only (0444)", 0, 0444, false, false},
      {"the user's file, read-only (0444)", User(), 0444, false, false},
      {"root's link to root's file that root may only read (0400)", 0, 0400, true, false},
      {"root's own file that root may write (0600)", 0, 0600, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(roots)) fs::remove_all(e.path());
    const fs::path written = c.viaLink ? roots / "settings" : file;
    WriteBytes(written, kOld);
    ASSERT_EQ(chown(written.c_str(), c.owner, c.owner == 0 ? 0 : Group()), 0);
    ASSERT_EQ(chmod(written.c_str(), c.mode), 0);
    if (c.viaLink) fs::create_symlink("settings", file);
    const ino_t inode = Look(file).inode;
    std::optional<OpenWatch> watch;
    if (!c.saved) watch.emplace(written);
    TSaveOutcome outcome;
    TSaveOptions options;
    options.outcome = &outcome;
    EXPECT_EQ(WriteFileSafely(file.string(), kNew, options), c.saved);
    EXPECT_EQ(outcome.kind, c.saved ? TSaveOutcome::Saved : TSaveOutcome::ReadOnly);
    EXPECT_EQ(InEnglish(SaveFailureMessage(file.string(), outcome)), "");
    if (watch) {
      EXPECT_FALSE(watch->Opened()) << "the read-only file is not even opened";
      EXPECT_EQ(Look(file).inode, inode);
    }
    EXPECT_EQ(ReadBytes(written), c.saved ? kNew : kOld);
  }
}

TEST_F(FilesTest, AFileSizeLimitFailsOnlyAWritePastItAndTheProgramRunsOn) {
  // A file-size limit of 16 bytes makes every save of the nine lines fail
  // halfway, by a rename or in place; a limit of exactly the text's size
  // lets it be written. The saving process starts with the limit's signal
  // as every process does (it would end the process): the save itself keeps
  // the program alive.
  const fs::path file = dir_ / "params.rs";
  const fs::path behind = dir_ / "behind";
  enum class TFile { Own, SecondLink, DanglingLink };
  struct Case {
    const char* what;
    // The user's own file; one with a second hard link, which makes the
    // save write in place; or the user's own link to nothing, through
    // which the file is made.
    TFile file;
    rlim_t limit;
    bool saved;
  };
  const Case cases[] = {
      {"replaced by a rename, the limit within the text", TFile::Own, 16, false},
      {"written in place, the limit within the text", TFile::SecondLink, 16, false},
      {"made through the user's own link to nothing, the limit within the text", TFile::DanglingLink, 16, false},
      {"replaced by a rename, the text exactly at the limit", TFile::Own, kNew.size(), true},
      {"written in place, the text exactly at the limit", TFile::SecondLink, kNew.size(), true},
      {"made through the user's own link to nothing, the text exactly at the limit", TFile::DanglingLink,
       kNew.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    if (c.file == TFile::DanglingLink) {
      fs::create_symlink("behind", file);
    } else {
      WriteBytes(file, kOld);
    }
    GiveToUser(file);
    if (c.file == TFile::SecondLink) fs::create_hard_link(file, dir_ / "second");
    const std::vector<std::string> names = Names(dir_);
    // The save ends as it should, and then the signal is as it was before.
    EXPECT_TRUE(RunAsUser(
        [&] {
          const bool saved = WriteFileSafely(file.string(), kNew);
          struct sigaction now {};
          return saved == c.saved && sigaction(SIGXFSZ, nullptr, &now) == 0 && now.sa_handler == SIG_DFL;
        },
        c.limit));
    if (c.file == TFile::DanglingLink) {
      EXPECT_TRUE(fs::is_symlink(file));
      EXPECT_EQ(fs::exists(behind), c.saved) << "a failed save leaves nothing where the link points";
      if (c.saved) {
        EXPECT_EQ(ReadBytes(behind), kNew);
        fs::remove(behind);
      }
    } else {
      EXPECT_EQ(ReadBytes(file), c.saved ? kNew : kOld);
    }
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
      // A save that found a second hard link writes in place; once that
      // link is gone, a save renames over the file, but not while the other
      // writes.
      {"a save by a rename comes while a save in place writes", false,
       [&] {
         fs::create_hard_link(file, dir_ / "alias");
         PausedSave a(file, textA, TStep::InPlaceWritten);
         ASSERT_TRUE(a.Paused());
         fs::remove(dir_ / "alias");
         PausedSave b(file, textB, TStep::LockBusy);
         EXPECT_TRUE(b.Paused()) << "the rename waits for the save in place";
         EXPECT_TRUE(a.Finish());
         EXPECT_EQ(ReadBytes(file), textA);
         EXPECT_TRUE(b.Finish());
         EXPECT_EQ(ReadBytes(file), textB);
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

TEST_F(FilesTest, ANewFileTakesItsNameOnlyWhileNothingStandsThere) {
  // A save finds nothing at the path and writes its temporary file; before
  // its rename, something comes to stand there. The save looks again, and
  // does with it what it does with what stands there from the start.
  const fs::path file = dir_ / "params.rs";
  struct Case {
    const char* what;
    std::function<void()> put;
    bool saved;
    std::string left;  // what the file holds then; empty: it is a named pipe
  };
  const Case cases[] = {
      {"another save's file: replaced", [&] { WriteBytes(file, kOld); }, true, kNew},
      {"a file made read-only by its owner: left alone",
       [&] {
         WriteBytes(file, kOld);
         fs::permissions(file, fs::perms::owner_read);
       },
       false, kOld},
      {"a named pipe: left alone", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    PausedSave save(file, kNew, TStep::TempWritten);
    ASSERT_TRUE(save.Paused());
    c.put();
    GiveToUser(file);
    EXPECT_EQ(save.Finish(), c.saved);
    if (c.left.empty()) {
      EXPECT_TRUE(fs::is_fifo(file));
    } else {
      EXPECT_EQ(ReadBytes(file), c.left);
    }
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"params.rs"}) << "no temporary file is left";
  }
}

TEST_F(FilesTest, LeftoversOfKilledSavesAreClearedAndNothingElse) {
  // params.rs is the user's link to a file of the user's in another folder,
  // book.txt: the save writes there, and clears there what killed saves of
  // that file left. Only files under the save's own name for its temporary
  // files go; the user's own files stay, also those named as temporary files
  // commonly are.
  const fs::path file = dir_ / "params.rs";
  const fs::path docs = dir_ / "docs";
  fs::create_directory(docs);
  GiveToUser(docs);
  WriteBytes(docs / "book.txt", kOld);
  GiveToUser(docs / "book.txt");
  fs::create_symlink("docs/book.txt", file);
  GiveToUser(file);
  WriteBytes(docs / "victim", "keep");
  // What a killed save leaves.
  WriteBytes(docs / ".book.txt.rotokam-save-k1lled0X", "half");
  GiveToUser(docs / ".book.txt.rotokam-save-k1lled0X");
  // A link under that name is no save's: it is neither followed nor
  // removed; nor is anything under another name.
  fs::create_symlink(docs / "victim", docs / ".book.txt.rotokam-save-l1nk0000");
  GiveToUser(docs / ".book.txt.rotokam-save-l1nk0000");
  const std::vector<std::string> users = {".book.txt.new", ".book.txt.new.k1lled0X", ".book.txt.rotokam-save-short",
                                          ".book.txt.rotokam-save-k1lled0X.bak", "book.txt.rotokam-save-k1lled0X"};
  for (const std::string& name : users) {
    WriteBytes(docs / name, "draft of chapter 2");
    GiveToUser(docs / name);
  }
  EXPECT_TRUE(RunAsUser([&] { return WriteFileSafely(file.string(), kNew); }));
  EXPECT_EQ(ReadBytes(docs / "book.txt"), kNew);
  std::vector<std::string> kept = users;
  kept.insert(kept.end(), {".book.txt.rotokam-save-l1nk0000", "book.txt", "victim"});
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(Names(docs), kept);
  for (const std::string& name : users) EXPECT_EQ(ReadBytes(docs / name), "draft of chapter 2") << name;
  EXPECT_EQ(ReadBytes(docs / "victim"), "keep");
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

TEST_F(FilesTest, ALinkIsFollowedOnlyWhenItIsTheUsersOrRootsAndNoOtherUserCanChangeItsFolder) {
  // A folder shared by a group, or open to all (/tmp), where
  // fs.protected_symlinks may be off: a member, or the folder's owner,
  // plants a link to a file of the user's in the settings file's place, or
  // at the end of the user's own link into that folder, or moves a link of
  // the user's there from elsewhere. Neither the reader nor the save
  // follows a link that is not the user's or root's, nor any link that
  // stands in a folder whose names another user may change: a folder of
  // another user's (its owner may make it sticky and open to all at any
  // time, and change it even then), or one that a group or all may write
  // and that is not sticky.
  if (!AsRoot()) GTEST_SKIP() << "needs root, to plant links as other users";
  constexpr uid_t kFolderOwner = 65532, kMember = 65533;
  constexpr gid_t kShared = 65531;
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path shared = dir_ / "shared";
  const fs::path own = dir_ / "own";              // a folder of the user's
  const fs::path usersFile = dir_ / "users-file";  // ~/.bashrc, say
  struct Folder {
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  const Folder users{User(), Group(), 0755};
  const Folder group{kFolderOwner, kShared, 02775};      // the folder owner's, shared with a group
  const Folder rootsGroup{0, kShared, 02775};            // root's, shared with a group
  const Folder rootsStickyGroup{0, kShared, 03775};      // root's, shared with a group, sticky
  const Folder openToAll{0, 0, 01777};                   // root's, as /tmp
  const Folder ownersOpenToAll{kFolderOwner, kShared, 01777};
  const Folder members{kMember, kShared, 0755};          // the member's own
  const Folder rootsOwnGroup{0, 0, 0775};                // root's, which root's own group may write
  enum class TRefused { No, OthersLink, OpenFolder };
  struct Case {
    const char* what;
    Folder folder;    // where shared/params.rs stands
    uid_t linkOwner;  // of shared/params.rs, a link to users-file
    TRefused refused;
    bool toNothing = false;
    // The user saves own/params.rs, a link of the user's to
    // ../shared/params.rs.
    bool throughOwnLink = false;
    bool byRoot = false;  // root saves, and users-file is root's
  };
  const Case cases[] = {
      {"the user's own link in the user's folder", users, User(), TRefused::No},
      {"root's link in the user's folder", users, 0, TRefused::No},
      {"the user's own link to nothing: the file it names is made", users, User(), TRefused::No, true},
      {"the user's own link in a sticky folder open to all", openToAll, User(), TRefused::No},
      {"the user's own link in a sticky group's folder of root's", rootsStickyGroup, User(), TRefused::No},
      {"the folder owner's link in a group's folder", group, kFolderOwner, TRefused::OthersLink},
      {"the folder owner's link in a sticky folder open to all", ownersOpenToAll, kFolderOwner,
       TRefused::OthersLink},
      {"another member's link", group, kMember, TRefused::OthersLink},
      {"another member's link to nothing", group, kMember, TRefused::OthersLink, true},
      {"another user's link in a sticky folder open to all", openToAll, kMember, TRefused::OthersLink},
      {"the user's own link in a group's folder that is not sticky", rootsGroup, User(), TRefused::OpenFolder},
      {"root's link in a group's folder that is not sticky", rootsGroup, 0, TRefused::OpenFolder},
      {"the user's own link in another user's sticky folder open to all", ownersOpenToAll, User(),
       TRefused::OpenFolder},
      {"the user's own link in another user's folder", members, User(), TRefused::OpenFolder},
      {"the user's link into a group's folder, to another member's link", group, kMember, TRefused::OthersLink,
       false, true},
      {"the user's link into a sticky folder open to all, to another user's link", openToAll, kMember,
       TRefused::OthersLink, false, true},
      {"the user's link into a sticky folder open to all, to root's link", openToAll, 0, TRefused::No, false, true},
      {"the user's link into a group's folder that is not sticky, to the user's own link", rootsGroup, User(),
       TRefused::OpenFolder, false, true},
      {"root saves through the link of a folder's owner to a file of root's", members, kMember, TRefused::OthersLink,
       false, false, true},
      {"root saves through the link of a sticky folder's owner, open to all, to a file of root's", ownersOpenToAll,
       kFolderOwner, TRefused::OthersLink, false, false, true},
      {"root saves through its own link in a user's folder", users, 0, TRefused::OpenFolder, false, false, true},
      {"root saves through its own link in its folder that only its own group may write", rootsOwnGroup, 0,
       TRefused::No, false, false, true},
  };
  // A user in the log's words.
  auto userText = [](uid_t uid) {
    const std::string number = "uid " + std::to_string(uid);
    return uid == 0 ? "root, " + number : uid == User() ? "nobody, " + number : number;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(shared);
    fs::remove_all(own);
    fs::remove(usersFile);
    fs::create_directory(shared);
    ASSERT_EQ(chown(shared.c_str(), c.folder.owner, c.folder.group), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.folder.mode), 0);
    if (!c.toNothing) {
      WriteBytes(usersFile, kOld);
      if (!c.byRoot) GiveToUser(usersFile);
    }
    const fs::path link = shared / "params.rs";
    fs::create_symlink(usersFile, link);
    ASSERT_EQ(lchown(link.c_str(), c.linkOwner, kShared), 0);
    fs::path file = link;
    if (c.throughOwnLink) {
      fs::create_directory(own);
      GiveToUser(own);
      file = own / "params.rs";
      fs::create_symlink("../shared/params.rs", file);
      GiveToUser(file);
    }

    auto save = [&] {
      TSaveOutcome outcome;
      TSaveOptions options;
      options.outcome = &outcome;
      const bool done = WriteFileSafely(file.string(), kNew, options);
      return (done ? "saved" : "not saved") + InEnglish(SaveFailureMessage(file.string(), outcome));
    };
    const std::string read = c.byRoot ? "" : ReadAsUser(file);
    const std::string saved = c.byRoot ? save() : AskAsUser(save);
    // Which link, and why.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", c.folder.mode);
    const std::string refused =
        c.refused == TRefused::OthersLink
            ? "the symbolic link " + link.string() + " is another user's (" + userText(c.linkOwner) +
                  "), and is not followed"
            : "the symbolic link " + link.string() + " stands in a folder that other users may change (its owner " +
                  userText(c.folder.owner) + ", mode " + mode + "), and is not followed";
    const std::string advice = c.refused == TRefused::OthersLink
                                   ? "Remove the link if you did not put it there; a link of your own or of "
                                     "root's is followed."
                                   : "Keep the link in a folder that only you may change, or put the file itself "
                                     "in its place.";
    if (c.refused == TRefused::No) {
      if (!c.byRoot) {
        EXPECT_EQ(read, c.toNothing ? "missing" : "opened: " + kOld);
      }
      EXPECT_EQ(saved, "saved");
      EXPECT_EQ(ReadBytes(usersFile), kNew);
    } else {
      if (!c.byRoot) {
        EXPECT_EQ(read, "refused: " + refused);
      }
      EXPECT_EQ(saved, "not saved" + file.string() + " is not saved: " + refused + ". " + advice);
      EXPECT_EQ(fs::exists(usersFile), !c.toNothing) << "nothing is made where the link points";
      if (!c.toNothing) {
        EXPECT_EQ(ReadBytes(usersFile), kOld);
      }
    }
    EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
    EXPECT_EQ(Names(shared), std::vector<std::string>{"params.rs"});
    if (c.throughOwnLink) {
      EXPECT_EQ(Names(own), std::vector<std::string>{"params.rs"});
    }
    EXPECT_EQ(Names(dir_).size(), (c.throughOwnLink ? 2u : 1u) + fs::exists(usersFile)) << "no temporary file";
  }
}

TEST_F(FilesTest, MoreThanFortyLinksOnThePathAreNotFollowedAndTheLogSaysSo) {
  // As the system has it, a path may pass 40 symbolic links; links that go
  // round in a loop pass more than that.
  const fs::path file = dir_ / "params.rs";
  struct Case {
    const char* what;
    int links;  // params.rs, then link-2 ... link-N, then the settings file
    bool loop;  // the last link leads back to params.rs
    bool saved;
  };
  const Case cases[] = {
      {"40 links", 40, false, true},
      {"41 links", 41, false, false},
      {"links that go round in a loop", 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    WriteBytes(dir_ / "settings", kOld);
    GiveToUser(dir_ / "settings");
    for (int n = 1; n <= c.links; ++n) {
      const fs::path link = n == 1 ? file : dir_ / ("link-" + std::to_string(n));
      const std::string to = n < c.links ? "link-" + std::to_string(n + 1) : c.loop ? "params.rs" : "settings";
      fs::create_symlink(to, link);
      GiveToUser(link);
    }
    const Said said = SaveAsUser(file, kNew);
    EXPECT_EQ(said.saved, c.saved);
    EXPECT_EQ(ReadBytes(dir_ / "settings"), c.saved ? kNew : kOld);
    if (!c.saved) {
      EXPECT_EQ(said.kind, TSaveOutcome::NotReached);
      EXPECT_EQ(said.text, file.string() +
                               " is not saved: more than 40 symbolic links lead to it (Too many levels of symbolic "
                               "links). Point its link at the file itself.");
    }
  }
}

TEST_F(FilesTest, AFolderMountedOnFirstUseIsMountedOnTheWayToTheFile) {
  // A share that an automounter mounts when a program first goes into it
  // (autofs, a systemd automount unit): the reader and the save go into
  // each folder on the way as a folder, which mounts it; a look at its
  // name alone does not, and the share would seem empty. The kernel's own
  // automount point "tracing" of a debugfs, which mounts the tracefs there,
  // stands in for the share, in mounts of the test's own.
  const fs::path debug = dir_ / "debug";
  fs::create_directory(debug);
  const std::string read = AskInAChild(
      [&] { return MountsOfItsOwn() && mount("debugfs", debug.c_str(), "debugfs", 0, nullptr) == 0; },
      [&] {
        TFileReader in;
        const TFileReader::TOpen opened = in.Open((debug / "tracing" / "README").string(), 16);
        std::string text;
        for (int b; (b = in.Get()) >= 0;) text += static_cast<char>(b);
        return opened == TFileReader::TOpen::Opened ? "opened: " + text : "not opened";
      });
  if (read == "(not arranged)") GTEST_SKIP() << "needs root and a debugfs, mounted in mounts of the test's own";
  EXPECT_EQ(read.substr(0, 8), "opened: ");
  EXPECT_GT(read.size(), 8u) << "the file has a text";
}

TEST_F(FilesTest, ASaveWhoseTemporaryFileIsSwappedBeforeItsRenameSaysItDidNotSave) {
  // In a folder that others may write, another user puts a file of theirs
  // in the place of the save's temporary file once it is written, before
  // the rename: the rename then puts that file at the path. The save must
  // not say that it saved; it says what happened. (The swap is played in
  // the saving process, at the point where another process would act.)
  const fs::path file = dir_ / "params.rs";
  const std::string theirs = "8\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n";
  for (const bool fileThere : {true, false}) {
    SCOPED_TRACE(fileThere ? "replacing the file" : "making the file");
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    if (fileThere) {
      WriteBytes(file, kOld);
      GiveToUser(file);
    }
    WriteBytes(dir_ / "theirs", theirs);
    GiveToUser(dir_ / "theirs");
    const Said said = SaveAsUser(file, kNew, [&] {
      files_testing::SetStepHook([&](TStep step, const std::string& path) {
        if (step == TStep::TempWritten) fs::rename(dir_ / "theirs", path);
      });
      return true;
    });
    EXPECT_FALSE(said.saved);
    EXPECT_EQ(said.kind, TSaveOutcome::Swapped);
    EXPECT_EQ(said.text, file.string() +
                             " is not saved: another program put a file of its own in the place of the new settings "
                             "as they were saved, and that file is there now. See who else may write in its folder.");
    EXPECT_EQ(ReadBytes(file), theirs);
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"params.rs"}) << "no temporary file is left";
  }
}

TEST_F(FilesTest, EveryFailedSaveSaysWhatTheUserCanDo) {
  // Whatever stopped a save, and whatever the system's error was, the log's
  // line ends with a sentence of its own that tells the user what to do.
  TSaveOutcome o;
  for (int kind = TSaveOutcome::SavedLonger; kind <= TSaveOutcome::Swapped; ++kind) {
    if (kind == TSaveOutcome::ReadOnly) continue;  // left alone on purpose, without a word
    for (const int error : {0, EACCES, ENOENT, ENOTDIR, ELOOP, EIO, ENOSPC, EDQUOT, EFBIG, EROFS, EPERM, ESTALE,
                            ETXTBSY, EMFILE}) {
      o.kind = static_cast<TSaveOutcome::TKind>(kind);
      o.error = error;
      const std::string text = InEnglish(SaveFailureMessage("/home/anna/params.rs", o));
      SCOPED_TRACE(text);
      ASSERT_TRUE(text.starts_with("/home/anna/params.rs "));
      ASSERT_TRUE(text.ends_with("."));
      // A sentence after the cause: ". " and a capital letter.
      const std::size_t advice = text.rfind(". ");
      ASSERT_NE(advice, std::string::npos) << ::testing::PrintToString(o.kind) << ", error " << error;
      EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text[advice + 2])));
    }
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

// The first nine lines of a settings text as the program reads them: each
// up to its CR, which is taken with one LF right after it.
std::vector<std::string> NineLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (lines.size() < 9 && at < text.size()) {
    const std::size_t cr = std::min(text.find('\r', at), text.size());
    lines.push_back(text.substr(at, cr - at));
    at = cr + 1;
    if (at < text.size() && text[at] == '\n') ++at;
  }
  return lines;
}

TEST_F(FilesTest, ASaveInPlaceKilledAtAnyStepLeavesTheNineLinesOfOneTextAndNothingButLineEndsAfterThem) {
  // The file has a second hard link, so it is written in place; the session
  // manager kills the save at each of its steps in turn, and the file is
  // read back: the old text as it was, or the new text's nine lines with
  // nothing but blank lines after them, never the old text's tail nor
  // bytes of nothing.
  const fs::path file = dir_ / "params.rs";
  struct Case {
    const char* what;
    std::string old, text;
    TStep killedAt;
    bool newText;  // the new text's nine lines are in place
    bool whole;    // the file holds exactly one text
  };
  const Case cases[] = {
      {"a shorter text, killed once the room is reserved", kOld, kNew, TStep::InPlaceReserved, false, true},
      {"a shorter text, killed once it is written", kOld, kNew, TStep::InPlaceWritten, true, false},
      {"a shorter text, killed once the file is cut", kOld, kNew, TStep::InPlaceCut, true, true},
      {"a longer text, killed once the room is reserved", kNew, kOld, TStep::InPlaceReserved, false, true},
      {"a longer text, killed once it is written", kNew, kOld, TStep::InPlaceWritten, true, true},
      {"a longer text, killed once the file is cut", kNew, kOld, TStep::InPlaceCut, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    WriteBytes(file, c.old);
    GiveToUser(file);
    fs::create_hard_link(file, dir_ / "second");
    PausedSave save(file, c.text, c.killedAt);
    ASSERT_TRUE(save.Paused());
    save.Kill();
    const std::string now = ReadBytes(file);
    const std::string& expected = c.newText ? c.text : c.old;
    EXPECT_EQ(NineLines(now), NineLines(expected));
    if (c.whole) {
      EXPECT_EQ(now, expected);
    } else {
      ASSERT_GE(now.size(), expected.size());
      EXPECT_EQ(now.substr(0, expected.size()), expected);
      EXPECT_EQ(now.find_first_not_of("\r\n", expected.size()), std::string::npos)
          << "only line ends follow the text: " << now.substr(expected.size());
    }
  }
}

TEST_F(FilesTest, ASaveInPlaceWhoseStepTheSystemFailsSaysWhatIsInTheFile) {
  // The file has a second hard link, so it is written in place; the system
  // fails one step of the save, as a failing disk or file system does.
  const fs::path file = dir_ / "params.rs";
  const std::string blanks(kOld.size() - kNew.size(), '\r');
  struct Case {
    const char* what;
    long call;  // the system call that fails
    int error;
    TSaveOutcome::TKind said;
    bool saved;
    std::string left;  // what the file holds then, with '\r' for any line end after the text
    const char* advice;  // what the log tells the user to do
  };
  const Case cases[] = {
      {"no room can be reserved", SYS_fallocate, ENOSPC, TSaveOutcome::NotWritten, false, kOld,
       "Free some room there."},
      // The text is whole, and only blank lines follow it.
      {"the file cannot be cut to the text's length", SYS_ftruncate, EIO, TSaveOutcome::SavedLonger, true,
       kNew + blanks, "They do no harm."},
      {"the text cannot be flushed to the disk", SYS_fsync, EIO, TSaveOutcome::NotFlushed, false, kNew,
       "Have the disk checked."},
      {"the text cannot be flushed for want of room", SYS_fsync, ENOSPC, TSaveOutcome::NotFlushed, false, kNew,
       "Free some room there."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    WriteBytes(file, kOld);
    GiveToUser(file);
    fs::create_hard_link(file, dir_ / "second");
    const Said said = SaveAsUser(file, kNew, [&] { return FailSystemCall(c.call, c.error); });
    EXPECT_EQ(said.kind, c.said);
    EXPECT_EQ(said.error, c.error);
    EXPECT_EQ(said.saved, c.saved);
    EXPECT_NE(said.text.find(c.advice), std::string::npos) << said.text;
    std::string now = ReadBytes(file);
    if (now.starts_with(kNew)) std::replace(now.begin() + kNew.size(), now.end(), '\n', '\r');
    EXPECT_EQ(now, c.left);
    EXPECT_EQ(Names(dir_), (std::vector<std::string>{"params.rs", "second"}));
  }
}

TEST_F(FilesTest, ASaveByARenameThatWaitedRenamesOnlyOverTheFileThePathStillNames) {
  // Three saves: the first (C) opens the file and writes its temporary
  // file; a second (A) renames a new file over the path before C takes the
  // old file's lock; a third (P) writes in place into A's file (which has
  // got a second hard link) and holds its lock. C must not rename over the
  // file that P is writing, for P would then say it saved while the path
  // holds C's text: C looks again and waits for P.
  const fs::path file = dir_ / "params.rs";
  const std::string textA = "3\r\n150\r\n1\r\n1\r\n1\r\n100\r\n60\r\n10\r\n10\r\n";
  const std::string textC = "4\r\n24\r\n1\r\n0\r\n1\r\n2\r\n5\r\n3\r\n7\r\n";
  WriteBytes(file, kOld);
  GiveToUser(file);
  PausedSave c(file, textC, {TStep::TempWritten, TStep::LockBusy});
  ASSERT_TRUE(c.Paused());
  EXPECT_TRUE(RunAsUser([&] { return WriteFileSafely(file.string(), textA); }));
  fs::create_hard_link(file, dir_ / "second");
  PausedSave p(file, kNew, TStep::InPlaceWritten);
  ASSERT_TRUE(p.Paused());
  c.Go();
  EXPECT_TRUE(c.Paused()) << "the save by a rename waits for the save in place";
  EXPECT_TRUE(p.Finish());
  EXPECT_EQ(ReadBytes(file), kNew) << "the save in place said it saved";
  EXPECT_TRUE(c.Finish());
  EXPECT_EQ(ReadBytes(file), textC);
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"params.rs", "second"})) << "no temporary file is left";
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
  // The reader runs in the test's own process, in a folder of that user's:
  // links in a folder of another user's are not followed.
  ASSERT_EQ(chown(dir_.c_str(), geteuid(), getegid()), 0);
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
