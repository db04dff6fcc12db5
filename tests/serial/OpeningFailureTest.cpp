// Why a port did not open, as the driver tells it: where the port name led
// (the port folder's entry and its target, or the computer's port the name
// falls to without an entry, or that none is left for it), the
// system's error, and what helps (a device that is not there, no
// permission, another program holding the port); and for the alert window
// the reason and the way out in short, in Polish. Failures leave nothing
// open behind.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "platform/Encoding.h"
#include "platform/PortNames.h"
#include "platform/posix/PosixSerial.h"
#include "tests/serial/PtyFixture.h"
#include "tests/unit/OpenWatch.h"

namespace serial_tests {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string LockText(pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

// Another program: a child process with the command name `name` that, when
// given a device, opens it and takes it with flock, TIOCEXCL and/or an open
// file description lock (which /proc/locks shows with no process, -1), and
// holds it until this object ends.
class HoldingProcess {
 public:
  HoldingProcess(const std::string& name, const std::string& device = "", bool flockIt = false,
                 bool exclusive = false, bool descriptionLock = false) {
    int ready[2];
    int stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0) throw std::runtime_error("no pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("no fork");
    if (pid_ == 0) {
      close(ready[0]);
      close(stop[1]);
      prctl(PR_SET_NAME, name.c_str());
      int fd = -1;
      bool ok = true;
      if (!device.empty()) {
        fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        ok = fd >= 0 && (!flockIt || flock(fd, LOCK_EX | LOCK_NB) == 0) &&
             (!exclusive || ioctl(fd, TIOCEXCL) == 0) && (!descriptionLock || fcntl(fd, F_OFD_SETLK, &whole) == 0);
      }
      const char answer = ok ? '1' : '0';
      (void)!write(ready[1], &answer, 1);
      char byte = 0;
      (void)!read(stop[0], &byte, 1);  // until the test closes its end
      if (fd >= 0 && exclusive) ioctl(fd, TIOCNXCL);
      _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    stop_ = stop[1];
    char answer = 0;
    const bool started = read(ready[0], &answer, 1) == 1 && answer == '1';
    close(ready[0]);
    if (!started) {
      End();
      throw std::runtime_error("the holding process could not take " + device);
    }
  }
  ~HoldingProcess() { End(); }
  HoldingProcess(const HoldingProcess&) = delete;
  HoldingProcess& operator=(const HoldingProcess&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  void End() {
    if (stop_ >= 0) close(stop_);
    stop_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int stop_ = -1;
};

// Who a child process runs as.
struct Identity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // the session's supplementary groups
};

// How opening a port failed: the message, and the reason the alert window
// shows under its text (in Polish, here in UTF-8; empty when there is
// none).
struct Failure {
  std::string text;
  std::string window;
};

// How opening `port` fails, in this process or, given an identity, in a
// child process that runs as that user; the text "(opened)" when the port
// opened.
Failure OpeningFailure(const std::string& port, const TSerialSettings& settings,
                       const std::optional<Identity>& user = std::nullopt) {
  auto attempt = [&]() -> Failure {
    try {
      OpenPosixSerial(port, settings);
      return {"(opened)", ""};
    } catch (const EVaCommError& e) {
      return {e.what(), Cp1250ToUtf8(InPolish(e.Reason))};
    }
  };
  if (!user) return attempt();
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("no pipe");
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    Failure failure{"(cannot become the user)", ""};
    if (setgroups(user->groups.size(), user->groups.data()) == 0 && setresgid(user->gid, user->gid, user->gid) == 0 &&
        setresuid(user->uid, user->uid, user->uid) == 0)
      failure = attempt();
    const std::string both = failure.text + '\0' + failure.window;
    (void)!write(out[1], both.data(), both.size());
    _exit(0);
  }
  close(out[1]);
  const std::string both = ReadToEnd(out[0]);
  waitpid(child, nullptr, 0);
  const std::size_t end = both.find('\0');
  if (end == std::string::npos) return {both, ""};
  return {both.substr(0, end), both.substr(end + 1)};
}

gid_t GroupNumber(const char* name) {
  const group* entry = getgrnam(name);
  if (entry == nullptr) throw std::runtime_error(std::string("no group ") + name);
  return entry->gr_gid;
}

// Gives the device to `group` with `mode`.
void Chown(const std::string& device, gid_t group, mode_t mode) {
  if (chown(device.c_str(), 0, group) != 0 || chmod(device.c_str(), mode) != 0)
    throw std::runtime_error("cannot change " + device);
}

// A second node of the device `device` at `path`, root's and the group's
// `group` (rw-rw----), with an access control list that leaves the user
// `denied` no access: the group may use it, that user may not.
void NodeDenyingUser(const std::string& device, const std::string& path, gid_t group, uid_t denied) {
  struct stat info {};
  if (stat(device.c_str(), &info) != 0 || mknod(path.c_str(), S_IFCHR | 0660, info.st_rdev) != 0)
    throw std::runtime_error("cannot make " + path);
  Chown(path, group, 0660);
  // The access list as the file system keeps it: a version, then entries
  // of a tag, permissions and an id (the owner, the user, the owning group,
  // the mask, the others).
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t kNoId = 0xFFFFFFFF;
  const Entry entries[] = {{0x01, 6, kNoId}, {0x02, 0, denied}, {0x04, 6, kNoId}, {0x10, 6, kNoId}, {0x20, 0, kNoId}};
  std::string acl(4, '\0');
  acl[0] = 2;  // version 2, little-endian
  for (const Entry& e : entries) acl.append(reinterpret_cast<const char*>(&e), sizeof e);
  if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    throw std::runtime_error("cannot give " + path + " an access control list");
}

// What one case sets up; it ends with the case.
struct Scene {
  TempPortFolder& folder;
  FakeDeviceTree tree;
  PseudoTerminal pty;
  std::unique_ptr<HoldingProcess> holder;
  // The reason the alert window is to show, in Polish; none when empty.
  std::string window;
};

struct FailCase {
  const char* what;
  const char* port;
  // Sets the scene up; returns the parts the message must hold.
  std::function<std::vector<std::string>(Scene&)> arrange;
  TSerialSettings settings = ControllerSettings();
};

// The message holds each part, and says no sentence twice; the window
// shows exactly the reason expected.
void CheckFailure(const Failure& failure, const std::vector<std::string>& parts, const std::string& window) {
  EXPECT_EQ(failure.window, window);
  const std::string& message = failure.text;
  for (const std::string& part : parts) EXPECT_TRUE(Mentions(message, part));
  std::set<std::string> said;
  std::string sentence;
  for (std::size_t at = 0; at <= message.size(); ++at) {
    const bool end = at == message.size() || message[at] == '\n' || message.compare(at, 2, ". ") == 0;
    if (!end) {
      sentence += message[at];
      continue;
    }
    if (!sentence.empty()) {
      EXPECT_TRUE(said.insert(sentence).second) << "said twice: " << sentence;
    }
    sentence.clear();
  }
}

TEST(OpeningFailureTest, TellsWhereThePortLedAndWhy) {
  TempPortFolder folder;
  const std::string ports = folder.Ports();
  const std::string file = folder.Root() + "/plain-file";
  std::ofstream(file) << "not a terminal";
  TSerialSettings fourBits = ControllerSettings();
  fourBits.Databits = db4;
  const FailCase cases[] = {
      {"no entry, and no port at all", "COM1",
       [&](Scene& s) -> std::vector<std::string> {
         s.window =
             "COM1 nie oznacza żadnego portu: nie podłączono szeregowego adaptera USB, a komputer nie ma dla tej nazwy "
             "wbudowanego portu szeregowego. Podłącz adapter i naciśnij „Test portu”.";
         return {"Serial port COM1: no such port on this computer",
                 "\nCOM1 names no port: the port folder " + ports +
                     " has no entry COM1, and this computer has no serial port for it: no built-in port with a "
                     "UART, no USB serial adapter plugged in. " + PortNameRule + "\n",
                 "Plug the adapter in and press Test portu, or make COM1 point to a device: \"rotokam-ports link "
                 "COM1 DEVICE\""};
       }},
      {"no entry, and the ports went to the names before", "COM3",
       [&](Scene& s) -> std::vector<std::string> {
         s.tree.BuiltIn(0, 4);
         s.tree.Adapter("ttyUSB0", "usb-a");
         s.window =
             "COM3 nie oznacza żadnego portu: porty szeregowe komputera przypadły nazwom COM1 i COM2. Podłącz adapter i "
             "naciśnij „Test portu”. Możesz też wybrać COM1 lub COM2 z listy Port.";
         return {"Serial port COM3: no such port on this computer",
                 "\nCOM3 names no port: the port folder " + ports +
                     " has no entry COM3, and the computer's 2 serial ports went to the names before it."};
       }},
      // A virtual machine whose console is its one serial port.
      {"no entry, and the only port is the console", "COM1",
       [&](Scene& s) -> std::vector<std::string> {
         s.tree.BuiltIn(0, 4);
         s.tree.ConsoleFlag("ttyS0");
         s.window = "COM1 nie oznacza żadnego portu: nie podłączono szeregowego adaptera USB, a komputer nie ma dla tej "
                    "nazwy wbudowanego portu szeregowego. Konsola systemu (" + s.tree.Dev() + "/ttyS0) nigdy nie "
                    "dostaje nazwy COM: to nie jest port dla obrotnicy. Podłącz adapter i naciśnij „Test portu”.";
         return {"Serial port COM1: no such port on this computer",
                 "this computer has no serial port for it: no built-in port with a UART, no USB serial adapter "
                 "plugged in. The kernel's console (" + s.tree.Dev() + "/ttyS0) is left out. " + PortNameRule};
       }},
      {"beyond COM8 only an entry counts", "COM9",
       [&](Scene& s) -> std::vector<std::string> {
         s.tree.Adapter("ttyUSB0", "usb-a");
         s.window = "COM9 nie oznacza żadnego portu: portom komputera przypadają tylko nazwy od COM1 do COM8. Wybierz "
                    "jedną z nich z listy Port.";
         return {"Serial port COM9: no such port on this computer",
                 "\nCOM9 names no port: the port folder " + ports +
                     " has no entry COM9, and the computer's own ports go only to COM1 to COM8.\n"};
       }},
      // The fake devices are plain files: they are found, and then are no
      // terminals.
      {"no entry: the adapter the name falls to", "COM1",
       [&](Scene& s) -> std::vector<std::string> {
         s.tree.BuiltIn(0, 0);
         s.tree.Adapter("ttyUSB0", "usb-a");
         const std::string device = s.tree.ById() + "/usb-a";
         s.window = "COM1 to " + s.tree.Dev() +
                    "/ttyUSB0, a to nie jest port szeregowy. Skieruj COM1 na adapter obrotnicy: rotokam-ports link "
                    "COM1 URZĄDZENIE (rotokam-ports list pokazuje podłączone adaptery).";
         return {"Serial port COM1 (" + device + "): not a serial device",
                 "\nCOM1 is the USB serial adapter " + device + " (" + s.tree.Dev() +
                     "/ttyUSB0), as the port folder " + ports +
                     " has no entry COM1. " + PortNameRule};
       }},
      {"no entry: the built-in port the name falls to", "COM1",
       [&](Scene& s) -> std::vector<std::string> {
         s.tree.BuiltIn(0, 4);
         s.window = "COM1 to " + s.tree.Dev() +
                    "/ttyS0, a to nie jest port szeregowy. Skieruj COM1 na adapter obrotnicy: rotokam-ports link "
                    "COM1 URZĄDZENIE (rotokam-ports list pokazuje podłączone adaptery).";
         return {"Serial port COM1 (" + s.tree.Dev() + "/ttyS0): not a serial device",
                 "\nCOM1 is the built-in port " + s.tree.Dev() + "/ttyS0, as the port folder " + ports +
                     " has no entry COM1. Without an entry"};
       }},
      // The adapter's name is UTF-8 in the file system and code page 1250
      // in the message.
      {"dangling link", "COM1",
       [&](Scene& s) -> std::vector<std::string> {
         s.folder.Link("COM1", s.folder.Root() + "/by-id/usb-\xC4\x85" "d\xC5\xBA");
         const std::string target = s.folder.Root() + "/by-id/usb-\xB9" "d\x9F";
         s.window = "COM1 prowadzi do " + s.folder.Root() +
                    "/by-id/usb-ądź, a tego nie ma: adapter nie jest podłączony albo dowiązanie wskazuje niewłaściwe "
                    "urządzenie. Podłącz adapter i naciśnij „Test portu”.";
         return {"Serial port COM1 (" + ports + "/COM1): cannot open: No such file or directory",
                 "\nCOM1 is the entry COM1 of the port folder " + ports + ", a link to " + target + ".\n",
                 "The link leads to " + target + ", which does not exist: the adapter is not plugged in"};
       }},
      // The turntable's adapter, on which COM1 found it, is away; another
      // one is plugged in and has COM2.
      {"a recorded entry whose adapter is away", "COM1",
       [&](Scene& s) -> std::vector<std::string> {
         const std::string kept = s.tree.ById() + "/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";
         s.folder.Record("COM1", kept);
         s.tree.UsbAdapter("ttyUSB0", "usb-1a86_USB_Serial-if00-port0", "", "1-2");
         s.window = "COM1 jest przypisany do adaptera " + kept +
                    ", który nie jest podłączony. Podłącz go i naciśnij „Test portu”. Możesz też wybrać COM2 z listy "
                    "Port.";
         return {"Serial port COM1 (" + ports + "/recorded/COM1): the adapter it is kept for is not plugged in\n",
                 "\nCOM1 is the entry COM1 recorded in " + ports +
                     "/recorded when it found the turntable on that adapter, a link to " + kept + ".\n",
                 "\nCOM1 is kept for the adapter " + kept +
                     ", on which it found the turntable, and that adapter is not plugged in. Plug it back in, or "
                     "\"rotokam-ports unlink COM1\" frees the name for another adapter. The adapters plugged in now: " +
                     s.tree.ById() + "/usb-1a86_USB_Serial-if00-port0 is COM2. Or choose COM2 in the Port list."};
       }},
      // A CH340 without a serial number was kept by its USB socket; an
      // Arduino is plugged into that socket now, and is never opened as
      // COM1.
      {"a stranger in the recorded USB socket", "COM1",
       [&](Scene& s) -> std::vector<std::string> {
         const std::string socket = s.tree.ByPath() + "/" + FakeDeviceTree::ByPathName("1-1");
         s.folder.Record("COM1", socket, "1a86:7523 USB Serial");
         const PseudoTerminal& board =
             s.tree.UsbAdapter("ttyACM0", "usb-Arduino_Uno-if00", "", "1-1", {"2341", "0043", "Arduino Uno"});
         s.window = "W gnieździe USB " + socket +
                    ", w którym COM1 jest przypisany do adaptera 1a86:7523 USB Serial, jest teraz inne urządzenie "
                    "(2341:0043 Arduino Uno): nigdy nie jest ono otwierane jako COM1. Podłącz tamten adapter z powrotem "
                    "do tego gniazda i naciśnij „Test portu”.";
         return {"Serial port COM1 (" + ports +
                     "/recorded/COM1): not opened: another device is in the USB socket of the adapter it is kept for\n",
                 "\nCOM1 is the entry COM1 recorded in " + ports +
                     "/recorded when it found the turntable on that adapter, a link to USB socket " + socket + " (" +
                     board.SlavePath() + "), with the adapter's model 1a86:7523 USB Serial.\n",
                 "\nUSB socket " + socket + " holds another device now (2341:0043 Arduino Uno, " + board.SlavePath() +
                     "), which is COM2: it is never opened as COM1, which is kept for the adapter 1a86:7523 USB Serial "
                     "in that socket. Plug that adapter back in there, or \"rotokam-ports unlink COM1\" frees the name "
                     "for another adapter."};
       }},
      // The same CH340, plugged into another socket: the diagnosis says
      // where it is, not that it is away.
      {"an adapter of the kept model in another USB socket", "COM1",
       [&](Scene& s) -> std::vector<std::string> {
         const std::string socket = s.tree.ByPath() + "/" + FakeDeviceTree::ByPathName("1-1");
         const std::string other = s.tree.ByPath() + "/" + FakeDeviceTree::ByPathName("1-4");
         s.folder.Record("COM1", socket, "1a86:7523 USB Serial");
         const PseudoTerminal& adapter =
             s.tree.UsbAdapter("ttyUSB0", "usb-1a86_USB_Serial-if00-port0", "", "1-4", {"1a86", "7523", "USB Serial"});
         s.window = "COM1 jest przypisany do adaptera 1a86:7523 USB Serial w gnieździe USB " + socket +
                    ", którego nie ma w tym gnieździe. Adapter tego modelu jest teraz w innym gnieździe USB: przełóż go "
                    "z powrotem do gniazda USB " + socket + " i naciśnij „Test portu”. Możesz też wybrać COM2 z listy "
                    "Port.";
         return {
             "Serial port COM1 (" + ports + "/recorded/COM1): the adapter it is kept for is not in its USB socket\n",
             "\nCOM1 is kept for the adapter 1a86:7523 USB Serial in USB socket " + socket +
                 ", on which it found the turntable, and that adapter is not in that socket. An adapter of that "
                 "model is in another USB socket: " +
                 other + " (" + adapter.SlavePath() + "), where it is COM2. Plug it back into USB socket " + socket +
                 ", or \"rotokam-ports unlink COM1\" frees the name."};
       }},
      // Eight adapters were kept, none of them plugged in now: the one that
      // is finds no name, and the message says which names to free.
      {"all eight names kept for adapters that are away", "COM3",
       [&](Scene& s) -> std::vector<std::string> {
         for (int n = 1; n <= 8; ++n)
           s.folder.Record("COM" + std::to_string(n), s.tree.ById() + "/usb-away-" + std::to_string(n));
         s.tree.UsbAdapter("ttyUSB0", "usb-1a86_USB_Serial-if00-port0", "", "1-2");
         s.window = "COM3 jest przypisany do adaptera " + s.tree.ById() +
                    "/usb-away-3, który nie jest podłączony. Podłącz go i naciśnij „Test portu”.";
         return {"Serial port COM3 (" + ports + "/recorded/COM3): the adapter it is kept for is not plugged in\n",
                 "frees the name for another adapter. All eight names are taken, and " + s.tree.ById() +
                     "/usb-1a86_USB_Serial-if00-port0 is left without one. Kept for adapters that are "
                     "not plugged in where they were kept: COM1, COM2, COM3, COM4, COM5, COM6, COM7 and COM8; "
                     "\"rotokam-ports forget\" frees them."};
       }},
      // One adapter without a serial number, kept in eight USB sockets in
      // turn, is in a ninth: the message says where it is, and also which
      // names to free.
      {"one adapter kept in eight USB sockets, in a ninth now", "COM1",
       [&](Scene& s) -> std::vector<std::string> {
         for (int n = 1; n <= 8; ++n)
           s.folder.Record("COM" + std::to_string(n),
                           s.tree.ByPath() + "/" + FakeDeviceTree::ByPathName("1-" + std::to_string(n + 1)),
                           "1a86:7523 USB Serial");
         const PseudoTerminal& adapter =
             s.tree.UsbAdapter("ttyUSB0", "usb-1a86_USB_Serial-if00-port0", "", "1-1", {"1a86", "7523", "USB Serial"});
         const std::string socket = s.tree.ByPath() + "/" + FakeDeviceTree::ByPathName("1-2");
         s.window = "COM1 jest przypisany do adaptera 1a86:7523 USB Serial w gnieździe USB " + socket +
                    ", którego nie ma w tym gnieździe. Adapter tego modelu jest teraz w innym gnieździe USB: przełóż go "
                    "z powrotem do gniazda USB " + socket + " i naciśnij „Test portu”.";
         return {
             "Serial port COM1 (" + ports + "/recorded/COM1): the adapter it is kept for is not in its USB socket\n",
             "\nCOM1 is kept for the adapter 1a86:7523 USB Serial in USB socket " + socket +
                 ", on which it found the turntable, and that adapter is not in that socket. An adapter of that "
                 "model is in another USB socket: " +
                 s.tree.ByPath() + "/" + FakeDeviceTree::ByPathName("1-1") + " (" + adapter.SlavePath() +
                 "). Plug it back into USB socket " + socket +
                 ", or \"rotokam-ports unlink COM1\" frees the name. All eight names are taken, and " + s.tree.ById() +
                 "/usb-1a86_USB_Serial-if00-port0 is left without one. Kept for adapters that are "
                 "not plugged in where they were kept: COM1, COM2, COM3, COM4, COM5, COM6, COM7 and COM8; "
                 "\"rotokam-ports forget\" frees them."};
       }},
      // A board on the chip of the turntable's adapter, with the same serial
      // number: the name kept by the by-id name they share opens neither.
      {"two devices answer to the by-id name a name is kept by", "COM1",
       [&](Scene& s) -> std::vector<std::string> {
         const UsbModel cp2102{"10c4", "ea60", "CP2102 USB to UART Bridge Controller"};
         const std::string byId =
             s.tree.ById() + "/usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0";
         s.folder.Record("COM1", byId);
         const PseudoTerminal& turntable = s.tree.UsbAdapter("ttyUSB0", "", "0001", "1-1", cp2102);
         const PseudoTerminal& board =
             s.tree.UsbAdapter("ttyUSB1", byId.substr(byId.rfind('/') + 1), "0001", "1-3", cp2102);
         s.window = "COM1 jest przypisany do adaptera " + byId +
                    ", a na tę nazwę odpowiada teraz więcej niż jedno podłączone urządzenie: nie da się rozpoznać, które "
                    "z nich jest adapterem obrotnicy. Odłącz wszystkie oprócz adaptera obrotnicy i naciśnij „Test "
                    "portu”.";
         return {"Serial port COM1 (" + ports +
                     "/recorded/COM1): not opened: 2 devices plugged in answer to the name it is kept by\n",
                 "\nCOM1 is kept for the adapter " + byId +
                     ", and 2 devices plugged in answer to that name now (the same vendor, product and serial "
                     "number): " +
                     s.tree.ByPath() + "/" + FakeDeviceTree::ByPathName("1-1") + " (" + turntable.SlavePath() +
                     "), which is COM3, and " + s.tree.ByPath() + "/" + FakeDeviceTree::ByPathName("1-3") + " (" +
                     board.SlavePath() +
                     "), which is COM2. Nothing tells which of them is the turntable's adapter, so none is opened as "
                     "COM1. Unplug all but the turntable's adapter, or \"rotokam-ports link COM1 USB-SOCKET\" keeps "
                     "COM1 for the adapter in the USB socket named."};
       }},
      {"an entry that leads round in a loop", "COM1",
       [&](Scene& s) -> std::vector<std::string> {
         s.folder.Link("COM1", "COM1");
         s.window = "COM1 prowadzi w kółko przez pętlę dowiązań i nigdy nie dociera do urządzenia. Skieruj go na adapter "
                    "obrotnicy: rotokam-ports link COM1 URZĄDZENIE (rotokam-ports list pokazuje podłączone adaptery).";
         return {"cannot open: Too many levels of symbolic links",
                 "\nThe entry " + ports +
                     "/COM1 leads round in a loop of links and never reaches a device: "
                     "\"rotokam-ports link COM1 DEVICE\" makes it lead to one."};
       }},
      {"a link to something that is no terminal", "COM1",
       [&](Scene& s) -> std::vector<std::string> {
         s.folder.Link("COM1", file);
         s.window = "COM1 to " + file +
                    ", a to nie jest port szeregowy. Skieruj COM1 na adapter obrotnicy: rotokam-ports link COM1 "
                    "URZĄDZENIE (rotokam-ports list pokazuje podłączone adaptery).";
         return {"not a serial device: Inappropriate ioctl for device",
                 "COM1 is the entry COM1 of the port folder " + ports + ", a link to " + file + "."};
       }},
      {"an entry that is no link", "COM2",
       [&](Scene& s) -> std::vector<std::string> {
         std::ofstream(ports + "/COM2") << "";
         s.window = "COM2 to " + ports +
                    "/COM2, a to nie jest port szeregowy. Skieruj COM2 na adapter obrotnicy: rotokam-ports link COM2 "
                    "URZĄDZENIE (rotokam-ports list pokazuje podłączone adaptery).";
         return {"not a serial device",
                 "COM2 is the entry COM2 of the port folder " + ports + " (not a link: the entry itself is opened)."};
       }},
      {"settings the driver cannot do", "COM1",
       [&](Scene& s) -> std::vector<std::string> {
         s.folder.Link("COM1", s.pty.SlavePath());
         return {"4 data bits",
                 "COM1 is the entry COM1 of the port folder " + ports + ", a link to " + s.pty.SlavePath()};
       },
       fourBits},
      {"busy: a lock file names a live process", "COM1",
       [&](Scene& s) -> std::vector<std::string> {
         s.folder.Link("COM1", s.pty.SlavePath());
         s.holder = std::make_unique<HoldingProcess>("rk-lockholder");
         const std::string lockFile = s.folder.LockFileOf(s.pty);
         std::ofstream(lockFile) << LockText(s.holder->Pid());
         s.window = "COM1 to " + s.pty.SlavePath() + ", zajęty przez inny program: proces " +
                    std::to_string(s.holder->Pid()) + " (rk-lockholder). Zamknij ten program i naciśnij „Test portu”.";
         return {"the port is in use (lock file " + lockFile + ")",
                 "\nAnother program holds it: process " + std::to_string(s.holder->Pid()) +
                     " (rk-lockholder), by its lock file " + lockFile + "."};
       }},
      {"busy: another process holds the device's flock", "COM1",
       [&](Scene& s) -> std::vector<std::string> {
         s.folder.Link("COM1", s.pty.SlavePath());
         s.holder = std::make_unique<HoldingProcess>("rk-flockholder", s.pty.SlavePath(), true);
         s.window = "COM1 to " + s.pty.SlavePath() + ", zajęty przez inny program: proces " +
                    std::to_string(s.holder->Pid()) + " (rk-flockholder). Zamknij ten program i naciśnij „Test portu”.";
         return {"the port is in use (flock: Resource temporarily unavailable)",
                 "\nAnother program holds it: process " + std::to_string(s.holder->Pid()) +
                     " (rk-flockholder) has locked it (/proc/locks)."};
       }},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(ports + "/COM1");
    std::filesystem::remove_all(folder.Recorded());
    Scene scene{folder, {}, {}, {}, {}};
    const std::vector<std::string> parts = c.arrange(scene);
    const int before = OpenDescriptors();
    CheckFailure(OpeningFailure(c.port, c.settings), parts, scene.window);
    // Nothing of ours stays open; a lock file is only another program's.
    EXPECT_EQ(OpenDescriptors(), before);
    for (const auto& entry : std::filesystem::directory_iterator(folder.Locks())) {
      EXPECT_TRUE(scene.holder) << "left behind: " << entry.path();
      if (scene.holder) {
        EXPECT_EQ(ReadFile(entry.path()), LockText(scene.holder->Pid()));
      }
      std::filesystem::remove(entry.path());
    }
  }
}

// A device that a name is not kept for is never opened under it, as
// opening pulses DTR, which resets many boards: a board in the USB socket
// that the name is kept for, or, for a name kept by a by-id name, a second
// device with the same serial number (udev moves the by-id name to the one
// plugged in last, and nothing tells the two apart). When the socket
// changes hands as the device is opened (the look before the opening saw
// the kept model, the descriptor is the stranger), the device is let go at
// once and the name fails.
TEST(KeptNameTest, AStrangerIsNeverTakenForTheKeptAdapter) {
  const UsbModel ch340{"1a86", "7523", "USB Serial"};
  const UsbModel arduino{"2341", "0043", "Arduino Uno"};
  const UsbModel cp2102{"10c4", "ea60", "CP2102 USB to UART Bridge Controller"};
  const std::string cp2102ById = "usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0";
  struct Scene {
    std::vector<const PseudoTerminal*> unopened;  // devices never opened
    const PseudoTerminal* letGo;                  // a device opened and let go at once
    std::string says;                             // after "Serial port COM1 (<recorded entry>): "
  };
  struct Case {
    const char* what;
    std::function<Scene(const FakeDeviceTree&, const TempPortFolder&)> arrange;
  };
  auto socket = [](const FakeDeviceTree& t, const std::string& s) {
    return t.ByPath() + "/" + FakeDeviceTree::ByPathName(s);
  };
  const Case cases[] = {
      {"a stranger in the socket",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         f.Record("COM1", socket(t, "1-1"), "1a86:7523 USB Serial");
         const PseudoTerminal& board = t.UsbAdapter("ttyACM0", "usb-Arduino_Uno-if00", "", "1-1", arduino);
         return Scene{
             {&board}, nullptr, "not opened: another device is in the USB socket of the adapter it is kept for"};
       }},
      {"the socket changes hands as it is opened",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         f.Record("COM1", socket(t, "1-1"), "1a86:7523 USB Serial");
         // The kernel's name of the device in the socket leads to the kept
         // model; its device number, which the opened descriptor has, to
         // the board's.
         const PseudoTerminal& board = t.UsbAdapter("ttyUSB0", "", "", "1-1", ch340);
         const PseudoTerminal& other = t.UsbAdapter("ttyACM0", "", "", "1-5", arduino);
         std::filesystem::remove(t.SysDevChar() + "/" + FakeDeviceTree::DeviceNumberOf(board.SlavePath()));
         std::filesystem::remove(t.SysDevChar() + "/" + FakeDeviceTree::DeviceNumberOf(other.SlavePath()));
         std::filesystem::create_symlink("../../class/tty/ttyACM0",
                                         t.SysDevChar() + "/" + FakeDeviceTree::DeviceNumberOf(board.SlavePath()));
         return Scene{{},
                      &board,
                      "let go at once: the device opened is not the adapter 1a86:7523 USB Serial in USB socket " +
                          socket(t, "1-1") + ", which COM1 is kept for (it changed as it was opened)"};
       }},
      // The turntable's CP2102 was alone when COM1 was kept by its by-id
      // name; a board on the same chip with the same serial number is
      // plugged in, and udev moves the by-id name to it.
      {"a board with the serial number of the adapter kept by its by-id name",
       [&](const FakeDeviceTree& t, const TempPortFolder& f) {
         f.Record("COM1", t.ById() + "/" + cp2102ById);
         const PseudoTerminal& turntable = t.UsbAdapter("ttyUSB0", "", "0001", "1-1", cp2102);
         const PseudoTerminal& board = t.UsbAdapter("ttyUSB1", cp2102ById, "0001", "1-3", cp2102);
         return Scene{
             {&turntable, &board}, nullptr, "not opened: 2 devices plugged in answer to the name it is kept by"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempPortFolder folder;
    FakeDeviceTree tree;
    const Scene scene = c.arrange(tree, folder);
    std::vector<std::unique_ptr<OpenWatch>> watches;
    for (const PseudoTerminal* device : scene.unopened)
      watches.push_back(std::make_unique<OpenWatch>(device->SlavePath()));
    std::unique_ptr<OpenWatch> letGo = scene.letGo ? std::make_unique<OpenWatch>(scene.letGo->SlavePath()) : nullptr;
    const int before = OpenDescriptors();
    const std::string message = OpeningFailure("COM1", ControllerSettings()).text;
    EXPECT_TRUE(Mentions(message, "Serial port COM1 (" + folder.Recorded() + "/COM1): " + scene.says + "\n"));
    for (const auto& watch : watches) EXPECT_FALSE(watch->Opened());
    if (letGo) {
      EXPECT_TRUE(letGo->Opened());
    }
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

// The driver's own account of the user and the device, on a real device
// that an unprivileged user may not use or finds taken.
TEST(OpeningFailureTest, TellsAnUnprivilegedUserWhatHelps) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a device and open it as the unprivileged user nobody";
  TempPortFolder folder;
  chmod(folder.Root().c_str(), 0755);  // nobody must reach the port folder
  const std::string ports = folder.Ports();
  const passwd* nobodyEntry = getpwnam("nobody");
  ASSERT_NE(nobodyEntry, nullptr);
  const uid_t nobodyUid = nobodyEntry->pw_uid;
  const gid_t nobodyGid = nobodyEntry->pw_gid;
  const gid_t dialout = GroupNumber("dialout");
  const gid_t tty = GroupNumber("tty");
  struct UserCase {
    const char* what;
    std::vector<gid_t> sessionGroups;
    std::function<std::vector<std::string>(Scene&)> arrange;
  };
  const UserCase cases[] = {
      {"not in the group dialout", {},
       [&](Scene& s) -> std::vector<std::string> {
         // A stable name that leads to the device, as /dev/serial/by-id does.
         const std::string adapter = s.folder.Root() + "/usb-adapter";
         std::filesystem::remove(adapter);
         std::filesystem::create_symlink(s.pty.SlavePath(), adapter);
         s.folder.Link("COM1", adapter);
         Chown(s.pty.SlavePath(), dialout, 0660);
         s.window = "COM1 to " + s.pty.SlavePath() +
                    ": brak uprawnień. Dodaj swoje konto do grupy dialout (sudo usermod -aG dialout nobody), wyloguj "
                    "się i zaloguj ponownie.";
         return {"Serial port COM1 (" + ports + "/COM1): cannot open: Permission denied",
                 "\nCOM1 is the entry COM1 of the port folder " + ports + ", a link to " + adapter + " (" +
                     s.pty.SlavePath() + ").\n",
                 "\nYou (nobody) are not in the group dialout, which may use " + s.pty.SlavePath() +
                     " (crw-rw----, group dialout): join the group dialout with \"sudo usermod -aG dialout $USER\", "
                     "then log out and in again."};
       }},
      {"in dialout, but the device is another group's", {dialout},
       [&](Scene& s) -> std::vector<std::string> {
         s.folder.Link("COM1", s.pty.SlavePath());
         Chown(s.pty.SlavePath(), tty, 0660);
         s.window = "COM1 to " + s.pty.SlavePath() +
                    ": brak uprawnień. Dodaj swoje konto do grupy tty (sudo usermod -aG tty nobody), wyloguj się i "
                    "zaloguj ponownie.";
         return {"cannot open: Permission denied",
                 s.pty.SlavePath() +
                     " (crw-rw----, group tty) belongs to another group than dialout, the one you are in",
                 "sudo usermod -aG tty $USER"};
       }},
      {"taken exclusively by another program", {},
       [&](Scene& s) -> std::vector<std::string> {
         s.folder.Link("COM1", s.pty.SlavePath());
         Chown(s.pty.SlavePath(), dialout, 0666);
         s.holder = std::make_unique<HoldingProcess>("rk-exclusive", s.pty.SlavePath(), true, true);
         s.window = "COM1 to " + s.pty.SlavePath() + ", zajęty przez inny program: proces " +
                    std::to_string(s.holder->Pid()) + " (rk-exclusive). Zamknij ten program i naciśnij „Test portu”.";
         return {"the port is in use: Device or resource busy",
                 "\nAnother program holds it: process " + std::to_string(s.holder->Pid()) +
                     " (rk-exclusive) has locked it (/proc/locks)."};
       }},
      // An open file description lock belongs to no process: /proc/locks
      // shows -1 for it, which names nobody.
      {"taken exclusively, locked by its open file description", {},
       [&](Scene& s) -> std::vector<std::string> {
         s.folder.Link("COM1", s.pty.SlavePath());
         Chown(s.pty.SlavePath(), dialout, 0666);
         s.holder = std::make_unique<HoldingProcess>("rk-ofdlock", s.pty.SlavePath(), false, true, true);
         s.window = "COM1 to " + s.pty.SlavePath() +
                    ", zajęty przez inny program. Zamknij program, który używa portu, i naciśnij „Test portu”.";
         return {"the port is in use: Device or resource busy",
                 "\nAnother program holds it; neither a lock file nor /proc/locks tells which."};
       }},
      {"root's device, root:root rw-rw----", {dialout},
       [&](Scene& s) -> std::vector<std::string> {
         s.folder.Link("COM1", s.pty.SlavePath());
         Chown(s.pty.SlavePath(), 0, 0660);
         s.window = "COM1 to " + s.pty.SlavePath() +
                    ": brak uprawnień. Żadna grupa użytkowników nie ma do niego dostępu: reguła udev może oddać go "
                    "grupie dialout (zob. przykład 99-rotokam.rules).";
         return {"cannot open: Permission denied",
                 "\n" + s.pty.SlavePath() +
                     " (crw-rw----, group root) is not given to a group of users: a udev rule can give it to the "
                     "group dialout (GROUP=\"dialout\", MODE=\"0660\"; see the example 99-rotokam.rules)."};
       }},
      {"in the device's group in this session, refused by an access control list", {dialout},
       [&](Scene& s) -> std::vector<std::string> {
         const std::string node = s.folder.Root() + "/acl-node";
         std::filesystem::remove(node);
         NodeDenyingUser(s.pty.SlavePath(), node, dialout, nobodyUid);
         s.folder.Link("COM1", node);
         s.window = "COM1 to " + node +
                    ": brak uprawnień, choć Twoje konto należy do jego grupy dialout: dostępu odmawia lista kontroli "
                    "dostępu (ACL) albo moduł bezpieczeństwa.";
         return {"cannot open: Permission denied",
                 "\nYou are in the group of " + node +
                     " (crw-rw----, group dialout) in this session, so something else refuses it: an access "
                     "control list or a security module."};
       }},
  };
  for (const UserCase& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene{folder, {}, {}, {}, {}};
    const std::vector<std::string> parts = c.arrange(scene);
    CheckFailure(OpeningFailure("COM1", ControllerSettings(), Identity{nobodyUid, nobodyGid, c.sessionGroups}), parts,
                 scene.window);
  }
}

// A user the group database has put into a group after their session
// began: the group does not count yet. Needs such a user on this machine.
TEST(OpeningFailureTest, TellsThatAGroupJoinedLaterCountsFromTheNextSession) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to open a device as another user";
  std::optional<std::pair<uid_t, gid_t>> member;  // a user and a group the database puts them in
  gid_t primary = 0;
  std::string groupName;
  setgrent();
  while (const group* entry = getgrent()) {
    for (char** name = entry->gr_mem; name != nullptr && *name != nullptr && !member; ++name) {
      const passwd* user = getpwnam(*name);
      if (user != nullptr && user->pw_uid != 0 && user->pw_gid != entry->gr_gid && entry->gr_gid != 0) {
        member = {user->pw_uid, entry->gr_gid};
        primary = user->pw_gid;
        groupName = entry->gr_name;
      }
    }
    if (member) break;
  }
  endgrent();
  if (!member) GTEST_SKIP() << "the group database lists no user as a member of a further group";
  TempPortFolder folder;
  chmod(folder.Root().c_str(), 0755);
  PseudoTerminal pty;
  folder.Link("COM1", pty.SlavePath());
  Chown(pty.SlavePath(), member->second, 0660);
  CheckFailure(OpeningFailure("COM1", ControllerSettings(), Identity{member->first, primary, {}}),
               {"cannot open: Permission denied", "\nYou are in the group of " + pty.SlavePath() +
                                                      " (crw-rw----, group " + groupName +
                                                      "), but not in this session, which began before you joined the "
                                                      "group: log out and in again."},
               "COM1 to " + pty.SlavePath() + ": brak uprawnień. Twoje konto dołączyło do grupy " + groupName +
                   " po rozpoczęciu tej sesji: wyloguj się i zaloguj ponownie.");
}

// The advice for each way in which the user and the device's group and
// mode may stand: on standard error, and in short in the alert window.
TEST(PermissionHintTest, AdvisesByTheUsersGroupsAndTheDevicesMode) {
  using posix_serial_testing::TAccessFacts;
  auto facts = [](const char* group, unsigned mode, bool inGroupNow, bool inGroupByDatabase, bool inDialout) {
    TAccessFacts f;
    f.port = "COM1";
    f.device = "/dev/ttyUSB0";
    f.user = "anna";
    f.group = group;
    f.rootGroup = std::string(group) == "root";
    f.mode = S_IFCHR | mode;
    f.inGroupNow = inGroupNow;
    f.inGroupByDatabase = inGroupByDatabase;
    f.inDialoutNow = f.inDialoutByDatabase = inDialout;
    return f;
  };
  struct Case {
    const char* what;
    TAccessFacts facts;
    std::vector<std::string> says;
    std::vector<std::string> saysNot;
    std::string window;  // the reason in the alert window
  };
  // What the window says for each way out.
  auto join = [](const std::string& group) {
    return "COM1 to /dev/ttyUSB0: brak uprawnień. Dodaj swoje konto do grupy " + group + " (sudo usermod -aG " + group +
           " anna), wyloguj się i zaloguj ponownie.";
  };
  const std::string udevRule =
      "COM1 to /dev/ttyUSB0: brak uprawnień. Żadna grupa użytkowników nie ma do niego dostępu: reguła udev może oddać "
      "go grupie dialout (zob. przykład 99-rotokam.rules).";
  TAccessFacts own = facts("dialout", 0200, false, false, false);
  own.ownsDevice = true;
  TAccessFacts console = facts("tty", 0620, false, false, false);
  console.console = true;
  const Case cases[] = {
      {"not in dialout", facts("dialout", 0660, false, false, false),
       {"You (anna) are not in the group dialout, which may use /dev/ttyUSB0 (crw-rw----, group dialout)",
        "sudo usermod -aG dialout $USER\", then log out and in again."},
       {"session"},
       join("dialout")},
      {"joined dialout after the session began", facts("dialout", 0660, false, true, true),
       {"You are in the group of /dev/ttyUSB0 (crw-rw----, group dialout), but not in this session",
        "log out and in again"},
       {"usermod"},
       "COM1 to /dev/ttyUSB0: brak uprawnień. Twoje konto dołączyło do grupy dialout po rozpoczęciu tej sesji: "
       "wyloguj się i zaloguj ponownie."},
      {"in the group in this session", facts("dialout", 0660, true, true, true),
       {"in this session, so something else refuses it"},
       {"usermod", "log out"},
       "COM1 to /dev/ttyUSB0: brak uprawnień, choć Twoje konto należy do jego grupy dialout: dostępu odmawia lista "
       "kontroli dostępu (ACL) albo moduł bezpieczeństwa."},
      {"another group, while in dialout", facts("uucp", 0660, false, false, true),
       {"(crw-rw----, group uucp) belongs to another group than dialout, the one you are in",
        "udev rule", "sudo usermod -aG uucp $USER"},
       {"usermod -aG dialout"},
       join("uucp")},
      {"another group, not in dialout either", facts("uucp", 0660, false, false, false),
       {"belongs to another group than dialout:", "sudo usermod -aG uucp $USER"},
       {"the one you are in"},
       join("uucp")},
      {"root's device", facts("root", 0660, false, false, false),
       {"(crw-rw----, group root) is not given to a group of users",
        "GROUP=\"dialout\", MODE=\"0660\"", "Then join the group dialout with \"sudo usermod -aG dialout $USER\""},
       {"usermod -aG root"},
       udevRule},
      {"a group that may not read and write", facts("dialout", 0600, false, false, true),
       {"(crw-------, group dialout) is not given to a group of users", "udev rule"},
       {"usermod"},
       udevRule},
      {"the user's own device", own, {"You own /dev/ttyUSB0 (c-w-------, group dialout)"}, {"usermod"},
       "COM1 to /dev/ttyUSB0: brak uprawnień. Urządzenie należy do Ciebie, ale jego uprawnienia nie pozwalają go "
       "czytać i zapisywać."},
      {"the kernel's console", console,
       {"/dev/ttyUSB0 is the kernel's console", "use another port"},
       {"usermod", "udev rule", "dialout"},
       "COM1 to /dev/ttyUSB0, konsola systemu: system wypisuje tam swoje komunikaty. To nie jest port dla obrotnicy: "
       "wybierz inny port z listy Port."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const port_diagnosis::TAdvice advice = posix_serial_testing::PermissionHintOf(c.facts);
    const std::string hint = InEnglish(advice.Detail);
    for (const std::string& part : c.says) EXPECT_TRUE(Mentions(hint, part));
    for (const std::string& part : c.saysNot) EXPECT_FALSE(Mentions(hint, part));
    EXPECT_EQ(Cp1250ToUtf8(InPolish(advice.Window)), c.window);
  }
}

}  // namespace
}  // namespace serial_tests
