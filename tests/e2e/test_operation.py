#!/usr/bin/env python3
"""End to end, driven with real clicks and keys: a photo series with its
countdown on screen, a rotation stopped by the operator, a device pulled away
in the middle of a series, the operator's settings kept across a restart, the
help and About windows."""
import os
import shutil
import time
import unittest

from harness import BUILD, Session, count_colour, frames, wait_for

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
# The two large counters, with room for a second digit to their left.
REMAIN_AREA = (330, 290, 94, 75)
NEXT_AREA = (330, 362, 94, 75)
GREEN, BLUE = (0, 128, 0), (0, 0, 255)


def params(port=1, photos=4, rightward=1, camera=0, focus=0, turns=1, pause=0, photo_time=0, speed=10):
    values = (port, photos, rightward, camera, focus, turns, pause, photo_time, speed)
    return b"".join(b"%d\r\n" % v for v in values)


def counter_areas(shot, origin):
    """The two counters' areas of a screen grab."""
    return tuple(shot.rgb(origin[0] + x, origin[1] + y, w, h) for x, y, w, h in (REMAIN_AREA, NEXT_AREA))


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
                 lambda: s.notes() and s.notes()[-1][1] == "host closed the port", timeout=5)
        return wid

    def shot(self, origin, name):
        """The screen now, saved into the build folder later; the two
        counters' areas of it. `origin` is the client area's position."""
        shot = self.s.grab()
        self.shots.append((shot, os.path.join(BUILD, "e2e-%s.png" % name)))
        return counter_areas(shot, origin)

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
        s.pick(wid, *PHOTOS, "8")
        s.pick(wid, *PAUSE, "2")
        origin = s.client_origin(wid)
        idle_remain, idle_next = self.shot(origin, "series-idle")
        self.assertGreater(count_colour(idle_remain, GREEN), 150, "the photo count is shown")
        self.assertGreater(count_colour(idle_next, BLUE), 150, "the pause is shown")

        s.click_client(wid, *START)
        # After the first report: 7 photos left, "2" seconds, then "1".
        self.wait_reports(1, timeout=5)
        seen = time.monotonic()
        time.sleep(0.4)
        remain_a, next_a = self.shot(origin, "series-countdown-1")
        time.sleep(max(0.0, seen + 1.4 - time.monotonic()))
        remain_b, next_b = self.shot(origin, "series-countdown-2")
        self.assertLess(time.monotonic() - seen, 1.9, "the second picture is taken before the next step")
        self.wait_reports(2, timeout=5)
        time.sleep(0.4)
        remain_c, next_c = self.shot(origin, "series-countdown-3")
        self.assertNotEqual(remain_a, idle_remain, "8 went down to 7")
        self.assertEqual(next_a, idle_next, "the countdown starts at 2")
        self.assertGreater(count_colour(remain_a, GREEN), 100)
        self.assertEqual(remain_b, remain_a, "still 7 during the countdown")
        self.assertNotEqual(next_b, next_a, "2 went down to 1")
        self.assertGreater(count_colour(next_b, BLUE), 100)
        self.assertNotEqual(remain_c, remain_a, "7 went down to 6")
        self.assertEqual(next_c, idle_next, "the countdown is loaded again with 2")

        wait_for("the end of the series",
                 lambda: len(s.host_frames()) == 10 and self.closed_after(self.wait_reports(8, 30)), timeout=30)
        self.assertEqual(s.host_frames(), ["4A 00 00", "4C 90 00"] + ["83 B0 04"] * 8)
        host = frames(s.trace_lines(), "host>")
        reports = [t for t, f in frames(s.trace_lines(), "ctrl<") if f == "E6"]
        self.assertEqual(len(reports), 8)
        for report, (step, _) in zip(reports, host[3:]):
            self.assertAlmostEqual(step - report, 2.0, delta=0.1)

        # Idle again: the counters show the chosen count and pause, and Start
        # begins a second series. The window repaints after it has closed
        # the port: the picture waits for that.
        wait_for("the idle counters on screen",
                 lambda: counter_areas(s.grab(), origin) == (idle_remain, idle_next), timeout=3)
        end_remain, end_next = self.shot(origin, "series-end")
        self.assertEqual(end_remain, idle_remain)
        self.assertEqual(end_next, idle_next)
        s.click_client(wid, *START)
        wait_for("the second series' first step", lambda: len(s.host_frames()) == 12, timeout=5)
        self.assertEqual(s.host_frames()[10:], ["4C 90 00", "83 B0 04"])
        s.click_client(wid, *STOP)
        stopped = self.wait_reports(9, timeout=5)
        wait_for("the link to close at the report", lambda: self.closed_after(stopped), timeout=3)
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
                 and frames(s.trace_lines(), "ctrl<")[-1][1] == "E4", timeout=5)
        s.click_client(wid, *STOP)
        wait_for("the halt", lambda: len(s.host_frames()) == 4, timeout=3)
        halt_time, halt = frames(s.trace_lines(), "host>")[-1]
        self.assertEqual(halt, "33 00 00")
        time.sleep(1.5)  # the stopping tail is over
        self.assertFalse(self.closed_after(halt_time), "the link stays open after a halt")
        self.assertIsNone(s.alert())

        # Idle: a one-photo series runs on the link that is still open and
        # closes it at its end.
        s.click_client(wid, *START)
        wait_for("the series step", lambda: s.host_frames()[4:] == ["4C 00 00", "83 80 25"], timeout=3)
        report = self.wait_reports(1, timeout=5)
        wait_for("the link to close", lambda: self.closed_after(report), timeout=3)
        between = [text for t, text in s.notes() if halt_time < t < report and "port" in text]
        self.assertEqual(between, [], "neither closed nor opened again between the halt and the series' end")
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)

    def test_device_pulled_away_mid_series(self):
        s = self.s
        self.s.write_params(params(photos=8, pause=2))
        wid = self.start("--time-scale", "0.1")
        s.click_client(wid, *START)
        self.wait_reports(2, timeout=8)
        seen = time.monotonic()
        # The trace shows the report as the line carries it; the program
        # takes it a moment later. A line gone before that would lose the
        # report, and the program would rightly say so at once.
        time.sleep(0.3)
        s.sim_command("hangup")
        # The next step is due two seconds after the report; it cannot go
        # out, and six seconds later the operator is told.
        alert, _ = wait_for("the timeout alert", s.alert, timeout=12)
        self.assertAlmostEqual(time.monotonic() - seen, 2 + 6, delta=0.7)
        g = s.geometry(alert)
        self.assertEqual((g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]), (309, 234, 240, 87))
        self.assertEqual(len(s.host_frames()), 4, "identify, setup and two steps reached the wire")
        self.assertIsNotNone(s.window("silnik krokowy"), "the main window is still there")

        s.confirm_alert(alert)
        wait_for("the alert to close", lambda: not s.alert(), timeout=3)
        time.sleep(1.3)  # the stopping tail
        s.sim_command("reconnect")
        wait_for("the device back", lambda: any("linked as" in t for _, t in s.notes()[2:]), timeout=3)
        s.click_client(wid, *TEST_PORT)
        wait_for("identify on the new line", lambda: s.host_frames()[4:] == ["4A 00 00"], timeout=3)
        wait_for("identified, link closed", lambda: s.notes()[-1][1] == "host closed the port", timeout=3)
        s.click_client(wid, *START)
        reports = len([1 for _, f in frames(s.trace_lines(), "ctrl<") if f == "E6"])
        self.wait_reports(reports + 2, timeout=8)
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
        s.click_client(wid, *CAMERA)  # shutter control off, focus control stays on
        time.sleep(0.3)
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)
        chosen = params(port=1, photos=24, rightward=0, camera=0, focus=1, turns=7, pause=5, photo_time=3, speed=6)
        self.assertEqual(self.s.read_params(), chosen)

        # The same folder again: the choices drive the controller.
        s.start_rotokam()
        wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"), timeout=10)
        wait_for("the link closed", lambda: s.notes()[-1][1] == "host closed the port", timeout=5)
        s.click_client(wid, *ROTATE)
        wait_for("the rotation", lambda: len(s.host_frames()) == 4, timeout=3)
        # Speed 6, photo time 3, focus only; 7 turns leftward.
        self.assertEqual(s.host_frames()[2:], ["4C 53 02", "C5 07 00"])
        s.click_client(wid, *STOP)
        wait_for("the halt", lambda: len(s.host_frames()) == 5, timeout=3)
        time.sleep(1.3)
        s.click_client(wid, *START)
        wait_for("the first step", lambda: len(s.host_frames()) == 7, timeout=3)
        self.assertEqual(s.host_frames()[5:], ["4C 53 02", "C3 90 01"])  # 24 photos leftward: 400 units
        report = self.wait_reports(1, timeout=5)
        wait_for("the second step", lambda: len(s.host_frames()) == 8, timeout=7)
        self.assertAlmostEqual(frames(s.trace_lines(), "host>")[-1][0] - report, 5.0, delta=0.1, msg="pause 5 s")
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)
        self.assertEqual(self.s.read_params(), chosen)

    def test_help_and_about_windows(self):
        s = self.s
        shutil.copy(os.path.join(HERE, "..", "..", "resources", "pomoc.txt"), s.home)
        wid = self.start()
        s.click_menu(wid, MENU_HELP)
        help_wid, _ = wait_for("the help window", lambda: s.window("^Pomoc$"), timeout=5)
        time.sleep(0.3)
        s.screenshot(os.path.join(BUILD, "e2e-help.png"))
        g = s.geometry(help_wid)
        text = s.grab().rgb(g["X"], g["Y"], g["WIDTH"], g["HEIGHT"])
        self.assertGreater(count_colour(text, (0, 0, 0), tolerance=120), 2000, "the help text is drawn")
        s.close_window(help_wid)
        wait_for("the help window to close", lambda: not s.window("^Pomoc$"), timeout=3)

        s.click_menu(wid, MENU_INFO)
        about, _ = wait_for("the About window", lambda: s.window("^O Autorach$"), timeout=5)
        time.sleep(0.3)
        s.screenshot(os.path.join(BUILD, "e2e-about.png"))
        s.close_window(about)
        wait_for("the About window to close", lambda: not s.window("^O Autorach$"), timeout=3)
        self.assertIsNone(s.app.poll())
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
