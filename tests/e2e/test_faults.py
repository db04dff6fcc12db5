#!/usr/bin/env python3
"""End to end under faults of the controller and of the machine: no reply,
a late reply, a wrong acknowledgement, stray bytes, a split identification
reply, a flood, the device pulled away and plugged in again, a second
ROTOKAM on the same port, and the settings file when the save cannot
finish. Each case checks the alert (shown or not), the wire (the simulator's
trace) and the work state (what the operator's clicks still do)."""
import glob
import os
import resource
import signal
import time
import unittest

from harness import LATE_ON_SCREEN, Session, assert_interval, cpu_share, frames, wait_for

TEST_PORT = (336 + 37, 8 + 12)
START = (336 + 37, 40 + 12)
STOP = (336 + 37, 136 + 12)
ROTATE = (336 + 37, 168 + 12)
PHOTOS = (168 + 36, 38 + 10)

# A device that is gone may cost the program no more than this share of a
# core; a flood of stray bytes no more than this. The sanitizer build
# records the whole stack of every allocation, which a flood (an alert's
# text for each byte) pays for: there the bound only tells a program that
# keeps up from one that spins.
IDLE_CPU = 0.05
FLOOD_CPU = 0.75 if "ASAN_OPTIONS" in os.environ else 0.25


def params(photos=4, pause=2, turns=100, speed=10):
    """Port COM1, rightward, no camera or focus control, photo time 0."""
    return b"1\r\n%d\r\n1\r\n0\r\n0\r\n%d\r\n%d\r\n0\r\n%d\r\n" % (photos, turns, pause, speed)


