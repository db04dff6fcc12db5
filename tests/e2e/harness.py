"""The end-to-end harness: the built ROTOKAM in a real window under Xvfb,
driven with real input (xdotool), against the simulated controller on a real
pseudo-terminal, whose trace shows what went over the wire.

Test files take the build folder as their first argument:
    python3 test_FILE.py BUILD_DIR [unittest arguments]
"""
import contextlib
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from Xlib import X, display as xdisplay, protocol

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.abspath("build")
ROTOKAM = os.path.join(BUILD, "rotokam")
SIM = os.path.join(BUILD, "rotokam-sim")
# ROTOKAM as built for the tests of a device tree of their own: it looks for
# the computer's serial ports in ROTOKAM_TEST_DEVICE_TREE.
ROTOKAM_DEVICE_TREE_TEST = os.path.join(BUILD, "tests", "e2e", "rotokam-device-tree-test")
# The reader of a program's windows over the accessibility bus.
ACCESSIBLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "accessible.py")
CLIENT_W, CLIENT_H = 424, 444
# The two large counters of the main window's client area (x, y, w, h), with
# room for a second digit to their left.
REMAIN_AREA = (330, 290, 94, 75)
NEXT_AREA = (330, 362, 94, 75)

# A busy machine (other builds, a browser) keeps every process waiting for a
# core now and then: the program, the simulator and this test alike. So a
# test of timing holds the program to what it controls: nothing comes early
# (the simulator traces a byte before the program can take it and after the
# program has sent it, and the program's timers never fire early), and
# lateness is allowed up to a margin that a busy machine cannot eat, while a
# lost or an extra tick of a one-second timer still shows. How precise the
# timing is, is the benchmark's matter (rotokam-bench).
LATE_ON_WIRE = 0.5  # between two bytes of the simulator's trace
LATE_ON_SCREEN = 2.5  # a window as this test sees it (xdotool), after the cause was seen
# The environment that turns on the program's trace of the operator's input.
INPUT_TRACE = {"QT_LOGGING_RULES": "rotokam.input.debug=true"}


@contextlib.contextmanager
def held_under_a_lease(test, path, kind):
    """`path` held under a lease of `kind` (fcntl.F_RDLCK: asked back by an
    opening for writing; F_WRLCK: by any opening), as a file server such as
    Samba holds a file, and not given back while the block runs. Yields a
    list that gets an entry each time the lease is asked back. Skips the
    test where no lease is to be had."""
    told = []
    previous = signal.signal(signal.SIGIO, lambda *_: told.append(True))
    lease = os.open(path, os.O_RDONLY)
    try:
        try:
            fcntl.fcntl(lease, fcntl.F_SETLEASE, kind)
        except OSError as e:
            test.skipTest("no leases here: %s" % e)
        yield told
    finally:
        os.close(lease)
        signal.signal(signal.SIGIO, previous)


def assert_interval(test, earlier, later, seconds, what):
    """`later` came `seconds` after `earlier` (trace times): never sooner,
    and no later than a busy machine can make it."""
    gap = later - earlier
    test.assertGreaterEqual(gap, seconds - 0.001, "%s: %.4f s, sooner than %g s" % (what, gap, seconds))
    test.assertLess(gap, seconds + LATE_ON_WIRE, "%s: %.4f s, later than %g s allow" % (what, gap, seconds))


def assert_steps_after_reports(test, reports, steps, pause):
    """Each series step went out `pause` seconds (one tick for a pause of
    0) after the execution report before it; both lists of trace times."""
    test.assertTrue(reports and steps, "no report or no step")
    for n, (report, step) in enumerate(zip(reports, steps), 1):
        assert_interval(test, report, step, max(pause, 1), "step %d after report %d" % (n + 1, n))


def unwrapped(label, expected):
    """The text of a label that the window wrapped into lines: the lines
    joined as `expected` has them, by a space or, where a long word (a
    path) was broken, by nothing; by a space where neither fits."""
    lines = label.split("\n")
    text = lines[0]
    for line in lines[1:]:
        text += "" if expected.startswith(text + line) and not expected.startswith(text + " " + line) else " "
        text += line
    return text


