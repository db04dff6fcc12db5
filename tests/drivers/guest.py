#!/usr/bin/env python3
"""The driver test's cases, in the guest (see run.py):

    guest.py BUILD_DIR SCRATCH_DIR [CASE ...]

Brings up what a desktop has (udev for the tty and usb devices, a D-Bus
session bus), then runs each case as an operator would: ROTOKAM under Xvfb
as an unprivileged user in the group dialout, driven with clicks, against
the two simulated controllers on the host. A case checks the simulators'
traces (what the controllers got), QEMU's trace (what the drivers asked of
the devices), the guest's view of the devices and of ROTOKAM's process, and
the screen; its screenshots and ROTOKAM's standard error go to the scratch
folder. The last line says how many cases passed and failed; the host
learns the result over the control line.
"""
import glob
import grp
import os
import pwd
import re
import select
import shutil
import subprocess
import sys
import termios
import time
import traceback
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
from harness import Session, cpu_share, frames, wait_for  # noqa: E402 (takes BUILD_DIR off argv)

SCRATCH = sys.argv.pop(1)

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
CONSOLE = "/dev/ttyS0"
BY_ID = "/dev/serial/by-id"
OPERATOR = pwd.getpwnam("nobody")
DIALOUT = grp.getgrnam("dialout").gr_gid

# The modem lines as QEMU's trace shows the drivers setting them: the FTDI
# adapter's modem control request, whose value has DTR 0x01 and RTS 0x02,
# each with a bit eight places up saying it is set; the 16550's modem
# control register (DTR 0x01, RTS 0x02).
ADAPTER_MODEM = r"got control 0x4001, value 0x([0-9a-f]+)"
UART_MODEM = r"serial_write write addr 0x04 val 0x([0-9a-f]+)"
DTR_RTS = 0x03


def params(port=1, photos=4, turns=1, pause=0):
    """The settings file: the port COMn, rightward, no camera or focus
    control, photo time 0, speed 10."""
    return b"".join(b"%d\r\n" % v for v in (port, photos, 1, 0, 0, turns, pause, 0, 10))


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

    def matches(self, pattern):
        """The matches of `pattern` in the lines since the mark."""
        return [m for m in (re.search(pattern, line) for line in self.lines()) if m]


class Controller(Trace):
    """A simulated controller: its trace, and the caption ROTOKAM shows once
    it has identified it."""

    def __init__(self, name, caption):
        super().__init__("sim-%s.trace" % name)
        self.caption = caption

    def host_frames(self):
        return [f for _, f in frames(self.lines(), "host>")]

    def replies(self, byte):
        return [f for _, f in frames(self.lines(), "ctrl<") if f == byte]


# --- the guest's devices -----------------------------------------------------


def adapter_names():
    """The adapter's stable name (in /dev/serial/by-id) and its kernel name,
    or None while it is not there."""
    names = glob.glob(BY_ID + "/usb-*")
    return (names[0], os.path.realpath(names[0])) if names else None


def latency_timer(kernel_name):
    with open("/sys/bus/usb-serial/devices/%s/latency_timer" % os.path.basename(kernel_name)) as f:
        return int(f.read())


def held_devices(pid):
    """The terminals the process has open, as /proc names them ("...
    (deleted)" for one whose device is gone)."""
    held = []
    for fd in glob.glob("/proc/%d/fd/*" % pid):
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("/dev/tty"):
            held.append(target)
    return held


def stty(device, *settings):
    """Sets the terminal's settings, or reads them (stty -g) without any."""
    return subprocess.run(["stty", "-F", device, *(settings or ["-g"])], capture_output=True, text=True,
                          check=True).stdout.strip()


def halt_motions(device):
    """Sends the halt command on `device` and takes the acknowledgement, as
    ROTOKAM's Stop does: the simulators outlive the cases, and a motion
    that one case left running would hold up the next case's motions. What
    the controller sent while nobody listened is read away with it."""
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        tty.setraw(fd)
        mode = termios.tcgetattr(fd)
        mode[2] |= termios.PARENB | termios.PARODD | termios.CLOCAL
        mode[4] = mode[5] = termios.B9600
        termios.tcsetattr(fd, termios.TCSANOW, mode)
        os.write(fd, b"\x33\x00\x00")
        got = b""
        deadline = time.monotonic() + ALERT_SECONDS
        while b"\xe4" not in got:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise AssertionError("no acknowledgement of the halt on " + device)
            got += os.read(fd, 64)
    finally:
        os.close(fd)


# --- the host's side and the shared services ----------------------------------


class Control:
    """The line to the host, which pulls the adapter out and plugs it in."""

    def __init__(self, device):
        self.file = open(device, "r+b", buffering=0)

    def request(self, what):
        self.file.write(what.encode() + b"\n")
        answer = self.file.readline().decode().strip()
        if answer != "ok":
            raise AssertionError("the host could not %s the adapter: %s" % (what, answer))

    def done(self, status):
        self.file.write(b"done %d\n" % status)


class Guest:
    """What the cases share: the control line and the D-Bus session bus."""
    control = None
    bus = None