class Faults(unittest.TestCase):
    def setUp(self):
        self.s = Session()

    def tearDown(self):
        self.s.close()

    # --- helpers ---

    def launch(self, *sim_args, settings=None):
        """The simulator and ROTOKAM; the main window once it is mapped."""
        if settings is not None:
            self.s.write_params(settings)
        self.s.start_sim(*sim_args)
        self.s.start_rotokam()
        return wait_for("the main window", lambda: self.s.window("^ROTOKAM"), timeout=20)[0]

    def launch_identified(self, *sim_args, settings=None):
        wid = self.launch(*sim_args, settings=settings)
        wait_for("the identification", lambda: self.s.window("silnik krokowy"), timeout=20)
        self.wait_closed()
        return wid

    def wait_closed(self, after=0.0, timeout=10):
        """Waits until the host closed the port (after trace time `after`)."""
        return wait_for("the host to close the port",
                        lambda: self.closed_at(after), timeout=timeout)

    def closed_at(self, after):
        for t, text in self.s.notes():
            if t > after and text == "host closed the port":
                return t
        return None

    def ctrl(self, byte=None):
        """(time, bytes) of what the controller sent, of one byte only if given."""
        return [(t, f) for t, f in frames(self.s.trace_lines(), "ctrl<") if byte is None or f == byte]

    def wait_frames(self, n, timeout=10):
        wait_for("%d frames from the host" % n, lambda: len(self.s.host_frames()) >= n, timeout=timeout)
        return self.s.host_frames()

    def assert_silent_click(self, wid, button, seconds=1.0):
        """A click that must send nothing: the button is not usable."""
        before = len(self.s.host_frames())
        self.s.click_client(wid, *button)
        time.sleep(seconds)
        self.assertEqual(len(self.s.host_frames()), before, "a click on %s sent a frame" % (button,))

    def click_when_usable(self, wid, button):
        """Clicks the button once it is drawn usable (the stopping tail
        after an operation is over); returns the moment before the click."""
        self.s.wait_usable(wid, button)
        clicked = time.monotonic()
        self.s.click_client(wid, *button)
        return clicked

    def confirm(self, alert):
        self.s.confirm_alert(alert)
        wait_for("the alert to close", lambda: not self.s.alert(), timeout=10)

    def alert_after(self, seconds, not_before, done):
        """Waits for the alert due `seconds` after something the program
        did; asserts it came no sooner than `seconds` after `not_before` (a
        moment before the program did it) and no later than a busy machine
        can make it after `done` (a moment when it was seen done)."""
        alert, _ = wait_for("the alert", self.s.alert, timeout=seconds + LATE_ON_SCREEN + 5)
        seen = time.monotonic()
        self.assertGreaterEqual(seen - not_before, seconds, "the alert came early")
        self.assertLess(seen - done, seconds + LATE_ON_SCREEN, "the alert came late")
        return alert

    def alert_at_once(self, since):
        """Waits for the alert due at once; asserts it came no later than a
        busy machine can make it after `since`."""
        return self.alert_after(0, since, since)

    def assert_no_alert_for(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertIsNone(self.s.alert(), "no alert is due")
            time.sleep(0.1)

    def run_series_step(self, wid, timeout=15):
        """Start in idle: the setup, a series step and its report go over
        the wire."""
        n = len(self.s.host_frames())
        reports = len(self.ctrl("E6"))
        self.s.wait_usable(wid, START)
        self.s.click_client(wid, *START)
        wait_for("a series step's report", lambda: len(self.ctrl("E6")) > reports, timeout=timeout)
        host = self.s.host_frames()
        self.assertEqual(host[n][:2], "4C", "the setup first")
        self.assertTrue(host[n + 1].startswith("83 "), host[n + 1])

    def hang_up_during_a_motion(self, wid, button):
        """Starts a motion with `button` and pulls the device once it is
        acknowledged: the awaited report cannot be read, so the operator is
        told at once, and the program waits without a busy loop. Returns the
        alert."""
        s = self.s
        s.click_client(wid, *button)
        wait_for("the motion acknowledged", lambda: len(s.host_frames()) == 3 and len(self.ctrl("E4")) == 2,
                 timeout=10)
        hung_up = time.monotonic()
        s.sim_command("hangup")
        alert = self.alert_at_once(hung_up)
        share = cpu_share(s.app.pid, 3.0)
        self.assertLess(share, IDLE_CPU, "CPU with the device gone: %.1f %%" % (share * 100))
        return alert

    def back_after_reconnect(self, wid):
        """The device comes back (three frames went out before it went):
        "Test portu" identifies it, a series step runs, the window closes."""
        s = self.s
        s.sim_command("reconnect")
        wait_for("the device back", lambda: sum("linked as" in t for _, t in s.notes()) == 2, timeout=10)
        s.wait_usable(wid, TEST_PORT)
        s.click_client(wid, *TEST_PORT)
        wait_for("identified again", lambda: s.host_frames()[3:] == ["4A 00 00"], timeout=10)
        self.wait_closed(after=[t for t, n in s.notes() if "linked as" in n][-1])
        self.run_series_step(wid)
        self.finish(wid)

    def finish(self, wid):
        self.s.close_window(wid)
        self.assertEqual(self.s.app.wait(10), 0)

    # --- the controller never answers ---

    def test_no_reply_while_identifying_in_a_series_and_in_a_rotation(self):
        s = self.s
        start = time.monotonic()
        wid = self.launch("--no-reply", settings=params())
        self.assertEqual(self.wait_frames(1), ["4A 00 00"])
        sent = time.monotonic()
        # Identifying: nothing is usable, and six seconds on the timeout alert.
        self.assert_silent_click(wid, START)
        alert = self.alert_after(6, start, sent)
        self.assert_silent_click(wid, START, seconds=0.3)
        self.confirm(alert)
        closed = self.wait_closed()

        # Idle: Start sends the setup, which is not acknowledged either.
        clicked = self.click_when_usable(wid, START)
        self.assertEqual(self.wait_frames(2)[1], "4C 90 00")
        sent = time.monotonic()
        self.assert_silent_click(wid, START)  # a series runs: Start is not usable
        alert = self.alert_after(6, clicked, sent)
        self.assertEqual(len(s.host_frames()), 2, "no step without the acknowledgement")
        self.confirm(alert)
        closed = self.wait_closed(after=closed)

        # A rotation: confirming its alert sends the halt and leaves the link
        # open; the unanswered halt brings the alert back, in idle, and
        # confirming that one closes the link.
        clicked = self.click_when_usable(wid, ROTATE)
        self.assertEqual(self.wait_frames(3)[2], "4C 90 00")
        alert = self.alert_after(6, clicked, time.monotonic())
        confirmed = time.monotonic()
        self.confirm(alert)
        self.assertEqual(self.wait_frames(4)[3], "33 00 00")
        alert = self.alert_after(6, confirmed, time.monotonic())
        self.assertIsNone(self.closed_at(closed), "the link stayed open after the halt")
        self.confirm(alert)
        closed = self.wait_closed(after=closed)

        # The controller answers again: the port test and a series work.
        s.sim_command("fault no-reply off")
        self.click_when_usable(wid, TEST_PORT)
        wait_for("the identification", lambda: s.window("silnik krokowy"), timeout=10)
        self.assertEqual(s.host_frames()[4], "4A 00 00")
        self.run_series_step(wid)
        self.finish(wid)

    # --- the controller answers late ---

    def test_late_reply_withdraws_the_alert_and_the_operation_goes_on(self):
        s = self.s
        start = time.monotonic()
        wid = self.launch("--late", "7000", settings=params(photos=1))
        self.wait_frames(1)
        # Identifying: the alert after six seconds, gone with the late reply.
        self.alert_after(6, start, time.monotonic())
        wait_for("the late identification", lambda: s.window("silnik krokowy"), timeout=10)
        self.assertIsNone(s.alert(), "the late reply hides the alert")
        self.wait_closed()

        # A series: the setup's acknowledgement comes late too.
        clicked = self.click_when_usable(wid, START)
        self.wait_frames(2)
        self.alert_after(6, clicked, time.monotonic())
        s.sim_command("fault late off")  # the setup's reply is on its way already
        wait_for("the first step", lambda: len(s.host_frames()) == 3, timeout=10)
        self.assertIsNone(s.alert(), "the late acknowledgement hides the alert")
        setup, step = [t for t, _ in frames(s.trace_lines(), "host>")[1:3]]
        self.assertGreaterEqual(step - setup, 7.0, "the step waits for the late acknowledgement")
        self.assertEqual(s.host_frames()[1:], ["4C 90 00", "83 80 25"])
        # The one-photo series ends by itself, back in idle.
        self.wait_closed(after=self.ctrl("E4")[-1][0])
        self.assertEqual(len(self.ctrl("E6")), 1)
        self.run_series_step(wid)
        self.finish(wid)

    # --- the controller sends the wrong byte ---

    def test_wrong_acknowledgement_raises_the_link_error_alert(self):
        s = self.s
        wid = self.launch_identified("--wrong-reply", "0x55", settings=params(photos=1))
        clicked = self.click_when_usable(wid, START)
        self.wait_frames(2)
        alert = self.alert_at_once(clicked)
        g = s.geometry(alert)
        # Its text (three lines, one of them the error's name) is larger than
        # the two lines of the other alerts: the window has grown.
        self.assertGreater(g["HEIGHT"], 87)
        self.assertEqual(self.ctrl()[-1][1], "55")
        time.sleep(1.5)
        self.assertEqual(s.host_frames()[1:], ["4C 90 00"], "the host still waits for the acknowledgement")
        self.assertIsNotNone(s.alert())
        self.assert_silent_click(wid, START, seconds=0.3)
        self.confirm(alert)
        self.wait_closed(after=self.ctrl()[-1][0])
        s.sim_command("fault wrong-reply off")
        self.run_series_step(wid)
        self.finish(wid)

    # --- stray bytes ---

    def test_stray_bytes_alert_only_while_an_operation_runs(self):
        s = self.s
        wid = self.launch_identified("--time-scale", "0.1", settings=params(photos=4, pause=2))
        # A rotation stopped with the halt leaves the link open in idle:
        # bytes arrive, and stray ones are passed over without an alert.
        s.click_client(wid, *ROTATE)
        wait_for("the rotation acknowledged", lambda: len(s.host_frames()) == 3 and len(self.ctrl("E4")) == 2,
                 timeout=10)
        s.click_client(wid, *STOP)
        wait_for("the halt", lambda: s.host_frames()[-1] == "33 00 00", timeout=10)
        halt = frames(s.trace_lines(), "host>")[-1][0]
        s.sim_command("stray 0x55")  # during the stopping tail
        s.wait_usable(wid, START)
        s.sim_command("stray 0x55")  # in idle
        s.sim_command("manual left")
        wait_for("the bytes on the line", lambda: len(self.ctrl("55")) == 2 and self.ctrl("E1"), timeout=10)
        s.wait_taken()
        self.assert_no_alert_for(1.0)
        self.assertIsNone(self.closed_at(halt), "the link stayed open")

        # A series counting down takes a stray byte for an alert, and goes on.
        s.click_client(wid, *START)
        wait_for("the first report", lambda: len(self.ctrl("E6")) == 1, timeout=10)
        sent = time.monotonic()
        s.sim_command("stray 0x55")
        alert = self.alert_at_once(sent)
        g = s.geometry(alert)
        self.assertEqual((g["X"], g["Y"]), (309, 234))
        wait_for("the next step", lambda: len(s.host_frames()) == 7, timeout=10)
        assert_interval(self, self.ctrl("E6")[0][0], frames(s.trace_lines(), "host>")[-1][0], 2,
                        "the step after the report, the alert notwithstanding")
        self.assertEqual(s.host_frames()[4:], ["4C 90 00", "83 60 09", "83 60 09"])
        # Confirming aborts the series: the link closes, no step follows.
        self.confirm(alert)
        self.wait_closed()
        time.sleep(3)
        self.assertEqual(len(s.host_frames()), 7)
        self.run_series_step(wid)
        self.finish(wid)

    # --- the identification reply in pieces ---

    def test_split_identification_reply(self):
        s = self.s
        # Bytes five seconds apart: each comes within the timeout.
        start = time.monotonic()
        wid = self.launch("--split-identify", "5000", settings=params())
        seen_alert = False
        deadline = time.monotonic() + 20
        while not s.window("silnik krokowy") and time.monotonic() < deadline:
            seen_alert = seen_alert or bool(s.alert())
            self.assertEqual(len(s.host_frames()), 1)
            time.sleep(0.1)
        self.assertIsNotNone(s.window("silnik krokowy"), "identified")
        self.assertFalse(seen_alert, "no alert for gaps of 5 s")
        self.assertGreater(time.monotonic() - start, 9.5)
        self.assertEqual([f for _, f in self.ctrl()], ["C2", "01", "00"])
        self.wait_closed()

        # Gaps of 6.5 s in a port test: an alert after each six seconds,
        # withdrawn by the byte that follows; the reply is taken whole.
        s.sim_command("fault split-identify 6500")
        s.sim_command("serial 7")
        clicked = self.click_when_usable(wid, TEST_PORT)
        self.wait_frames(2)
        sent = time.monotonic()
        self.alert_after(6, clicked, sent)
        wait_for("the alert withdrawn", lambda: not s.alert(), timeout=10)
        # The first byte 6.5 s after the frame, the alert six seconds later.
        self.alert_after(6.5 + 6, clicked, sent)
        self.assertEqual(s.window("silnik krokowy")[1], "ROTOKAM v3.1     silnik krokowy    SN:   1")
        wait_for("identified with the new serial", lambda: s.window("SN:   7$"), timeout=10)
        self.assertIsNone(s.alert())
        self.assertEqual(s.host_frames(), ["4A 00 00", "4A 00 00"])
        self.finish(wid)

    # --- a flood of stray bytes ---

    def test_flood_of_stray_bytes(self):
        s = self.s
        wid = self.launch_identified("--time-scale", "0.1", settings=params(photos=4, pause=2))
        s.click_client(wid, *START)
        wait_for("the first report", lambda: len(self.ctrl("E6")) == 1, timeout=10)
        flooded = time.monotonic()
        s.sim_command("fault flood")
        self.alert_at_once(flooded)
        share = cpu_share(s.app.pid, 3.0)
        flood = sum(len(f.split()) for _, f in self.ctrl() if f.startswith("55"))
        self.assertGreater(flood, 2000, "the flood runs at the line's rate")
        self.assertLess(share, FLOOD_CPU, "CPU under a flood: %.0f %%" % (share * 100))
        self.assertIsNone(s.app.poll(), "still running")
        # The program still takes the operator's click: confirming aborts.
        before = time.monotonic()
        alert = s.alert()
        self.assertIsNotNone(alert)
        s.confirm_alert(alert[0])
        wait_for("the link closed after the click", lambda: self.closed_at(self.ctrl("E6")[0][0]), timeout=10)
        self.assertLess(time.monotonic() - before, LATE_ON_SCREEN, "the click is taken in the flood")
        s.sim_command("fault flood off")
        s.wait_usable(wid, START)
        self.assertIsNone(s.alert())
        self.run_series_step(wid)
        self.finish(wid)

    # --- the device disappears and comes back ---

    def test_hangup_during_the_countdown_and_back(self):
        s = self.s
        wid = self.launch_identified("--time-scale", "0.1", settings=params(photos=8, pause=2))
        clicked = time.monotonic()
        s.click_client(wid, *START)
        wait_for("the first report", lambda: len(self.ctrl("E6")) == 1, timeout=10)
        # The program takes the report a moment after the trace shows it on
        # the line; the line must not go before that.
        s.wait_taken()
        taken = time.monotonic()
        s.sim_command("hangup")
        share = cpu_share(s.app.pid, 3.0)
        self.assertLess(share, IDLE_CPU, "CPU with the device gone: %.1f %%" % (share * 100))
        # The next step is due two seconds after the report and cannot go
        # out; six seconds later the operator is told.
        alert = self.alert_after(2 + 6, clicked, taken)
        self.assertEqual(s.host_frames()[1:], ["4C 90 00", "83 B0 04"])
        self.confirm(alert)
        s.wait_usable(wid, START)  # the stopping tail is over
        share = cpu_share(s.app.pid, 3.0)
        self.assertLess(share, IDLE_CPU, "CPU in idle with the device gone: %.1f %%" % (share * 100))
        self.assertIsNone(s.alert())

        self.back_after_reconnect(wid)

    def test_hangup_during_a_rotation_and_back(self):
        s = self.s
        # Ten turns: two seconds, over before the device comes back.
        wid = self.launch_identified("--time-scale", "0.1", settings=params(turns=10, speed=10))
        alert = self.hang_up_during_a_motion(wid, ROTATE)
        self.assertEqual(s.host_frames()[1:], ["4C 90 00", "85 0A 00"])
        # Confirming stops the rotation: the halt cannot go out, and its
        # missing acknowledgement is reported six seconds later, in idle.
        confirmed = time.monotonic()
        self.confirm(alert)
        alert = self.alert_after(6, confirmed, time.monotonic())
        self.confirm(alert)
        self.back_after_reconnect(wid)

    def test_hangup_while_a_step_is_in_flight(self):
        s = self.s
        # A step of a whole turn at the slowest speed: two seconds.
        wid = self.launch_identified("--time-scale", "0.1", settings=params(photos=1, speed=1))
        # Confirming returns to idle, and once the device is back a port
        # test finds it and a series runs again.
        alert = self.hang_up_during_a_motion(wid, START)
        self.assertEqual(len(s.host_frames()), 3)
        self.confirm(alert)
        self.assertIsNone(s.alert())
        self.back_after_reconnect(wid)

    # --- a second program on the same port ---

    def test_second_rotokam_finds_the_port_taken(self):
        s = self.s
        wid = self.launch_identified("--time-scale", "0.1", settings=params(turns=100, speed=1))
        s.click_client(wid, *ROTATE)
        wait_for("the rotation acknowledged", lambda: len(s.host_frames()) == 3 and len(self.ctrl("E4")) == 2,
                 timeout=10)
        start = time.monotonic()
        second = s.spawn_rotokam()
        second_main, _ = wait_for("the second main window", lambda: s.window("^ROTOKAM", second.pid), timeout=20)
        alert, _ = wait_for("the second one's alert", lambda: s.alert(second.pid), timeout=10)
        self.assertGreaterEqual(time.monotonic() - start, 0.9)
        self.assertEqual(s.window("^ROTOKAM", second.pid)[1], "ROTOKAM v3.1    SN:   0", "not identified")
        self.assertIsNone(s.alert(s.app.pid), "the first program has no alert")
        self.assertEqual(len(s.host_frames()), 3, "the second program sent nothing")
        # The second one's alert closes with "Zamknij"; it stays without a device.
        s.confirm_alert(alert)
        wait_for("the alert to close", lambda: not s.alert(second.pid), timeout=10)
        self.assertIsNone(second.poll())
        s.close_window(second_main)  # it lies over the first one's window
        self.assertEqual(second.wait(10), 0)
        # The first one still drives the controller: the halt goes out and is
        # acknowledged, and no alert follows.
        s.click_client(wid, *STOP)
        wait_for("the halt", lambda: s.host_frames()[-1] == "33 00 00", timeout=10)
        wait_for("the halt's acknowledgement", lambda: len(self.ctrl("E4")) == 3, timeout=10)
        self.assert_no_alert_for(7.0)
        self.finish(wid)

    # --- the settings file when the save cannot finish ---

    def test_settings_survive_a_save_that_cannot_finish(self):
        s = self.s
        old = params(photos=4, pause=2)
        self.s.write_params(old)
        s.start_sim()
        # Files may grow to 16 bytes: enough for the port's lock file, not
        # for the nine lines of the settings.
        limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (16, 16))  # noqa: E731
        s.start_rotokam(preexec_fn=limit)
        wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"), timeout=10)
        s.pick(wid, *PHOTOS, "8")  # the settings now differ from the file's
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0, "a failed save ends the program normally")
        self.assertEqual(self.s.read_params(), old)
        self.assertEqual(sorted(os.listdir(s.home)), ["params.rs"], "no temporary file is left")

        # Without the limit the same choice is saved.
        s.start_rotokam()
        wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"), timeout=10)
        s.pick(wid, *PHOTOS, "8")
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)
        self.assertEqual(self.s.read_params(), params(photos=8, pause=2))

    def test_settings_survive_a_kill_at_any_moment_of_the_close(self):
        s = self.s
        s.start_sim()
        # The program loads `new` and saves it at its close; the file holds
        # `old` meanwhile. Killed at any moment, the file is one or the other.
        old, new = params(photos=4, pause=2), params(photos=8, pause=5)
        outcomes = []
        # The save follows the close request within milliseconds; the last
        # kill comes once the new file is in place, whatever time the
        # program took.
        for delay in (0.0, 0.0005, 0.001, 0.0015, 0.002, 0.0025, 0.003, 0.004, 0.005, 0.007, 0.01, 0.02, None):
            self.s.write_params(new)
            s.start_rotokam()
            wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"), timeout=20)
            self.s.write_params(old)
            s.close_window(wid)
            if delay is None:
                wait_for("the new file", lambda: self.s.read_params() == new, timeout=10, step=0.001)
            else:
                time.sleep(delay)
            s.app.send_signal(signal.SIGKILL)
            s.app.wait(10)
            content = self.s.read_params()
            self.assertIn(content, (old, new), "killed %s s into the close" % delay)
            outcomes.append(content == new)
            for leftover in glob.glob(os.path.join(s.home, "params.rs.*")):
                os.unlink(leftover)  # a temporary file of a save cut short
            wait_for("the window gone", lambda: not s.window("^ROTOKAM"), timeout=10)
        # The delays reach from before the save to after it.
        self.assertIn(False, outcomes, "some kill came before the new file was in place")
        self.assertTrue(outcomes[-1], "killed once saved: the new file")


if __name__ == "__main__":
    unittest.main(verbosity=2)
