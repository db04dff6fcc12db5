// The serial driver over POSIX terminal devices: opens a device exclusively,
// applies the line settings through termios, reads and writes single bytes
// without blocking the message loop, and watches the descriptor on the
// user-interface thread for input, line errors and hang-up. When a device
// does not open, the error says where the port name led and why.
#include "platform/posix/PosixSerial.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "platform/Backend.h"
#include "platform/Diagnostics.h"
#include "platform/Encoding.h"
#include "platform/PortNames.h"
#include "platform/posix/Links.h"
#include "platform/posix/PortDiagnosis.h"
#include "platform/posix/PosixSerialTesting.h"

using posix_serial_testing::TLineCounters;
using posix_serial_testing::TMarkedInput;
using posix_serial_testing::TSettingBits;

namespace {

// --- seams -----------------------------------------------------------------

posix_serial_testing::TCounterSource& CounterSource() {
  static posix_serial_testing::TCounterSource source;
  return source;
}

posix_serial_testing::TSerialInfoIoctl& SerialInfoIoctl() {
  static posix_serial_testing::TSerialInfoIoctl hook;
  return hook;
}

// TIOCGSERIAL or TIOCSSERIAL: 0, or the driver's error number.
int SerialInfo(int fd, unsigned long request, serial_struct& info) {
  if (SerialInfoIoctl()) return SerialInfoIoctl()(fd, request, info);
  return ioctl(fd, request, &info) == 0 ? 0 : errno;
}

std::string& LockFolderSetting() {
  static std::string folder;
  return folder;
}

std::string LockFolder() { return LockFolderSetting().empty() ? "/run/lock" : LockFolderSetting(); }

// --- errors ----------------------------------------------------------------

// The kernel's "no such ioctl" code; drivers that lack an ioctl may let it
// through to user space instead of ENOTTY.
constexpr int kNoIoctlCommand = 515;

// An ioctl the device does not have (a pseudo-terminal has no modem lines
// and no error counters).
bool IsMissingIoctl(int err) { return err == ENOTTY || err == EINVAL || err == kNoIoctlCommand; }

// Errors by which a descriptor tells that its device has gone.
bool IsHangUpError(int err) { return err == EIO || err == ENXIO || err == EPIPE || err == ENODEV; }

// The system's words for the error `err`, in the user's language where the
// system has them.
TMessage ErrorText(int err) { return std::string(std::strerror(err)); }

// --- the UUCP lock file ------------------------------------------------------

bool ProcessIsAlive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// The process number written in a lock file; 0 when it cannot be read.
pid_t LockOwnerOf(const std::string& lockPath) {
  const int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32] = {};
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return 0;
  const long pid = std::strtol(text, nullptr, 10);
  return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// The live process other than this one that the lock file names; 0 when
// there is none. A lock naming this process is a leftover: we hold the
// device's flock whenever we look, so no line of ours has the port.
pid_t ForeignLockOwnerOf(const std::string& lockPath) {
  const pid_t owner = LockOwnerOf(lockPath);
  return owner > 0 && owner != getpid() && ProcessIsAlive(owner) ? owner : 0;
}

// The lock file /run/lock/LCK..<device> that terminal programs look at
// before they open a port. Written in the HDB format: the owner's process
// number as 10 characters, right-aligned, and a line feed.
class TUucpLock {
 public:
  enum class TResult { Made, NotMade, Busy };

  TUucpLock() = default;
  TUucpLock(const TUucpLock&) = delete;
  TUucpLock& operator=(const TUucpLock&) = delete;
  ~TUucpLock() { Release(); }

  // Makes the lock file for the device at `devicePath`. A lock held by a
  // live process other than this one gives Busy (its number in `owner`); a
  // stale one (its process is gone) is replaced; when the file cannot be
  // made at all (no lock folder, no permission) the result is NotMade.
  TResult Acquire(const std::string& devicePath, pid_t& owner);
  // Removes the lock file when this object made it.
  void Release();
  const std::string& Path() const { return path_; }

 private:
  bool WriteTemporary(const std::string& temporary);
  static bool HeldByOther(const std::string& lockPath, pid_t& owner) {
    owner = ForeignLockOwnerOf(lockPath);
    return owner != 0;
  }