# --- the cases -----------------------------------------------------------------


class DriverCase(unittest.TestCase):
    def setUp(self):
        self.adapter = wait_for("the adapter's stable name", adapter_names, timeout=DEVICE_SECONDS)
        self.pulled = False
        for device in (self.adapter[1], UART):
            halt_motions(device)
        self.adapter_sim = Controller("adapter", r"silnik krokowy +SN: *1111$")
        self.uart_sim = Controller("uart", r"silnik DC +SN: *2222$")
        self.qemu = Trace("qemu-trace.log")
        self.s = Session()

    def tearDown(self):
        self.shot("end")
        log = os.path.join(self.s.dir, "rotokam.log")
        if os.path.exists(log):
            shutil.copy(log, os.path.join(SCRATCH, "%s.log" % self.name()))
        self.s.close()
        if self.pulled:
            self.plug()

    def name(self):
        return self.id().split(".", 1)[1].replace("test_", "")

    # --- the operator's side ---

    def launch(self, settings, entries=None):
        """ROTOKAM as the operator, with the settings file and the port
        folder's entries (COM name: device); its main window."""
        s = self.s
        s.write_params(settings)
        ports = os.path.join(s.config, "rotokam", "ports")
        os.makedirs(ports)
        for name, device in (entries or {}).items():
            os.symlink(device, os.path.join(ports, name))
        for root, dirs, files in os.walk(s.dir):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.lchown(name, OPERATOR.pw_uid, OPERATOR.pw_gid)

        def as_operator():
            os.setgroups([DIALOUT])
            os.setgid(OPERATOR.pw_gid)
            os.setuid(OPERATOR.pw_uid)

        s.start_rotokam(preexec_fn=as_operator, env={"HOME": s.home, "DBUS_SESSION_BUS_ADDRESS": Guest.bus})
        return wait_for("the main window", lambda: s.window("^ROTOKAM"), timeout=START_SECONDS)[0]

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
                 lambda: not [d for d in held_devices(self.s.app.pid) if d.startswith(device)],
                 timeout=ALERT_SECONDS)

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

    def confirm_alerts(self, count):
        """Confirms `count` alerts, each as it comes (confirming one may
        bring the next)."""
        for n in range(count):
            alert, _ = wait_for("alert %d" % (n + 1), self.s.alert, timeout=ALERT_SECONDS)
            self.s.confirm_alert(alert)
            wait_for("the alert to close", lambda: not self.s.alert(), timeout=ALERT_SECONDS)

    def port_test_identifies(self, wid, sim):
        """"Test portu" asks the controller again and shows it, once the
        button is usable (after an alert, the stopping tail keeps it disabled
        for a second)."""
        self.s.wait_usable(wid, TEST_PORT, timeout=ALERT_SECONDS)
        sim.mark()
        self.s.click_client(wid, *TEST_PORT)
        wait_for("the identify frame", lambda: sim.host_frames() == ["4A 00 00"], timeout=START_SECONDS)
        self.identified(sim)

    # --- the adapter ---

    def pull(self):
        Guest.control.request("pull")
        self.pulled = True
        wait_for("the adapter gone", lambda: adapter_names() is None, timeout=DEVICE_SECONDS)

    def plug(self):
        Guest.control.request("plug")
        self.pulled = False
        self.adapter = wait_for("the adapter back", adapter_names, timeout=DEVICE_SECONDS)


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
        # console. Nothing goes to the console, and its settings stay.
        with open("/sys/class/tty/%s/console" % os.path.basename(CONSOLE)) as f:
            self.assertEqual(f.read().strip(), "Y", "the kernel's console is not %s" % CONSOLE)
        console = os.path.join(SCRATCH, "console.log")
        seen = os.path.getsize(console)
        settings = stty(CONSOLE)
        self.launch(params(port=1))
        self.identified(self.uart_sim)
        self.shot("identified")
        with open(console, "rb") as f:
            f.seek(seen)
            self.assertNotIn(b"J\0\0", f.read(), "the identify frame went to the console")
        self.assertEqual(stty(CONSOLE), settings, "the console's settings changed")


