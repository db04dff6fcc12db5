// The settings file "params.rs": nine lines of decimal text in HomeDir,
// read once when the main window is first shown and written once when it
// is destroyed. Every failure is silent: the defaults stand, or the old
// file stays.
//
// The file is replaced, never rewritten in place: the nine lines go to a
// temporary file beside it, which is flushed to the disk and then renamed
// over "params.rs". A save that fails at any point (no room, an I/O error,
// the process killed) therefore leaves the previous settings whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/SysUtils.h"
#include "ui/MainUnit.h"

std::string SettingsFileName = "params.rs";

std::int32_t Clamp(std::int32_t value, std::int32_t low, std::int32_t high) {
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

namespace {

// The end of the settings text: a byte 26 (Ctrl-Z) ends it as the real end
// of the file does.
constexpr char kEndOfText = 26;

// Reads the settings file byte by byte through a small buffer, so that at
// most the nine lines the program uses are taken from a file of any size.
class TSettingsReader {
 public:
  enum : int { kEnd = -1, kError = -2 };

  explicit TSettingsReader(int fd) : fd_(fd) {}

  // The next byte without taking it: 0..255, kEnd at the end of the text
  // (the end of the file or Ctrl-Z, which stays the end from then on), or
  // kError when the file cannot be read.
  int Peek() {
    if (pos_ == len_ && !Fill()) return state_;
    auto c = static_cast<unsigned char>(buf_[pos_]);
    if (c == static_cast<unsigned char>(kEndOfText)) {
      state_ = kEnd;
      return kEnd;
    }
    return c;
  }
  int Get() {
    int c = Peek();
    if (c >= 0) ++pos_;
    return c;
  }

 private:
  bool Fill() {
    if (state_ != 0) return false;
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

  int fd_;
  char buf_[512];
  size_t pos_ = 0;
  size_t len_ = 0;
  int state_ = 0;  // 0 while bytes may follow, else kEnd or kError
};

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

// The file that a save replaces: "params.rs" itself, or, when it is a
// symbolic link, the file it points to, so that the operator's link stays a
// link.
std::string ReplacedFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return path;  // a dangling link: the rename replaces it
  std::string target = resolved;
  std::free(resolved);
  return target;
}

// Gives the new file the permissions (and, where we may, the owner) of the
// file it replaces; a new file gets rw-r--r-- less the process's umask.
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
  // umask can only be read by setting it; put it straight back.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, static_cast<mode_t>(0644 & ~mask));
}

// Flushes the folder's entry of the renamed file; the save counts even if
// the folder cannot be flushed.
void SyncFolderOf(const std::string& file) {
  std::string::size_type slash = file.rfind(PathDelim);
  std::string folder = slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  fsync(dir);
  close(dir);
}

// Replaces the file at `path` by one holding `text`, or leaves it as it was.
bool ReplaceFile(const std::string& path, const std::string& text) {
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

}  // namespace

void TmainForm::ReadSettingsLines(std::array<AnsiString, 9>& Lines) {
  for (AnsiString& line : Lines) line = "1";
  const std::string path = FileIn(HomeDir, SettingsFileName);
  if (!FileExists(path)) return;
  // Not blocking on open: a named pipe in the file's place must not stop
  // the program at start. Only a regular file is read.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  TSettingsReader in(fd);
  for (AnsiString& slot : Lines) {
    if (in.Peek() < 0) break;  // the end of the text, or a read error
    // A line runs up to the next CR; the CR and one LF right after it are
    // taken with the line. A lone LF is part of the line's text.
    AnsiString line;
    int c;
    while ((c = in.Get()) >= 0 && c != '\r') line += static_cast<char>(c);
    if (c == TSettingsReader::kError) break;  // the line was not read whole
    if (c == '\r' && in.Peek() == '\n') in.Get();
    slot = line;
  }
  close(fd);
}

void TmainForm::LoadSettings() {
  std::array<AnsiString, 9> slots;
  ReadSettingsLines(slots);
  // A slot that is not a whole number counts as 1, then the line's range
  // applies.
  auto value = [&slots](size_t line, std::int32_t low, std::int32_t high) {
    return Clamp(StrToIntDef(slots[line - 1], 1), low, high);
  };
  RS232Service->SetPortName("COM" + IntToStr(value(1, 1, 8)));
  StepsLeft = value(2, 1, 150);  // selected when the motor is identified
  SelectDirection(value(3, 0, 1) == 1 ? 1 : 0);
  cameraControlCBox->Checked = value(4, 0, 1) == 1;
  sharpnessCBox->Checked = value(5, 0, 1) == 1;
  SelectTurns(value(6, 0, 100));
  SelectPause(value(7, 0, 60));
  SelectPhotoTime(value(8, 0, 10));
  SelectSpeed(value(9, 1, 10));
  SelectComboText(portCBox, RS232Service->GetPortName());
}

void TmainForm::SaveSettings() {
  try {
    // Line 1 is the digit of "COMn"; line 2 the selected photo count, empty
    // while the list is (unknown motor).
    const AnsiString port = RS232Service->GetPortName();
    const AnsiString lines[9] = {
        port.size() > 3 ? port.substr(3, 1) : AnsiString(),
        stepCntCBox->Text(),
        IsRightward() ? "1" : "0",
        cameraControlCBox->Checked ? "1" : "0",
        sharpnessCBox->Checked ? "1" : "0",
        IntToStr(TurnCount()),
        IntToStr(PauseSeconds()),
        IntToStr(PhotoTime()),
        IntToStr(RotationSpeed()),
    };
    std::string text;
    for (const AnsiString& line : lines) text += line + "\r\n";
    ReplaceFile(FileIn(HomeDir, SettingsFileName), text);
  } catch (...) {
    // A failed save ends the program normally, without a word.
  }
}

// Selections made here are made from code: no list raises its change
// event, so neither the port list's handler nor any other runs.

void TmainForm::SelectComboText(TComboBox* List, const AnsiString& Text) {
  int index = List->Items.IndexOf(Text);  // the first entry with this text
  if (index >= 0) List->ItemIndex = index;
}

void TmainForm::SelectDirection(std::int32_t Direction) {
  if (Direction == 0 || Direction == 1) directCBox->ItemIndex = Direction;
}

namespace {

// Selects the entry that shows `n`; a number missing from the list selects
// its first entry.
void SelectNumber(TComboBox* list, std::int32_t n) {
  list->ItemIndex = list->Items.IndexOf(IntToStr(n));
  if (list->ItemIndex < 0 && list->Items.Count() > 0) list->ItemIndex = 0;
}

}  // namespace

void TmainForm::SelectTurns(std::int32_t n) { SelectNumber(cycleCBox, n); }

void TmainForm::SelectPause(std::int32_t n) { SelectNumber(breakCBox, n); }

void TmainForm::SelectPhotoTime(std::int32_t n) { SelectNumber(delayCBox, n); }

void TmainForm::SelectSpeed(std::int32_t n) { SelectNumber(speedCBox, n); }
