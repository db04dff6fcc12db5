#!/usr/bin/env python3
"""The driver test's cases, in the guest (see run.py):

    guest.py PROGRAM_DIR SCRATCH_DIR [CASE ...]

Brings up what a desktop has (udev for the tty and usb devices, a D-Bus
session bus with its accessibility bus), then runs each case as an operator
would: ROTOKAM (PROGRAM_DIR/rotokam) under Xvfb as an unprivileged user in
the group dialout, driven with clicks, against the two simulated
controllers on the host.

Each case starts from a line that ROTOKAM must change, as another program
leaves it (115200 baud, 7 data bits, even parity, a cooked terminal, DTR
and RTS up, and the adapter's latency timer at 16 ms, as a real FTDI chip
has it), and checks that this state is there before ROTOKAM starts.
ROTOKAM runs under strace, which records the files it opens and the
terminal calls it makes with their arguments. A case checks the
simulators' traces (what the controllers got), QEMU's trace (what the
drivers asked of the devices, in order), ROTOKAM's calls, the guest's view
of the devices and of ROTOKAM's process, and the windows as a screen reader
reads them (the alerts' texts and buttons, the title, which buttons are
usable). In every case ROTOKAM never opens the kernel's console. Its
screenshots, ROTOKAM's standard error and its calls go to the scratch
folder. The last line says how many cases passed and failed; the host
learns the result over the control line.
"""
import fcntl
import glob
import grp
import json
import os
import pwd
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
import traceback
import tty
import unittest

E2E = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e")
sys.path.insert(0, E2E)
from harness import ROTOKAM, Session, cpu_share, frames, series_steps, unwrapped, wait_for  # noqa: E402 (takes PROGRAM_DIR off argv)
from adapters import CHIPS, ports_in_use  # noqa: E402

SCRATCH = sys.argv.pop(1)
SIMULATOR = os.path.join(os.path.dirname(ROTOKAM), "rotokam-sim")
ADAPTERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "adapters.py")

# Client coordinates of the main window's buttons.
TEST_PORT = (336 + 37, 8 + 12)
START = (336 + 37, 40 + 12)
STOP = (336 + 37, 136 + 12)
ROTATE = (336 + 37, 168 + 12)

# Bounds of the waits, generous for an emulated machine that shares two
# cores with builds: ROTOKAM's start and identification, an alert, udev.
START_SECONDS = 90
ALERT_SECONDS = 30
DEVICE_SECONDS = 60
# A program that waits for nothing may use no more than this share of the
# emulated core.
IDLE_CPU = 0.05

UART = "/dev/ttyS1"
UART_ADDRESS = "000002F8"  # ttyS1's I/O port; the console's is 3F8
CONSOLE = "/dev/ttyS0"
BY_ID = "/dev/serial/by-id"
BY_PATH = "/dev/serial/by-path"
ADAPTER_SERIAL = "ROTOKAM0001"
NEWCOMER_SERIAL = "AAAA0001"
OPERATOR = pwd.getpwnam("nobody")
DIALOUT = grp.getgrnam("dialout").gr_gid

# The line as another program leaves it: what ROTOKAM finds at the opening,
# must change, and puts back at the close (stty's words).
FOUND_LINE = ["115200", "cs7", "parenb", "-parodd", "icanon", "echo", "-hupcl"]
# What another program may leave between two openings of ROTOKAM's.
SECOND_FOUND_LINE = ["38400", "cs8", "-parenb", "icanon", "echo", "-hupcl"]
FOUND_LATENCY = 16
# The same as a chip gets them: (baud, parity, data bits, stop bits); the
# controller's line; the kernel's line for a new device.
SECOND_FOUND = ("38400", "N", "8", "1")
CONTROLLER_LINE = ("9600", "O", "8", "1")
NEW_DEVICE_LINE = ("9600", "N", "8", "1")
# struct serial_struct (TIOCGSERIAL): its size on this machine, where its
# flags lie, and the low-latency flag.
SERIAL_STRUCT_SIZE, SERIAL_FLAGS_AT, ASYNC_LOW_LATENCY = 72, 16, 1 << 13

# The modem lines as QEMU's trace shows the drivers setting them: the FTDI
# adapter's modem control request, whose value has DTR 0x01 and RTS 0x02,
# each with a bit eight places up saying it is set (the trace names the
# adapter by its bus address); the 16550's modem control register (DTR 0x01,
# RTS 0x02), whose trace does not say which UART it is.
ADAPTER_MODEM = r"dev (\d+:\d+) got control 0x4001, value 0x([0-9a-f]+)"
UART_MODEM = r"serial_write write addr 0x04 val 0x([0-9a-f]+)"
DTR, RTS = 0x01, 0x02

# The alerts, as a screen reader reads them: the text and the button.
TIMEOUT_ALERT = ("Przerwa w transmisji\nPrzerwać czekanie?", "TAK")
NO_DEVICE_ALERT = ("Nie wykryto urządzenia.", "Zamknij")
UNKNOWN_MOTOR = ("Nie znany silnik.", "Zamknij")


def link_error_alert(reason):
    return ("Błąd transmisji spowodowany:\n%s\nPrzerwać wykonywanie?" % reason, "TAK")


def params(port=1, photos=4, turns=1, pause=0, speed=10):
    """The settings file: the port COMn, rightward, no camera or focus
    control, photo time 0."""
    return b"".join(b"%d\r\n" % v for v in (port, photos, 1, 0, 0, turns, pause, 0, speed))


def as_operator(groups=(DIALOUT,)):
    def drop():
        os.setgroups(list(groups))
        os.setgid(OPERATOR.pw_gid)
        os.setuid(OPERATOR.pw_uid)
    return drop


def changes(values):
    """The values in order, a value given again as it was counting once."""
    out = []
    for value in values:
        if not out or out[-1] != value:
            out.append(value)
    return out


# --- what the host writes ----------------------------------------------------