  std::string path_;
  bool held_ = false;
};

// The lock names the device itself, not the link in the port folder that
// leads to it, so that every program that opens the device meets the same
// lock.
std::string LockNameOf(const std::string& devicePath) {
  std::string real = devicePath;
  if (char* resolved = realpath(devicePath.c_str(), nullptr)) {
    real = resolved;
    std::free(resolved);
  }
  const std::size_t slash = real.rfind('/');
  return "LCK.." + (slash == std::string::npos ? real : real.substr(slash + 1));
}

std::string LockPathOf(const std::string& devicePath) { return LockFolder() + "/" + LockNameOf(devicePath); }

TUucpLock::TResult TUucpLock::Acquire(const std::string& devicePath, pid_t& owner) {
  const std::string folder = LockFolder();
  path_ = LockPathOf(devicePath);
  // Another program's lock refuses the port even when we could not make
  // our own.
  if (HeldByOther(path_, owner)) return TResult::Busy;
  // Written under a temporary name and linked into place, so that another
  // program never reads a half-written lock, and two programs never both
  // believe they made it.
  const std::string temporary = folder + "/LTMP." + std::to_string(getpid());
  if (!WriteTemporary(temporary)) return TResult::NotMade;
  TResult result = TResult::NotMade;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (link(temporary.c_str(), path_.c_str()) == 0) {
      held_ = true;
      result = TResult::Made;
      break;
    }
    if (errno != EEXIST) break;
    if (HeldByOther(path_, owner)) {
      result = TResult::Busy;
      break;
    }
    // Stale: its process has ended, or the file names no process.
    unlink(path_.c_str());
  }
  unlink(temporary.c_str());
  return result;
}

bool TUucpLock::WriteTemporary(const std::string& temporary) {
  unlink(temporary.c_str());  // left over from an earlier process with our number
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
  const bool written = write(fd, text, static_cast<std::size_t>(length)) == length;
  close(fd);
  if (!written) unlink(temporary.c_str());
  return written;
}

void TUucpLock::Release() {
  if (held_) unlink(path_.c_str());
  held_ = false;
}

// --- line settings -------------------------------------------------------------

// A combination of settings that no serial device can do, in the user's
// language.
EVaCommError SettingError(const char* text) { return EVaCommError(Utf8ToCp1250OrAsIs(TMessage(text).InUserLanguage())); }

speed_t SpeedOf(TVaBaudrate baudrate) {
  switch (baudrate) {
    case br110: return B110;
    case br300: return B300;
    case br600: return B600;
    case br1200: return B1200;
    case br2400: return B2400;
    case br4800: return B4800;
    case br9600: return B9600;
    case br19200: return B19200;
    case br38400: return B38400;
    case br57600: return B57600;
    case br115200: return B115200;
  }
  throw SettingError(N_("unknown speed"));
}

tcflag_t CharacterSizeOf(TVaDatabits databits) {
  switch (databits) {
    case db5: return CS5;
    case db6: return CS6;
    case db7: return CS7;
    case db8: return CS8;
    case db4: break;
  }
  throw SettingError(N_("a character of 4 data bits is not supported"));
}

// Mark and space parity are the parity bit held at 1 or 0: CMSPAR with
// PARODD choosing which.
tcflag_t ParityOf(TVaParity parity) {
  switch (parity) {
    case paNone: return 0;
    case paOdd: return PARENB | PARODD;
    case paEven: return PARENB;
    case paMark: return PARENB | CMSPAR | PARODD;
    case paSpace: return PARENB | CMSPAR;
  }
  throw SettingError(N_("unknown parity"));
}

// A UART sends 1.5 stop bits when CSTOPB is set with 5 data bits, and 2
// with more; so 1.5 stop bits can only be had with 5 data bits.
tcflag_t StopBitsOf(TVaStopbits stopbits, TVaDatabits databits) {
  switch (stopbits) {
    case sb1: return 0;
    case sb2: return CSTOPB;
    case sb15:
      if (databits == db5) return CSTOPB;
      throw SettingError(N_("1.5 stop bits need a character of 5 data bits"));
  }
  throw SettingError(N_("unknown stop bits"));
}

// What a pseudo-terminal does to the flags: it has no wire, keeps no parity
// and always reports 8-bit characters, whatever was asked.
constexpr tcflag_t kPseudoTerminalIgnores = CSIZE | PARENB;

