#!/usr/bin/env python3
"""End-to-end tests: the built ROTOKAM in a real window under Xvfb, driven
with real input (xdotool), against the simulated controller on a real
pseudo-terminal. The simulator's trace shows what went over the wire.

Usage: e2e.py BUILD_DIR [unittest arguments]
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from Xlib import X, display as xdisplay, protocol

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.abspath("build")
ROTOKAM = os.path.join(BUILD, "rotokam")
SIM = os.path.join(BUILD, "rotokam-sim")
CLIENT_W, CLIENT_H = 424, 444


def wait_for(what, predicate, timeout=10.0, step=0.05):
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

    def __init__(self):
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
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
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
        self.sim = None
        self.app = None
        self.x = xdisplay.Display(self.env["DISPLAY"])

    def start_sim(self, *args):
        self.sim = subprocess.Popen([SIM, "--port", "COM1", "--trace", self.trace, *args], env=self.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.sim.stdout.readline()
        assert "COM1 ->" in line, line

    def start_rotokam(self):
        self.log = open(os.path.join(self.dir, "rotokam.log"), "w")
        self.app = subprocess.Popen([ROTOKAM], cwd=self.home, env=self.env, stdout=self.log,
                                    stderr=subprocess.STDOUT)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True).stdout.strip()

    def window(self, pattern):
        """The id and name of the first mapped window whose name matches."""
        for wid in self.xdotool("search", "--onlyvisible", "--name", pattern).split():
            return int(wid), self.xdotool("getwindowname", wid)
        return None

    def geometry(self, wid):
        out = self.xdotool("getwindowgeometry", "--shell", str(wid))
        return {k: int(v) for k, v in (line.split("=") for line in out.splitlines())}

    def click_client(self, wid, x, y):
        """Clicks a point of the window's client area (below its menu bar)."""
        g = self.geometry(wid)
        top = g["Y"] + g["HEIGHT"] - CLIENT_H
        self.xdotool("mousemove", str(g["X"] + x), str(top + y), "click", "1")

    def close_window(self, wid):
        """Asks the window to close, as a window manager's close box does."""
        window = self.x.create_resource_object("window", wid)
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        self.x.flush()

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True)

    def trace_lines(self):
        try:
            with open(self.trace) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def close(self):
        for p in (self.app, self.sim):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        if self.sim:
            self.sim.stdout.close()
        if self.app:
            self.log.close()
        self.x.close()
        self.xvfb.terminate()
        self.xvfb.wait(5)
        shutil.rmtree(self.dir, ignore_errors=True)


def frames(lines, direction):
    """(time, bytes) of every trace line of one direction ("host>" or "ctrl<")."""
    out = []
    for line in lines:
        m = re.match(r"\s*([\d.]+) " + re.escape(direction) + r" ((?:[0-9A-F]{2} ?)+)$", line)
        if m:
            out.append((float(m.group(1)), m.group(2).strip()))
    return out


class RotokamTest(unittest.TestCase):
    def setUp(self):
        self.s = Session()

    def tearDown(self):
        self.s.close()

    def test_series_on_the_simulated_turntable(self):
        s = self.s
        # Four photos per turn, rightward, no camera or focus control, one
        # turn, no pause, no photo time, fastest speed.
        with open(os.path.join(s.home, "params.rs"), "wb") as f:
            f.write(b"1\r\n4\r\n1\r\n0\r\n0\r\n1\r\n0\r\n0\r\n10\r\n")
        s.start_sim("--time-scale", "0.1")
        s.start_rotokam()
        wid, name = wait_for("the identified main window", lambda: s.window("silnik krokowy"))
        self.assertEqual(name, "ROTOKAM v3.1     silnik krokowy    SN:   1")
        g = s.geometry(wid)
        self.assertEqual(g["WIDTH"], CLIENT_W)
        self.assertGreater(g["HEIGHT"], CLIENT_H, "a menu bar above the client area")
        self.assertEqual(frames(s.trace_lines(), "host>")[0][1], "4A 00 00")

        s.click_client(wid, 336 + 37, 40 + 12)  # "Start"
        wait_for("the second series step", lambda: len(frames(s.trace_lines(), "host>")) >= 4)
        s.screenshot(os.path.join(BUILD, "e2e-series.png"))
        wait_for("the end of the series",
                 lambda: s.trace_lines()[-1].endswith("host closed the port")
                 and len(frames(s.trace_lines(), "host>")) == 6, timeout=20)
        host = frames(s.trace_lines(), "host>")
        self.assertEqual([f for _, f in host],
                         ["4A 00 00", "4C 90 00"] + ["83 60 09"] * 4)
        # Each further step goes out one second after the previous report.
        reports = [t for t, f in frames(s.trace_lines(), "ctrl<") if f == "E6"]
        steps = [t for t, f in host[3:]]
        for report, step in zip(reports, steps):
            self.assertAlmostEqual(step - report, 1.0, delta=0.05)

        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)
        with open(os.path.join(s.home, "params.rs"), "rb") as f:
            self.assertEqual(f.read(), b"1\r\n4\r\n1\r\n0\r\n0\r\n1\r\n0\r\n0\r\n10\r\n")
        self.assertEqual(len(frames(s.trace_lines(), "host>")), 6, "nothing is sent at shutdown")

    def test_no_device_alert_a_second_after_start(self):
        s = self.s
        s.start_rotokam()  # nothing on COM1
        start = time.monotonic()
        wid, name = wait_for("the main window", lambda: s.window("^ROTOKAM"))
        self.assertEqual(name, "ROTOKAM v3.1    SN:   0")
        alert, _ = wait_for("the no-device alert", lambda: s.window("^Informacja$"))
        self.assertGreaterEqual(time.monotonic() - start, 0.9)
        s.screenshot(os.path.join(BUILD, "e2e-no-device.png"))
        g = s.geometry(alert)
        self.assertEqual((g["WIDTH"], g["HEIGHT"]), (240, 87))
        s.xdotool("mousemove", str(g["X"] + 82 + 37), str(g["Y"] + 55 + 12), "click", "1")  # "Zamknij"
        wait_for("the alert to close", lambda: not s.window("^Informacja$"))
        self.assertIsNone(s.app.poll(), "the program runs on")
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
