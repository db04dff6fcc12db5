#!/usr/bin/env python3
"""End to end: the ways a desktop, a terminal or the system ends a program
(SIGTERM, SIGHUP, SIGINT, the session manager's logout) end ROTOKAM as its
close box does: the settings saved, the port closed, nothing sent to the
controller, exit code 0; also while an alert, the help window or the About
window is open, and in the middle of a series. A signal ignored when the
program started (nohup, a background job) stays ignored; the session manager
is told not to start the program again at the next login."""
import os
import select
import shutil
import signal
import subprocess
import time
import unittest

from harness import BUILD, Session, assert_nothing_sent_at_the_end, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
START = (336 + 37, 40 + 12)
MENU_INFO, MENU_HELP = 18, 60

# Read as port 1 and written back as "1": a file the program has written
# differs from this one.
PARAMS_IN = b"01\r\n8\r\n1\r\n0\r\n0\r\n1\r\n1\r\n0\r\n10\r\n"
PARAMS_OUT = b"1\r\n8\r\n1\r\n0\r\n0\r\n1\r\n1\r\n0\r\n10\r\n"
# The restart style that keeps the session manager from starting the
# program at the next login (SmRestartNever).
RESTART_NEVER = 3


def ignored_signals(pid):
    """The signals a process ignores, from /proc (SigIgn, a mask)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("SigIgn:"):
                mask = int(line.split()[1], 16)
                return {n for n in signal.Signals if mask & (1 << (n - 1))}
    raise AssertionError("no SigIgn for %d" % pid)


class SessionManager:
    """The test's own X session manager (build/xsmp-session)."""

    def __init__(self):
        self.p = subprocess.Popen([os.path.join(BUILD, "xsmp-session")], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        self.pending = b""
        self.restart_hints = []  # the restart styles the client set, in order
        line = self.next_line(10)
        assert line.startswith("SESSION_MANAGER="), line
        self.address = line.split("=", 1)[1]

    def next_line(self, timeout):
        """The next event line; restart styles are collected on the way."""
        deadline = time.monotonic() + timeout
        while True:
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
            line = line.decode()
            if not line.startswith("restart-hint "):
                return line
            self.restart_hints.append(int(line.split()[1]))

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

    def start(self, sim=True, manager=False, preexec_fn=None):
        s = self.s
        s.write_params(PARAMS_IN)
        shutil.copy(os.path.join(HERE, "..", "..", "resources", "pomoc.txt"), s.home)
        if manager:
            self.manager = SessionManager()
            s.env["SESSION_MANAGER"] = self.manager.address
        if sim:
            s.start_sim("--time-scale", "0.2")
            s.start_rotokam(preexec_fn=preexec_fn)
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
            # A new client gets a checkpoint at once; the program goes on. It
            # asks not to be started again at the next login: it would open
            # the serial port unasked.
            self.manager.expect("registered")
            self.manager.expect("save-done")
            self.assertTrue(self.manager.restart_hints, "no restart style set")
            self.assertEqual(set(self.manager.restart_hints), {RESTART_NEVER})
        return wid

    def end(self, how):
        if how == "logout":
            self.manager.command("logout")
        else:
            self.s.app.send_signal(getattr(signal, how))

    def assert_ended_as_by_its_close_box(self, frames_before, port_was_open=True):
        s = self.s
        self.assertEqual(s.app.wait(10), 0)
        # Without a device no motor was identified and the photo count list
        # is empty: the count read at start is kept all the same.
        self.assertEqual(s.read_params(), PARAMS_OUT, "the settings are saved")
        assert_nothing_sent_at_the_end(self, s.trace_lines(), frames_before, port_was_open)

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
                    wait_for("the help window", lambda: s.window("^Pomoc$"), timeout=10)
                elif where == "About window":
                    s.click_menu(wid, MENU_INFO)
                    wait_for("the About window", lambda: s.window("^O Autorach$"), timeout=10)
                elif where == "no-device alert":
                    wait_for("the no-device alert", lambda: s.window("^Informacja$"), timeout=10)
                elif where == "transmission alert":
                    # A series, and a stray byte from the controller in it.
                    s.click_client(wid, *START)
                    wait_for("the first step", lambda: len(s.host_frames()) == 3, timeout=10)
                    s.sim_command("stray 0x55")
                    wait_for("the alert", lambda: s.window("^Informacja$"), timeout=10)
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

    def test_a_signal_ignored_at_start_stays_ignored(self):
        """Started with signals ignored (nohup ignores SIGHUP, a shell's
        background job SIGINT), the program goes on through them, and so
        does a document opener it starts; any other end signal ends it as
        its close box does."""
        cases = [
            ({signal.SIGHUP}, signal.SIGTERM),
            ({signal.SIGINT}, signal.SIGHUP),
            ({signal.SIGHUP, signal.SIGINT}, signal.SIGTERM),
            ({signal.SIGTERM}, signal.SIGINT),
        ]
        for ignored, ending in cases:
            with self.subTest(ignored=sorted(n.name for n in ignored), ending=ending.name):
                self.s.close()
                self.s = Session()
                s = self.s
                # The desktop's opener, played by a script that notes which
                # signals it ignores.
                bin_dir = os.path.join(s.dir, "bin")
                os.mkdir(bin_dir)
                noted = os.path.join(s.dir, "opener-sigign")
                with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
                    f.write("#!/bin/sh\ngrep '^SigIgn:' /proc/$$/status > '%s.new' && mv '%s.new' '%s'\n"
                            % (noted, noted, noted))
                os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
                s.env["PATH"] = bin_dir + ":" + s.env["PATH"]

                def ignore(numbers=tuple(ignored)):
                    for number in numbers:
                        signal.signal(number, signal.SIG_IGN)

                wid = self.start(preexec_fn=ignore)
                os.remove(os.path.join(s.home, "pomoc.txt"))
                with open(os.path.join(s.home, "pomoc.pdf"), "wb") as f:
                    f.write(b"%PDF-1.4\n")
                for number in ignored:
                    s.app.send_signal(number)
                time.sleep(0.5)
                self.assertIsNone(s.app.poll(), "an ignored signal ended the program")
                self.assertTrue(s.window("silnik krokowy"))
                self.assertTrue(ignored <= ignored_signals(s.app.pid), "still ignored")
                s.click_menu(wid, MENU_HELP)
                wait_for("the document opener", lambda: os.path.exists(noted), timeout=10)
                with open(noted) as f:
                    mask = int(f.read().split()[1], 16)
                opener_ignores = {n for n in signal.Signals if mask & (1 << (n - 1))}
                end_signals = {signal.SIGTERM, signal.SIGHUP, signal.SIGINT}
                self.assertEqual(opener_ignores & end_signals, ignored, "the opener ignores what the program did")
                frames_before = len(s.host_frames())
                s.app.send_signal(ending)
                self.assert_ended_as_by_its_close_box(frames_before)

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
        at_end = len(s.host_frames())
        time.sleep(0.5)
        self.assertEqual(len(s.host_frames()), at_end)


if __name__ == "__main__":
    unittest.main(verbosity=2)