// The flags we set or clear, field by field; only these are compared after
// applying (a driver may keep other flags as it likes).
constexpr tcflag_t kInputFlags = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK | IGNPAR;
constexpr tcflag_t kOutputFlags = OPOST;
constexpr tcflag_t kLocalFlags = ECHO | ECHONL | ICANON | ISIG | IEXTEN | EXTPROC;
constexpr tcflag_t kControlFlags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CREAD | CLOCAL;

termios WantedTermios(const termios& current, const TSettingBits& bits) {
  termios wanted = current;
  cfmakeraw(&wanted);  // no translation of any character, no echo, no signals
  wanted.c_iflag &= ~(IGNPAR | IXON | IXOFF | IXANY);
  // Marked input: in the terminal layer's fully raw mode the byte that a
  // driver flags as an overrun (ftdi_sio and pl2303 hand in a NUL for it)
  // would reach the program as if the controller had sent it. With the
  // marks the layer looks at each byte's flag: an overrun adds nothing, a
  // byte with a parity or framing error and a break each come after the
  // mark 0xFF 0x00, and a byte 0xFF comes doubled, so that every byte is
  // told apart (TMarkedInput reads them back as received). The marks need
  // the parity check on (INPCK), whatever the settings say: without it a
  // flagged byte 0xFF comes alone, and cannot be told from a mark. Nothing
  // is dropped or replaced for a parity error; the driver's counters report
  // it. EXTPROC, which another program may have left, would stop the
  // doubling.
  wanted.c_iflag |= INPCK | PARMRK;
  wanted.c_lflag &= ~EXTPROC;
  wanted.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  wanted.c_cflag |= bits.cflag | CREAD | CLOCAL;
  // One byte satisfies a read; with O_NONBLOCK an empty queue then gives
  // EAGAIN, so a read of 0 bytes can only mean the device hung up.
  wanted.c_cc[VMIN] = 1;
  wanted.c_cc[VTIME] = 0;
  cfsetispeed(&wanted, bits.speed);
  cfsetospeed(&wanted, bits.speed);
  return wanted;
}

// The settings that the driver did not take, named for the message; empty
// when everything was applied.
std::string Differences(const termios& wanted, const termios& applied, bool pseudoTerminal) {
  std::string names;
  auto note = [&names](bool differs, const char* name) {
    if (!differs) return;
    if (!names.empty()) names += ", ";
    names += name;
  };
  const tcflag_t ignored = pseudoTerminal ? kPseudoTerminalIgnores : 0;
  const tcflag_t cflagDiff = (wanted.c_cflag ^ applied.c_cflag) & kControlFlags & ~ignored;
  const speed_t inSpeed = cfgetispeed(&applied);
  note(cfgetospeed(&wanted) != cfgetospeed(&applied) || (inSpeed != 0 && inSpeed != cfgetispeed(&wanted)), "speed");
  note((cflagDiff & CSIZE) != 0, "data bits");
  note((cflagDiff & (PARENB | PARODD | CMSPAR)) != 0, "parity");
  note((cflagDiff & CSTOPB) != 0, "stop bits");
  note((cflagDiff & CRTSCTS) != 0, "flow control");
  note((cflagDiff & (CREAD | CLOCAL)) != 0, "receiver");
  note(((wanted.c_iflag ^ applied.c_iflag) & kInputFlags) != 0, "input mode");
  note(((wanted.c_oflag ^ applied.c_oflag) & kOutputFlags) != 0 || ((wanted.c_lflag ^ applied.c_lflag) & kLocalFlags) != 0,
       "raw mode");
  note(wanted.c_cc[VMIN] != applied.c_cc[VMIN] || wanted.c_cc[VTIME] != applied.c_cc[VTIME], "read timing");
  return names;
}

// Whether the device open on `fd` is the slave side of a pseudo-terminal.
bool IsPseudoTerminalOpen(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && IsPseudoTerminal(info);
}

// --- the line --------------------------------------------------------------------

class PosixSerialLine final : public ISerialLine {
 public:
  PosixSerialLine(std::string portName, TPortRoute route);
  ~PosixSerialLine() override { Close(); }

  // Opens the device and applies the settings; raises with nothing left
  // open (the caller's destruction of this object releases what was taken).
  void Open(const TSerialSettings& settings);

