#!/usr/bin/env python3
"""End to end on Wayland: ROTOKAM as a native client (Qt's wayland plugin) of
a headless compositor (sway), both run as an unprivileged user, as in a
desktop session, and clicked with a virtual pointer. The no-device alert,
shown modally a second after the start, names the main window as its parent
(xdg_toplevel.set_parent, in the client's protocol log). When the operator
clicks the main window while a modal window is open, sway raises the main
window over it; the program asks the compositor to activate the modal
window (xdg_activation_v1) and so brings it back in front with the focus,
at the place where the operator had moved it. Where the compositor does not
grant the activation (sway's default: it only marks the window urgent), the
modal window is mapped anew a moment later: it comes back in front with the
focus, at the compositor's place for a new window. The error box comes back
the same way and stays open until the operator closes it."""
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import (BUILD, BUSY_ROUNDS, CLIENT_H, INPUT_TRACE, LATE_ON_SCREEN, BusyCores, assert_input_taken,
                     assert_nothing_sent_at_the_end, end, exit_code, frames, input_trace, series_steps, trace_lines,
                     wait_for)
from wayland_pointer import VirtualPointer

MAIN = "ROTOKAM v3.1    SN:   0"
MENU_HELP = 60
START = (336 + 37, 40 + 12)
# Eight photos a turn and a pause of one second. Read as port 1 and written
# back as "1": a file the program has written differs from this one.
PARAMS_IN = b"01\r\n8\r\n1\r\n0\r\n0\r\n1\r\n1\r\n0\r\n10\r\n"
PARAMS_OUT = b"1\r\n8\r\n1\r\n0\r\n0\r\n1\r\n1\r\n0\r\n10\r\n"

