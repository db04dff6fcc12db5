// The settings file "params.rs": what a file makes of the window and the
// port when it is loaded, what the window writes back, that a failed save
// keeps the previous file and says once why, that a file that could not be
// read is never written over, and that a save that waits does so with the
// window hidden.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "platform/FilesTesting.h"
#include "tests/unit/ChildProcess.h"
#include "tests/unit/FileBytes.h"
#include "tests/unit/LeaseHolder.h"
#include "tests/unit/UiFixture.h"

namespace {

namespace fs = std::filesystem;

// This process as the log names a process: "process 4711 (its command)".
std::string ThisProcess() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return "process " + std::to_string(getpid()) + " (" + name + ")";
}

// The names in a folder, to see that no temporary file was left behind.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What the settings show in the window and the link after loading.
struct Loaded {
  std::string port;     // the link's port name
  std::string portBox;  // the text of portCBox
  int photos;           // StepsLeft
  std::string direction;
  bool camera;
  bool focus;
  std::string turns, pause, photoTime, speed;
  bool operator==(const Loaded&) const = default;
};

void PrintTo(const Loaded& l, std::ostream* os) {
  *os << "{" << l.port << " box " << l.portBox << ", photos " << l.photos << ", " << Cp1250ToUtf8(l.direction)
      << ", camera " << l.camera << ", focus " << l.focus << ", turns " << l.turns << ", pause " << l.pause
      << ", photo time " << l.photoTime << ", speed " << l.speed << "}";
}

// The settings of a first start without a file.
const Loaded kDefaults{"COM1", "COM1", 1, "w prawo", true, true, "1", "1", "1", "1"};

Loaded Defaults(const std::function<void(Loaded&)>& change) {
  Loaded l = kDefaults;
  change(l);
  return l;
}

// Nine lines, each ended with CR LF.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string s;
  for (const char* l : lines) s += std::string(l) + "\r\n";
  return s;
}

class SettingsTest : public MainFixture {
 protected:
  SettingsTest() { CreateWindows(); }

  fs::path File() const { return fs::path(Home()) / "params.rs"; }

  // Loads the settings as the window's first show does, and checks that no
  // control's change handler ran meanwhile.
  Loaded Load() {
    int handlers = 0;
    auto count = TNotifyEvent::Fn([&handlers](TObject*) { ++handlers; });
    for (TComboBox* list : {M().portCBox, M().stepCntCBox, M().directCBox, M().cycleCBox, M().breakCBox,
                            M().delayCBox, M().speedCBox})
      list->OnChange = count;
    M().cameraControlCBox->OnClick = count;
    M().sharpnessCBox->OnClick = count;
    M().LoadSettings();
    EXPECT_EQ(handlers, 0) << "a change handler ran while the settings were loaded";
    return Shown();
  }

  Loaded Shown() {
    return {RS232Service->GetPortName(), M().portCBox->Text(), M().StepsLeft, M().directCBox->Text(),
            M().cameraControlCBox->Checked, M().sharpnessCBox->Checked, M().cycleCBox->Text(),
            M().breakCBox->Text(), M().delayCBox->Text(), M().speedCBox->Text()};
  }

