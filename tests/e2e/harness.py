"""The end-to-end harness: the built ROTOKAM in a real window under Xvfb,
driven with real input (xdotool), against the simulated controller on a real
pseudo-terminal, whose trace shows what went over the wire.

Test files take the build folder as their first argument:
    python3 test_FILE.py BUILD_DIR [unittest arguments]
"""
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