  int InQueue() override;
  bool Read(std::uint8_t& value) override;
  bool Write(std::uint8_t value, int timeoutMs) override;
  void PurgeInput() override { Purge(TCIFLUSH, N_("cannot discard the input: %s")); }
  void PurgeOutput() override { Purge(TCOFLUSH, N_("cannot discard the output: %s")); }
  int TakeLineErrors() override;
  bool HungUp() override { return hungUp_; }
  void SetEventHandler(std::function<void()> onEvent) override { onEvent_ = std::move(onEvent); }
  void SetWatching(bool watching) override;
  void KeepName() override;
  void Close() override;

 private:
  void OpenDevice();
  void LockDevice();
  void RequestLowLatency();
  void RestoreLatency();
  void ApplySettings(const TSerialSettings& settings);
  void RestoreSettings();
  void LowerModemLines();
  void Purge(int queue, const char* what);
  // Takes every byte the driver holds into `input_`.
  void Drain();
  void OfferTakenInput();
  bool ReadCounters(TLineCounters& counters);
  void OnReady();
  void MarkHungUp();
  void ReleaseDevice();
  // Raises `hungUp` or `closed` when the line can no longer be used.
  void RequireUsable(const char* hungUp, const char* closed);
  // Raises: the port and `what` went wrong; while opening, also where the
  // port name led and the detail of `advice`, each on a line of its own,
  // and for the window the reason and the way out that `advice` gives.
  [[noreturn]] void Fail(const TMessage& what, const port_diagnosis::TAdvice& advice = {}) const;
  // `what` (a text with a %s) with the system's words for `err` put in.
  [[noreturn]] void Fail(const char* what, int err) const { Fail(TMessage(what, {ErrorText(err)})); }
  // Who holds the device that another program is using, and what helps.
  port_diagnosis::TAdvice HolderAdvice() const;

  std::string portName_;
  TPortRoute route_;
  std::string label_;
  bool opening_ = false;
  int fd_ = -1;
  bool hungUp_ = false;  // the device hung up, and was let go then (fd_ is -1 since)
  bool lowLatencySet_ = false;  // opening turned the driver's low-latency mode on
  termios found_{};             // the line settings the device had when it was opened
  bool settingsApplied_ = false;  // ours replaced them
  TUucpLock lock_;
  TMarkedInput input_;  // the bytes received, read back from the terminal layer's marks
  int readSize_ = 4096;  // at most this many are taken from the driver
  TLineCounters counters_;
  bool haveCounters_ = false;
  std::function<void()> onEvent_;
  std::unique_ptr<IFdWatch> watch_;
  bool watching_ = false;
  bool offerPosted_ = false;  // an event for the bytes taken is on its way
  std::shared_ptr<PosixSerialLine*> self_ = std::make_shared<PosixSerialLine*>(this);  // for that event
};

// How a port is named in messages: the name and the device behind it, if
// any.
std::string LabelOf(const std::string& portName, const std::string& devicePath) {
  return portName == devicePath || devicePath.empty() ? portName : portName + " (" + devicePath + ")";
}

PosixSerialLine::PosixSerialLine(std::string portName, TPortRoute route)
    : portName_(std::move(portName)),
      route_(std::move(route)),
      label_(LabelOf(portName_, route_.Device)) {}

void PosixSerialLine::Fail(const TMessage& what, const port_diagnosis::TAdvice& advice) const {
  std::string message = TMessage(N_("Serial port %1$s: %2$s"), {label_, what}).InUserLanguage();
  if (!opening_) throw EVaCommError(Utf8ToCp1250OrAsIs(message));
  for (const TMessages& line : {port_diagnosis::RouteText(portName_, route_), advice.Detail})
    if (const std::string text = InUserLanguage(line); !text.empty()) message += "\n" + text;
  throw EVaCommError(Utf8ToCp1250OrAsIs(message), advice.Window);
}

port_diagnosis::TAdvice PosixSerialLine::HolderAdvice() const {
  const std::string lockPath = LockPathOf(route_.Device);
  return port_diagnosis::HolderAdvice(portName_, route_, ForeignLockOwnerOf(lockPath), lockPath);
}

