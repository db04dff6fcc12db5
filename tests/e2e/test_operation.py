#!/usr/bin/env python3
"""End to end, driven with real clicks and keys: a photo series with its
countdown on screen, a rotation stopped by the operator, a device pulled away
in the middle of a series, the operator's settings kept across a restart, the
help and About windows."""
import os
import shutil
import time
import unittest

from harness import (BUILD, LATE_ON_SCREEN, Session, assert_interval, assert_steps_after_reports, count_colour,
                     frames, wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))

# Client coordinates of the controls (the centre of each button or list).
TEST_PORT = (336 + 37, 8 + 12)
START = (336 + 37, 40 + 12)
STOP = (336 + 37, 136 + 12)
ROTATE = (336 + 37, 168 + 12)
PHOTOS = (168 + 36, 38 + 10)
CAMERA = (13 + 60, 102 + 8)
PAUSE = (168 + 36, 158 + 10)
PHOTO_TIME = (168 + 36, 188 + 10)
DIRECTION = (168 + 36, 218 + 10)
TURNS = (168 + 36, 248 + 10)
SPEED = (168 + 36, 278 + 10)
# The menu bar, pixels from the window's left.
MENU_INFO, MENU_HELP = 18, 60
GREEN, BLUE = (0, 128, 0), (0, 0, 255)


def params(port=1, photos=4, rightward=1, camera=0, focus=0, turns=1, pause=0, photo_time=0, speed=10):
    values = (port, photos, rightward, camera, focus, turns, pause, photo_time, speed)
    return b"".join(b"%d\r\n" % v for v in values)


