#!/usr/bin/env python3
"""End to end: start-up, a photo series on the simulated turntable, the
settings written at the close, and the no-device alert with its reason on
standard error."""
import os
import time
import unittest

from harness import BUILD, CLIENT_H, CLIENT_W, LATE_ON_SCREEN, LATE_ON_WIRE, Session, assert_steps_after_reports, frames, wait_for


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
        assert_steps_after_reports(self, reports, [t for t, f in host[3:]], 0)

        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)
        with open(os.path.join(s.home, "params.rs"), "rb") as f:
            self.assertEqual(f.read(), b"1\r\n4\r\n1\r\n0\r\n0\r\n1\r\n0\r\n0\r\n10\r\n")
        self.assertEqual(len(frames(s.trace_lines(), "host>")), 6, "nothing is sent at shutdown")

    def test_identify_goes_out_as_the_window_shows(self):
        s = self.s
        s.start_sim()
        s.start_rotokam()  # no settings file: COM1
        # Sent when the main window is shown, before the program waits for
        # anything: the frame is on the wire with the window's first
        # appearance, whatever time the start took (the benchmark times
        # the start). A frame that waited for a tick of a one-second timer
        # would not be.
        wid, _ = wait_for("the main window", lambda: s.window("^ROTOKAM"), timeout=20, step=0.01)
        shown = time.monotonic()
        wait_for("the identify frame", lambda: frames(s.trace_lines(), "host>"), timeout=10, step=0.01)
        self.assertLess(time.monotonic() - shown, LATE_ON_SCREEN)
        opened = [t for t, text in s.notes() if text == "host opened the port"][0]
        self.assertLess(frames(s.trace_lines(), "host>")[0][0] - opened, LATE_ON_WIRE, "sent as the port opens")
        self.assertEqual(frames(s.trace_lines(), "host>"), [(frames(s.trace_lines(), "host>")[0][0], "4A 00 00")])
        wait_for("the identified main window", lambda: s.window("silnik krokowy"))
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)
        self.assertTrue(s.trace_lines()[-1].endswith("host closed the port"))
        self.assertEqual(len(frames(s.trace_lines(), "host>")), 1, "nothing more is sent")

    def test_no_device_alert_a_second_after_start(self):
        s = self.s
        # COM1 is an adapter that is not plugged in: its link leads nowhere.
        ports = os.path.join(s.config, "rotokam", "ports")
        adapter = os.path.join(s.dir, "usb-adapter-not-plugged-in")
        os.makedirs(ports)
        os.symlink(adapter, os.path.join(ports, "COM1"))
        s.start_rotokam()
        start = time.monotonic()
        wid, name = wait_for("the main window", lambda: s.window("^ROTOKAM"))
        self.assertEqual(name, "ROTOKAM v3.1    SN:   0")
        alert, _ = wait_for("the no-device alert", lambda: s.window("^Informacja$"))
        self.assertGreaterEqual(time.monotonic() - start, 0.9)
        s.screenshot(os.path.join(BUILD, "e2e-no-device.png"))
        g = s.geometry(alert)
        # Grown from its designed 240 x 87 for the reason under its line.
        self.assertGreater(g["WIDTH"], 240)
        self.assertGreater(g["HEIGHT"], 87)
        # Why the port did not open went to standard error.
        with open(os.path.join(s.dir, "rotokam.log"), encoding="utf-8") as f:
            reason = [line for line in f.read().splitlines() if line.startswith("rotokam: ")]
        self.assertEqual(reason[:2], [
            "rotokam: Serial port COM1 (%s/COM1): cannot open: No such file or directory" % ports,
            "rotokam: COM1 is the entry COM1 of the port folder %s, a link to %s." % (ports, adapter)])
        self.assertEqual(len(reason), 3, reason)
        self.assertTrue(reason[2].startswith("rotokam: The link leads to %s, which does not exist: the adapter is "
                                             "not plugged in" % adapter), reason[2])
        s.confirm_alert(alert)  # "Zamknij"
        wait_for("the alert to close", lambda: not s.window("^Informacja$"))
        self.assertIsNone(s.app.poll(), "the program runs on")
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