void PosixSerialLine::Open(const TSerialSettings& settings) {
  readSize_ = std::max(settings.ReadSize, 1);
  opening_ = true;
  OpenDevice();
  LockDevice();
  RequestLowLatency();
  ApplySettings(settings);
  LowerModemLines();
  haveCounters_ = ReadCounters(counters_);  // the baseline of the line errors
  opening_ = false;
  WriteDiagnostic(port_diagnosis::OpenedText(portName_, route_).InUserLanguage());
  if (const TMessage earlier = port_diagnosis::EarlierRecordingText(portName_, route_.Kept); !earlier.Empty())
    WriteDiagnostic(earlier.InUserLanguage());
}

// A recorded name is opened only on the adapter it is kept for: a
// stranger in the adapter's USB socket is never opened under it (opening
// pulses DTR, which resets many boards). What was opened is checked once
// more by what the descriptor is, and let go at once when the socket
// changed hands as it was opened.
void PosixSerialLine::OpenDevice() {
  if (route_.Kind == TPortRoute::rkNone)
    Fail(N_("no such port on this computer"), port_diagnosis::NoPortAdvice(portName_, route_));
  const bool recorded = route_.Kind == TPortRoute::rkRecorded;
  if (recorded && route_.Kept.State != TRecording::ksPresent)
    Fail(port_diagnosis::NotThereText(route_.Kept), port_diagnosis::HintFor(ENOENT, portName_, route_));
  fd_ = open(route_.Device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    const int err = errno;
    // EBUSY: another program has taken the terminal with TIOCEXCL.
    if (err == EBUSY) Fail({N_("the port is in use: %s"), {ErrorText(err)}}, HolderAdvice());
    Fail({N_("cannot open: %s"), {ErrorText(err)}}, port_diagnosis::HintFor(err, portName_, route_));
  }
  if (recorded && !IsKeptAdapter(route_.Kept, fd_))
    Fail(port_diagnosis::NotKeptAdapterText(portName_, route_.Kept), port_diagnosis::NotKeptAdapterAdvice(portName_));
  if (tcgetattr(fd_, &found_) != 0) {
    const TMessage error = ErrorText(errno);
    Fail({N_("not a serial device: %s"), {error}}, port_diagnosis::NotSerialAdvice(portName_, route_));
  }
}

// Exclusive use: flock keeps out every program that asks for it (root too),
// TIOCEXCL refuses further opens of the device by anyone but root, and the
// UUCP lock file keeps out terminal programs that look for one.
void PosixSerialLine::LockDevice() {
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) Fail({N_("the port is in use (flock: %s)"), {ErrorText(err)}}, HolderAdvice());
    Fail(N_("cannot lock the port: %s"), err);
  }
  if (ioctl(fd_, TIOCEXCL) != 0 && !IsMissingIoctl(errno)) Fail(N_("cannot take the port exclusively: %s"), errno);
  pid_t owner = 0;
  if (lock_.Acquire(route_.Device, owner) == TUucpLock::TResult::Busy)
    Fail({N_("the port is in use (lock file %s)"), {lock_.Path()}},
         port_diagnosis::HolderAdvice(portName_, route_, owner, lock_.Path()));
}

// USB to RS-232 adapters hold the bytes they receive for a while before
// passing them on (the FTDI driver's latency timer, 16 ms unless set), which
// delays every reply of the controller by about five frames' time. In the
// driver's low-latency mode the FTDI driver sets that timer to 1 ms. Drivers
// without the mode, and pseudo-terminals, refuse the request (ENOTTY,
// EINVAL, EPERM): the port works without it.
// The mode is the device's, not this descriptor's: it would outlive the
// port for every other program, so closing puts back what was there.
void PosixSerialLine::RequestLowLatency() {
  serial_struct info{};
  if (SerialInfo(fd_, TIOCGSERIAL, info) != 0 || (info.flags & ASYNC_LOW_LATENCY) != 0) return;
  info.flags |= ASYNC_LOW_LATENCY;
  lowLatencySet_ = SerialInfo(fd_, TIOCSSERIAL, info) == 0;
}