class Operation(unittest.TestCase):
    def setUp(self):
        self.s = Session()
        self.shots = []

    def tearDown(self):
        for shot, path in self.shots:
            shot.save(path)
        self.s.close()

    def start(self, *sim_args):
        """The simulator and ROTOKAM, up to the identified main window."""
        s = self.s
        s.start_sim(*sim_args)
        s.start_rotokam()
        wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"), timeout=10)
        wait_for("the link to close after identifying",
                 lambda: s.notes() and s.notes()[-1][1] == "host closed the port", timeout=10)
        return wid

    def wait_counters(self, origin, name, what, showing, timeout=10):
        """Waits until the two counters show what `showing` (given the
        pixels of both) accepts; returns those pixels. The screen at that
        moment is saved into the build folder later. `origin` is the client
        area's position."""
        def look():
            shot = self.s.grab()
            counters = self.s.counters(origin, shot)
            return (shot, counters) if showing(*counters) else None
        shot, counters = wait_for(what, look, timeout=timeout, step=0.02)
        self.shots.append((shot, os.path.join(BUILD, "e2e-%s.png" % name)))
        return counters

    def wait_reports(self, n, timeout):
        """Waits for the n-th execution report; returns its trace time."""
        def nth():
            reports = [t for t, f in frames(self.s.trace_lines(), "ctrl<") if f == "E6"]
            return reports[n - 1] if len(reports) >= n else None
        return wait_for("execution report %d" % n, nth, timeout=timeout, step=0.02)

    def closed_after(self, t):
        return any(text == "host closed the port" and when > t for when, text in self.s.notes())

    def test_series_counts_down_on_screen_and_returns_to_idle(self):
        s = self.s
        self.s.write_params(params(photos=4, pause=0))
        wid = self.start("--time-scale", "0.1")
        # Eight photos a turn and a pause of two seconds, picked in the lists.
        origin = s.client_origin(wid)
        four, none = self.wait_counters(origin, "series-before-picks", "4 photos and no pause on screen",
                                        lambda r, n: count_colour(r, GREEN) > 150 and count_colour(n, BLUE) > 150)
        s.pick(wid, *PHOTOS, "8")
        s.pick(wid, *PAUSE, "2")
        idle_remain, idle_next = self.wait_counters(origin, "series-idle", "8 photos and a pause of 2 on screen",
                                                    lambda r, n: r != four and n != none)
        self.assertGreater(count_colour(idle_remain, GREEN), 150, "the photo count is shown")
        self.assertGreater(count_colour(idle_next, BLUE), 150, "the pause is shown")

        # Each state of the countdown is waited for in turn: after the first
        # report 7 photos left and "2" seconds, then "1"; after the second
        # report 6 and "2" again. A state that never shows fails its wait.
        s.click_client(wid, *START)
        self.wait_reports(1, timeout=10)
        remain_a, next_a = self.wait_counters(origin, "series-countdown-1", "8 down to 7, the countdown at 2",
                                              lambda r, n: r != idle_remain and n == idle_next)
        self.assertGreater(count_colour(remain_a, GREEN), 100)
        self.wait_counters(origin, "series-countdown-2", "still 7, the countdown down to 1",
                           lambda r, n: r == remain_a and n != next_a and count_colour(n, BLUE) > 100)
        self.wait_reports(2, timeout=10)
        self.wait_counters(origin, "series-countdown-3", "7 down to 6, the countdown loaded again with 2",
                           lambda r, n: r not in (idle_remain, remain_a) and n == idle_next)

        wait_for("the end of the series",
                 lambda: len(s.host_frames()) == 10 and self.closed_after(self.wait_reports(8, 60)), timeout=60)
        self.assertEqual(s.host_frames(), ["4A 00 00", "4C 90 00"] + ["83 B0 04"] * 8)
        host = frames(s.trace_lines(), "host>")
        reports = [t for t, f in frames(s.trace_lines(), "ctrl<") if f == "E6"]
        self.assertEqual(len(reports), 8)
        assert_steps_after_reports(self, reports, [t for t, _ in host[3:]], 2)

        # Idle again: the counters show the chosen count and pause, and Start
        # begins a second series. The window repaints after it has closed
        # the port: the picture waits for that.
        self.wait_counters(origin, "series-end", "the idle counters on screen",
                           lambda r, n: (r, n) == (idle_remain, idle_next))
        s.wait_usable(wid, START)
        s.click_client(wid, *START)
        wait_for("the second series' first step", lambda: len(s.host_frames()) == 12, timeout=10)
        self.assertEqual(s.host_frames()[10:], ["4C 90 00", "83 B0 04"])
        s.click_client(wid, *STOP)
        stopped = self.wait_reports(9, timeout=10)
        wait_for("the link to close at the report", lambda: self.closed_after(stopped), timeout=10)
        time.sleep(2.5)
        self.assertEqual(len(s.host_frames()), 12, "the stop holds: no further step")
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)

    def test_rotation_stopped_leaves_the_link_open(self):
        s = self.s
        # 100 turns at the slowest speed: far longer than the test.
        self.s.write_params(params(photos=1, turns=100, speed=1))
        wid = self.start("--time-scale", "0.1")
        s.click_client(wid, *ROTATE)
        wait_for("the rotation's acknowledgement",
                 lambda: s.host_frames()[1:] == ["4C 00 00", "85 64 00"]
                 and frames(s.trace_lines(), "ctrl<")[-1][1] == "E4", timeout=10)
        s.click_client(wid, *STOP)
        wait_for("the halt", lambda: len(s.host_frames()) == 4, timeout=10)
        halt_time, halt = frames(s.trace_lines(), "host>")[-1]
        self.assertEqual(halt, "33 00 00")
        s.wait_usable(wid, START)  # the stopping tail is over
        self.assertFalse(self.closed_after(halt_time), "the link stays open after a halt")
        self.assertIsNone(s.alert())

        # Idle: a one-photo series runs on the link that is still open and
        # closes it at its end.
        s.click_client(wid, *START)
        wait_for("the series step", lambda: s.host_frames()[4:] == ["4C 00 00", "83 80 25"], timeout=10)
        report = self.wait_reports(1, timeout=10)
        wait_for("the link to close", lambda: self.closed_after(report), timeout=10)
        between = [text for t, text in s.notes() if halt_time < t < report and "port" in text]
        self.assertEqual(between, [], "neither closed nor opened again between the halt and the series' end")
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)

    def test_device_pulled_away_mid_series(self):
        s = self.s
        self.s.write_params(params(photos=8, pause=2))
        wid = self.start("--time-scale", "0.1")
        clicked = time.monotonic()
        s.click_client(wid, *START)
        self.wait_reports(2, timeout=10)
        # The trace shows the report as the line carries it; the program
        # takes it a moment later. A line gone before that would lose the
        # report, and the program would rightly say so at once.
        s.wait_taken()
        taken = time.monotonic()
        s.sim_command("hangup")
        # The next step is due two seconds after the report; it cannot go
        # out, and six seconds later the operator is told: never sooner
        # than eight seconds after the report, which came at least two
        # seconds (the first pause) after the click on Start.
        alert, _ = wait_for("the timeout alert", s.alert, timeout=8 + LATE_ON_SCREEN + 5)
        seen = time.monotonic()
        self.assertGreaterEqual(seen - clicked, 2 + 8)
        self.assertLess(seen - taken, 8 + LATE_ON_SCREEN)
        g = s.geometry(alert)
        self.assertEqual((g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]), (309, 234, 240, 87))
        self.assertEqual(len(s.host_frames()), 4, "identify, setup and two steps reached the wire")
        self.assertIsNotNone(s.window("silnik krokowy"), "the main window is still there")

        s.confirm_alert(alert)
        wait_for("the alert to close", lambda: not s.alert(), timeout=10)
        s.wait_usable(wid, TEST_PORT)  # the stopping tail is over
        s.sim_command("reconnect")
        wait_for("the device back", lambda: any("linked as" in t for _, t in s.notes()[2:]), timeout=10)
        s.click_client(wid, *TEST_PORT)
        wait_for("identify on the new line", lambda: s.host_frames()[4:] == ["4A 00 00"], timeout=10)
        wait_for("identified, link closed", lambda: s.notes()[-1][1] == "host closed the port", timeout=10)
        s.wait_usable(wid, START)
        s.click_client(wid, *START)
        reports = len([1 for _, f in frames(s.trace_lines(), "ctrl<") if f == "E6"])
        self.wait_reports(reports + 2, timeout=15)
        # The photo count after the port test is the one the aborted series
        # left (the program's choice): any count, the same step each time.
        setup, first, second = s.host_frames()[5:8]
        self.assertEqual(setup, "4C 90 00")
        self.assertTrue(first.startswith("83 "), first)
        self.assertEqual(second, first)
        self.assertIsNone(s.alert())
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)

    def test_settings_chosen_in_the_window_are_kept(self):
        s = self.s
        wid = self.start("--time-scale", "0.1")  # no settings file: every line "1"
        s.pick(wid, *PHOTOS, "24")
        s.pick(wid, *PAUSE, "5")
        s.pick(wid, *PHOTO_TIME, "3")
        s.pick(wid, *DIRECTION, "w l")  # "w lewo"
        s.pick(wid, *TURNS, "7")
        s.pick(wid, *SPEED, "6")
        # Shutter control off, focus control stays on: the box is drawn
        # anew without its tick.
        cx, cy = s.client_origin(wid)
        box = lambda: s.grab(cx + 13, cy + 102, 171, 17).rgb()  # noqa: E731
        ticked = box()
        s.click_client(wid, *CAMERA)
        wait_for("the shutter control's box unticked", lambda: box() != ticked, timeout=10)
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)
        chosen = params(port=1, photos=24, rightward=0, camera=0, focus=1, turns=7, pause=5, photo_time=3, speed=6)
        self.assertEqual(self.s.read_params(), chosen)

        # The same folder again: the choices drive the controller.
        s.start_rotokam()
        wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"), timeout=20)
        wait_for("the link closed", lambda: s.notes()[-1][1] == "host closed the port", timeout=10)
        s.click_client(wid, *ROTATE)
        wait_for("the rotation", lambda: len(s.host_frames()) == 4, timeout=10)
        # Speed 6, photo time 3, focus only; 7 turns leftward.
        self.assertEqual(s.host_frames()[2:], ["4C 53 02", "C5 07 00"])
        s.click_client(wid, *STOP)
        wait_for("the halt", lambda: len(s.host_frames()) == 5, timeout=10)
        s.wait_usable(wid, START)  # the stopping tail is over
        s.click_client(wid, *START)
        wait_for("the first step", lambda: len(s.host_frames()) == 7, timeout=10)
        self.assertEqual(s.host_frames()[5:], ["4C 53 02", "C3 90 01"])  # 24 photos leftward: 400 units
        report = self.wait_reports(1, timeout=10)
        wait_for("the second step", lambda: len(s.host_frames()) == 8, timeout=15)
        assert_interval(self, report, frames(s.trace_lines(), "host>")[-1][0], 5, "pause 5 s")
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)
        self.assertEqual(self.s.read_params(), chosen)

    def test_help_and_about_windows(self):
        s = self.s
        shutil.copy(os.path.join(HERE, "..", "..", "resources", "pomoc.txt"), s.home)
        wid = self.start()
        s.click_menu(wid, MENU_HELP)
        help_wid, _ = wait_for("the help window", lambda: s.window("^Pomoc$"), timeout=10)
        g = s.geometry(help_wid)
        wait_for("the help text drawn", lambda: count_colour(s.grab(g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]).rgb(),
                                                             (0, 0, 0), tolerance=120) > 2000, timeout=10)
        s.screenshot(os.path.join(BUILD, "e2e-help.png"))
        s.close_window(help_wid)
        wait_for("the help window to close", lambda: not s.window("^Pomoc$"), timeout=10)

        s.click_menu(wid, MENU_INFO)
        about, _ = wait_for("the About window", lambda: s.window("^O Autorach$"), timeout=10)
        g = s.geometry(about)
        wait_for("the About window drawn", lambda: count_colour(s.grab(g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]).rgb(),
                                                                (0, 0, 0), tolerance=120) > 500, timeout=10)
        s.screenshot(os.path.join(BUILD, "e2e-about.png"))
        s.close_window(about)
        wait_for("the About window to close", lambda: not s.window("^O Autorach$"), timeout=10)
        self.assertIsNone(s.app.poll())
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