  // Saves as the window does at the end, in a child process that runs
  // `setUp` first (to take on a user, a limit or a disk of its own), and
  // gives back what the save wrote on standard error; nothing when `setUp`
  // failed.
  std::optional<std::string> SaveInAChild(const std::function<bool()>& setUp) {
    int said[2];
    if (pipe2(said, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
      if (dup2(said[1], STDERR_FILENO) < 0 || !setUp()) _exit(2);
      M().SaveSettings();
      _exit(0);
    }
    close(said[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(said[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return std::nullopt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the saving process ended with " << status;
    return text;
  }

  // What the window writes at the end: saved once in a folder of its own.
  std::string WindowText() {
    const std::string home = M().HomeDir;
    M().HomeDir = Home() + "/probe";
    fs::create_directory(M().HomeDir);
    M().SaveSettings();
    const std::string text = ReadBytes(M().HomeDir + "/params.rs");
    fs::remove_all(M().HomeDir);
    M().HomeDir = home;
    return text;
  }
};

TEST_F(SettingsTest, FileContentsGiveTheseSettings) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file at all
    Loaded expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, kDefaults},
      {"every line used",
       Lines({"3", "72", "0", "0", "1", "7", "15", "5", "8"}),
       {"COM3", "COM3", 72, "w lewo", false, true, "7", "15", "5", "8"}},
      {"the last line without its CR LF", "2\r\n72\r\n0\r\n1\r\n0\r\n50\r\n0\r\n10\r\n10",
       {"COM2", "COM2", 72, "w lewo", true, false, "50", "0", "10", "10"}},
      {"CR alone ends a line", "3\r72\r0\r0\r1\r7\r15\r5\r8\r",
       {"COM3", "COM3", 72, "w lewo", false, true, "7", "15", "5", "8"}},
      {"empty line 2, as saved with an unknown motor", Lines({"4", "", "1", "1", "1", "1", "1", "1", "1"}),
       Defaults([](Loaded& l) { l.port = l.portBox = "COM4"; })},
      {"LF-only line ends: one line, not a number", "3\n72\n0\n0\n1\n7\n15\n5\n8\n", kDefaults},
      {"an LF inside a line belongs to it", Lines({"3\n", "5"}), Defaults([](Loaded& l) { l.photos = 5; })},
      {"fewer lines: the rest count as 1", Lines({"4", "20", "0"}),
       Defaults([](Loaded& l) {
         l.port = l.portBox = "COM4";
         l.photos = 20;
         l.direction = "w lewo";
       })},
      {"more lines: the extra ones are ignored",
       Lines({"3", "72", "0", "0", "1", "7", "15", "5", "8", "6", "6", "6"}),
       {"COM3", "COM3", 72, "w lewo", false, true, "7", "15", "5", "8"}},
      {"empty file", "", kDefaults},
      {"trailing blank, words: not numbers; a leading blank is fine",
       Lines({" 5", "TRUE", "FALSE", "0", "0", "5 ", "+7", "3", " 10"}),
       Defaults([](Loaded& l) {
         l.port = l.portBox = "COM5";
         l.direction = "w prawo";  // FALSE is not a number, so 1
         l.camera = l.focus = false;
         l.pause = "7";
         l.photoTime = "3";
         l.speed = "10";
       })},
      {"port 0, count 500, direction 7, boxes 2 and -5",
       Lines({"0", "500", "7", "2", "-5", "1", "1", "1", "1"}),
       Defaults([](Loaded& l) {
         l.photos = 150;
         l.focus = false;
       })},
      {"port 9, count 0, direction -1", Lines({"9", "0", "-1"}),
       Defaults([](Loaded& l) {
         l.port = l.portBox = "COM8";
         l.direction = "w lewo";
       })},
      {"port 12, count -3", Lines({"12", "-3"}), Defaults([](Loaded& l) { l.port = l.portBox = "COM8"; })},
      {"turns 6 and photo time 4 are not in their lists: first entry",
       Lines({"1", "1", "1", "1", "1", "6", "1", "4", "1"}),
       Defaults([](Loaded& l) { l.turns = l.photoTime = "0"; })},
      {"values above and below the ranges", Lines({"1", "1", "1", "1", "1", "101", "61", "11", "0"}),
       Defaults([](Loaded& l) {
         l.turns = "100";
         l.pause = "60";
         l.photoTime = "10";
       })},
      {"speed above its range", Lines({"1", "1", "1", "1", "1", "-1", "-1", "-1", "11"}),
       Defaults([](Loaded& l) {
         l.turns = l.pause = l.photoTime = "0";
         l.speed = "10";
       })},
      {"Ctrl-Z ends the file inside a line", Lines({"3", "72", "0\x1A", "0", "0", "7", "15", "5", "8"}),
       Defaults([](Loaded& l) {
         l.port = l.portBox = "COM3";
         l.photos = 72;
         l.direction = "w lewo";
       })},
      {"Ctrl-Z between CR and LF", std::string("3\r\x1A\n72\r\n0\r\n"),
       Defaults([](Loaded& l) { l.port = l.portBox = "COM3"; })},
      {"hexadecimal forms", Lines({"$5", "0x30", "x0", "0X0", "$00", "0xA", "$3C", "x5", "0x"}),
       {"COM5", "COM5", 48, "w lewo", false, false, "10", "60", "5", "1"}},
      {"hexadecimal beyond the signed 32-bit range is not a number",
       Lines({"$80000000", "0x7FFFFFFF", "$FFFFFFFF", "-$1", "xFFFFFFFF", "$100000000", "1", "1", "1"}),
       Defaults([](Loaded& l) {
         l.photos = 150;
         l.camera = false;  // -$1 is -1
       })},
      {"32-bit range: just inside clamps, just outside is not a number",
       Lines({"2147483647", "2147483648", "-2147483648", "-2147483649", "1", "1", "1", "1", "1"}),
       Defaults([](Loaded& l) {
         l.port = l.portBox = "COM8";
         l.photos = 1;
         l.direction = "w lewo";
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(File(), ec);
    if (c.file) WriteBytes(File(), *c.file);
    RS232Service->SetPortName("COM2");  // the link's own default before loading
    EXPECT_EQ(Load(), c.expected);
  }
}

TEST_F(SettingsTest, ThingsThatAreNotAReadableFileGiveTheDefaults) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool there;  // something stands there, which the log names
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, true},
      // Opening a pipe for reading would wait for a writer: the program
      // must start anyway.
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, true},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(File());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Load(), kDefaults);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("could not be read (not a regular file)") !=
                  std::string::npos,
              c.there);
    fs::remove(File());
  }
}

