#!/usr/bin/env python3
"""End to end on a busy machine: the operator's most important inputs during
a photo series, the close box, Stop and Pauza, are each acted on every time.
Two processes keep both cores busy, and the program runs with the
accessibility bridge on, as with a screen reader; twenty rounds of each, a
fresh program each round. The program's own trace of the input tells, for a
round that fails, where the input stopped. (The close box on Wayland:
test_wayland.)"""
import time
import unittest

from harness import (BUSY_ROUNDS, INPUT_TRACE, AccessibilityBus, BusyCores, Session, assert_input_taken,
                     assert_nothing_sent_at_the_end, exit_code, series_steps, wait_for)

START = (336 + 37, 40 + 12)
PAUSE = (336 + 37, 104 + 12)
STOP = (336 + 37, 136 + 12)
# Eight photos a turn and a pause of one second. Read as port 1 and written
# back as "1": a file the program has written differs from this one.
PARAMS_IN = b"01\r\n8\r\n1\r\n0\r\n0\r\n1\r\n1\r\n0\r\n10\r\n"
PARAMS_OUT = b"1\r\n8\r\n1\r\n0\r\n0\r\n1\r\n1\r\n0\r\n10\r\n"


class BusyInputs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bus = AccessibilityBus()
        cls.busy = BusyCores()

    @classmethod
    def tearDownClass(cls):
        cls.busy.stop()
        cls.bus.close()

    def rounds(self, give, check):
        """BUSY_ROUNDS times: ROTOKAM on the simulated turntable, a series up to
        its second step; then `give(session, window)` gives the input, and
        `check(session, given, sent)` looks at what followed, given the
        moment the input was given and the frames sent before it."""
        for n in range(BUSY_ROUNDS):
            s = Session()
            try:
                s.env.update(self.bus.env, **INPUT_TRACE)
                s.write_params(PARAMS_IN)
                s.start_sim()
                s.start_rotokam()
                wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"))
                wait_for("the link to close after identifying",
                         lambda: s.notes() and s.notes()[-1][1] == "host closed the port")
                s.click_client(wid, *START)
                wait_for("the second step", lambda: series_steps(s.trace_lines()) == 2)
                sent = len(s.host_frames())
                given = time.monotonic()
                give(s, wid)
                try:
                    check(s, given, sent)
                except AssertionError as e:
                    with open(s.log.name, errors="replace") as f:
                        said = [line for line in f.read().splitlines() if not line.startswith("rotokam.input: ")]
                    raise AssertionError(
                        "round %d: %s\nthe input as the program saw it:\n%s\nthe controller's last lines:\n%s\n"
                        "the program's other lines:\n%s\nits buttons now: %s" % (
                            n + 1, e, "\n".join("%9.3f %s" % (t - given, text) for t, text in s.input_trace()),
                            "\n".join(s.trace_lines()[-15:]), "\n".join(said[-15:]), self.bus.buttons(s.app.pid)))
            finally:
                s.close()

    def test_the_close_box_ends_the_program_every_time(self):
        def check(s, given, sent):
            self.assertEqual(exit_code(self, s.app, asked=given), 0)
            assert_input_taken(self, s.input_trace(), given, "close request taken: window shown 1, usable 1")
            self.assertEqual(s.read_params(), PARAMS_OUT, "the settings are saved")
            assert_nothing_sent_at_the_end(self, s.trace_lines(), sent)

        self.rounds(lambda s, wid: s.close_window(wid), check)

    def test_stop_ends_the_series_every_time(self):
        def check(s, given, sent):
            assert_input_taken(self, s.input_trace(), given, "click on Stop taken: usable 1")
            # The step under way ends the series: the port closes, and after
            # the stopping tail the window is idle again.
            wait_for("the series to end", lambda: self.bus.buttons(s.app.pid).get("Start"))
            self.assertEqual(s.notes()[-1][1], "host closed the port")
            self.assertLessEqual(len(s.host_frames()) - sent, 1, "sent after Stop: %s" % s.host_frames()[sent:])

        self.rounds(lambda s, wid: s.click_client(wid, *STOP), check)

    def test_pauza_pauses_the_series_every_time(self):
        def check(s, given, sent):
            assert_input_taken(self, s.input_trace(), given, "click on Pauza taken: usable 1")
            # The pause is complete once the button reads "Dalej"; the link
            # stays open and no step follows.
            wait_for("Dalej", lambda: self.bus.buttons(s.app.pid).get("Dalej"))
            self.assertNotEqual(s.notes()[-1][1], "host closed the port")
            self.assertLessEqual(len(s.host_frames()) - sent, 1, "sent after Pauza: %s" % s.host_frames()[sent:])

        self.rounds(lambda s, wid: s.click_client(wid, *PAUSE), check)


if __name__ == "__main__":
    unittest.main(verbosity=2)
