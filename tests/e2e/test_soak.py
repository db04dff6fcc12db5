#!/usr/bin/env python3
"""End to end in real time: a photo series of 50 steps with no pause, every
step on the wire once, and the program's resident memory flat from the first
ten steps to the last ten."""
import os
import unittest

from harness import Session, assert_steps_after_reports, frames, rss_kb, wait_for

START = (336 + 37, 40 + 12)
PAUSE_BUTTON = (336 + 37, 104 + 12)


class Soak(unittest.TestCase):
    def setUp(self):
        self.s = Session()

    def tearDown(self):
        self.s.close()

    def reports(self):
        return [t for t, f in frames(self.s.trace_lines(), "ctrl<") if f == "E6"]

    def test_fifty_steps_without_pause(self):
        s = self.s
        # No list offers 50 photos: a series of 64 is paused after its first
        # step, and 14 manual moves in its direction take 14 steps off it
        # (63 left, 49 after the moves), so 50 steps go out in all.
        with open(os.path.join(s.home, "params.rs"), "wb") as f:
            f.write(b"1\r\n64\r\n1\r\n0\r\n0\r\n1\r\n0\r\n0\r\n10\r\n")
        s.start_sim("--time-scale", "0.01")
        s.start_rotokam()
        wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"), timeout=10)
        wait_for("the link closed", lambda: s.notes()[-1][1] == "host closed the port", timeout=5)
        s.click_client(wid, *START)
        wait_for("the first step", lambda: len(s.host_frames()) == 3, timeout=10)
        s.click_client(wid, *PAUSE_BUTTON)
        wait_for("the first report", lambda: len(self.reports()) == 1, timeout=10)
        # The tick after the report completes the pause: "Dalej" is usable.
        s.wait_usable(wid, PAUSE_BUTTON)
        self.assertEqual(len(s.host_frames()), 3, "paused: no step")
        for _ in range(14):
            s.sim_command("manual right")
        wait_for("the manual moves", lambda: len([1 for _, f in frames(s.trace_lines(), "ctrl<") if f == "E0"]) == 14,
                 timeout=10)
        s.wait_taken()  # the moves count only while paused
        s.click_client(wid, *PAUSE_BUTTON)  # "Dalej"

        rss = []
        for n in range(2, 51):
            wait_for("report %d" % n, lambda: len(self.reports()) >= n, timeout=10, step=0.02)
            rss.append(rss_kb(s.app.pid))
        wait_for("the end of the series", lambda: s.notes()[-1][1] == "host closed the port", timeout=10)
        self.assertEqual(s.host_frames(), ["4A 00 00", "4C 90 00"] + ["83 96 00"] * 50)
        self.assertEqual(len(self.reports()), 50)
        # Each step one second after the previous report, none early or twice.
        steps = [t for t, f in frames(s.trace_lines(), "host>")[3:]]
        assert_steps_after_reports(self, self.reports()[1:], steps[1:], 1)
        # Under AddressSanitizer freed memory waits in its quarantine, so the
        # resident memory grows by design; LeakSanitizer checks for leaks
        # there instead.
        if "ASAN_OPTIONS" not in os.environ:
            first, last = max(rss[:10]), max(rss[-10:])
            self.assertLess(last - first, 256, "resident memory grew from %d to %d kB" % (first, last))
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