// A file that is there but could not be read: the window works with the
// defaults (for what was not read), the log says so once, and the file is
// not written over with them at the end.
TEST_F(SettingsTest, AFileThatCouldNotBeReadIsNeverWrittenOverAndTheLogSaysSoOnce) {
  const std::string old = Lines({"3", "72", "0", "0", "1", "7", "15", "5", "8"});
  const fs::path target = fs::path(Home()) / "kept";
  std::optional<LeaseHolder> holder;
  struct Case {
    const char* what;
    std::function<bool()> make;  // false: cannot be arranged as this user
    std::string why;
  };
  const Case cases[] = {
      {"another program keeps a lease on it",
       [&] {
         WriteBytes(File(), old);
         holder.emplace(File(), F_WRLCK, false);
         return holder->Held();
       },
       "held by another program (a lease) that did not give it back"},
      {"a read error at its start",
       [&] {
         WriteBytes(File(), old);
         files_testing::SetRead([](int, void*, std::size_t) -> ssize_t {
           errno = EIO;
           return -1;
         });
         return true;
       },
       "an input or output error"},
      {"the user may not read it",
       [&] {
         WriteBytes(File(), old);
         fs::permissions(File(), fs::perms::owner_write);
         return geteuid() != 0;  // root reads anyway
       },
       "permission denied"},
      {"another user's link in its place",
       [&] {
         WriteBytes(target, old);
         fs::create_symlink(target, File());
         return geteuid() == 0 && lchown(File().c_str(), 65533, 65533) == 0;
       },
       "the symbolic link " + File().string() + " is another user's (uid 65533), and is not followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(File());
    fs::remove(target);
    const bool made = c.make();
    if (!made) {
      std::cout << "[ note     ] not arranged as this user: " << c.what << "\n";
    } else {
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(Load(), kDefaults);
      M().SaveSettings();
      EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                "rotokam: " + File().string() + " could not be read (" + c.why +
                    "): what was not read takes the defaults, and the file is left as it is\n");
    }
    holder.reset();
    files_testing::SetRead(nullptr);
    std::error_code ec;
    if (!fs::is_symlink(File())) fs::permissions(File(), fs::perms::owner_read | fs::perms::owner_write, ec);
    EXPECT_EQ(ReadBytes(File()), old);
  }

  // A file that another program removes as it is opened was not there: the
  // defaults, no word, and the file the save makes.
  fs::remove(File());
  WriteBytes(File(), old);
  files_testing::SetStepHook([this](files_testing::TStep step, const std::string&) {
    if (step == files_testing::TStep::Looked) fs::remove(File());
  });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Load(), kDefaults);
  files_testing::SetStepHook(nullptr);
  M().SaveSettings();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ReadBytes(File()), Lines({"1", "1", "1", "1", "1", "1", "1", "1", "1"}));
}