def wait_for(what, predicate, timeout=20.0, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


class Session:
    """One scratch world: an X server, a port folder, a home folder."""

    def __init__(self, screen="1024x768x24"):
        self.dir = tempfile.mkdtemp(prefix="rotokam-e2e-")
        self.home = os.path.join(self.dir, "home")
        self.config = os.path.join(self.dir, "config")
        self.trace = os.path.join(self.dir, "trace.txt")
        os.makedirs(self.home)
        os.makedirs(self.config)
        run = os.path.join(self.dir, "run")
        os.makedirs(run, mode=0o700)
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(r)
        self.env = dict(os.environ, DISPLAY=":" + number.decode().strip(), XDG_CONFIG_HOME=self.config,
                        XDG_RUNTIME_DIR=run)
        self.env.pop("QT_QPA_PLATFORM", None)
        # Standard error in English, which the tests compare, whatever the
        # language of the desktop they run on; a test gives another language
        # where it looks at that.
        for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
            self.env.pop(name, None)
        self.env["LANG"] = "C.UTF-8"
        self.sim = None
        self.app = None
        self.scale = 1  # the screen scale ROTOKAM is started with (QT_SCALE_FACTOR)
        self._others = []  # every process started here, ended by close()
        self.x = xdisplay.Display(self.env["DISPLAY"])

    def write_params(self, data):
        """Puts a settings file into the home folder."""
        with open(os.path.join(self.home, "params.rs"), "wb") as f:
            f.write(data)

    def read_params(self):
        with open(os.path.join(self.home, "params.rs"), "rb") as f:
            return f.read()

    def start_sim(self, *args):
        """Starts the simulator on COM1 (a previous one must have ended); its
        standard input takes commands through sim_command."""
        self.sim = subprocess.Popen([SIM, "--port", "COM1", "--trace", self.trace, *args], env=self.env,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True)
        self._others.append(self.sim)
        line = self.sim.stdout.readline()
        assert "COM1 ->" in line, line

    def sim_command(self, line):
        """One command to the simulator, as typed on its standard input."""
        self.sim.stdin.write(line + "\n")
        self.sim.stdin.flush()

    def wait_taken(self, timeout=10):
        """Waits until the program has read every byte the simulator put on
        the line: it has taken them, whatever it does with them, before it
        takes anything that comes after (a click, a hang-up)."""
        seen = len(self.notes())
        self.sim_command("note-read")
        wait_for("the program to read the line",
                 lambda: any(text == "host has read everything" for _, text in self.notes()[seen:]), timeout=timeout)

    def start_rotokam(self, preexec_fn=None, args=(), env=None, program=ROTOKAM):
        """Starts ROTOKAM (or `program`) in the home folder, with `args` and
        `env` added to its command line and environment; `preexec_fn` runs in
        the child before it (to set a resource limit, say)."""
        if self.app:
            self.log.close()
        self.log = open(os.path.join(self.dir, "rotokam.log"), "a")
        self.app = subprocess.Popen([program, *args], cwd=self.home, env=dict(self.env, **(env or {})),
                                    stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                    preexec_fn=preexec_fn)
        self._others.append(self.app)

    def spawn_rotokam(self):
        """A further ROTOKAM in the same home folder, apart from self.app;
        ended by close() when still running."""
        p = subprocess.Popen([ROTOKAM], cwd=self.home, env=self.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self._others.append(p)
        return p

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True).stdout.strip()

    def window(self, pattern, pid=None):
        """The id and name of the first mapped window whose name matches
        (of the process `pid` only, when given)."""
        for wid in self.xdotool("search", "--onlyvisible", "--name", pattern).split():
            if pid is not None and self.xdotool("getwindowpid", wid) != str(pid):
                continue
            return int(wid), self.xdotool("getwindowname", wid)
        return None

    def alert(self, pid=None):
        """The alert window ("Informacja") when it is shown, else None."""
        return self.window("^Informacja$", pid)

    def geometry(self, wid):
        out = self.xdotool("getwindowgeometry", "--shell", str(wid))
        return {k: int(v) for k, v in (line.split("=") for line in out.splitlines())}

    def click_client(self, wid, x, y):
        """Clicks a point of the window's client area (below its menu bar),
        given in the layout's pixels (scaled by the screen's scale)."""
        cx, cy = self.client_origin(wid)
        self.xdotool("mousemove", str(cx + round(x * self.scale)), str(cy + round(y * self.scale)), "click", "1")

    def client_origin(self, wid):
        """The screen position of the main window's client area."""
        g = self.geometry(wid)
        return g["X"], g["Y"] + g["HEIGHT"] - round(CLIENT_H * self.scale)

    def click_menu(self, wid, x):
        """Clicks the main window's menu bar `x` layout pixels from its left."""
        g = self.geometry(wid)
        menu = g["HEIGHT"] - round(CLIENT_H * self.scale)
        self.xdotool("mousemove", str(g["X"] + round(x * self.scale)), str(g["Y"] + menu // 2), "click", "1")

    def pick(self, wid, x, y, text):
        """Picks an entry of a drop-down list as an operator does: a click
        opens it, typing the entry's text finds it, Enter takes it."""
        before = self.window_count()
        self.click_client(wid, x, y)
        wait_for("the list to open", lambda: self.window_count() > before, timeout=5)
        self.xdotool("type", "--delay", "60", text)
        self.xdotool("key", "Return")
        wait_for("the list to close", lambda: self.window_count() == before, timeout=5)

    def window_count(self):
        """How many windows are mapped (a drop-down's popup is one)."""
        root = self.x.screen().root
        return sum(1 for w in root.query_tree().children
                   if w.get_attributes().map_state == X.IsViewable)

    def confirm_alert(self, wid):
        """Clicks the alert's button, centred at its foot."""
        g = self.geometry(wid)
        self.xdotool("mousemove", str(g["X"] + (g["WIDTH"] - 75) // 2 + 37), str(g["Y"] + g["HEIGHT"] - 32 + 12),
                     "click", "1")

    def close_window(self, wid):
        """Asks the window to close, as a window manager's close box does."""
        window = self.x.create_resource_object("window", wid)
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        self.x.flush()

    def counters(self, origin, shot=None):
        """The pixels of the two large counters (steps left, seconds to the
        next step); `origin` is the client area's position."""
        shot = shot or self.grab()
        return tuple(shot.rgb(origin[0] + x, origin[1] + y, w, h) for x, y, w, h in (REMAIN_AREA, NEXT_AREA))

    def wait_usable(self, wid, centre, timeout=10):
        """Waits until the button at `centre` (client coordinates) is drawn
        usable: its caption in black, not in the grey of a disabled button.
        (The stopping tail keeps the buttons disabled for a second after a
        stop; the program may take its time to get there.)"""
        def black():
            cx, cy = self.client_origin(wid)
            x, y = cx + round((centre[0] - 30) * self.scale), cy + round((centre[1] - 8) * self.scale)
            area = self.grab(x, y, round(60 * self.scale), round(16 * self.scale)).rgb()
            return count_colour(area, (0, 0, 0), tolerance=150) > 10
        wait_for("the button at %s usable" % (centre,), black, timeout=timeout)

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True)

    def grab(self, x=0, y=0, w=None, h=None):
        """The whole screen (or a rectangle of it) at this instant (a few
        milliseconds, where a screenshot file takes about a second); save()
        writes it out."""
        root = self.x.screen().root
        if w is None or h is None:
            g = root.get_geometry()
            w, h = g.width - x, g.height - y
        image = root.get_image(x, y, w, h, X.ZPixmap, 0xFFFFFFFF)
        return Shot(w, h, image.data)

    def trace_lines(self):
        return trace_lines(self.trace)

    def host_frames(self):
        """The frames the host sent, as "4A 00 00" texts, in order."""
        return [f for _, f in frames(self.trace_lines(), "host>")]

    def notes(self):
        """(time, text) of the simulator's notes."""
        out = []
        for line in self.trace_lines():
            m = re.match(r"\s*([\d.]+) note: (.*)$", line)
            if m:
                out.append((float(m.group(1)), m.group(2)))
        return out

    def input_trace(self):
        self.log.flush()
        return input_trace(self.log.name)

    def close(self):
        for p in reversed(self._others):
            end(p)
            for stream in (p.stdin, p.stdout):
                if stream:
                    try:
                        stream.close()
                    except OSError:
                        pass
        if self.app:
            self.log.close()
        self.x.close()
        self.xvfb.terminate()
        self.xvfb.wait(5)
        shutil.rmtree(self.dir, ignore_errors=True)


class BusyCores:
    """Two processes that keep the machine's two cores busy while a test
    runs, as other work does on an operator's laptop."""

    def __init__(self, count=2):
        self.loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(count)]

    def stop(self):
        for p in self.loops:
            p.kill()
            p.wait()


def as_user(user):
    """What a child process runs first to become `user` (a pwd entry), with
    no further groups; None when this process is that user already."""
    if user.pw_uid == os.getuid():
        return None

    def become():
        os.setgroups([])
        os.setresgid(user.pw_gid, user.pw_gid, user.pw_gid)
        os.setresuid(user.pw_uid, user.pw_uid, user.pw_uid)
    return become


class AccessibilityBus:
    """A desktop's D-Bus session with its accessibility bus running, as a
    screen reader has it: programs started with `env` expose their windows
    and controls over AT-SPI (Qt's bridge), which `windows` and `buttons`
    read. Given a `user` (a pwd entry) and that user's environment
    (`user_env`: HOME, XDG_RUNTIME_DIR), the session is that user's, as a
    session admits its own user alone: the bus and the reader run as that
    user, and so must the programs it reads."""

    def __init__(self, user=None, user_env=None):
        become = as_user(user) if user else None
        # The accessibility bus's socket lies in the user's runtime folder,
        # at one name for every session without a display: each session
        # gets a runtime folder of its own, so that two tests that run side
        # by side never share (or take over) one accessibility bus.
        self.runtime = None
        if user_env is None:
            self.runtime = tempfile.mkdtemp(prefix="rotokam-a11y-")
            user_env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                       start_new_session=True, preexec_fn=become, env=user_env)
        address = self.daemon.stdout.readline().strip()
        self.daemon.stdout.close()
        assert address, "the D-Bus session did not start"
        self.env = {"DBUS_SESSION_BUS_ADDRESS": address, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}
        if become:
            reader_env = dict(user_env or os.environ, DBUS_SESSION_BUS_ADDRESS=address)
            # The reader's code as text: the user may not enter the checkout.
            with open(ACCESSIBLE) as f:
                reader = f.read()

            def windows(pid):
                out = subprocess.run([sys.executable, "-c", reader, str(pid)], env=reader_env, preexec_fn=become,
                                     cwd="/", capture_output=True, text=True, timeout=60)
                assert out.returncode == 0, out.stderr
                return json.loads(out.stdout)
            self.windows = windows
        else:
            # The AT-SPI client library takes the session from the
            # environment once.
            os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
            import accessible
            self.windows = accessible.windows
        # Asking for the desktop starts the accessibility bus.
        self.windows(0)

    def buttons(self, pid):
        """{caption: usable} of the buttons of the process `pid`."""
        return {caption: usable for window in self.windows(pid) for caption, usable in window["buttons"].items()}

    def close(self):
        # The daemon and the services it started (the accessibility bus and
        # its registry) are one process group.
        try:
            os.killpg(self.daemon.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.daemon.wait(5)
        if self.runtime:
            shutil.rmtree(self.runtime, ignore_errors=True)


def trace_lines(path):
    """The lines of a simulator's trace, none before it is made."""
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def input_trace(log):
    """(time, text) of the program's trace of the operator's input in its
    log (on when the program runs with INPUT_TRACE in its environment),
    times in seconds on the clock of time.monotonic()."""
    with open(log, errors="replace") as f:
        text = f.read()
    return [(int(m.group(1)) / 1000, m.group(2)) for m in re.finditer(r"^rotokam\.input: (\d+) (.*)$", text, re.M)]


# How soon the program takes an input (a close request, a click) after it
# was given, on a busy machine too.
TAKEN_WITHIN = 1.0
# How many rounds a test of an input on a busy machine gives it: twenty, or
# what ROTOKAM_E2E_ROUNDS says (the sanitizer build, which looks for memory
# faults rather than lost inputs, runs fewer).
BUSY_ROUNDS = int(os.environ.get("ROTOKAM_E2E_ROUNDS", "20"))


def assert_input_taken(test, trace, given, what):
    """The program took an input (`what`, as its input trace says it) within
    TAKEN_WITHIN of the moment it was given (time.monotonic()). The trace
    counts whole milliseconds: an input taken at once may show up to one
    millisecond before it was given."""
    taken = [t for t, text in trace if t > given - 0.001 and text.startswith(what)]
    test.assertTrue(taken, "never taken: " + what)
    test.assertLessEqual(taken[0] - given, TAKEN_WITHIN, "taken late: " + what)


def stacks(pid):
    """Where each thread of a running process stands, as the debugger
    reads it (when there is one), for a failure that must say where the
    program is held up."""
    if not shutil.which("gdb"):
        return "(no debugger to read the threads' stacks)"
    try:
        out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                             capture_output=True, text=True, timeout=120).stdout
    except subprocess.TimeoutExpired:
        return "(the debugger did not finish)"
    return "\n".join(line for line in out.splitlines() if line.startswith(("Thread ", "#")))


def exit_code(test, p, timeout=20, asked=None):
    """The exit code of a process that is to end by itself within
    `timeout`; a failure of `test` when it runs on, with the threads'
    stacks. Asked to end at `asked` (time.monotonic()), it must have ended
    within TAKEN_WITHIN of that, but in the sanitizer build, where the leak
    check at the end takes seconds."""
    try:
        code = p.wait(timeout)
    except subprocess.TimeoutExpired:
        test.fail("still running %g s later; its threads:\n%s" % (timeout, stacks(p.pid)))
    if asked is not None and "ASAN_OPTIONS" not in os.environ:
        test.assertLessEqual(time.monotonic() - asked, TAKEN_WITHIN, "ended late")
    return code


def series_steps(lines):
    """How many series steps the host sent, in a simulator's trace."""
    return sum(1 for _, f in frames(lines, "host>") if f.startswith("83 "))


def assert_nothing_sent_at_the_end(test, lines, frames_before, port_was_open=True):
    """Nothing went to the controller after the program was asked to end
    (when the host had sent `frames_before` frames): a series goes on until
    the program takes the request, and a step that fell due before that
    still goes out. The port, if it was open, was closed after the last
    frame. `lines` is the simulator's trace."""
    after = [f for _, f in frames(lines, "host>")][frames_before:]
    test.assertTrue(len(after) <= 1 and all(f.startswith("83 ") for f in after), "sent at the end: %s" % after)
    if not port_was_open:
        return
    closed = [i for i, line in enumerate(lines) if line.endswith("host closed the port")]
    sent = [i for i, line in enumerate(lines) if " host> " in line]
    test.assertTrue(closed and closed[-1] > sent[-1], "the port is closed at the end: %s" % lines[-3:])


def end(p):
    """Ends a process that still runs: SIGTERM, and SIGKILL after 5 s."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(5)


def cpu_seconds(pid):
    """The user and system CPU time a process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_share(pid, seconds):
    """The share of one core a process used over the next `seconds`."""
    start, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - start) / (time.monotonic() - t0)