class Line(DriverCase):
    """What reaches the wire while ROTOKAM holds the port (a rotation runs),
    and what the driver keeps of it after ROTOKAM has ended."""

    def hold(self, sim, device):
        """ROTOKAM identifies the controller on COM1 (an entry to `device`)
        and starts a rotation, which holds the port; QEMU's trace is marked
        before it."""
        wid = self.launch(params(port=1, turns=100), {"COM1": device})
        self.identified(sim)
        self.released(device)
        self.qemu.mark()
        self.rotate(wid, sim)
        self.shot("held")
        return wid

    def assert_modem_lines_low(self, pattern, set_bits=0):
        values = [int(m.group(1), 16) for m in self.qemu.matches(pattern)]
        self.assertTrue(values, "no modem line was set at the opening")
        self.assertEqual(values[-1] & (set_bits | DTR_RTS), set_bits,
                         "DTR and RTS are not low while held: %s" % [hex(v) for v in values])

    def test_adapter(self):
        by_id, kernel = self.adapter
        latency = latency_timer(kernel)
        wid = self.hold(self.adapter_sim, by_id)
        self.assertEqual([m.group(1) for m in self.qemu.matches(r"baud rate (\d+)")][-1:], ["9600"])
        self.assertEqual([m.groups() for m in self.qemu.matches(r"parity (.), data bits (\d+), stop bits (\d+)")][-1:],
                         [("O", "8", "1")])
        self.assertEqual([m.group(1) for m in self.qemu.matches(r"flow control (\d+)")][-1:], ["0"])
        self.assert_modem_lines_low(ADAPTER_MODEM, set_bits=DTR_RTS << 8)
        self.assertEqual(latency_timer(kernel), 1, "the latency timer while held")
        self.stop(wid, self.adapter_sim)
        self.close(wid)
        self.assertEqual(latency_timer(kernel), latency, "the latency timer after")

    def test_uart(self):
        wid = self.hold(self.uart_sim, UART)
        self.assertEqual([m.group(1) for m in self.qemu.matches(r"serial_update_parameters (.*)")][-1:],
                         ["baudrate=9600 parity='O' data=8 stop=1"])
        self.assert_modem_lines_low(UART_MODEM)
        self.stop(wid, self.uart_sim)
        self.close(wid)


class SettingsPutBack(DriverCase):
    """The line settings another program left on the port are there again
    once ROTOKAM has used the port and closed it."""

    def put_back(self, sim, device):
        stty(device, "115200", "cs7", "parenb", "-parodd")
        before = stty(device)
        self.launch(params(port=1), {"COM1": device})
        self.identified(sim)
        self.released(device)
        self.assertEqual(stty(device), before,
                         "the settings found at the opening (115200, 7 data bits, even parity) are not back")

    def test_adapter(self):
        self.put_back(self.adapter_sim, self.adapter[1])

    def test_uart(self):
        self.put_back(self.uart_sim, UART)


class Pulled(DriverCase):
    """The adapter pulled out while ROTOKAM uses it, and plugged in again."""

    def pull_during(self, wid):
        """Pulls the adapter: the alert comes, ROTOKAM has let the device
        go, and it waits without using the processor."""
        self.pull()
        wait_for("the alert", self.s.alert, timeout=ALERT_SECONDS)
        self.assertEqual(held_devices(self.s.app.pid), [], "the device is still held")
        share = cpu_share(self.s.app.pid, 3.0)
        self.assertLess(share, IDLE_CPU, "CPU with the adapter gone: %.1f %%" % (share * 100))
        self.shot("alert")

    def test_during_a_rotation_and_back_while_the_alert_is_up(self):
        # An entry to the adapter's kernel name, as many set-ups have: it
        # leads to the adapter only when it comes back as ttyUSB0.
        kernel = self.adapter[1]
        wid = self.launch(params(port=1, turns=100), {"COM1": kernel})
        self.identified(self.adapter_sim)
        self.released(kernel)
        self.rotate(wid, self.adapter_sim)
        self.pull_during(wid)
        self.plug()
        self.assertIsNotNone(self.s.alert(), "the alert is still up")
        self.assertEqual(self.adapter[1], kernel, "the adapter plugged in again has another name")
        # The transmission error, then the pause in transmission: confirming
        # the first sends the halt, which nothing acknowledges.
        self.confirm_alerts(2)
        self.port_test_identifies(wid, self.adapter_sim)
        self.shot("back")
        self.rotate(wid, self.adapter_sim)
        self.stop(wid, self.adapter_sim)

    def test_during_a_series(self):
        wid = self.launch(params(port=1, photos=4, pause=5), {"COM1": self.adapter[0]})
        self.identified(self.adapter_sim)
        self.released(self.adapter[1])
        self.adapter_sim.mark()
        self.s.click_client(wid, *START)
        wait_for("the first step done", lambda: self.adapter_sim.replies("E6"), timeout=START_SECONDS)
        self.pull_during(wid)
        # The pause in transmission: the next step went nowhere.
        self.confirm_alerts(1)
        self.plug()
        self.port_test_identifies(wid, self.adapter_sim)
        self.shot("back")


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
    tty and usb devices; a session bus of the operator's."""
    subprocess.run(["modprobe", "-a", "xhci_pci", "ftdi_sio"], check=True)
    udevd = next(p for p in ("/lib/systemd/systemd-udevd", "/usr/lib/systemd/systemd-udevd") if os.path.exists(p))
    subprocess.run([udevd, "--daemon"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["udevadm", "trigger", "--settle", "--action=add", "--subsystem-match=tty",
                    "--subsystem-match=usb", "--subsystem-match=usb-serial"], check=True)

    def as_operator():
        os.setgid(OPERATOR.pw_gid)
        os.setuid(OPERATOR.pw_uid)

    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--nopidfile", "--print-address=1"],
                         preexec_fn=as_operator, cwd="/", capture_output=True, text=True, check=True)
    Guest.bus = bus.stdout.strip()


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
        wanted = sys.argv[1:]
        suite = unittest.TestSuite(
            case for group in unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
            for case in group if not wanted or any(w in case.id() for w in wanted))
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