class Trace:
    """A log file of the host (a simulator's trace, QEMU's trace), from a
    mark on."""

    def __init__(self, name):
        self.path = os.path.join(SCRATCH, name)
        self.mark()

    def all_lines(self):
        try:
            with open(self.path, errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def mark(self):
        self.start = len(self.all_lines())

    def lines(self):
        return self.all_lines()[self.start:]

    def matches(self, pattern, before=False):
        """The matches of `pattern` in the lines since the mark (before it,
        with `before`)."""
        lines = self.all_lines()
        lines = lines[:self.start] if before else lines[self.start:]
        return [m for m in (re.search(pattern, line) for line in lines) if m]


class Controller(Trace):
    """A simulated controller: its trace, the commands it takes, and the
    caption ROTOKAM shows once it has identified it."""

    def __init__(self, name, motor, serial):
        super().__init__("sim-%s.trace" % name)
        self.name = name
        self.set_motor(motor, serial)

    def set_motor(self, motor, serial):
        """What the controller reports from now on, with the caption that
        shows it."""
        self.motor, self.serial = motor, serial
        self.command("motor %s" % motor)
        self.command("serial %d" % serial)
        shown = {"dc": "silnik DC", "stepper": "silnik krokowy"}[motor]
        self.caption = r"^ROTOKAM v3\.1 +%s +SN: *%d$" % (shown, serial)

    def command(self, line):
        Guest.control.request("sim %s %s" % (self.name, line))

    def host_frames(self):
        return [f for _, f in frames(self.lines(), "host>")]

    def replies(self, byte):
        return [f for _, f in frames(self.lines(), "ctrl<") if f == byte]

    def halt(self, device):
        """Sends the halt command on `device` and takes what the controller
        sent up to its acknowledgement, as ROTOKAM's Stop does: the
        simulators outlive the cases, and a motion that one case left
        running would hold up the next case's motions. A frame that a case
        left unfinished is completed first, so that the halt is a frame of
        its own; what the controller sent while nobody listened is read
        away with the acknowledgement."""
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            set_protocol_line(fd)
            for _ in range(3):
                self.mark()
                os.write(fd, b"\x33\x00\x00")
                first = wait_for("the halt on " + device, self.host_frames, timeout=ALERT_SECONDS)[0]
                if first == "33 00 00":
                    break
                # The halt finished a frame that was left with one or two
                # bytes: as many zero bytes as are left over make a frame of
                # their own (an unknown command, only acknowledged).
                os.write(fd, b"\x00" * (1 if first.endswith(" 33") else 2))
            else:
                raise AssertionError("the halt never made a frame of its own on " + device)
            lines = self.lines()
            at = next(i for i, line in enumerate(lines) if line.endswith("host> 33 00 00"))
            ack = wait_for("the halt's acknowledgement", lambda: [
                i for i, line in enumerate(self.lines()) if i > at and line.endswith("ctrl< E4")],
                timeout=ALERT_SECONDS)[0]
            expected = bytes(int(f, 16) for _, f in frames(self.lines()[at:ack + 1], "ctrl<"))
            got = b""
            deadline = time.monotonic() + ALERT_SECONDS
            while not got.endswith(expected):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([fd], [], [], left)[0]:
                    raise AssertionError("the halt's acknowledgement never arrived on %s (%s)" % (device, got.hex()))
                got += os.read(fd, 64)
        finally:
            os.close(fd)


class GuestController(Controller):
    """A simulated controller that runs in the guest, on a pseudo-terminal
    there (the line of an adapter that the guest plays itself). A command
    is carried out once its trace says so."""

    def __init__(self, name, motor, serial):
        links = os.path.join(SCRATCH, "sim-" + name)
        self.process = subprocess.Popen([SIMULATOR, "--port", "COM1", "--ports-dir", links, "--motor", motor,
                                         "--serial", str(serial), "--trace",
                                         os.path.join(SCRATCH, "sim-%s.trace" % name)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.process.stdout.readline()
        self.pty = os.readlink(os.path.join(links, "COM1"))
        super().__init__(name, motor, serial)

    def command(self, line):
        done = len(self.all_lines())
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        wait_for("the simulator's " + line, lambda: any(
            l.endswith("command: " + line) for l in self.all_lines()[done:]), timeout=ALERT_SECONDS)

    def end(self):
        self.process.terminate()
        self.process.wait()


class EmulatedAdapter(Trace):
    """A USB adapter that the guest plays over USB/IP (adapters.py): the
    chip and its driver, with a controller of its own; its log says what
    the driver asked of the chip. Its names are its stable name and its
    kernel name: the stable name in /dev/serial/by-id, or for an adapter
    without a USB serial number (`numbered` false) its USB socket's name in
    /dev/serial/by-path."""

    def __init__(self, chip, motor, serial, numbered=True):
        self.chip = chip
        self.serial = "ROTOKAM" + chip.upper() if numbered else ""
        self.sim = GuestController(chip, motor, serial)
        super().__init__(chip + ".log")
        self.process = subprocess.Popen(["python3", ADAPTERS, chip, self.serial, self.sim.pty, self.path],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.answered("attach")
        self.names = wait_for("the %s adapter's stable name" % chip, self.stable_names, timeout=DEVICE_SECONDS)

    def stable_names(self):
        if self.serial:
            return usb_names(self.serial)
        kind = CHIPS[self.chip]
        return socket_names("%04x" % kind.vendor, "%04x" % kind.product)

    def answered(self, what):
        if self.process.stdout.readline().strip() != "ok":
            raise AssertionError("the %s adapter could not %s" % (self.chip, what))

    def request(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        self.answered(command)

    def pull(self):
        self.request("detach")
        wait_for("the %s adapter gone" % self.chip, lambda: self.stable_names() is None, timeout=DEVICE_SECONDS)

    def plug(self):
        self.request("attach")
        self.names = wait_for("the %s adapter in" % self.chip, self.stable_names, timeout=DEVICE_SECONDS)

    def line(self):
        """The line settings the chip was given since the mark, in order, a
        setting made again as it was counting once: (baud, parity, data
        bits, stop bits)."""
        return changes(m.groups() for m in self.matches(r" line (\d+) (\S) (\d) (\S+)$"))

    def modem_states(self, before=False):
        """(DTR, RTS) after each modem request since the mark (or before)."""
        return [(m.group(1) == "1", m.group(2) == "1") for m in self.matches(r" modem DTR (\d) RTS (\d)$", before)]

    def end(self):
        self.process.kill()
        self.process.wait()
        self.sim.end()


class QemuTrace(Trace):
    def __init__(self):
        super().__init__("qemu-trace.log")

    def adapter_line(self):
        """The baud rates and the (parity, data bits, stop bits) that the
        FTDI adapters were given since the mark, each in order, a value
        that is set again as it was counting once. (The chip's divisor makes
        115200 baud 115384.)"""
        return (changes(m.group(1) for m in self.matches(r"usb_serial_set_baud .*baud rate (\d+)")),
                changes(m.groups() for m in
                        self.matches(r"usb_serial_set_data .*parity (.), data bits (\d+), stop bits (\d+)")))

    def uart_line(self):
        """The line parameters of the 16550s since the mark, in order:
        (baud rate, parity, data bits, stop bits)."""
        return [m.groups() for m in self.matches(r"serial_update_parameters baudrate=(\d+) parity='(.)' "
                                                 r"data=(\d+) stop=(\d+)")]

    def adapter_modem_requests(self, before=False):
        """The modem control requests to the adapters since the mark (or
        before it), in order: (bus address, (DTR, RTS) after it)."""
        lines, requests = {}, []
        for m in self.matches(ADAPTER_MODEM, before):
            value = int(m.group(2), 16)
            dtr, rts = lines.get(m.group(1), (None, None))
            if value & (DTR << 8):
                dtr = bool(value & DTR)
            if value & (RTS << 8):
                rts = bool(value & RTS)
            lines[m.group(1)] = (dtr, rts)
            requests.append((m.group(1), (dtr, rts)))
        return requests

    def adapter_modem_lines(self, before=False):
        """(DTR, RTS) of each adapter (by its bus address) after the modem
        control requests since the mark (or before it)."""
        return dict(self.adapter_modem_requests(before))


# --- the guest's devices -----------------------------------------------------


def usb_names(serial):
    """The stable name (in /dev/serial/by-id) and the kernel name of the
    USB adapter with this serial number, or None while it is not there."""
    names = glob.glob("%s/usb-*%s*" % (BY_ID, serial))
    return (names[0], os.path.realpath(names[0])) if names else None


def usb_model(kernel_name):
    """(idVendor, idProduct) of the USB device behind the terminal, as
    sysfs shows them; None for a terminal of no USB device."""
    folder = os.path.realpath("/sys/class/tty/%s/device" % os.path.basename(kernel_name))
    while folder.startswith("/sys/devices/"):
        try:
            with open(folder + "/idVendor") as vendor, open(folder + "/idProduct") as product:
                return vendor.read().strip(), product.read().strip()
        except FileNotFoundError:
            folder = os.path.dirname(folder)
    return None


def socket_names(vendor, product):
    """The USB socket's name (in /dev/serial/by-path) and the kernel name
    of the adapter of this model that is plugged in, or None while none
    is."""
    for name in sorted(glob.glob(BY_PATH + "/*")):
        if usb_model(os.path.realpath(name)) == (vendor, product):
            return name, os.path.realpath(name)
    return None


def socket_of(kernel_name):
    """The name of the USB socket (in /dev/serial/by-path) that the
    terminal is plugged into."""
    return next((name for name in glob.glob(BY_PATH + "/*") if os.path.realpath(name) == kernel_name), None)


def low_latency(device, on):
    """Turns the port's low-latency mode on or off, as setserial's
    low_latency and ^low_latency do (a program may leave it on). The FTDI
    driver shows the latency timer as 1 while it is on."""
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        serial = bytearray(fcntl.ioctl(fd, termios.TIOCGSERIAL, bytes(SERIAL_STRUCT_SIZE)))
        flags, = struct.unpack_from("i", serial, SERIAL_FLAGS_AT)
        flags = flags | ASYNC_LOW_LATENCY if on else flags & ~ASYNC_LOW_LATENCY
        struct.pack_into("i", serial, SERIAL_FLAGS_AT, flags)
        fcntl.ioctl(fd, termios.TIOCSSERIAL, bytes(serial))
    finally:
        os.close(fd)


def latency_timer(kernel_name, value=None):
    path = "/sys/bus/usb-serial/devices/%s/latency_timer" % os.path.basename(kernel_name)
    if value is not None:
        with open(path, "w") as f:
            f.write("%d\n" % value)
    with open(path) as f:
        return int(f.read())


def held_devices(pid):
    """The terminals the process has open, as /proc names them ("...
    (deleted)" for one whose device is gone)."""
    held = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        fd = "/proc/%d/fd/%s" % (pid, fd)
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("/dev/tty"):
            held.append(target)
    return held


def uart_modem_lines():
    """The modem lines that the 8250 driver has set on ttyS1, as it lists
    them by the port's I/O address: {"DTR", "RTS"} or fewer."""
    with open("/proc/tty/driver/serial") as f:
        line = next(line for line in f if "port:%s " % UART_ADDRESS in line)
    return set(line.split()[-1].split("|")) & {"DTR", "RTS"}


def stty(device, *settings):
    """Sets the terminal's settings, or reads them (stty -g) without any."""
    return subprocess.run(["stty", "-F", device, *(settings or ["-g"])], capture_output=True, text=True,
                          check=True).stdout.strip()


def set_protocol_line(fd):
    """Raw 9600 baud, 8 data bits, odd parity, 1 stop bit: the controller's
    line."""
    tty.setraw(fd)
    mode = termios.tcgetattr(fd)
    mode[2] = (mode[2] & ~(termios.CSIZE | termios.CSTOPB)) | termios.CS8 | termios.PARENB | termios.PARODD | \
        termios.CLOCAL
    mode[4] = mode[5] = termios.B9600
    termios.tcsetattr(fd, termios.TCSANOW, mode)


def leave_line_as_found(device):
    """Leaves the line as another program would: FOUND_LINE, DTR and RTS up
    (opened with the hang-up on close off); checks that it is so."""
    stty(device, *FOUND_LINE)
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(fd)
    finally:
        os.close(fd)
    found = (ispeed, ospeed, cflag & termios.CSIZE, cflag & (termios.PARENB | termios.PARODD | termios.HUPCL),
             lflag & (termios.ICANON | termios.ECHO))
    expected = (termios.B115200, termios.B115200, termios.CS7, termios.PARENB, termios.ICANON | termios.ECHO)
    if found != expected:
        raise AssertionError("%s is not as another program leaves it: %s" % (device, found))


# --- the host's side and the shared services ----------------------------------


class Control:
    """The line to the host, which pulls adapters out and plugs them in and
    gives the simulators commands."""

    def __init__(self, device):
        self.file = open(device, "r+b", buffering=0)

    def request(self, what):
        self.file.write(what.encode() + b"\n")
        answer = self.file.readline().decode().strip()
        if answer != "ok":
            raise AssertionError("the host could not %s: %s" % (what, answer))

    def done(self, status):
        self.file.write(b"done %d\n" % status)


class Guest:
    """What the cases share: the control line, the D-Bus session bus and
    the reader of the windows."""
    control = None
    bus = None
    reader = None


def read_windows(pid):
    """The shown windows of ROTOKAM's process as a screen reader reads them
    (see e2e/accessible.py), read as the operator, whose session it is."""
    Guest.reader.stdin.write("%d\n" % pid)
    Guest.reader.stdin.flush()
    line = Guest.reader.stdout.readline()
    if not line:
        raise AssertionError("the reader of the windows has ended")
    return json.loads(line)


# --- the cases -----------------------------------------------------------------


class DriverCase(unittest.TestCase):
    def setUp(self):
        self.plugged = set()  # the adapters a case took out, or put in
        self.prepare()
        self.s = Session()
        # ROTOKAM's calls, recorded as the operator in the session's folder
        # (rotokam.strace.PID, a file for each thread); copied to the
        # scratch folder at the end.
        self.calls = os.path.join(self.s.dir, "rotokam.strace")
        self.pid = None

    def prepare(self):
        """QEMU's adapter and UART, each with the line as another program
        leaves it, and their controllers halted."""
        self.adapter = wait_for("the adapter's stable name", lambda: usb_names(ADAPTER_SERIAL),
                                timeout=DEVICE_SECONDS)
        # Serial numbers whose bytes are a carriage return and a line feed:
        # a line that is not raw changes them on the way in.
        self.adapter_sim = Controller("adapter", "stepper", 0x0A0D)
        self.uart_sim = Controller("uart", "dc", 0x0D0A)
        for sim, device in ((self.adapter_sim, self.adapter[1]), (self.uart_sim, UART)):
            sim.command("fault off")
            sim.halt(device)
            leave_line_as_found(device)
        low_latency(self.adapter[1], False)
        self.assertEqual(latency_timer(self.adapter[1], FOUND_LATENCY), FOUND_LATENCY)
        self.found = {device: stty(device) for device in (self.adapter[1], UART)}
        self.qemu = QemuTrace()
        self.adapter_sim.mark()
        self.uart_sim.mark()

    def tearDown(self):
        self.shot("end")
        log = os.path.join(self.s.dir, "rotokam.log")
        for kept in ([log] if os.path.exists(log) else []) + glob.glob(self.calls + ".*"):
            shutil.copy(kept, os.path.join(SCRATCH, self.name() + os.path.basename(kept)[len("rotokam"):]))
        try:
            if self.pid:
                self.assert_console_never_opened()
        finally:
            # ROTOKAM itself is asked to end, so that it puts the port
            # back (strace would kill it).
            try:
                if self.s.app and self.s.app.poll() is None:
                    os.kill(self.pid, signal.SIGTERM)
                    self.s.app.wait(START_SECONDS)
            except (OSError, subprocess.TimeoutExpired):
                pass
            finally:
                self.s.close()
                for name in list(self.plugged):
                    self.replace(name)

    def name(self):
        return self.id().split(".", 1)[1].replace("test_", "")

    # --- the operator's side ---

    def launch(self, settings, entries=None):
        """ROTOKAM as the operator, with the settings file and the port
        folder's entries (COM name: device), under strace; its main
        window."""
        s = self.s
        s.write_params(settings)
        ports = os.path.join(s.config, "rotokam", "ports")
        os.makedirs(ports, exist_ok=True)
        for name, device in (entries or {}).items():
            os.symlink(device, os.path.join(ports, name))
        for root, dirs, files in os.walk(s.dir):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.lchown(name, OPERATOR.pw_uid, OPERATOR.pw_gid)
        s.start_rotokam(preexec_fn=as_operator(), program="strace", args=[
            "-ff", "-qq", "-v", "--seccomp-bpf", "-e", "trace=open,openat,ioctl,close", "-e", "signal=none",
            "-o", self.calls, ROTOKAM], env={
            "HOME": s.home, "DBUS_SESSION_BUS_ADDRESS": Guest.bus, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})

        def program():
            # strace's child that runs ROTOKAM (strace may first fork a
            # child of its own to try seccomp).
            try:
                with open("/proc/%d/task/%d/children" % (s.app.pid, s.app.pid)) as f:
                    children = [int(pid) for pid in f.read().split()]
                return next((pid for pid in children if os.readlink("/proc/%d/exe" % pid) == ROTOKAM), None)
            except OSError:
                return None
        self.pid = wait_for("ROTOKAM under strace", program, timeout=START_SECONDS)
        return wait_for("the main window", lambda: s.window("^ROTOKAM"), timeout=START_SECONDS)[0]

    def identified_on(self, device, sim, **settings):
        """ROTOKAM started with COM1 an entry to `device` (and these
        settings), the controller `sim` identified and the port let go: the
        main window."""
        wid = self.launch(params(port=1, **settings), {"COM1": device})
        self.identified(sim)
        self.released(device)
        return wid

    def windows(self):
        return read_windows(self.pid)

    def main_window(self):
        return next(w for w in self.windows() if w["title"].startswith("ROTOKAM"))

    def identified(self, sim):
        """Waits until ROTOKAM shows the motor and serial number of `sim`."""
        try:
            return wait_for("identification", lambda: self.s.window(sim.caption), timeout=START_SECONDS)[0]
        except AssertionError:
            windows = [self.s.xdotool("getwindowname", w)
                       for w in self.s.xdotool("search", "--onlyvisible", "--name", ".").split()]
            raise AssertionError("no window with the caption %r, only %s" % (sim.caption, windows)) from None

    def released(self, device):
        """Waits until ROTOKAM holds `device` (or what it links to) no more."""
        device = os.path.realpath(device)
        wait_for("ROTOKAM to let %s go" % device,
                 lambda: not [d for d in held_devices(self.pid) if d.startswith(device)], timeout=ALERT_SECONDS)

    def assert_held(self, device):
        self.assertIn(os.path.realpath(device), held_devices(self.pid), "ROTOKAM does not hold " + device)

    def shot(self, state):
        self.s.screenshot(os.path.join(SCRATCH, "%s-%s.png" % (self.name(), state)))

    def rotate(self, wid, sim):
        """"Ciągła": the setup and the rotation acknowledged."""
        sim.mark()
        self.s.click_client(wid, *ROTATE)
        wait_for("the rotation acknowledged", lambda: len(sim.replies("E4")) == 2, timeout=START_SECONDS)

    def stop(self, wid, sim):
        """"Stop": the halt acknowledged."""
        sim.mark()
        self.s.click_client(wid, *STOP)
        wait_for("the halt acknowledged", lambda: sim.host_frames() == ["33 00 00"] and sim.replies("E4"),
                 timeout=START_SECONDS)

    def close(self, wid):
        """Closes ROTOKAM's window, which closes the port; waits for the
        program to end."""
        self.s.close_window(wid)
        self.assertEqual(self.s.app.wait(START_SECONDS), 0)

    def alerts_shown(self):
        """The alerts up, as read: (text, button captions, the reason under
        the text as wrapped, or None)."""
        shown = []
        for w in self.windows():
            if w["title"] == "Informacja":
                labels = [label for label in w["labels"] if label] + [None]
                shown.append((labels[0], sorted(w["buttons"]), labels[1]))
        return shown

    def confirm_alerts(self, *alerts):
        """Reads each alert as it comes (confirming one may bring the next):
        its text and its button are those of `alerts`, in order, and so is
        the reason under the text where one is given (a third item);
        confirms it. Then no other alert is up."""
        for n, expected in enumerate(alerts):
            wid, _ = wait_for("alert %d" % (n + 1), self.s.alert, timeout=ALERT_SECONDS)
            reason = expected[2] if len(expected) > 2 else None
            self.assertEqual([(text, buttons, wrapped and unwrapped(wrapped, reason or ""))
                              for text, buttons, wrapped in self.alerts_shown()],
                             [(expected[0], [expected[1]], reason)], "alert %d" % (n + 1))
            self.s.confirm_alert(wid)
            wait_for("the alert to close", lambda: not self.s.alert(), timeout=ALERT_SECONDS)
        self.assertFalse([w["title"] for w in self.windows() if not w["title"].startswith("ROTOKAM")],
                         "another window after the alerts")

    def port_test_identifies(self, wid, sim):
        """"Test portu" asks the controller again and shows it, once the
        button is usable (after an alert, the stopping tail keeps it disabled
        for a second): the controller now reports another serial number,
        which the title must show. The operation buttons are usable again,
        and no other window is up."""
        self.s.wait_usable(wid, TEST_PORT, timeout=ALERT_SECONDS)
        sim.set_motor(sim.motor, sim.serial + 1)
        sim.mark()
        self.s.click_client(wid, *TEST_PORT)
        wait_for("the identify frame", lambda: sim.host_frames() == ["4A 00 00"], timeout=START_SECONDS)
        self.identified(sim)
        wait_for("the operation buttons usable", lambda: all(
            self.main_window()["buttons"].get(c) for c in ("Start", "Krok", "Ciągła", "Test portu")),
            timeout=ALERT_SECONDS)
        self.assertEqual([w["title"] for w in self.windows()], [self.s.xdotool("getwindowname", str(wid))])

    # --- what ROTOKAM did ---

    def program_calls(self):
        """ROTOKAM's calls as strace recorded them (a file for each thread,
        so that no call is split): (call, arguments, result), in order for
        each thread, the main thread's first."""
        calls = []
        for path in sorted(glob.glob(self.calls + ".*"), key=lambda p: int(p.rsplit(".", 1)[1])):
            with open(path, errors="replace") as f:
                for line in f:
                    m = re.match(r"(\w+)\((.*)\)\s+= (.*)$", line.strip())
                    self.assertTrue(m, "a call strace wrote that is not read: " + line)
                    calls.append(m.groups())
        return calls

    def opened_path(self, args):
        """The file an open call names, as a path from the root (a relative
        one from ROTOKAM's folder); None for one relative to a folder that
        the call names by its descriptor."""
        dirfd, path = re.match(r'(?:(\w+), )?"([^"]*)"', args).groups()
        if path.startswith("/"):
            return os.path.realpath(path)
        return os.path.realpath(os.path.join(self.s.home, path)) if dirfd in (None, "AT_FDCWD") else None

    def device_calls(self, device):
        """ROTOKAM's calls on `device`, each opening of it a list of its
        calls from the open to the close."""
        device = os.path.realpath(device)
        fds, spans = {}, []
        for call, args, result in self.program_calls():
            if call in ("open", "openat"):
                if self.opened_path(args) == device and result.split()[0].isdigit():
                    fds[result.split()[0]] = []
                    spans.append(fds[result.split()[0]])
                continue
            fd = args.split(",")[0]
            if fd in fds:
                fds[fd].append((call, args))
                if call == "close":
                    del fds[fd]
        return spans

    @staticmethod
    def line_set(args):
        """The terminal settings of a TCSETS call, as {field: set of flags}
        and the VMIN and VTIME values."""
        fields = {name: set(value.split("|")) - {""}
                  for name, value in re.findall(r"(c_[iocl]flag)=([\w|]*)", args)}
        for name in ("VMIN", "VTIME"):
            fields[name] = int(re.search(r"\[%s\]=(\w+)" % name, args).group(1), 0)
        return fields

    def settings_made(self, span):
        """The terminal settings of the TCSETS calls of an opening."""
        return [self.line_set(args) for call, args in span if call == "ioctl" and
                re.match(r"\d+, (\w+ or )?TCSETS[WF]?,", args)]

    def assert_console_never_opened(self):
        opened = [args for call, args, _ in self.program_calls() if call in ("open", "openat") and
                  (self.opened_path(args) in (CONSOLE, "/dev/console") or
                   (self.opened_path(args) is None and os.path.basename(args.split('"')[1]) in ("ttyS0", "console")))]
        self.assertEqual(opened, [], "ROTOKAM opened the console")

    def assert_raw_protocol_line(self, settings, what):
        """Exactly the controller's line: 9600 baud, 8 data bits, odd
        parity, 1 stop bit, no flow control, raw (no character changed,
        none taken, no echo) with marked input (an overrun adds no byte, a
        byte with a parity or framing error, a break and a byte 0xFF come
        marked), a read done with one byte."""
        self.assertTrue({"B9600", "CS8", "PARENB", "PARODD", "CREAD", "CLOCAL"} <= settings["c_cflag"] and
                        not settings["c_cflag"] & {"CSTOPB", "CRTSCTS", "CMSPAR", "HUPCL"} and
                        {"PARMRK", "INPCK"} <= settings["c_iflag"] and
                        not settings["c_iflag"] & {"IGNBRK", "BRKINT", "IGNPAR", "ISTRIP", "INLCR",
                                                   "IGNCR", "ICRNL", "IUCLC", "IXON", "IXANY", "IXOFF", "IMAXBEL"} and
                        "OPOST" not in settings["c_oflag"] and
                        not settings["c_lflag"] & {"ISIG", "ICANON", "ECHO", "ECHONL", "IEXTEN", "EXTPROC"} and
                        (settings["VMIN"], settings["VTIME"]) == (1, 0), "%s: %s" % (what, settings))

    def assert_line_while_held(self, device):
        """While ROTOKAM holds `device`: the last settings it made there
        are exactly the controller's line, and it never raised DTR or RTS
        on it."""
        span = self.device_calls(device)[-1]
        self.assertNotIn("close", [call for call, _ in span], "ROTOKAM has closed " + device)
        self.assert_raw_protocol_line(self.settings_made(span)[-1], "the line ROTOKAM set on " + device)
        self.assert_modem_lines_never_raised(device)

    def assert_modem_lines_never_raised(self, device):
        raised = [args for span in self.device_calls(device) for call, args in span if call == "ioctl" and
                  re.match(r"\d+, (TIOCMBIS|TIOCMSET|TIOCMBIC)", args) and
                  not re.match(r"\d+, TIOCMBIC, \[TIOCM_DTR\|TIOCM_RTS\]$", args)]
        self.assertEqual(raised, [], "ROTOKAM set the modem lines on " + device)

    def assert_lowered_for_good(self, states):
        """The modem lines as the device got them since the mark, (DTR, RTS)
        after each write: up at the opening, then low, and never up
        again."""
        self.assertIn((False, False), states, "DTR and RTS never went low: %s" % states)
        after = states[states.index((False, False)):]
        self.assertEqual(set(after), {(False, False)}, "DTR or RTS up again while held: %s" % states)

    def assert_put_back(self, device, found):
        """Every opening of `device` ended with the line as it found it,
        as its last setting; the driver holds it now."""
        for span in self.device_calls(device):
            self.assertIn("close", [call for call, _ in span], "ROTOKAM still holds " + device)
            self.assertTrue(self.settings_made(span), "ROTOKAM set nothing on " + device)
        self.assertEqual(stty(device), found, "the line found at the opening is not back")

    # --- the adapters ---

    def pull_during(self, pull=None):
        """Pulls the adapter (QEMU's, or with `pull`) while ROTOKAM has it:
        an alert comes, ROTOKAM has let the device go, and it waits without
        using the processor."""
        (pull or self.pull)()
        wait_for("the alert", self.s.alert, timeout=ALERT_SECONDS)
        self.assertEqual(held_devices(self.pid), [], "the device is still held")
        share = cpu_share(self.pid, 3.0)
        self.assertLess(share, IDLE_CPU, "CPU with the adapter gone: %.1f %%" % (share * 100))
        self.shot("alert")

    def pull(self, name="adapter"):
        Guest.control.request("pull " + name)
        self.plugged ^= {name}
        wait_for("the %s gone" % name, lambda: usb_names(self.serial(name)) is None, timeout=DEVICE_SECONDS)

    def plug(self, name="adapter"):
        Guest.control.request("plug " + name)
        self.plugged ^= {name}
        names = wait_for("the %s in" % name, lambda: usb_names(self.serial(name)), timeout=DEVICE_SECONDS)
        if name == "adapter":
            self.adapter = names

    def replace(self, name):
        """Puts an adapter back as it was before the case."""
        (self.plug if name == "adapter" else self.pull)(name)

    @staticmethod
    def serial(name):
        return ADAPTER_SERIAL if name == "adapter" else NEWCOMER_SERIAL


class Identification(DriverCase):
    def test_adapter_by_its_stable_name(self):
        self.launch(params(port=1), {"COM1": self.adapter[0]})
        self.identified(self.adapter_sim)
        self.assertEqual(self.adapter_sim.host_frames(), ["4A 00 00"])
        self.assertEqual(self.uart_sim.host_frames(), [])
        self.shot("identified")

    def test_adapter_by_an_automatic_name(self):
        # No entries: COM1 is the built-in port ttyS1, COM2 the adapter. The
        # console, ttyS0, is never an automatic name.
        self.launch(params(port=2))
        self.identified(self.adapter_sim)
        self.assertEqual(self.adapter_sim.host_frames(), ["4A 00 00"])
        self.assertEqual(self.uart_sim.host_frames(), [])
        self.shot("identified")

    def test_uart(self):
        self.launch(params(port=1), {"COM1": UART})
        self.identified(self.uart_sim)
        self.assertEqual(self.uart_sim.host_frames(), ["4A 00 00"])
        self.assertEqual(self.adapter_sim.host_frames(), [])
        self.shot("identified")

    def test_console_is_never_an_automatic_name(self):
        # No entries: COM1 is ttyS1, the first built-in port that is not the
        # console. ROTOKAM never opens the console (tearDown looks at its
        # calls), and nothing goes to it.
        with open("/sys/class/tty/%s/console" % os.path.basename(CONSOLE)) as f:
            self.assertEqual(f.read().strip(), "Y", "the kernel's console is not %s" % CONSOLE)
        console = os.path.join(SCRATCH, "console.log")
        seen = os.path.getsize(console)
        self.launch(params(port=1))
        self.identified(self.uart_sim)
        self.shot("identified")
        with open(console, "rb") as f:
            f.seek(seen)
            self.assertNotIn(b"J\0\0", f.read(), "the identify frame went to the console")

    def test_the_name_stays_with_its_adapter(self):
        # The turntable found on an automatic name (COM2, the adapter) is
        # recorded. A second adapter whose stable name sorts first is then
        # plugged in: the next start finds the turntable under the same
        # name, and not a byte goes to the newcomer.
        wid = self.launch(params(port=2))
        self.identified(self.adapter_sim)
        recorded = os.path.join(self.s.config, "rotokam", "ports", "recorded", "COM2")
        self.assertTrue(os.path.islink(recorded), "COM2 is not recorded")
        self.assertIn(ADAPTER_SERIAL, os.readlink(recorded))
        self.close(wid)
        newcomer = os.path.join(SCRATCH, "newcomer.out")
        self.plug("newcomer")
        self.assertLess(os.path.basename(usb_names(NEWCOMER_SERIAL)[0]), os.path.basename(self.adapter[0]))
        sent = os.path.getsize(newcomer)
        self.adapter_sim.mark()
        self.launch(params(port=2))
        wait_for("the identify frame", lambda: self.adapter_sim.host_frames() or os.path.getsize(newcomer) > sent,
                 timeout=START_SECONDS)
        self.assertEqual(os.path.getsize(newcomer), sent, "bytes went to the newcomer")
        self.identified(self.adapter_sim)
        self.assertEqual(self.adapter_sim.host_frames(), ["4A 00 00"])
        self.assertEqual(self.device_calls(usb_names(NEWCOMER_SERIAL)[1]), [], "ROTOKAM opened the newcomer")
        self.shot("identified")

    def test_a_stranger_in_the_kept_socket(self):
        # A turntable on an adapter without a USB serial number (a CH340,
        # whose by-id name sorts before the QEMU adapter's) is found on an
        # automatic name, COM2, which is recorded by the adapter's USB
        # socket with its model. The adapter is pulled out and one of
        # another model (a CP2102) goes into that socket: the next start
        # never opens it as COM2, and the alert says why.
        kept = EmulatedAdapter("ch341", "dc", 4444, numbered=False)
        self.addCleanup(kept.end)
        socket = kept.names[0]
        wid = self.launch(params(port=2))
        self.identified(kept.sim)
        recorded = os.path.join(self.s.config, "rotokam", "ports", "recorded")
        self.assertEqual(os.readlink(os.path.join(recorded, "COM2")), socket, "COM2 not recorded by the USB socket")
        self.assertEqual(os.readlink(os.path.join(recorded, ".COM2.adapter")), "1a86:7523 USB Serial")
        self.close(wid)
        kept.pull()
        # Once the USB/IP hub has let the adapter's port go, the next
        # adapter takes it: the same socket.
        wait_for("the USB socket free", lambda: not ports_in_use(), timeout=DEVICE_SECONDS)
        stranger = EmulatedAdapter("cp210x", "stepper", 5555)
        self.addCleanup(stranger.end)
        kernel = stranger.names[1]
        self.assertEqual(socket_of(kernel), socket, "the stranger is not in the kept adapter's socket")
        stranger.mark()

        self.launch(params(port=2))

        def alert():
            return next((w for w in self.windows() if w["title"] == "Informacja" and any(w["labels"])), None)
        # The alert, or the stranger's driver asked to raise its modem
        # lines, as an opening does.
        shown = wait_for("the alert", lambda: alert() or stranger.modem_states(), timeout=START_SECONDS)
        self.shot("stranger")
        # Never opened: no call on the device, no line setting or modem
        # line asked of the chip (the driver's opening makes both), not a
        # byte to its controller. (The calls are those of both starts: the
        # first opened the CH340 by its by-id name, which leads nowhere now,
        # though the stranger may have taken over its kernel name.)
        self.assertEqual(self.device_calls(kernel), [], "ROTOKAM opened the stranger")
        self.assertEqual((stranger.line(), stranger.modem_states()), ([], []), "the stranger was opened")
        self.assertEqual(stranger.sim.host_frames(), [], "bytes went to the stranger")
        labels = [label for label in shown["labels"] if label]
        reason = ("W gnieździe USB %s, w którym COM2 jest przypisany do adaptera 1a86:7523 USB Serial, jest teraz "
                  "inne urządzenie (10c4:ea60 CP2102 USB to UART Bridge Controller): nigdy nie jest ono otwierane "
                  "jako COM2. Podłącz tamten adapter z powrotem do tego gniazda i naciśnij „Test portu”." % socket)
        self.assertEqual((labels[0], [unwrapped(label, reason) for label in labels[1:]], shown["buttons"]),
                         (NO_DEVICE_ALERT[0], [reason], {NO_DEVICE_ALERT[1]: True}))
        # Standard error says the same.
        said = re.escape("rotokam: USB socket %s holds another device now (10c4:ea60 CP2102 USB to UART Bridge "
                         "Controller, %s)" % (socket, kernel)) + r"(, which is COM[13-8])?" + re.escape(
            ": it is never opened as COM2, which is kept for the adapter 1a86:7523 USB Serial in that socket. Plug "
            "that adapter back in there, or \"rotokam-ports unlink COM2\" frees the name for another adapter.")
        not_opened = ("rotokam: Serial port COM2 (%s/COM2): not opened: another device is in the USB socket of the "
                      "adapter it is kept for" % recorded)
        with open(os.path.join(self.s.dir, "rotokam.log"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertIn(not_opened, lines)
        self.assertTrue([line for line in lines if re.fullmatch(said, line)],
                        "standard error does not name the stranger: %s" % lines)


class Line(DriverCase):
    """What reaches the wire while ROTOKAM holds the port (a rotation runs),
    in order with ROTOKAM's own calls, and what the line is after it."""

    def identify_then_hold(self, sim, device, then_found=None):
        """ROTOKAM identifies the controller on COM1 (an entry to `device`)
        and lets the port go as it found it. With `then_found`, another
        program then leaves the line so (stty's words; on the adapter with
        the low-latency mode on). ROTOKAM starts a rotation of ten turns (a
        line feed in its frame), which holds the port; QEMU's trace is
        marked before it. Returns the window and the line as found at the
        rotation's opening."""
        real = os.path.realpath(device)
        wid = self.identified_on(device, sim, turns=10, speed=1)
        self.assert_put_back(device, self.found[real])
        if then_found:
            stty(device, *then_found)
            if real == self.adapter[1]:
                low_latency(real, True)
        found = stty(device)
        self.qemu.mark()
        self.rotate(wid, sim)
        self.assertEqual(sim.host_frames(), ["4C 00 00", "85 0A 00"], "the frames as the controller got them")
        self.assert_held(device)
        self.shot("held")
        return wid, found

    def test_adapter(self):
        by_id, kernel = self.adapter
        # As found: DTR and RTS up, the latency timer at 16 ms.
        self.assertEqual(set(self.qemu.adapter_modem_lines(before=True).values()), {(True, True)})
        wid, found = self.identify_then_hold(self.adapter_sim, by_id, SECOND_FOUND_LINE)
        # While ROTOKAM holds the port: the line as found, which the driver
        # sent at the opening, then 9600 8-O-1, and nothing after it; DTR and
        # RTS low once the opening's pulse was over, and never up again.
        self.assertEqual(self.qemu.adapter_line(), (["38400", "9600"], [("N", "8", "1"), ("O", "8", "1")]))
        self.assertEqual([m.group(1) for m in self.qemu.matches(r"flow control (\d+)")][-1:], ["0"])
        self.assert_lowered_for_good([lines for _, lines in self.qemu.adapter_modem_requests()])
        self.assert_line_while_held(kernel)
        self.assertEqual(latency_timer(kernel), 1, "the latency timer while held")
        self.assert_held(kernel)
        self.stop(wid, self.adapter_sim)
        self.assert_modem_lines_never_raised(kernel)
        self.close(wid)
        # The line as found is back, on the wire and in the driver, with the
        # low-latency mode that another program had on.
        self.assertEqual([values[-1] for values in self.qemu.adapter_line()], ["38400", ("N", "8", "1")])
        self.assert_put_back(kernel, found)
        self.assertEqual(latency_timer(kernel), 1, "the low-latency mode found on is not on")

    def test_uart(self):
        self.assertEqual(uart_modem_lines(), {"DTR", "RTS"}, "ttyS1 as found")
        wid, found = self.identify_then_hold(self.uart_sim, UART, SECOND_FOUND_LINE)
        # The driver writes the divisor and the line control register one
        # after the other: the line as found, then (through a mixed one)
        # 9600 baud, 8 data bits, 1 stop bit, nothing after. (QEMU's 16550
        # shows odd and mark parity alike: ROTOKAM's own setting says
        # which.)
        line = self.qemu.uart_line()
        self.assertEqual((line[0], line[-1]), (("38400", "N", "8", "1"), ("9600", "O", "8", "1")))
        self.assertEqual(uart_modem_lines(), set(), "DTR and RTS while held")
        self.assert_lowered_for_good([(bool(v & DTR), bool(v & RTS)) for v in
                                      (int(m.group(1), 16) for m in self.qemu.matches(UART_MODEM))])
        self.assert_line_while_held(UART)
        self.assert_held(UART)
        self.stop(wid, self.uart_sim)
        self.assert_modem_lines_never_raised(UART)
        self.close(wid)
        self.assertEqual(self.qemu.uart_line()[-1], ("38400", "N", "8", "1"))
        self.assert_put_back(UART, found)

    def test_ended_by_sigterm_while_holding_the_port(self):
        kernel = self.adapter[1]
        _, found = self.identify_then_hold(self.adapter_sim, self.adapter[0])
        self.assertEqual(latency_timer(kernel), 1)
        os.kill(self.pid, signal.SIGTERM)
        self.assertEqual(self.s.app.wait(START_SECONDS), 0)
        self.assert_put_back(kernel, found)
        self.assertEqual(latency_timer(kernel), FOUND_LATENCY, "the latency timer after")


class Pulled(DriverCase):
    """An adapter pulled out while ROTOKAM uses it, or between its uses,
    and plugged in again."""

    def test_during_a_rotation_and_back_while_the_alert_is_up(self):
        # An entry to the adapter's kernel name, as many set-ups have: it
        # leads to the adapter only when it comes back as ttyUSB0. Back, the
        # controller reports another motor: "Test portu" must take the new
        # reply.
        kernel = self.adapter[1]
        wid = self.identified_on(kernel, self.adapter_sim, turns=100)
        self.rotate(wid, self.adapter_sim)
        self.pull_during()
        self.adapter_sim.set_motor("dc", 3333)
        self.plug()
        self.assertIsNotNone(self.s.alert(), "the alert is still up")
        self.assertEqual(self.adapter[1], kernel, "the adapter plugged in again has another name")
        # The transmission error, then the pause in transmission: confirming
        # the first sends the halt, which nothing acknowledges.
        self.confirm_alerts(link_error_alert("(błąd czytania znaku)"), TIMEOUT_ALERT)
        self.port_test_identifies(wid, self.adapter_sim)
        self.shot("back")
        self.rotate(wid, self.adapter_sim)
        self.stop(wid, self.adapter_sim)

    def test_during_a_series(self):
        wid = self.identified_on(self.adapter[0], self.adapter_sim, photos=4, pause=5)
        self.adapter_sim.mark()
        self.s.click_client(wid, *START)
        wait_for("the first step done", lambda: self.adapter_sim.replies("E6"), timeout=START_SECONDS)
        self.pull_during()
        # The pause in transmission: the next step went nowhere.
        self.confirm_alerts(TIMEOUT_ALERT)
        self.plug()
        self.port_test_identifies(wid, self.adapter_sim)
        self.shot("back")

    def test_while_a_reply_is_awaited(self):
        # "Test portu" asks, the controller does not answer, and the adapter
        # is pulled out meanwhile.
        wid = self.identified_on(self.adapter[0], self.adapter_sim)
        self.adapter_sim.command("fault no-reply")
        self.adapter_sim.mark()
        self.s.click_client(wid, *TEST_PORT)
        wait_for("the identify frame", lambda: self.adapter_sim.host_frames() == ["4A 00 00"], timeout=START_SECONDS)
        self.pull_during()
        self.confirm_alerts(TIMEOUT_ALERT)
        self.adapter_sim.command("fault off")
        self.plug()
        self.port_test_identifies(wid, self.adapter_sim)

    def test_between_uses_then_test_portu(self):
        # Pulled while the port is closed: "Test portu" finds no device;
        # plugged in again, it finds the turntable.
        wid = self.identified_on(self.adapter[0], self.adapter_sim)
        self.pull()
        self.s.wait_usable(wid, TEST_PORT, timeout=ALERT_SECONDS)
        self.s.click_client(wid, *TEST_PORT)
        self.confirm_alerts(NO_DEVICE_ALERT + (
            "COM1 prowadzi do %s, a tego nie ma: adapter nie jest podłączony albo dowiązanie wskazuje niewłaściwe "
            "urządzenie. Podłącz adapter i naciśnij „Test portu”." % self.adapter[0],))
        self.plug()
        self.port_test_identifies(wid, self.adapter_sim)

    def test_out_and_in_within_a_second(self):
        # Pulled and plugged in again at once, while the port is closed: the
        # adapter keeps its names, and "Test portu" finds the turntable.
        wid = self.identified_on(self.adapter[0], self.adapter_sim)
        before = self.adapter
        began = time.monotonic()
        Guest.control.request("replug adapter")
        self.assertLess(time.monotonic() - began, 1.0, "the adapter was out for a second or longer")

        def settled_names():
            # udev takes the old device's names away and makes the new
            # one's in turn: they are looked at once it has done all it
            # was given, or a name of the old device may still stand.
            subprocess.run(["udevadm", "settle"], check=True)
            return usb_names(ADAPTER_SERIAL)
        self.adapter = wait_for("the adapter back", settled_names, timeout=DEVICE_SECONDS)
        self.assertEqual(self.adapter, before)
        self.port_test_identifies(wid, self.adapter_sim)


class AdapterCase(DriverCase):
    """A case on an adapter that the guest plays itself (EmulatedAdapter),
    checked from what the chip itself was asked. Each case plugs the
    adapter in anew, with the line as another program leaves it."""
    CHIP = None

    def prepare(self):
        self.chip = EmulatedAdapter(self.CHIP, "stepper", 0x0A0D)
        self.addCleanup(self.chip.end)
        self.sim = self.chip.sim
        kernel = self.chip.names[1]
        self.sim.halt(kernel)
        leave_line_as_found(kernel)
        self.assertEqual(self.chip.modem_states()[-1:], [(True, True)], "DTR and RTS as found")
        if self.CHIP == "ftdi":
            self.assertEqual(latency_timer(kernel, FOUND_LATENCY), FOUND_LATENCY)
            self.assertEqual(self.latency(), [FOUND_LATENCY])
        self.found = stty(kernel)
        self.chip.mark()
        self.sim.mark()

    def latency(self):
        """FTDI: the latency timer as the chip was given it since the mark."""
        return [int(m.group(1)) for m in self.chip.matches(r" latency (\d+)$")][-1:]

    @staticmethod
    def same(field, value):
        """A field of a setting as the chip got it is the value wanted: the
        baud rate within the 2 % that a UART bears (a chip's divisor may not
        give the rate exactly)."""
        if field.isdigit() and int(field) > 16:
            return abs(int(field) - int(value)) <= int(value) * 0.02
        return field == value

    def assertLine(self, setting, expected, what):
        """The chip's setting (baud, parity, data bits, stop bits) is
        `expected`."""
        self.assertTrue(all(map(self.same, setting, expected)), "%s: %s, not %s" % (what, setting, expected))

    def assert_changed(self, settings, found, wanted, what):
        """The chip's settings since the mark end with `wanted`; each one
        before it has each field from `found` or from `wanted` (a driver
        may set the fields one request at a time)."""
        self.assertTrue(settings, "%s: the chip got no setting" % what)
        self.assertLine(settings[-1], wanted, what)
        for setting in settings[:-1]:
            self.assertTrue(all(self.same(f, a) or self.same(f, b) for f, a, b in zip(setting, found, wanted)),
                            "%s: %s on the way from %s to %s" % (what, setting, found, wanted))



class ChipCase(AdapterCase):
    """The moments of the cases above, on each chip with its own driver."""

    def test_line(self):
        # Identified on an entry to the stable name; the line put back as
        # found. Another program then leaves 38400 8-N-1; ROTOKAM holds the
        # port for a rotation: the chip got the line as found (the driver's
        # own at the opening) and then the controller's line, nothing after
        # it; DTR and RTS went low after the opening's pulse and stayed
        # low. After the close, the chip has the line as found again.
        kernel = self.chip.names[1]
        wid = self.identified_on(self.chip.names[0], self.sim, turns=10, speed=1)
        self.assert_put_back(kernel, self.found)
        stty(kernel, *SECOND_FOUND_LINE)
        found = stty(kernel)
        self.chip.mark()
        self.rotate(wid, self.sim)
        self.assertEqual(self.sim.host_frames(), ["4C 00 00", "85 0A 00"], "the frames as the controller got them")
        self.assert_held(kernel)
        self.assert_changed(self.chip.line(), SECOND_FOUND, CONTROLLER_LINE, "the chip's line while held")
        self.assert_lowered_for_good(self.chip.modem_states())
        self.assert_line_while_held(kernel)
        if self.CHIP == "ftdi":
            self.assertEqual(self.latency(), [1], "the latency timer while held")
        self.shot("held")
        self.stop(wid, self.sim)
        self.assert_modem_lines_never_raised(kernel)
        self.close(wid)
        self.assert_changed(self.chip.line(), CONTROLLER_LINE, SECOND_FOUND, "the chip's line after the close")
        self.assert_put_back(kernel, found)
        if self.CHIP == "ftdi":
            self.assertEqual(self.latency(), [FOUND_LATENCY], "the latency timer after the close")

    def test_pulled_during_a_rotation(self):
        # Pulled while the turntable turns: the alerts, the device let go
        # at the hang-up, no processor used; plugged in again under the
        # same names, the controller reporting another motor, which "Test
        # portu" finds; the chip gets the controller's line again.
        names = self.chip.names
        wid = self.identified_on(names[0], self.sim, turns=100)
        self.rotate(wid, self.sim)
        self.pull_during(self.chip.pull)
        self.sim.set_motor("dc", 3333)
        self.chip.plug()
        self.assertEqual(self.chip.names, names, "the adapter plugged in again has other names")
        self.confirm_alerts(link_error_alert("(błąd czytania znaku)"), TIMEOUT_ALERT)
        self.chip.mark()
        self.port_test_identifies(wid, self.sim)
        # The controller's line while "Test portu" held the port, then the
        # line that the new device had, put back.
        line = self.chip.line()
        at = next((n for n, setting in enumerate(line) if all(map(self.same, setting, CONTROLLER_LINE))), None)
        self.assertIsNotNone(at, "the chip never got the controller's line at Test portu: %s" % line)
        self.assert_changed(line[at:], CONTROLLER_LINE, NEW_DEVICE_LINE, "the chip's line after Test portu")
        self.shot("back")


class LineErrorCase(AdapterCase):
    """Line errors as the chip reports them to its driver (adapters.py
    "error"), on the controller's byte that ROTOKAM awaits: the reply to
    "Test portu", and the report of a step done in a series. What ROTOKAM
    did, the alerts as read, is printed for each."""
    # Whether the driver reports line errors to ROTOKAM (it counts them
    # for TIOCGICOUNT).
    COUNTS = True

    def expected(self, moment, errors):
        """The alerts that `errors` may bring at `moment` ("reply" or
        "step"): a list of the outcomes allowed."""
        # A NUL byte received where the controller's byte is awaited is
        # taken for the reply (an unknown motor) or for the step's report
        # (an unknown function).
        nul = [UNKNOWN_MOTOR] if moment == "reply" else [link_error_alert("(błąd transmisji - nieznana funkcja)")]
        if "BI" in errors:
            # A break is a NUL byte on the line, as a UART receives it.
            return [nul]
        # Only a framing error alone raises the alert, where the driver
        # reports it. On the reply to "Test portu" it may come or not: when
        # the whole reply is taken at once, the port is closed with it,
        # before the error is looked at.
        if errors == "FE" and self.COUNTS:
            return [[link_error_alert("(błąd ramki)")]] + ([[]] if moment == "reply" else [])
        return [[]]

    def observe(self, wid, errors, act, done):
        """Arms `errors` on the controller's next byte, does `act`, and
        waits until `done` holds or an alert is up: the alerts as read
        (text, button), each confirmed."""
        self.chip.request("error " + errors)
        act()
        wait_for("the byte taken, or an alert", lambda: self.s.alert() or done(), timeout=START_SECONDS)
        seen = []
        while self.s.alert():
            shown = [(text, buttons[0]) for text, buttons, _ in self.alerts_shown()]
            seen += shown
            self.shot("%s-%d" % (errors, len(seen)))
            self.s.confirm_alert(self.s.alert()[0])
            wait_for("the alert closed, or the next", lambda: not [
                alert for alert in self.alerts_shown() if (alert[0], alert[1][0]) in shown], timeout=ALERT_SECONDS)
        print("    %s, %s %s: %s" % (self.CHIP, errors, self.moment, seen or "no alert"))
        return seen

    def while_a_reply_is_awaited(self, kinds):
        """"Test portu" with each of `kinds` on the reply's first byte; the
        controller reports a new serial number each time."""
        self.moment = "reply"
        wid = self.launch(params(port=1), {"COM1": self.chip.names[0]})
        self.identified(self.sim)
        for errors in kinds:
            self.s.wait_usable(wid, TEST_PORT, timeout=ALERT_SECONDS)
            self.sim.set_motor(self.sim.motor, self.sim.serial + 1)
            seen = self.observe(wid, errors, lambda: self.s.click_client(wid, *TEST_PORT),
                                lambda: self.s.window(self.sim.caption))
            self.assertIn(seen, self.expected("reply", errors), errors)
            if not seen:
                self.identified(self.sim)
        # The next operation works.
        self.port_test_identifies(wid, self.sim)

    def while_a_step_report_is_awaited(self, kinds):
        """A series for each of `kinds`, on the report of its first step:
        where no alert came, the series goes on (the next step is sent)."""
        self.moment = "step"
        wid = self.identified_on(self.chip.names[0], self.sim, photos=20, pause=1, speed=1)
        for errors in kinds:
            self.s.wait_usable(wid, START, timeout=ALERT_SECONDS)
            self.sim.mark()
            self.s.click_client(wid, *START)
            # The step acknowledged: the controller's next byte is its report.
            wait_for("a step acknowledged", lambda: series_steps(self.sim.lines()) and
                     self.sim.lines()[-1].endswith("ctrl< E4"), timeout=START_SECONDS)
            lines = len(self.sim.all_lines())
            seen = self.observe(wid, errors, lambda: None, lambda: series_steps(self.sim.all_lines()[lines:]))
            self.assertIn(seen, self.expected("step", errors), errors)
            if self.main_window()["buttons"].get("Stop"):
                self.assertFalse(seen, "the series goes on after the alert")
                self.s.click_client(wid, *STOP)
                wait_for("the series stopped", lambda: self.main_window()["buttons"].get("Start"),
                         timeout=START_SECONDS)
        # The next operation works.
        self.port_test_identifies(wid, self.sim)

    def test_while_a_reply_is_awaited(self):
        self.while_a_reply_is_awaited(("FE", "PE", "BI"))

    def test_while_a_step_report_is_awaited(self):
        self.while_a_step_report_is_awaited(("BI", "PE", "FE"))

    def test_a_parity_error_on_every_byte_of_a_reply_with_a_byte_ff(self):
        """The whole reply to "Test portu" with a parity error, its serial
        number 511 (the reply C2 FF 01): each byte is taken as it came, and
        the controller is identified with its number, with no alert."""
        wid = self.launch(params(port=1), {"COM1": self.chip.names[0]})
        self.identified(self.sim)
        self.s.wait_usable(wid, TEST_PORT, timeout=ALERT_SECONDS)
        self.sim.set_motor(self.sim.motor, 0x01FF)
        self.chip.request("error PE 3")
        self.s.click_client(wid, *TEST_PORT)
        self.identified(self.sim)
        self.assertEqual(self.alerts_shown(), [])

    # An overrun loses bytes on the line and adds none (ftdi_sio and pl2303
    # hand in a NUL byte for it, which the marked input leaves out): the
    # controller's byte that comes with it is taken as it is.

    def test_an_overrun_while_a_reply_is_awaited(self):
        self.while_a_reply_is_awaited(("FE+OE",))

    def test_an_overrun_while_a_step_report_is_awaited(self):
        self.while_a_step_report_is_awaited(("FE+OE",))


for chip in ("ftdi", "pl2303", "ch341", "cp210x", "acm"):
    name = "Chip_" + chip
    globals()[name] = type(name, (ChipCase,), {"CHIP": chip, "__doc__": ChipCase.__doc__})
# ftdi_sio, cdc_acm and cp210x (in its event mode, which the parity check
# turns on) count line errors; pl2303 flags the bytes only.
for chip, counts in (("ftdi", True), ("pl2303", False), ("acm", True), ("cp210x", True)):
    name = "LineErrors_" + chip
    globals()[name] = type(name, (LineErrorCase,), {"CHIP": chip, "COUNTS": counts, "__doc__": LineErrorCase.__doc__})
del ChipCase, LineErrorCase  # the cases run for each chip, not for none
# What the driver test leaves out without --all: cases, or a case of one.
EVERY_CHANGE_SKIPS = ("Chip_ch341", "Chip_cp210x", "Chip_acm", "LineErrors_pl2303", "LineErrors_acm",
                      "LineErrors_cp210x", "Identification.test_a_stranger_in_the_kept_socket")


# --- the guest's run -------------------------------------------------------------


class TimedResult(unittest.TextTestResult):
    """Each case's result line with the time it took."""

    def startTest(self, test):
        self.began = time.monotonic()
        super().startTest(test)

    def _timed(self, report, test, *details):
        self.stream.write("(%.0f s) " % (time.monotonic() - self.began))
        report(test, *details)

    def addSuccess(self, test):
        self._timed(super().addSuccess, test)

    def addFailure(self, test, err):
        self._timed(super().addFailure, test, err)

    def addError(self, test, err):
        self._timed(super().addError, test, err)


def start_services():
    """The adapter's driver; udev, for the groups and the stable names of the
    tty and usb devices; a session bus of the operator's, with the
    accessibility bus that a screen reader uses."""
    subprocess.run(["modprobe", "-a", "xhci_pci", "ftdi_sio", "vhci_hcd", "pl2303", "ch341", "cp210x", "cdc_acm"],
                   check=True)
    udevd = next(p for p in ("/lib/systemd/systemd-udevd", "/usr/lib/systemd/systemd-udevd") if os.path.exists(p))
    subprocess.run([udevd, "--daemon"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["udevadm", "trigger", "--settle", "--action=add", "--subsystem-match=tty",
                    "--subsystem-match=usb", "--subsystem-match=usb-serial"], check=True)

    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--nopidfile", "--print-address=1"],
                         preexec_fn=as_operator(()), cwd="/", capture_output=True, text=True, check=True)
    Guest.bus = bus.stdout.strip()
    # The reader of the windows starts the accessibility bus, before
    # ROTOKAM starts; it reads from a copy of its code (as the operator, it
    # may not enter the checkout).
    with open(os.path.join(E2E, "accessible.py")) as f:
        source = f.read()
    Guest.reader = subprocess.Popen(["python3", "-c", source], preexec_fn=as_operator(()), cwd="/", text=True,
                                    env={"DBUS_SESSION_BUS_ADDRESS": Guest.bus, "PATH": os.environ["PATH"]},
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    read_windows(0)


def main():
    subprocess.run(["modprobe", "virtio_console"], check=True)
    ports = {}
    for port in glob.glob("/sys/class/virtio-ports/*"):
        with open(port + "/name") as f:
            ports[f.read().strip()] = "/dev/" + os.path.basename(port)
    output = os.open(ports["rotokam.output"], os.O_WRONLY)
    os.dup2(output, 1)
    os.dup2(output, 2)
    sys.stdout.reconfigure(line_buffering=True)
    Guest.control = Control(ports["rotokam.control"])
    status = 1
    try:
        start_services()
        with open("/proc/uptime") as f:
            print("driver test: the guest is up after %.0f s" % float(f.read().split()[0]))
        began = time.monotonic()
        # Without --all, the adapters that the guest plays are the FTDI
        # and the PL2303 only, the line errors are given on the FTDI only,
        # and no stranger goes into a kept adapter's socket: CI's time
        # allows no more.
        wanted = [w for w in sys.argv[1:] if w != "--all"]
        skipped = () if "--all" in sys.argv or wanted else EVERY_CHANGE_SKIPS
        suite = unittest.TestSuite(
            case for group in unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
            for case in group if (not wanted or any(w in case.id() for w in wanted)) and
            not any(".%s." % name in case.id() + "." for name in skipped))
        result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2, resultclass=TimedResult).run(suite)
        failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
        print("driver test: the cases took %.0f s" % (time.monotonic() - began))
        print("drivers: %d passed, %d failed" % (result.testsRun - failed - len(result.skipped), failed))
        status = 0 if result.wasSuccessful() and result.testsRun > 0 else 1
    except Exception:
        traceback.print_exc()
    Guest.control.done(status)


if __name__ == "__main__":
    main()
