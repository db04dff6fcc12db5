// Files as the program meets them in the user's folders: what a save does
// to each kind of thing that may stand at the file's place, as an ordinary
// user (root ignores file modes, so the saves run with root's privileges
// dropped), and what the reader opens.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "tests/unit/FileBytes.h"

namespace {

namespace fs = std::filesystem;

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

// Runs `fn` in a child process as the unprivileged user; true when it
// returned true. `limitBytes` > 0 also sets a file-size limit there.
bool RunAsUser(const std::function<bool()>& fn, rlim_t limitBytes = 0) {
  pid_t pid = fork();
  if (pid == 0) {
    if (AsRoot() && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                     setresuid(kNobody, kNobody, kNobody) != 0))
      _exit(3);
    if (limitBytes > 0) {
      rlimit small{limitBytes, limitBytes};
      if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(4);
    }
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "the child failed to set up: " << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

const std::string kOld = "1\r\n24\r\n1\r\n1\r\n1\r\n1\r\n3\r\n1\r\n6\r\n";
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
      {"a link to a device", [&] { linkTo("/dev/null"); return true; },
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
    if (!c.make()) {
      std::cout << "[ note     ] not arranged as this user: " << c.what << "\n";
      continue;
    }
    const Seen before = Look(file);
    const bool saved = RunAsUser([&] { return WriteFileSafely(file.string(), kNew); });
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
    }
    if (fs::exists(dir_ / "second")) {
      EXPECT_EQ(ReadBytes(dir_ / "second"), kNew) << "both names see the text";
    }
    EXPECT_FALSE(fs::exists(SaveTempNameOf(file.string()))) << "no temporary file is left";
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

TEST_F(FilesTest, AFailedWriteLeavesTheOldFileWhole) {
  // A file-size limit of 16 bytes makes every save of the nine lines fail
  // halfway, by a rename or in place.
  const fs::path file = dir_ / "params.rs";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"replaced by a rename", [&] { WriteBytes(file, kOld); GiveToUser(file); }},
      {"written in place (a second hard link)",
       [&] {
         WriteBytes(file, kOld);
         GiveToUser(file);
         fs::create_hard_link(file, dir_ / "second");
       }},
  };
  signal(SIGXFSZ, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    c.make();
    EXPECT_FALSE(RunAsUser([&] { return WriteFileSafely(file.string(), kNew); }, 16));
    EXPECT_EQ(ReadBytes(file), kOld);
    EXPECT_FALSE(fs::exists(SaveTempNameOf(file.string())));
  }
  signal(SIGXFSZ, SIG_DFL);
}

TEST_F(FilesTest, ALeftoverOfAKilledSaveIsClearedByTheNext) {
  const fs::path file = dir_ / "params.rs";
  WriteBytes(file, kOld);
  GiveToUser(file);
  // A save killed before its rename leaves its temporary file; a link there
  // is removed, never followed.
  WriteBytes(dir_ / "victim", "keep");
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link at the temporary name" : "a file at the temporary name");
    const fs::path temp = SaveTempNameOf(file.string());
    if (link)
      fs::create_symlink(dir_ / "victim", temp);
    else
      WriteBytes(temp, "half");
    GiveToUser(temp);
    EXPECT_TRUE(RunAsUser([&] { return WriteFileSafely(file.string(), kNew); }));
    EXPECT_EQ(ReadBytes(file), kNew);
    EXPECT_FALSE(fs::exists(temp) || fs::is_symlink(temp));
    EXPECT_EQ(ReadBytes(dir_ / "victim"), "keep");
  }
}

TEST_F(FilesTest, ALinkInASharedStickyFolderIsFollowedOnlyAsTheKernelAllows) {
  // With fs.protected_symlinks, a link in a sticky world-writable folder
  // (such as /tmp) that belongs to someone else is not followed: the save
  // goes through the kernel's own handling of the link, so that rule holds.
  std::ifstream sysctl("/proc/sys/fs/protected_symlinks");
  int protectedLinks = 0;
  sysctl >> protectedLinks;
  if (!AsRoot() || protectedLinks != 1)
    GTEST_SKIP() << "needs root and fs.protected_symlinks = 1 (it is " << protectedLinks << ")";
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path target = dir_ / "users-file";
  WriteBytes(target, kOld);
  GiveToUser(target);
  fs::create_symlink(target, shared / "params.rs");  // owned by root, not the user
  EXPECT_FALSE(RunAsUser([&] { return WriteFileSafely((shared / "params.rs").string(), kNew); }));
  EXPECT_EQ(ReadBytes(target), kOld);
  EXPECT_TRUE(fs::is_symlink(shared / "params.rs"));
}

TEST_F(FilesTest, TheReaderOpensOnlyARegularFileWithoutWaitingAndStopsAtItsLimit) {
  const fs::path path = dir_ / "file";
  struct Case {
    const char* what;
    std::function<void()> make;
    TFileReader::TOpen expected;
  };
  const Case cases[] = {
      {"nothing there", [] {}, TFileReader::TOpen::Missing},
      {"a regular file", [&] { WriteBytes(path, "abcdef"); }, TFileReader::TOpen::Opened},
      {"a named pipe without a writer", [&] { mkfifo(path.c_str(), 0644); }, TFileReader::TOpen::NotAFile},
      {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", path); }, TFileReader::TOpen::NotAFile},
      {"a folder", [&] { fs::create_directory(path); }, TFileReader::TOpen::NotAFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path);
    c.make();
    TFileReader in;
    EXPECT_EQ(in.Open(path.string(), 4), c.expected);
    if (c.expected == TFileReader::TOpen::Opened) {
      std::string read;
      int b;
      while ((b = in.Get()) >= 0) read += static_cast<char>(b);
      EXPECT_EQ(read, "abcd");
      EXPECT_EQ(b, TFileReader::kEnd);
    }
  }
}

}  // namespace
