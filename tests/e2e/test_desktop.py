#!/usr/bin/env python3
"""End to end: ROTOKAM on the user's desktop. Drawn at the desktop's scale;
the command line of a Linux program (--help and --version, Qt's own options
without effect); the About window's key sequence with real key events of
keys that have no letter of their own; the operator's photo count kept after
a series and a port test, and through a start before the turntable was
switched on and a motor of unknown kind; every other window owned by the
main window."""
import os
import shutil
import subprocess
import time
import unittest

from Xlib import X, XK
from Xlib.ext import xtest

from harness import BUILD, CLIENT_H, CLIENT_W, ROTOKAM, Session, count_colour, wait_for

TEST_PORT = (336 + 37, 8 + 12)
START = (336 + 37, 40 + 12)
MENU_INFO, MENU_HELP = 18, 60
HERE = os.path.dirname(os.path.abspath(__file__))
GREEN, BLUE = (0, 128, 0), (0, 0, 255)


def params(photos=4, pause=0):
    return b"1\r\n%d\r\n1\r\n0\r\n0\r\n1\r\n%d\r\n0\r\n10\r\n" % (photos, pause)


def colour_box(shot, x0, y0, w, h, colour):
    """The bounding box (left, top, right, bottom) of the pixels near
    `colour` in a rectangle of a screen grab, relative to its corner."""
    rgb = shot.rgb(x0, y0, w, h)
    xs, ys = [], []
    for i in range(0, len(rgb), 3):
        if abs(rgb[i] - colour[0]) + abs(rgb[i + 1] - colour[1]) + abs(rgb[i + 2] - colour[2]) <= 40:
            p = i // 3
            xs.append(p % w)
            ys.append(p // w)
    return (min(xs), min(ys), max(xs), max(ys)) if xs else None


class Desktop(unittest.TestCase):
    def setUp(self):
        self.s = None

    def tearDown(self):
        if self.s:
            self.s.close()

    def session(self, **kw):
        if self.s:
            self.s.close()
        self.s = Session(**kw)
        return self.s

    def start_idle(self, scale=None, args=()):
        """ROTOKAM identified and idle, its counters showing 24 photos and a
        pause of 30 s; returns the main window and the client area's
        origin."""
        s = self.s
        s.write_params(params(photos=24, pause=30))
        s.start_sim("--time-scale", "0.1")
        env = {"QT_SCALE_FACTOR": str(scale)} if scale else {}
        s.scale = scale or 1
        s.start_rotokam(args=args, env=env)
        wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"), timeout=20)
        wait_for("the link closed", lambda: s.notes()[-1][1] == "host closed the port", timeout=10)
        origin = s.client_origin(wid)
        w, h = round(CLIENT_W * s.scale), round(CLIENT_H * s.scale)
        # Nothing changes the idle window any more: its picture once drawn.
        last = []

        def drawn():
            shot = s.grab(origin[0], origin[1], w, h).rgb()
            still = bool(last) and last[-1] == shot
            last.append(shot)
            return still and count_colour(shot, GREEN) > 150 and count_colour(shot, BLUE) > 150
        wait_for("the counters drawn", drawn, timeout=10, step=0.1)
        return wid, origin

    def test_drawn_at_the_desktops_scale(self):
        boxes, menus = {}, {}
        for scale in (1, 1.5, 2):
            with self.subTest(scale=scale):
                s = self.session(screen="1920x1200x24")
                wid, (cx, cy) = self.start_idle(scale)
                g = s.geometry(wid)
                w, h = round(CLIENT_W * scale), round(CLIENT_H * scale)
                self.assertEqual(g["WIDTH"], w)
                self.assertGreater(g["HEIGHT"], h, "a menu bar above the client area")
                menus[scale] = g["HEIGHT"] - h
                shot = s.grab()
                if scale == 2:
                    shot.save(os.path.join(BUILD, "e2e-scale2.png"))
                # The two large counters, inside the window whatever the scale.
                green = colour_box(shot, cx, cy, w, h, GREEN)
                blue = colour_box(shot, cx, cy, w, h, BLUE)
                self.assertIsNotNone(green, "the steps left")
                self.assertIsNotNone(blue, "the seconds to the next step")
                for box in (green, blue):
                    self.assertGreater(box[0], 0)
                    self.assertLess(box[2], w - 1, "a counter runs off the window")
                    self.assertLess(box[3], h - 1)
                boxes[scale] = (green, blue)
        # The menu bar is twice as high too, so the client area below it is
        # 848 x 888 device pixels at twice the scale.
        self.assertAlmostEqual(menus[2], 2 * menus[1], delta=2)
        # Every control keeps its place: at twice the scale, twice as far
        # from the corner and twice as large (the text is drawn anew, so a
        # few pixels either way).
        for one, two in zip(boxes[1], boxes[2]):
            for a, b in zip(one, two):
                self.assertAlmostEqual(b, 2 * a, delta=6)

    def test_help_and_version_without_a_display(self):
        s = self.session()
        env = dict(s.env)
        env.pop("DISPLAY")
        env.pop("WAYLAND_DISPLAY", None)
        for arg, expected in (("--help", os.path.join(s.config, "rotokam", "ports")), ("--version", "rotokam 3.1")):
            with self.subTest(arg=arg):
                out = subprocess.run([ROTOKAM, arg], cwd=s.home, env=env, capture_output=True, text=True,
                                     timeout=10)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertIn(expected, out.stdout)
                if arg == "--help":
                    self.assertIn(s.home, out.stdout, "the folder of its settings and help")
                    self.assertIn("params.rs", out.stdout)

    def test_qt_options_change_nothing(self):
        # -reverse would mirror the window: the counters would stand at its
        # left edge.
        s = self.session()
        wid, (cx, cy) = self.start_idle(args=("-reverse", "-style", "windows", "-qwindowtitle", "other"))
        self.assertIsNotNone(s.window("^ROTOKAM v3.1 "), "the title is the program's own")
        shot = s.grab()
        remain = shot.rgb(cx + 330, cy + 290, 94, 75)  # the steps left, at the window's right
        self.assertGreater(count_colour(remain, GREEN), 300, "the counters stay at the right")
        # The menu "Info  Pomoc" starts at the left of the menu bar.
        g = s.geometry(wid)
        menu_h = g["HEIGHT"] - CLIENT_H
        left = shot.rgb(g["X"], g["Y"], 100, menu_h)
        right = shot.rgb(g["X"] + 200, g["Y"], CLIENT_W - 200, menu_h)
        self.assertGreater(count_colour(left, (0, 0, 0), tolerance=150), 20)
        self.assertEqual(count_colour(right, (0, 0, 0), tolerance=150), 0, "the menu is not mirrored")

    def version_line(self, about, drawn=False):
        """The pixels of the About window's version line (at 8, 168); with
        `drawn`, None until the line is drawn."""
        g = self.s.geometry(about)
        top = g["Y"] + g["HEIGHT"] - 192
        line = self.s.grab(g["X"] + 8, top + 166, 300, 17).rgb()
        return None if drawn and count_colour(line, (0, 0, 0), tolerance=150) < 20 else line

    def test_about_keys_any_other_key_resets_the_sequence(self):
        s = self.session()
        s.start_sim("--time-scale", "0.1")
        s.start_rotokam()
        wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"))
        x = s.x
        # Keys with no letter of their own, put on spare key codes: a dead
        # key, a Cyrillic letter. The ISO key left of Z is key code 94.
        spare = {"dead_acute": 200, "Cyrillic_a": 201}
        # The program gets the new mapping before the keys that follow it.
        for name, code in spare.items():
            x.change_keyboard_mapping(code, [(XK.string_to_keysym(name),) * 4])
        x.sync()

        def press(code):
            xtest.fake_input(x, X.KeyPress, code)
            xtest.fake_input(x, X.KeyRelease, code)
            x.sync()
            time.sleep(0.05)

        def letter(ch):
            press(x.keysym_to_keycode(XK.string_to_keysym(ch)))

        cases = [("nothing in between", None, True), ("the ISO key left of Z", 94, False),
                 ("a dead key", spare["dead_acute"], False), ("a Cyrillic letter", spare["Cyrillic_a"], False)]
        for what, between, revealed in cases:
            with self.subTest(what=what):
                s.click_menu(wid, MENU_INFO)
                about, _ = wait_for("the About window", lambda: s.window("^O Autorach$"), timeout=10)
                before = wait_for("the version line drawn", lambda: self.version_line(about, drawn=True), timeout=10)
                for ch in "fot":
                    letter(ch)
                if between is not None:
                    press(between)
                for ch in "ka":
                    letter(ch)
                if revealed:
                    wait_for("the hidden text", lambda: self.version_line(about) != before, timeout=10)
                else:
                    time.sleep(0.5)
                    self.assertEqual(self.version_line(about), before, "the sequence was broken")
                letter("Escape")
                wait_for("the About window to close", lambda: not s.window("^O Autorach$"), timeout=10)

    def test_the_operators_photo_count_outlives_a_series_and_a_port_test(self):
        s = self.session()
        s.write_params(params(photos=24, pause=0))
        s.start_sim("--time-scale", "0.02")
        s.start_rotokam()
        wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"))
        s.click_client(wid, *START)
        wait_for("the end of the series", lambda: len(s.host_frames()) == 2 + 24
                 and s.trace_lines()[-1].endswith("host closed the port"), timeout=90)
        s.wait_usable(wid, TEST_PORT)
        s.click_client(wid, *TEST_PORT)
        wait_for("the port test", lambda: len(s.host_frames()) == 27
                 and s.trace_lines()[-1].endswith("host closed the port"), timeout=20)
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)
        self.assertEqual(s.read_params().split(b"\r\n")[1], b"24")

    def test_the_operators_photo_count_outlives_a_start_without_the_turntable(self):
        s = self.session()
        s.write_params(params(photos=24))
        # Started before the turntable is switched on: COM1 leads nowhere.
        ports = os.path.join(s.config, "rotokam", "ports")
        os.makedirs(ports)
        os.symlink("/dev/rotokam-test-unplugged", os.path.join(ports, "COM1"))
        s.start_rotokam()
        alert, _ = wait_for("the no-device alert", lambda: s.window("^Informacja$"), timeout=10)
        s.confirm_alert(alert)
        wait_for("the alert to close", lambda: not s.window("^Informacja$"), timeout=10)
        wid, _ = s.window("^ROTOKAM")
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)
        self.assertEqual(s.read_params().split(b"\r\n")[1], b"24", "kept without a device")

        # Next time a controller answers with a motor of unknown kind; then
        # the stepper's controller comes, and the port test finds it.
        os.remove(os.path.join(ports, "COM1"))
        s.write_params(params(photos=24))
        s.start_sim("--motor", "unknown", "--time-scale", "0.1")
        s.start_rotokam()
        wid, _ = wait_for("the unknown motor", lambda: s.window("silnik nieznany"))
        alert, _ = wait_for("the unknown-motor alert", lambda: s.window("^Informacja$"), timeout=10)
        s.confirm_alert(alert)
        wait_for("the alert to close", lambda: not s.window("^Informacja$"), timeout=10)
        s.sim.terminate()
        s.sim.wait(5)
        s.start_sim("--motor", "stepper", "--time-scale", "0.1")
        s.click_client(wid, *TEST_PORT)
        wait_for("the stepper", lambda: s.window("silnik krokowy"), timeout=20)
        wait_for("the link closed", lambda: s.notes()[-1][1] == "host closed the port", timeout=10)
        s.screenshot(os.path.join(BUILD, "e2e-photo-count-after-unknown-motor.png"))
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)
        self.assertEqual(s.read_params().split(b"\r\n")[1], b"24", "selected again for the stepper")

    def test_every_other_window_belongs_to_the_main_window(self):
        """The alert, the About window and the help window name the main
        window as the one they belong to (WM_TRANSIENT_FOR), so that a window
        manager keeps them above it; not a hidden window of the toolkit's."""
        s = self.session()
        shutil.copy(os.path.join(HERE, "..", "..", "resources", "pomoc.txt"), s.home)
        ports = os.path.join(s.config, "rotokam", "ports")
        os.makedirs(ports)
        os.symlink(os.path.join(s.dir, "not-plugged-in"), os.path.join(ports, "COM1"))
        s.start_rotokam()
        wid, _ = wait_for("the main window", lambda: s.window("^ROTOKAM"))

        def owner(window):
            w = s.x.create_resource_object("window", window).get_wm_transient_for()
            return w.id if w else None

        alert, _ = wait_for("the no-device alert", lambda: s.alert())
        self.assertEqual(owner(alert), wid, "the alert")
        s.xdotool("key", "--window", str(alert), "Escape")
        wait_for("the alert to close", lambda: not s.alert(), timeout=10)
        for what, menu, title in (("the About window", MENU_INFO, "^O Autorach$"),
                                  ("the help window", MENU_HELP, "^Pomoc$")):
            with self.subTest(window=what):
                s.click_menu(wid, menu)
                window, _ = wait_for(what, lambda: s.window(title), timeout=10)
                self.assertEqual(owner(window), wid)
                s.close_window(window)
                wait_for(what + " to close", lambda: not s.window(title), timeout=10)
        self.assertEqual(owner(wid), None, "the main window belongs to no other")
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