class Wayland(unittest.TestCase):
    def setUp(self):
        # The compositor refuses to run as root: root runs everything here as
        # nobody, in a scratch folder that nobody may enter (the build folder
        # may lie where nobody cannot, such as root's home).
        self.report_to = None
        self.processes = []
        self.user = pwd.getpwnam("nobody") if os.getuid() == 0 else pwd.getpwuid(os.getuid())
        self.dir = tempfile.mkdtemp(prefix="rotokam-wayland-")
        os.chmod(self.dir, 0o755)
        self.run_dir = os.path.join(self.dir, "run")
        self.home = os.path.join(self.dir, "home")
        ports = os.path.join(self.dir, "config", "rotokam", "ports")
        for d in (self.run_dir, self.home, ports):
            os.makedirs(d, mode=0o700)
        # COM1 is an adapter that is not plugged in.
        os.symlink(os.path.join(self.dir, "not-plugged-in"), os.path.join(ports, "COM1"))
        self.program = os.path.join(self.dir, "rotokam")
        shutil.copy(os.path.join(BUILD, "rotokam"), self.program)
        os.chmod(self.program, 0o755)
        self.reports = os.path.join(self.dir, "reports")
        os.makedirs(self.reports)
        for root, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                os.lchown(os.path.join(root, name), self.user.pw_uid, self.user.pw_gid)
        self.env = {"HOME": self.home, "XDG_RUNTIME_DIR": self.run_dir, "PATH": "/usr/bin:/bin",
                    "XDG_CONFIG_HOME": os.path.join(self.dir, "config"), "LANG": "C.UTF-8"}
        self.env.update(self.sanitizer_options())
        self.pointer = None

    def start_compositor(self, *settings):
        """sway on a headless output of 1024 x 768, with `settings` added to
        its configuration; then a virtual pointer on its seat."""
        config = os.path.join(self.dir, "sway.conf")
        with open(config, "w") as f:
            f.write("\n".join(("output HEADLESS-1 resolution 1024x768", "xwayland disable") + settings) + "\n")
        self.sway = self.spawn(["sway", "-c", config], dict(
            self.env, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman"),
            os.path.join(self.dir, "sway.log"))
        ipc = wait_for("the compositor", lambda: [n for n in os.listdir(self.run_dir) if n.startswith("sway-ipc.")])
        wayland = wait_for("the Wayland socket", lambda: [n for n in os.listdir(self.run_dir)
                                                         if re.fullmatch(r"wayland-\d+", n)])
        self.env.update(SWAYSOCK=os.path.join(self.run_dir, ipc[0]), WAYLAND_DISPLAY=wayland[0])
        self.pointer = VirtualPointer(os.path.join(self.run_dir, wayland[0]), 1024, 768)

    def tearDown(self):
        if self.pointer:
            self.pointer.close()
        for p in reversed(self.processes):
            end(p)
        # The program's protocol log stays in the build folder, to look at.
        if os.path.exists(os.path.join(self.dir, "rotokam.log")):
            shutil.copy(os.path.join(self.dir, "rotokam.log"), os.path.join(BUILD, "e2e-wayland-%s.log" % self._testMethodName))
        # A sanitizer's reports go where the sanitizer build collects them.
        if self.report_to:
            for name in os.listdir(self.reports):
                shutil.copy(os.path.join(self.reports, name), self.report_to + ".wayland." + name)
        shutil.rmtree(self.dir, ignore_errors=True)

    def sanitizer_options(self):
        """The sanitizer build's options for a program that runs as another
        user: its reports and suppressions in the scratch folder, which that
        user can reach; the reports are passed on when the test ends."""
        options = {}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name not in os.environ:
                continue
            parts = []
            for part in os.environ[name].split(":"):
                key, _, value = part.partition("=")
                if key == "log_path":
                    self.report_to = value
                    value = os.path.join(self.reports, "report")
                elif key == "suppressions":
                    copy = os.path.join(self.dir, os.path.basename(value))
                    shutil.copy(value, copy)
                    value = copy
                parts.append(key + "=" + value)
            options[name] = ":".join(parts)
        return options

    def as_user(self):
        uid, gid = self.user.pw_uid, self.user.pw_gid
        if uid == os.getuid():
            return None

        def drop():
            os.setgroups([])
            os.setresgid(gid, gid, gid)
            os.setresuid(uid, uid, uid)
        return drop

    def spawn(self, argv, env, log):
        with open(log, "wb") as out:
            p = subprocess.Popen(argv, env=env, cwd=self.home, stdout=out, stderr=subprocess.STDOUT,
                                 preexec_fn=self.as_user())
        self.processes.append(p)
        return p

    def sway_msg(self, *args):
        return subprocess.run(["swaymsg", *args], env=self.env, preexec_fn=self.as_user(),
                              capture_output=True, text=True, check=True).stdout

    def windows(self):
        """The program's windows, bottom to top: (title, focused)."""
        return [(title, focused) for title, focused, _ in self.tree()]

    def tree(self):
        """The program's windows, bottom to top: (title, focused, rect),
        the rect from the corner of the title bar."""
        out = []

        def walk(node):
            if node.get("type") in ("con", "floating_con") and node.get("pid"):
                r, title = node["rect"], node["deco_rect"]["height"]
                out.append((node["name"], node["focused"], (r["x"], r["y"] - title, r["width"], r["height"] + title)))
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(json.loads(self.sway_msg("-t", "get_tree")))
        return out

    def rect(self, title):
        return [r for t, _, r in self.tree() if t == title][0]

    def start_program(self):
        """ROTOKAM with its Wayland protocol log; returns it once its
        no-device alert is in front of the main window."""
        self.log = os.path.join(self.dir, "rotokam.log")
        app = self.spawn([self.program], dict(self.env, QT_QPA_PLATFORM="wayland", WAYLAND_DEBUG="1"), self.log)
        wait_for("the alert in front of the main window",
                 lambda: [t for t, _ in self.windows()] == [MAIN, "Informacja"], timeout=30)
        return app

    def protocol(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def toplevels(self, title):
        """How many toplevels the program made with this title (a window
        mapped anew is a new one). libwayland writes an object as
        xdg_toplevel@29, or since 1.23 as xdg_toplevel#29."""
        return re.findall(r'-> xdg_toplevel[@#]\d+\.set_title\("%s"\)' % re.escape(title), self.protocol())

    def since_the_click(self):
        """What the program and the compositor said about activations and
        windows since the last press of the pointer's button, ms after it."""
        lines = [line for line in self.protocol().splitlines() if re.match(r"\[\s*[\d.]+\]", line)]
        stamp = lambda line: float(re.match(r"\[\s*([\d.]+)\]", line).group(1))  # noqa: E731
        presses = [line for line in lines if re.search(r"wl_pointer[@#]\d+\.button\(.*, 1\)$", line)]
        t0 = stamp(presses[-1]) if presses else 0
        return "\n".join("%8.1f %s" % (stamp(line) - t0, line.strip()) for line in lines if stamp(line) >= t0 and
                         re.search(r"activate\(|configure\(.*array\[4\]|set_title|toplevel[@#]\d+\.destroy", line))

    def click_main_window(self):
        """A click on the main window, where no other window covers it (its
        menu bar's right end)."""
        x, y, w, _ = self.rect(MAIN)
        self.pointer.click(x + w - 40, y + 36)

    def move(self, title, x, y):
        """The operator drags a window to (x, y); returns that place."""
        self.sway_msg('[title="^%s$"]' % re.escape(title), "move", "position", str(x), str(y))
        wait_for(title + " moved", lambda: self.rect(title)[:2] == (x, y), timeout=10)
        return x, y

    def assert_brought_back(self, title):
        """The main window was raised over the window `title`: it comes back
        in front with the focus."""
        expected = [(MAIN, False), (title, True)]
        wait_for(title + " back in front", lambda: self.windows() == expected, timeout=LATE_ON_SCREEN + 5)

    def test_the_alert_belongs_to_the_main_window_and_comes_back_in_front(self):
        # sway as it comes: a request to activate a window only marks it
        # urgent.
        self.start_compositor()
        # The help text cannot be read (nobody may read it): "Pomoc" ends in
        # the error box.
        help_text = os.path.join(self.home, "pomoc.txt")
        with open(help_text, "w") as f:
            f.write("Pomoc\n")
        os.chown(help_text, self.user.pw_uid, self.user.pw_gid)
        os.chmod(help_text, 0)
        app = self.start_program()

        # The protocol: each toplevel's title, and the parent it was given.
        protocol = self.protocol()
        titles = dict(re.findall(r'-> xdg_toplevel[@#](\d+)\.set_title\("([^"]*)"\)', protocol))
        parents = dict(re.findall(r"-> xdg_toplevel[@#](\d+)\.set_parent\(xdg_toplevel[@#](\d+)\)", protocol))
        alert = [t for t, title in titles.items() if title == "Informacja"]
        self.assertEqual(len(alert), 1, titles)
        self.assertIn(alert[0], parents, "the alert was given no parent")
        self.assertEqual(titles.get(parents[alert[0]]), MAIN)

        # The operator moves the alert aside and clicks the main window,
        # which sway raises over it. The program asks for the alert's
        # activation, which this compositor does not grant; the alert is
        # mapped anew, in front and with the focus, once.
        self.move("Informacja", 600, 450)
        self.click_main_window()
        self.assert_brought_back("Informacja")
        self.assertIn("xdg_activation_v1", self.protocol(), "activation was asked for first")
        wait_for("the alert mapped anew", lambda: len(self.toplevels("Informacja")) == 2, timeout=10)
        shot = os.path.join(self.home, "shot.png")
        subprocess.run(["grim", shot], env=self.env, preexec_fn=self.as_user(), check=True)
        shutil.copy(shot, os.path.join(BUILD, "e2e-wayland-alert.png"))

        # The operator closes the alert; "Pomoc" shows the error box, which
        # comes back the same way and stays open until the operator closes
        # it.
        self.sway_msg('[title="^Informacja$"]', "kill")
        wait_for("the alert closed", lambda: self.windows() == [(MAIN, True)], timeout=10)
        x, y, _, _ = self.rect(MAIN)
        self.pointer.click(x + MENU_HELP, y + 36)
        wait_for("the error box", lambda: [t for t, _ in self.windows()] == [MAIN, "ROTOKAM"], timeout=10)
        self.move("ROTOKAM", 600, 450)
        self.click_main_window()
        self.assert_brought_back("ROTOKAM")
        wait_for("the error box mapped anew", lambda: len(self.toplevels("ROTOKAM")) == 2, timeout=10)
        self.sway_msg('[title="^ROTOKAM$"]', "kill")
        wait_for("the error box closed", lambda: self.windows() == [(MAIN, True)], timeout=10)

        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(10), 0)

    def test_where_activation_is_granted_the_alert_keeps_its_place(self):
        # sway told to grant a request to activate a window: it gives the
        # window the focus. (sway 1.7 raises the clicked main window over the
        # alert and does not raise the alert it activates; sway 1.10 keeps
        # the alert above the main window, as KWin and mutter do.)
        self.start_compositor("focus_on_window_activation focus")
        app = self.start_program()
        # The program gives the desktop a second (its grace) to activate
        # the alert. A compositor that is busy may hand out the activation
        # token only later: the program's request then goes out after the
        # grace, and the alert is mapped anew by design. Such a round says
        # nothing, and the operator's click is tried again.
        for attempt in range(3):
            place = self.move("Informacja", 600, 450)
            mapped = len(self.toplevels("Informacja"))
            self.click_main_window()
            # The click took the focus to the main window: the program asks
            # for the alert's activation.
            wait_for("the alert's activation asked for", lambda: ".activate(" in self.since_the_click(), timeout=10)
            wait_for("the focus back on the alert",
                     lambda: dict(self.windows()) == {MAIN: False, "Informacja": True}, timeout=LATE_ON_SCREEN + 5)
            # Within the grace: the request went out before the alert was
            # mapped anew (the program's own order; the click's time is
            # only an upper bound of when the grace began).
            events = self.since_the_click().splitlines()
            asked = next(n for n, line in enumerate(events) if ".activate(" in line)
            if not any("xdg_toplevel" in line and ".destroy()" in line for line in events[:asked]):
                break
            wait_for("the alert mapped anew after the grace", lambda: len(self.toplevels("Informacja")) > mapped,
                     timeout=10)
        else:
            self.fail("the compositor never let the program ask for the activation within its grace")
        # Past the grace: the alert was not mapped anew and stays where the
        # operator had put it.
        time.sleep(2.0)
        self.assertEqual(len(self.toplevels("Informacja")), mapped, "not mapped anew:\n" + self.since_the_click())
        self.assertEqual(self.rect("Informacja")[:2], place, "where the operator had put it")
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(10), 0)

    def test_the_close_box_during_a_series_on_a_busy_machine(self):
        # Twenty rounds, two processes keeping both cores busy: a series on
        # the simulated turntable, closed by the compositor after its second
        # step (xdg_toplevel.close, as the close box asks), while the
        # operator's hand is still on the mouse. Each time the program takes
        # the request at once and ends as its close box ends it.
        #
        # From the close request on, Qt's Wayland reader threads go on only
        # 100 ms after each wake-up (the probe), as on a busy machine. As
        # the toolkit stops its reader thread, a read of the socket that the
        # main thread has just begun for it is then left unfinished, and the
        # other reader, woken by the pointer's motion, waits for that read:
        # a program that takes Qt's Wayland client down at its end would
        # hang there. The probe's trace of the reads is shown when a round
        # fails.
        self.start_compositor()
        ports = os.path.join(self.dir, "config", "rotokam", "ports")
        os.unlink(os.path.join(ports, "COM1"))
        sim = os.path.join(self.dir, "rotokam-sim")
        shutil.copy(os.path.join(BUILD, "rotokam-sim"), sim)
        params = os.path.join(self.home, "params.rs")
        slow = os.path.join(self.dir, "slow")
        busy = BusyCores()
        try:
            for n in range(BUSY_ROUNDS):
                with open(params, "wb") as f:
                    f.write(PARAMS_IN)
                os.chown(params, self.user.pw_uid, self.user.pw_gid)
                trace = os.path.join(self.home, "trace-%d.txt" % n)
                simulator = self.spawn([sim, "--port", "COM1", "--trace", trace], self.env,
                                       os.path.join(self.dir, "sim.log"))
                wait_for("the simulator on COM1", lambda: os.path.islink(os.path.join(ports, "COM1")))
                self.log = os.path.join(self.dir, "rotokam-%d.log" % n)
                reads = os.path.join(self.home, "reads-%d.txt" % n)
                app = self.spawn([self.program], dict(
                    self.env, QT_QPA_PLATFORM="wayland", LD_PRELOAD=os.path.join(BUILD, "wayland-reader-probe.so"),
                    WAYLAND_READER_SLOW_WHILE=slow, WAYLAND_READER_TRACE=reads, **INPUT_TRACE), self.log)
                main = wait_for("the identified main window",
                                lambda: [t for t, _, _ in self.tree() if "silnik krokowy" in t])[0]
                lines = lambda: trace_lines(trace)  # noqa: E731
                wait_for("the link to close after identifying", lambda: lines()[-1].endswith("host closed the port"))
                x, y, _, h = self.rect(main)
                self.pointer.click(x + START[0], y + h - CLIENT_H + START[1])
                wait_for("the second step", lambda: series_steps(lines()) == 2)
                sent = len(frames(lines(), "host>"))
                open(slow, "w").close()
                given = time.monotonic()
                self.sway_msg('[title="silnik krokowy"]', "kill")
                for i in range(2000):
                    if app.poll() is not None:
                        break
                    self.pointer.move(x + 100 + i % 50, y + 100)
                    time.sleep(0.01)
                try:
                    self.assertEqual(exit_code(self, app, asked=given), 0)
                    assert_input_taken(self, input_trace(self.log), given,
                                       "close request taken: window shown 1, usable 1")
                    with open(params, "rb") as f:
                        self.assertEqual(f.read(), PARAMS_OUT, "the settings are saved")
                    assert_nothing_sent_at_the_end(self, lines(), sent)
                except AssertionError as e:
                    with open(reads) as f:
                        last_reads = f.readlines()[-12:]
                    raise AssertionError("round %d: %s\nthe input as the program saw it:\n%s\n"
                                         "the last reads of the Wayland socket:\n%s" % (
                                             n + 1, e, "\n".join("%9.3f %s" % (t - given, text)
                                                                 for t, text in input_trace(self.log)),
                                             "".join(last_reads)))
                end(simulator)
                os.unlink(slow)
        finally:
            busy.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
