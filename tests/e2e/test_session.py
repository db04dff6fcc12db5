#!/usr/bin/env python3
"""End to end: the ways a desktop, a terminal or the system ends a program
(SIGTERM, SIGHUP, SIGINT, the session manager's logout) end ROTOKAM as its
close box does: the settings saved, the port closed, nothing sent to the
controller, exit code 0; also while an alert, the help window or the About
window is open, and in the middle of a series."""
import os
import select
import shutil
import signal
import subprocess
import time
import unittest

from harness import BUILD, Session, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
START = (336 + 37, 40 + 12)
MENU_INFO, MENU_HELP = 18, 60

# Read as port 1 and written back as "1": a file the program has written
# differs from this one.
PARAMS_IN = b"01\r\n8\r\n1\r\n0\r\n0\r\n1\r\n1\r\n0\r\n10\r\n"
PARAMS_OUT = b"1\r\n8\r\n1\r\n0\r\n0\r\n1\r\n1\r\n0\r\n10\r\n"


class SessionManager:
    """The test's own X session manager (build/xsmp-session)."""

    def __init__(self):
        self.p = subprocess.Popen([os.path.join(BUILD, "xsmp-session")], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        self.pending = b""
        line = self.next_line(10)
        assert line.startswith("SESSION_MANAGER="), line
        self.address = line.split("=", 1)[1]

    def next_line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.p.stdout], [], [], max(left, 0))
            if not ready:
                return None
            chunk = os.read(self.p.stdout.fileno(), 4096)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def expect(self, event, timeout=10):
        """Waits for the next event line and checks it."""
        got = self.next_line(timeout)
        assert got == event, "expected %r from the session manager, got %r" % (event, got)

    def command(self, line):
        self.p.stdin.write(line.encode() + b"\n")
        self.p.stdin.flush()

    def close(self):
        if self.p.poll() is None:
            self.command("quit")
            self.p.wait(5)
        self.p.stdin.close()
        self.p.stdout.close()


class EndOfSession(unittest.TestCase):
    def setUp(self):
        self.s = Session()
        self.manager = None

    def tearDown(self):
        if self.manager:
            self.manager.close()
        self.s.close()

    def start(self, sim=True, manager=False):
        s = self.s
        s.write_params(PARAMS_IN)
        shutil.copy(os.path.join(HERE, "..", "..", "resources", "pomoc.txt"), s.home)
        if manager:
            self.manager = SessionManager()
            s.env["SESSION_MANAGER"] = self.manager.address
        if sim:
            s.start_sim("--time-scale", "0.2")
            s.start_rotokam()
            wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"))
            wait_for("the port closed after the identification",
                     lambda: s.trace_lines()[-1].endswith("host closed the port"))
        else:
            # COM1 names a device that is not there (whatever this machine's
            # /dev/ttyS0 is).
            os.makedirs(os.path.join(s.config, "rotokam", "ports"))
            os.symlink("/dev/rotokam-test-unplugged", os.path.join(s.config, "rotokam", "ports", "COM1"))
            s.start_rotokam()
            wid, _ = wait_for("the main window", lambda: s.window("^ROTOKAM"))
        if manager:
            # A new client gets a checkpoint at once; the program goes on.
            self.manager.expect("registered")
            self.manager.expect("save-done")
        return wid

    def end(self, how):
        if how == "logout":
            self.manager.command("logout")
        else:
            self.s.app.send_signal(getattr(signal, how))

    def assert_ended_as_by_its_close_box(self, frames_before, port_was_open=True):
        s = self.s
        self.assertEqual(s.app.wait(10), 0)
        # Without a device no motor was identified: the photo count list is
        # empty, and so is its line.
        expected = PARAMS_OUT if port_was_open else PARAMS_OUT.replace(b"\r\n8\r\n", b"\r\n\r\n", 1)
        self.assertEqual(s.read_params(), expected, "the settings are saved")
        self.assertEqual(len(s.host_frames()), frames_before, "nothing is sent to the controller")
        if port_was_open:
            lines = s.trace_lines()
            closed = [i for i, line in enumerate(lines) if line.endswith("host closed the port")]
            sent = [i for i, line in enumerate(lines) if " host> " in line]
            self.assertTrue(closed and closed[-1] > sent[-1], "the port is closed at the end: %s" % lines[-3:])

    def test_each_request_to_end_from_each_window(self):
        cases = [
            ("SIGTERM", "main window"),
            ("SIGHUP", "help window"),
            ("SIGINT", "About window"),
            ("SIGTERM", "transmission alert"),
            ("SIGHUP", "no-device alert"),
            ("logout", "main window"),
            ("logout", "help window"),
        ]
        for how, where in cases:
            with self.subTest(how=how, where=where):
                self.s.close()
                self.s = Session()
                wid = self.start(sim=where != "no-device alert", manager=how == "logout")
                s = self.s
                if where == "help window":
                    s.click_menu(wid, MENU_HELP)
                    wait_for("the help window", lambda: s.window("^Pomoc$"), timeout=5)
                elif where == "About window":
                    s.click_menu(wid, MENU_INFO)
                    wait_for("the About window", lambda: s.window("^O Autorach$"), timeout=5)
                elif where == "no-device alert":
                    wait_for("the no-device alert", lambda: s.window("^Informacja$"), timeout=5)
                elif where == "transmission alert":
                    # A series, and a stray byte from the controller in it.
                    s.click_client(wid, *START)
                    wait_for("the first step", lambda: len(s.host_frames()) == 3, timeout=5)
                    s.sim_command("stray 0x55")
                    wait_for("the alert", lambda: s.window("^Informacja$"), timeout=5)
                if how == "logout":
                    # A checkpoint while the session goes on does not end it.
                    self.manager.command("checkpoint")
                    self.manager.expect("save-done")
                    time.sleep(0.5)
                    self.assertIsNone(s.app.poll(), "a checkpoint ended the program")
                frames_before = len(s.host_frames())
                self.end(how)
                if how == "logout":
                    self.manager.expect("save-done")
                    self.manager.expect("closed")
                self.assert_ended_as_by_its_close_box(frames_before, port_was_open=where != "no-device alert")
                if self.manager:
                    self.manager.close()
                    self.manager = None

    def test_sigterm_in_the_middle_of_a_series(self):
        s = self.s
        wid = self.start()
        s.click_client(wid, *START)
        wait_for("the second step", lambda: len(s.host_frames()) == 4, timeout=10)
        s.screenshot(os.path.join(BUILD, "e2e-sigterm-series.png"))
        frames_before = len(s.host_frames())
        s.app.send_signal(signal.SIGTERM)
        self.assert_ended_as_by_its_close_box(frames_before)
        # The controller goes on with the step it has; the host is gone.
        time.sleep(0.5)
        self.assertEqual(len(s.host_frames()), frames_before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
