#!/usr/bin/env python3
"""End to end on Wayland: ROTOKAM as a native client (Qt's wayland plugin) of
a headless compositor (sway), both run as an unprivileged user, as in a
desktop session. The no-device alert, shown modally a second after the
start, names the main window as its parent (xdg_toplevel.set_parent, in the
client's protocol log); when the main window gets the focus while the alert
is open, as a click on it gives, the alert comes back in front of it with
the focus, so the program never looks frozen behind its own alert."""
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

from harness import BUILD, end, wait_for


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
        config = os.path.join(self.dir, "sway.conf")
        with open(config, "w") as f:
            f.write("output HEADLESS-1 resolution 1024x768\nxwayland disable\n")
        for root, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                os.lchown(os.path.join(root, name), self.user.pw_uid, self.user.pw_gid)
        self.env = {"HOME": self.home, "XDG_RUNTIME_DIR": self.run_dir, "PATH": "/usr/bin:/bin",
                    "XDG_CONFIG_HOME": os.path.join(self.dir, "config"), "LANG": "C.UTF-8"}
        self.env.update(self.sanitizer_options())
        self.sway = self.spawn(["sway", "-c", config], dict(
            self.env, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman"),
            os.path.join(self.dir, "sway.log"))
        ipc = wait_for("the compositor", lambda: [n for n in os.listdir(self.run_dir) if n.startswith("sway-ipc.")])
        wayland = wait_for("the Wayland socket", lambda: [n for n in os.listdir(self.run_dir)
                                                         if re.fullmatch(r"wayland-\d+", n)])
        self.env.update(SWAYSOCK=os.path.join(self.run_dir, ipc[0]), WAYLAND_DISPLAY=wayland[0])

    def tearDown(self):
        for p in reversed(self.processes):
            end(p)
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
        out = []

        def walk(node):
            if node.get("type") in ("con", "floating_con") and node.get("pid"):
                out.append((node["name"], node["focused"]))
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(json.loads(self.sway_msg("-t", "get_tree")))
        return out

    def test_the_alert_belongs_to_the_main_window_and_stays_in_front(self):
        log = os.path.join(self.dir, "rotokam.log")
        app = self.spawn([self.program], dict(self.env, QT_QPA_PLATFORM="wayland", WAYLAND_DEBUG="1"), log)
        wait_for("the alert in front of the main window",
                 lambda: [t for t, _ in self.windows()] == ["ROTOKAM v3.1    SN:   0", "Informacja"], timeout=15)

        # The protocol: each toplevel's title, and the parent it was given.
        # (libwayland writes an object as xdg_toplevel@29, or since 1.23 as
        # xdg_toplevel#29.)
        with open(log, encoding="utf-8", errors="replace") as f:
            protocol = f.read()
        titles = dict(re.findall(r'-> xdg_toplevel[@#](\d+)\.set_title\("([^"]*)"\)', protocol))
        parents = dict(re.findall(r"-> xdg_toplevel[@#](\d+)\.set_parent\(xdg_toplevel[@#](\d+)\)", protocol))
        alert = [t for t, title in titles.items() if title == "Informacja"]
        self.assertEqual(len(alert), 1, titles)
        self.assertIn(alert[0], parents, "the alert was given no parent")
        self.assertEqual(titles.get(parents[alert[0]]), "ROTOKAM v3.1    SN:   0")

        # The compositor gives the main window the focus, as a click on it
        # does, and raises it: the alert comes back in front, with the focus.
        self.sway_msg('[title="^ROTOKAM"]', "focus")
        wait_for("the alert back in front",
                 lambda: self.windows() == [("ROTOKAM v3.1    SN:   0", False), ("Informacja", True)], timeout=5)
        time.sleep(0.5)
        self.assertEqual(self.windows(), [("ROTOKAM v3.1    SN:   0", False), ("Informacja", True)],
                         "the alert stays in front")
        shot = os.path.join(self.home, "shot.png")
        subprocess.run(["grim", shot], env=self.env, preexec_fn=self.as_user(), check=True)
        shutil.copy(shot, os.path.join(BUILD, "e2e-wayland-alert.png"))

        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