def rss_kb(pid):
    """The resident memory of a process, in kB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


class Shot:
    """A screen's pixels as grabbed: 32 bits each, blue, green, red, unused."""

    def __init__(self, width, height, data):
        assert len(data) == width * height * 4, "a 24-bit screen is expected"
        self.width, self.height, self.data = width, height, bytes(data)

    def rgb(self, x=0, y=0, w=None, h=None):
        """The RGB bytes of a rectangle, row by row."""
        w = self.width - x if w is None else w
        h = self.height - y if h is None else h
        out = bytearray(w * h * 3)
        for row in range(h):
            start = ((y + row) * self.width + x) * 4
            line = self.data[start:start + w * 4]
            out[row * w * 3 + 0:(row + 1) * w * 3:3] = line[2::4]
            out[row * w * 3 + 1:(row + 1) * w * 3:3] = line[1::4]
            out[row * w * 3 + 2:(row + 1) * w * 3:3] = line[0::4]
        return bytes(out)

    def save(self, path):
        subprocess.run(["convert", "-size", "%dx%d" % (self.width, self.height), "-depth", "8", "rgb:-", path],
                       input=self.rgb(), check=True)


def count_colour(rgb, colour, tolerance=40):
    """How many pixels of RGB bytes are near `colour`, an (r, g, b)."""
    r0, g0, b0 = colour
    return sum(1 for i in range(0, len(rgb), 3)
               if abs(rgb[i] - r0) + abs(rgb[i + 1] - g0) + abs(rgb[i + 2] - b0) <= tolerance)


def frames(lines, direction):
    """(time, bytes) of every trace line of one direction ("host>" or "ctrl<")."""
    out = []
    for line in lines:
        m = re.match(r"\s*([\d.]+) " + re.escape(direction) + r" ((?:[0-9A-F]{2} ?)+)$", line)
        if m:
            out.append((float(m.group(1)), m.group(2).strip()))
    return out