TEST_F(SettingsTest, AnotherUsersLinkPutInTheFilesPlaceIsNotWrittenThroughAndTheLogSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a link to another user";
  const std::string old = Lines({"3", "72", "0", "0", "1", "7", "15", "5", "8"});
  WriteBytes(File(), old);
  Load();
  // Planted while the program runs: the user's own file behind it.
  const fs::path target = fs::path(Home()) / "users-file";
  WriteBytes(target, "keep");
  fs::remove(File());
  fs::create_symlink(target, File());
  ASSERT_EQ(lchown(File().c_str(), 65534, 65534), 0);
  ::testing::internal::CaptureStderr();
  M().SaveSettings();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "rotokam: " + File().string() + " is not saved: the symbolic link " + File().string() +
                " is another user's (nobody, uid 65534), and is not followed. Remove the link if you did not put it "
                "there; a link of your own or of root's is followed.\n");
  EXPECT_EQ(ReadBytes(target), "keep");
  EXPECT_TRUE(fs::is_symlink(File()));
}

TEST_F(SettingsTest, AReadErrorKeepsTheLinesReadWholeAndNoLineItCut) {
  WriteBytes(File(), Lines({"3", "72", "0", "0", "1", "7", "15", "5", "8"}));
  struct Case {
    const char* what;
    std::size_t readable;  // bytes read before the error
    Loaded expected;
  };
  const Case cases[] = {
      {"at the start", 0, kDefaults},
      {"inside line 2", 4, Defaults([](Loaded& l) { l.port = l.portBox = "COM3"; })},
      {"after line 2's carriage return", 6, Defaults([](Loaded& l) {
         l.port = l.portBox = "COM3";
         l.photos = 72;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t given = 0;
    files_testing::SetRead([&](int fd, void* buffer, std::size_t size) -> ssize_t {
      if (given >= c.readable) {
        errno = EIO;
        return -1;
      }
      const ssize_t n = read(fd, buffer, std::min(size, c.readable - given));
      if (n > 0) given += static_cast<std::size_t>(n);
      return n;
    });
    RS232Service->SetPortName("COM2");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Load(), c.expected);
    files_testing::SetRead(nullptr);
    // The lines read count, but the file is not written over at the end.
    M().SaveSettings();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("could not be read (an input or output error)"),
              std::string::npos);
    EXPECT_EQ(ReadBytes(File()), Lines({"3", "72", "0", "0", "1", "7", "15", "5", "8"}));
  }
}

TEST_F(SettingsTest, AHugeFileIsReadOnlyAsFarAsNineLinesCanReach) {
  // Sparse files of 4 GiB: reading them whole would stall the start and
  // take all memory.
  const off_t huge = off_t{4} << 30;
  struct Case {
    const char* what;
    std::string start;
    Loaded expected;
  };
  const Case cases[] = {
      {"nine good lines, then gigabytes", Lines({"3", "72", "0", "0", "1", "7", "15", "5", "8"}),
       {"COM3", "COM3", 72, "w lewo", false, true, "7", "15", "5", "8"}},
      {"one endless line", "3", kDefaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(File(), c.start);
    ASSERT_EQ(truncate(File().c_str(), huge), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Load(), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
}

TEST_F(SettingsTest, SelectingANumberMissingFromItsListTakesTheFirstEntryEvenOverAnEarlierChoice) {
  M().cycleCBox->ItemIndex = M().cycleCBox->Items.IndexOf("5");
  M().SelectTurns(6);
  EXPECT_EQ(M().cycleCBox->Text(), "0");
  M().SelectTurns(100);
  EXPECT_EQ(M().cycleCBox->Text(), "100");
  M().delayCBox->ItemIndex = M().delayCBox->Items.IndexOf("5");
  M().SelectPhotoTime(9);
  EXPECT_EQ(M().delayCBox->Text(), "0");

  // A text or direction that is not offered leaves the selection alone.
  M().portCBox->ItemIndex = 2;
  M().SelectComboText(M().portCBox, "COM9");
  EXPECT_EQ(M().portCBox->Text(), "COM3");
  M().SelectComboText(M().portCBox, "COM7");
  EXPECT_EQ(M().portCBox->Text(), "COM7");
  M().directCBox->ItemIndex = 0;
  M().SelectDirection(2);
  EXPECT_EQ(M().directCBox->ItemIndex, 0);
  M().SelectDirection(1);
  EXPECT_EQ(M().directCBox->ItemIndex, 1);
}

// What the window shows when the program ends, and the file it leaves.
struct SaveCase {
  const char* what;
  const char* port;
  std::vector<const char*> photoList;  // the entries of stepCntCBox (empty: unknown motor)
  const char* photos;
  int chosen;  // the count that stands for the operator's choice while the list is empty
  int direction;
  bool camera, focus;
  const char* turns;
  const char* pause;
  const char* photoTime;
  const char* speed;
  std::string bytes;
};

TEST_F(SettingsTest, SaveWritesNineCrLfLinesAndLoadingThemBringsTheSameSettingsBack) {
  const SaveCase cases[] = {
      {"stepper, rightward, the top of every list", "COM5", {"1", "96", "150"}, "96", 33, 1, true, false, "100",
       "60", "10", "10", "5\r\n96\r\n1\r\n1\r\n0\r\n100\r\n60\r\n10\r\n10\r\n"},
      // The empty list's text would lose the operator's count.
      {"unknown motor, leftward, the bottom of every list", "COM8", {}, nullptr, 48, 0, false, true, "0", "0", "0",
       "1", "8\r\n48\r\n0\r\n0\r\n1\r\n0\r\n0\r\n0\r\n1\r\n"},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.what);
    RS232Service->SetPortName(c.port);
    M().portCBox->ItemIndex = M().portCBox->Items.IndexOf(c.port);
    M().stepCntCBox->Items.Clear();
    for (const char* p : c.photoList) M().stepCntCBox->Items.Add(p);
    M().stepCntCBox->ItemIndex = c.photos ? M().stepCntCBox->Items.IndexOf(c.photos) : -1;
    M().ChosenPhotoCount = c.chosen;
    M().directCBox->ItemIndex = c.direction;
    M().cameraControlCBox->Checked = c.camera;
    M().sharpnessCBox->Checked = c.focus;
    M().cycleCBox->ItemIndex = M().cycleCBox->Items.IndexOf(c.turns);
    M().breakCBox->ItemIndex = M().breakCBox->Items.IndexOf(c.pause);
    M().delayCBox->ItemIndex = M().delayCBox->Items.IndexOf(c.photoTime);
    M().speedCBox->ItemIndex = M().speedCBox->Items.IndexOf(c.speed);
    Loaded before = Shown();
    // The photo count comes back in StepsLeft, for the next identification.
    before.photos = c.photos ? std::stoi(c.photos) : c.chosen;

    M().SaveSettings();
    EXPECT_EQ(ReadBytes(File()), c.bytes);
    EXPECT_EQ(Names(Home()), std::vector<std::string>{"params.rs"}) << "a temporary file was left";

    // Turn every setting elsewhere, then load.
    RS232Service->SetPortName("COM2");
    M().portCBox->ItemIndex = 1;
    M().StepsLeft = 33;
    M().directCBox->ItemIndex = 1 - c.direction;
    M().cameraControlCBox->Checked = !c.camera;
    M().sharpnessCBox->Checked = !c.focus;
    for (TComboBox* list : {M().cycleCBox, M().breakCBox, M().delayCBox, M().speedCBox}) list->ItemIndex = 3;
    EXPECT_EQ(Load(), before);
  }
}

TEST_F(SettingsTest, SaveKeepsTheFilesPermissionsAndALinkStaysALink) {
  // An existing file keeps its mode.
  WriteBytes(File(), "old");
  fs::permissions(File(), fs::perms::owner_read | fs::perms::owner_write);
  M().SaveSettings();
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadBytes(File()).substr(0, 3), "2\r\n");  // the link's own default port, COM2

  // A new file: rw-r--r-- less the umask.
  fs::remove(File());
  mode_t mask = umask(022);
  M().SaveSettings();
  umask(mask);
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // A settings file kept elsewhere through a link: the file behind it is
  // replaced, the link stays.
  fs::remove(File());
  fs::create_directory(fs::path(Home()) / "kept");
  const fs::path target = fs::path(Home()) / "kept" / "settings";
  WriteBytes(target, "old");
  fs::create_symlink(target, File());
  M().SaveSettings();
  EXPECT_TRUE(fs::is_symlink(File()));
  EXPECT_EQ(ReadBytes(target).substr(0, 3), "2\r\n");
  EXPECT_EQ(Names(target.parent_path()), std::vector<std::string>{"settings"});
}

// A save that fails says once on standard error what was not saved, why,
// and what the operator can do, and leaves the old file whole and no
// temporary file. Each save runs in a process of its own, where its failure
// is arranged: as the user the program runs as (root ignores file modes,
// so as root the save runs as nobody), with a file-size limit, on a disk of
// its own.
TEST_F(SettingsTest, AFailedSaveLeavesTheOldFileWholeAndSaysOnceWhyAndWhatToDo) {
  const std::string old = Lines({"3", "72", "0", "0", "1", "7", "15", "5", "8"});
  const std::string path = File().string();
  const bool root = geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  auto becomeUser = [root] { return !root || BecomeId(kNobody, kNobody); };
  auto giveToUser = [root](const fs::path& p) { return !root || lchown(p.c_str(), kNobody, kNobody) == 0; };
  // A disk of the saving process's own in place of the home folder.
  auto ownDisk = [this] { return MountsOfItsOwn() && mount("tmpfs", Home().c_str(), "tmpfs", 0, "size=64k") == 0; };
  std::optional<LeaseHolder> holder;
  int lock = -1;
  struct Case {
    const char* what;
    std::function<bool()> arrange;  // in the test; false: cannot be arranged as this user
    std::function<bool()> inSaver;  // in the saving process, before the save
    std::string said;               // after "rotokam: ", or nothing
    bool replaced = false;          // the window's settings are in place
  };
  const Case cases[] = {
      {"the file made read-only by its owner, in a folder the owner may not write",
       [&] {
         fs::permissions(File(), fs::perms::owner_read);
         fs::permissions(Home(), fs::perms::owner_read | fs::perms::owner_exec);
         return giveToUser(File()) && giveToUser(Home());
       },
       becomeUser, ""},
      // The log names the file that the link leads to.
      {"the user's link to another owner's file, which the user may not write",
       [&] {
         if (!root) return false;
         fs::rename(File(), Home() + "/kept");
         fs::create_symlink("kept", File());
         return giveToUser(Home()) && giveToUser(File());
       },
       becomeUser,
       path + " (a link to " + Home() +
           "/kept) is not saved: you may not write it (Permission denied). Its owner can let you, or move it "
           "away."},
      {"the process's file-size limit within the text", [] { return true; },
       [] {
         // The limit's signal as a new process has it, which would end the
         // program: the save keeps it from doing so.
         const rlimit small{4, 4};
         return setrlimit(RLIMIT_FSIZE, &small) == 0 && signal(SIGXFSZ, SIG_DFL) != SIG_ERR;
       },
       path +
           " is not saved: it would go past the file-size limit of the process (File too large). Raise the limit "
           "(ulimit -f). It keeps what it held."},
      // Any program that may read the file may lock it ("flock -s"): here
      // the test's own process.
      {"another program holds a lock on the file",
       [&] {
         lock = open(File().c_str(), O_RDONLY | O_CLOEXEC);
         return flock(lock, LOCK_SH) == 0;
       },
       [] { return true; },
       path + " is not saved: " + ThisProcess() +
           " holds a lock on it, and did not let it go within two seconds. Close that program; until then the "
           "settings cannot be saved."},
      {"another program keeps its lease",
       [&] {
         holder.emplace(File(), F_RDLCK, false);
         return holder->Held();
       },
       [] { return true; },
       path +
           " is not saved: another program (a file server such as Samba) holds it under a lease and did not give it "
           "back within two seconds. Close the file where it is open over the network."},
      {"a full disk, with no file there yet", [&] { return root; },
       [&] {
         if (!ownDisk()) return false;
         const int filler = open((Home() + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         const std::string block(4096, 'x');
         while (write(filler, block.data(), block.size()) > 0) {
         }
         return errno == ENOSPC;
       },
       path + " is not saved: no room is left on its disk (No space left on device). Free some room there."},
      {"a file system mounted read-only", [&] { return root; },
       [&] {
         if (!ownDisk()) return false;
         WriteBytes(File(), old);
         return mount(nullptr, Home().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
       },
       path + " is not saved: its file system is mounted read-only (Read-only file system). Mount it for writing."},
      {"the file made read-only by its owner, on a file system mounted read-only", [&] { return root; },
       [&] {
         if (!ownDisk()) return false;
         WriteBytes(File(), old);
         return chmod(File().c_str(), 0444) == 0 && giveToUser(File()) &&
                mount(nullptr, Home().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0 && becomeUser();
       },
       ""},
      // Written in place, as the file has a second hard link.
      {"the file cannot be cut to the settings' length",
       [&] {
         fs::create_hard_link(File(), Home() + "/second");
         return true;
       },
       [] { return FailSystemCall(SYS_ftruncate, EIO); },
       path +
           " is saved, but blank lines are left after the text, as the file could not be cut to its length "
           "(Input/output error). They do no harm.",
       true},
  };
  const std::string window = WindowText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::permissions(Home(), fs::perms::owner_all);
    for (const auto& e : fs::directory_iterator(Home())) fs::remove_all(e.path());
    WriteBytes(File(), old);
    const bool arranged = c.arrange();
    const std::vector<std::string> names = Names(Home());
    const std::optional<std::string> said = arranged ? SaveInAChild(c.inSaver) : std::optional<std::string>();
    holder.reset();
    if (lock >= 0) close(lock);
    lock = -1;
    fs::permissions(Home(), fs::perms::owner_all);
    if (!said) {
      std::cout << "[ note     ] not arranged as this user: " << c.what << "\n";
      continue;
    }
    EXPECT_EQ(*said, c.said.empty() ? "" : "rotokam: " + c.said + "\n");
    const std::string now = ReadBytes(File());
    if (c.replaced) {
      EXPECT_EQ(now.substr(0, window.size()), window);
      EXPECT_EQ(now.find_first_not_of("\r\n", window.size()), std::string::npos) << now;
    } else {
      EXPECT_EQ(now, old);
    }
    EXPECT_EQ(Names(Home()), names) << "no temporary file is left";
  }
}

TEST_F(SettingsTest, ASaveThatCannotReplaceTheFileChangesNothingAndSaysWhyOnce) {
  // A folder in the way of the file: the rename fails.
  fs::create_directory(File());
  WriteBytes(File() / "inside", "x");
  ::testing::internal::CaptureStderr();
  M().SaveSettings();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "rotokam: " + File().string() +
                " is not saved: a folder stands in its place. Move it away, and the next save makes the file.\n");
  EXPECT_TRUE(fs::is_directory(File()));
  EXPECT_EQ(Names(Home()), std::vector<std::string>{"params.rs"});
  EXPECT_EQ(Names(File()), std::vector<std::string>{"inside"});

  // The home folder gone: nothing can be created.
  M().HomeDir = Home() + "/gone";
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(M().SaveSettings());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "rotokam: " + Home() +
                "/gone/params.rs is not saved: its folder is not there (No such file or directory). Make the folder, "
                "or start ROTOKAM in one that is there.\n");
  EXPECT_FALSE(fs::exists(Home() + "/gone"));

  // The same in a folder whose name has letters that code page 1250 lacks:
  // the log gives the name as it is.
  M().HomeDir = Home() + "/\xD1\x84\xD0\xBE\xD1\x82\xD0\xBE-zdj\xC4\x99\x63ia";  // фото-zdjęcia
  ::testing::internal::CaptureStderr();
  M().SaveSettings();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "rotokam: " + M().HomeDir + "/params.rs is not saved: its folder is not there (No such file or directory). "
            "Make the folder, or start ROTOKAM in one that is there.\n");
}

// Another save of the file (a second ROTOKAM in the same folder, ended at
// the same logout) holds its lock: this one waits for it, with the window
// already gone from the screen.
TEST_F(SettingsTest, ASaveThatMustWaitForAnotherSaveDoesSoWithTheWindowHidden) {
  WriteBytes(File(), Lines({"1", "100", "0", "0", "1", "7", "15", "5", "8"}));
  ShowMain();
  const int other = open(File().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  std::optional<bool> shownWhileWaiting;
  files_testing::SetStepHook([&](files_testing::TStep step, const std::string&) {
    if (step != files_testing::TStep::LockBusy) return;
    shownWhileWaiting = mainForm->Visible();
    close(other);  // the other save is done
  });
  M().speedCBox->ItemIndex = M().speedCBox->Items.IndexOf("3");
  ASSERT_TRUE(M().Visible());
  Application->DestroyForms();
  files_testing::SetStepHook(nullptr);
  ASSERT_TRUE(shownWhileWaiting.has_value()) << "the save did not wait";
  EXPECT_FALSE(*shownWhileWaiting);
  EXPECT_EQ(ReadBytes(File()), Lines({"1", "100", "0", "0", "1", "7", "15", "5", "3"}));
}

// The whole life: a file read at the first show, the operator's choices,
// and the file written when the windows are destroyed.
TEST_F(SettingsTest, TheProgramReadsTheFileAtStartAndWritesTheControlsAtTheEnd) {
  // COM1 holds the scripted controller; the file names it.
  WriteBytes(File(), Lines({"1", "100", "0", "0", "1", "7", "15", "5", "8"}));
  ShowMain();
  ASSERT_EQ(Frames(), std::vector<Bytes>{Bytes({0x4A, 0x00, 0x00})});
  controller_.Send(kStepperReply);
  Pump();
  // The remembered 100 photos: the stepper offers 96 below it.
  EXPECT_EQ(M().stepCntCBox->Text(), "96");
  EXPECT_EQ(M().directCBox->Text(), "w lewo");

  Pick(M().stepCntCBox, "150");
  Pick(M().directCBox, T("w prawo"));
  Input::Toggle(*M().cameraControlCBox);
  Pick(M().cycleCBox, "30");
  Pick(M().breakCBox, "0");
  Pick(M().delayCBox, "2");
  Pick(M().speedCBox, "3");
  Application->DestroyForms();
  EXPECT_EQ(ReadBytes(File()), Lines({"1", "150", "1", "1", "1", "30", "0", "2", "3"}));
}

}  // namespace