// Turns off the low-latency mode that opening turned on, with every other
// setting as the driver holds it now. A device that has gone (hung up)
// refuses, and starts afresh when it comes back.
void PosixSerialLine::RestoreLatency() {
  if (!lowLatencySet_) return;
  lowLatencySet_ = false;
  serial_struct info{};
  if (SerialInfo(fd_, TIOCGSERIAL, info) != 0 || (info.flags & ASYNC_LOW_LATENCY) == 0) return;
  info.flags &= ~ASYNC_LOW_LATENCY;
  SerialInfo(fd_, TIOCSSERIAL, info);
}

void PosixSerialLine::ApplySettings(const TSerialSettings& settings) {
  // The buffer sizes have no counterpart here: the Linux terminal layer
  // keeps its own queues, larger than the sizes asked for.
  TSettingBits bits;
  try {
    bits = posix_serial_testing::SettingBitsOf(settings);
  } catch (const EVaCommError& e) {
    Fail(Cp1250ToUtf8OrAsIs(e.what()));
  }
  termios current{};
  if (tcgetattr(fd_, &current) != 0) Fail(N_("cannot read the line settings: %s"), errno);
  const termios wanted = WantedTermios(current, bits);
  settingsApplied_ = true;
  // tcsetattr succeeds when any part of the settings was applied, and the C
  // library may report EINVAL when none was, that is when the terminal
  // already held everything it could take (a pseudo-terminal opened again
  // keeps the settings but never takes the parity). Either way only the
  // settings read back tell what the device holds.
  if (tcsetattr(fd_, TCSANOW, &wanted) != 0 && errno != EINVAL) Fail(N_("cannot apply the line settings: %s"), errno);
  termios applied{};
  if (tcgetattr(fd_, &applied) != 0) Fail(N_("cannot read the line settings: %s"), errno);
  const std::string refused = Differences(wanted, applied, IsPseudoTerminalOpen(fd_));
  if (!refused.empty()) Fail({N_("the device does not accept these line settings (%s)"), {refused}});
}

// The line settings belong to the device, not to this descriptor: another
// program that uses the port after us, or beside us without a lock, would
// find ours. Closing puts back what the opening found, at once (the output
// has gone out by then: every reply has come, or was given up). A device
// that has gone was let go at its hang-up and takes nothing: it starts
// afresh when it comes back.
void PosixSerialLine::RestoreSettings() {
  if (!settingsApplied_) return;
  settingsApplied_ = false;
  tcsetattr(fd_, TCSANOW, &found_);
}

// Linux raises DTR and RTS for an instant on every open, which no flag
// prevents; lower them at once. A pseudo-terminal has no modem lines.
void PosixSerialLine::LowerModemLines() {
  const int lines = TIOCM_DTR | TIOCM_RTS;
  if (ioctl(fd_, TIOCMBIC, &lines) != 0 && !IsMissingIoctl(errno)) Fail(N_("cannot lower DTR and RTS: %s"), errno);
}

void PosixSerialLine::RequireUsable(const char* hungUp, const char* closed) {
  if (hungUp_) Fail(hungUp);
  if (fd_ < 0) Fail(closed);
}

// The count of the bytes received is only known once the marks are read
// back: the driver's queue is taken in whole, and counted here.
int PosixSerialLine::InQueue() {
  if (fd_ < 0) return 0;
  Drain();
  OfferTakenInput();
  return hungUp_ ? 0 : static_cast<int>(input_.Size());
}

bool PosixSerialLine::Read(std::uint8_t& value) {
  RequireUsable(N_("cannot read: the device hung up"), N_("cannot read: the port is closed"));
  if (input_.Size() == 0) Drain();
  if (hungUp_) Fail(N_("cannot read: the device hung up"));
  const bool read = input_.Take(value);
  OfferTakenInput();
  return read;
}

// As much as the driver holds, up to the input queue's size (ReadSize); the
// rest stays with the driver, whose descriptor then shows it.
void PosixSerialLine::Drain() {
  std::uint8_t chunk[256];
  while (input_.Size() < static_cast<std::size_t>(readSize_)) {
    const std::size_t room = static_cast<std::size_t>(readSize_) - input_.Size();
    const ssize_t n = read(fd_, chunk, std::min(sizeof chunk, room));
    if (n > 0) {
      input_.Feed(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      MarkHungUp();
      return;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (IsHangUpError(err)) {
      MarkHungUp();
      return;
    }
    Fail(N_("cannot read: %s"), err);
  }
}

bool PosixSerialLine::Write(std::uint8_t value, int timeoutMs) {
  RequireUsable(N_("cannot write: the device hung up"), N_("cannot write: the port is closed"));
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const ssize_t n = write(fd_, &value, 1);
    if (n == 1) return true;
    const int err = n < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (IsHangUpError(err)) MarkHungUp();
      Fail(N_("cannot write: %s"), err);
    }
    // The output queue is full: wait for room until the time is up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{fd_, POLLOUT, 0};
    if (poll(&ready, 1, static_cast<int>(left)) < 0 && errno != EINTR) Fail(N_("cannot write: %s"), errno);
    if ((ready.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      MarkHungUp();
      Fail(N_("cannot write: the device hung up"));
    }
  }
}

void PosixSerialLine::Purge(int queue, const char* what) {
  // Closed, or let go at a hang-up: there is nothing left to discard.
  if (fd_ < 0) return;
  if (queue == TCIFLUSH) input_.Clear();
  if (tcflush(fd_, queue) == 0) return;
  const int err = errno;
  if (IsHangUpError(err)) {
    MarkHungUp();
    return;
  }
  Fail(what, err);
}

bool PosixSerialLine::ReadCounters(TLineCounters& counters) {
  if (CounterSource()) return CounterSource()(fd_, counters);
  serial_icounter_struct icount{};
  if (ioctl(fd_, TIOCGICOUNT, &icount) != 0) {
    const int err = errno;
    if (IsMissingIoctl(err)) return false;
    if (IsHangUpError(err)) {
      MarkHungUp();
      return false;
    }
    Fail(N_("cannot read the line error counters: %s"), err);
  }
  counters = {icount.frame, icount.parity, icount.overrun, icount.buf_overrun, icount.brk};
  return true;
}

// The driver counts line errors since it started; the flags are the
// counters that moved since the last look.
int PosixSerialLine::TakeLineErrors() {
  if (fd_ < 0) return 0;
  TLineCounters now;
  if (!ReadCounters(now)) return 0;
  if (!haveCounters_) {
    counters_ = now;
    haveCounters_ = true;
    return 0;
  }
  int flags = 0;
  if (now.frame != counters_.frame) flags |= CE_FRAME;
  if (now.parity != counters_.parity) flags |= CE_RXPARITY;
  if (now.overrun != counters_.overrun) flags |= CE_OVERRUN;
  if (now.bufOverrun != counters_.bufOverrun) flags |= CE_RXOVER;
  if (now.brk != counters_.brk) flags |= CE_BREAK;
  counters_ = now;
  return flags;
}

// The watch is made on first use: a line that nobody watches needs none.
void PosixSerialLine::SetWatching(bool watching) {
  if (fd_ < 0) return;
  watching_ = watching;
  if (watching) {
    if (!watch_) watch_ = Backend().WatchFd(fd_, [this] { OnReady(); });
    watch_->SetEnabled(true);
    OfferTakenInput();
  } else if (watch_) {
    watch_->SetEnabled(false);
  }
}

// Bytes taken from the driver (to count them) wait here, where the driver's
// descriptor no longer shows them: while the line is watched they are
// offered by an event of their own, as the descriptor would offer them.
void PosixSerialLine::OfferTakenInput() {
  if (!watching_ || offerPosted_ || input_.Size() == 0) return;
  offerPosted_ = true;
  Backend().Post([line = std::weak_ptr<PosixSerialLine*>(self_)] {
    if (const auto alive = line.lock()) {
      PosixSerialLine& self = **alive;
      self.offerPosted_ = false;
      if (self.watching_ && self.input_.Size() > 0) self.OnReady();
    }
  });
}

// A hung-up descriptor polls ready on every pass of the loop: stop watching
// it at once, so the loop does not spin, and pass on this one event so the
// component can notice the hang-up.
void PosixSerialLine::OnReady() {
  if (fd_ < 0) return;
  pollfd state{fd_, POLLIN, 0};
  if (poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) MarkHungUp();
  if (onEvent_) {
    auto onEvent = onEvent_;  // the handler may replace it or close the line
    onEvent();
  }
}

// The device has gone: it is let go at once, as closing does, and the line
// stays hung up until it is closed. Held, the device would keep its name
// taken: a USB adapter plugged in again while an alert is up would come
// back under another name (ttyUSB1), where an entry to ttyUSB0 finds
// nothing.
void PosixSerialLine::MarkHungUp() {
  hungUp_ = true;
  watching_ = false;
  if (watch_) watch_->SetEnabled(false);
  ReleaseDevice();
}

// The name found the turntable: a name that the computer's order gave to an
// adapter stays with that adapter from now on. Whatever came of it, kept
// or not and why, is said in one line.
void PosixSerialLine::KeepName() {
  if (fd_ < 0) return;
  const std::string text = InUserLanguage(port_diagnosis::RecordedText(portName_, RecordPortName(portName_, route_, fd_)));
  if (!text.empty()) WriteDiagnostic(text);
}

// Releases the device, its locks and the lock file at once. The watch is
// only disabled: this may run inside the watch's own callback, where the
// watch must not be destroyed; it goes with this object.
void PosixSerialLine::Close() {
  watching_ = false;
  if (watch_) watch_->SetEnabled(false);
  if (fd_ >= 0) {
    RestoreSettings();
    RestoreLatency();
  }
  ReleaseDevice();
}

void PosixSerialLine::ReleaseDevice() {
  if (fd_ >= 0) {
    // TIOCEXCL belongs to the terminal and would outlive us while anyone
    // else still has it open.
    ioctl(fd_, TIOCNXCL);
    close(fd_);  // also drops the flock
    fd_ = -1;
  }
  lock_.Release();
}

}  // namespace

std::unique_ptr<ISerialLine> OpenPosixSerial(const AnsiString& portName, const TSerialSettings& settings) {
  // An entry the user made by hand to a device over a recorded name has
  // replaced the recording, as "rotokam-ports link" does. One that only
  // stands in for it (the simulator's) is said once for each entry and
  // recording.
  static std::set<std::string> told;
  if (PortNumberOf(portName))
    for (const TRecording& kept : RecordingsNow()) {
      if (!kept.Hidden || *PortNumberOf(kept.Name) > AutomaticPortNames) continue;
      if (kept.Replaced) {
        if (RemoveRecording(kept) == 0) WriteDiagnostic(port_diagnosis::RemovedHiddenText(kept).InUserLanguage());
      } else if (const TMessage text = port_diagnosis::StandsInText(kept); told.insert(text.InEnglish()).second) {
        WriteDiagnostic(text.InUserLanguage());
      }
    }
  auto line = std::make_unique<PosixSerialLine>(portName, PortRouteOf(portName));
  line->Open(settings);  // on failure the line is destroyed, which releases all
  return line;
}

TMessage SerialPortHolder(const std::string& devicePath) {
  return port_diagnosis::HolderName(devicePath, ForeignLockOwnerOf(LockPathOf(devicePath)));
}

namespace posix_serial_testing {

void TMarkedInput::Feed(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = bytes[i];
    switch (escape_) {
      case 0:
        if (byte == 0xFF) {
          escape_ = 1;
        } else {
          bytes_.push_back(byte);
        }
        break;
      case 1:
        if (byte == 0xFF) {
          bytes_.push_back(0xFF);  // a byte 0xFF, doubled
          escape_ = 0;
        } else {
          escape_ = 2;  // 0xFF 0x00: a mark
        }
        break;
      default:
        bytes_.push_back(byte);  // the marked byte
        escape_ = 0;
    }
  }
}

bool TMarkedInput::Take(std::uint8_t& value) {
  if (bytes_.empty()) return false;
  value = bytes_.front();
  bytes_.pop_front();
  return true;
}

void TMarkedInput::Clear() {
  bytes_.clear();
  escape_ = 0;
}

void SetCounterSource(TCounterSource source) { CounterSource() = std::move(source); }

void SetSerialInfoIoctl(TSerialInfoIoctl hook) { SerialInfoIoctl() = std::move(hook); }

void SetLockFolder(const std::string& folder) { LockFolderSetting() = folder; }

TSettingBits SettingBitsOf(const TSerialSettings& settings) {
  TSettingBits bits;
  bits.speed = SpeedOf(settings.Baudrate);
  bits.cflag = CharacterSizeOf(settings.Databits) | ParityOf(settings.Parity) | StopBitsOf(settings.Stopbits, settings.Databits);
  return bits;
}

}  // namespace posix_serial_testing
