#!/usr/bin/env python3
"""End to end: ROTOKAM among the user's own files. A help text that is a
named pipe does not stop the program (nor the series it runs); the help
documents open from a folder whose name is not valid UTF-8, and the settings
are kept there; settings that another program holds under a lease are never
written over, and a save that such a lease holds up past two seconds says
so; a save that waits for another save's lock does so with the window gone
from the screen, on X11 and on Wayland."""
import fcntl
import os
import signal
import stat
import unittest

from harness import Session, assert_steps_after_reports, frames, held_under_a_lease, wait_for
import test_wayland

START = (336 + 37, 40 + 12)
MENU_HELP = 60


class UserFiles(unittest.TestCase):
    def setUp(self):
        self.s = Session()

    def tearDown(self):
        self.s.close()

    def said_of_params(self):
        """The lines ROTOKAM wrote on standard error about params.rs."""
        with open(os.path.join(self.s.dir, "rotokam.log")) as f:
            return [line for line in f.read().splitlines() if "params.rs" in line]

    @staticmethod
    def handed(folder):
        """The arguments the openers wrote into `folder` so far."""
        out = set()
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                out.add(f.read())
        return out

    def test_a_named_pipe_as_help_text_stops_nothing(self):
        s = self.s
        # Four photos, a pause of one second.
        s.write_params(b"1\r\n4\r\n1\r\n0\r\n0\r\n1\r\n1\r\n0\r\n10\r\n")
        os.mkfifo(os.path.join(s.home, "pomoc.txt"))
        s.start_sim("--time-scale", "0.1")
        s.start_rotokam()
        wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"))
        s.click_client(wid, *START)
        wait_for("the first step", lambda: len(s.host_frames()) == 3, timeout=10)
        s.click_menu(wid, MENU_HELP)
        # The series goes on to its end, each step a second after the
        # previous report, as if the menu had not been touched.
        wait_for("the end of the series", lambda: len(s.host_frames()) == 6, timeout=30)
        lines = s.trace_lines()
        reports = [t for t, f in frames(lines, "ctrl<") if f == "E6"]
        steps = [t for t, f in frames(lines, "host>")[3:]]
        assert_steps_after_reports(self, reports, steps, 1)
        self.assertIsNone(s.window("^Pomoc$"), "a pipe is no help text")
        self.assertTrue(stat.S_ISFIFO(os.stat(os.path.join(s.home, "pomoc.txt")).st_mode))
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)

    def test_documents_and_settings_in_a_folder_whose_name_is_not_utf8(self):
        s = self.s
        home = os.path.join(os.fsencode(s.dir), b"zdj\xeacia")  # "zdjęcia" in code page 1250
        os.mkdir(home)
        for name in (b"pomoc.rtf", b"pomoc.pdf"):
            with open(os.path.join(home, name), "wb") as f:
                f.write(b"x")
        # The desktop's opener, played by a script that keeps its arguments'
        # exact bytes.
        bin_dir = os.path.join(s.dir, "bin")
        os.mkdir(bin_dir)
        opened = os.path.join(s.dir, "opened")
        os.mkdir(opened)
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s" "$1" > "%s/$$"\n' % opened)
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        s.env["PATH"] = bin_dir + ":" + s.env["PATH"]
        s.home = home
        s.start_sim("--time-scale", "0.1")
        s.start_rotokam()
        wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"))
        s.click_menu(wid, MENU_HELP)
        # Each opener writes its argument: both have, once both files hold
        # what they are to hold.
        expected = {os.path.join(home, b"pomoc.rtf"), os.path.join(home, b"pomoc.pdf")}
        wait_for("both documents handed to the opener", lambda: self.handed(opened) == expected, timeout=10)
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)
        with open(os.path.join(home, b"params.rs"), "rb") as f:
            self.assertEqual(f.read().split(b"\r\n")[0], b"1")

    def test_settings_under_a_lease_not_given_back_in_time_give_the_defaults_and_are_never_written_over(self):
        s = self.s
        # COM2 and a pause of 5 s, in a file that another program (Samba, say)
        # holds under a lease when ROTOKAM starts, and gives back only later.
        old = b"2\r\n4\r\n1\r\n0\r\n0\r\n1\r\n5\r\n0\r\n10\r\n"
        s.write_params(old)
        path = os.path.join(s.home, "params.rs")
        with held_under_a_lease(self, path, fcntl.F_WRLCK) as told:
            s.start_sim("--time-scale", "0.1")
            s.start_rotokam()
            # The defaults: the controller on COM1 is found.
            wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"), timeout=15)
            self.assertTrue(told, "ROTOKAM asked for the lease")
        # The file is free by the end: ROTOKAM still leaves it as it is.
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)
        self.assertEqual(s.read_params(), old)
        self.assertEqual(self.said_of_params(),
                         ["rotokam: %s could not be read (held by another program (a lease) that did not give it "
                          "back): what was not read takes the defaults, and the file is left as it is" % path])

    def test_a_save_held_up_by_a_lease_past_two_seconds_says_so_and_the_program_ends(self):
        s = self.s
        # Read at start; at the end another program (Samba, say) holds the
        # file under a lease and never gives it back.
        old = b"1\r\n4\r\n1\r\n0\r\n0\r\n1\r\n5\r\n0\r\n10\r\n"
        s.write_params(old)
        path = os.path.join(s.home, "params.rs")
        s.start_sim("--time-scale", "0.1")
        s.start_rotokam()
        wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"), timeout=15)
        with held_under_a_lease(self, path, fcntl.F_RDLCK) as told:
            s.close_window(wid)
            self.assertEqual(s.app.wait(10), 0)
            self.assertTrue(told, "ROTOKAM asked for the lease")
        self.assertEqual(s.read_params(), old)
        self.assertEqual(self.said_of_params(),
                         ["rotokam: %s is not saved: another program (a file server such as Samba) holds it under a "
                          "lease and did not give it back within two seconds. Close the file where it is open over "
                          "the network." % path])

    def test_a_save_that_waits_for_another_saves_lock_does_so_with_the_window_gone(self):
        s = self.s
        # Turns 6 are not in the list: the window shows 0, and saves it.
        s.write_params(b"1\r\n4\r\n1\r\n0\r\n0\r\n6\r\n1\r\n0\r\n10\r\n")
        s.start_sim("--time-scale", "0.1")
        s.start_rotokam()
        wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"), timeout=15)
        # Another ROTOKAM's save, ended by the same logout, holds the lock.
        other = os.open(os.path.join(s.home, "params.rs"), os.O_RDONLY)
        try:
            fcntl.flock(other, fcntl.LOCK_EX)
            s.close_window(wid)
            wait_for("the window to go", lambda: s.window("ROTOKAM") is None, timeout=10)
            self.assertIsNone(s.app.poll(), "the save still waits for the lock")
        finally:
            os.close(other)
        self.assertEqual(s.app.wait(10), 0)
        self.assertEqual(s.read_params(), b"1\r\n4\r\n1\r\n0\r\n0\r\n0\r\n1\r\n0\r\n10\r\n")


class UserFilesOnWayland(test_wayland.Wayland):
    """On a headless compositor, run as an unprivileged user: a window hidden
    outside the message loop goes only when the program hands the display
    its requests."""

    def test_a_save_that_waits_for_another_saves_lock_does_so_with_the_window_gone(self):
        self.start_compositor()
        params = os.path.join(self.home, "params.rs")
        with open(params, "wb") as f:
            f.write(b"1\r\n4\r\n1\r\n0\r\n0\r\n6\r\n1\r\n0\r\n10\r\n")
        os.chown(params, self.user.pw_uid, self.user.pw_gid)
        app = self.spawn([self.program], dict(self.env, QT_QPA_PLATFORM="wayland"),
                         os.path.join(self.dir, "rotokam.log"))
        # No device on COM1: the main window, and a second later the alert.
        wait_for("the main window and the alert",
                 lambda: [t for t, _ in self.windows()] == ["ROTOKAM v3.1    SN:   0", "Informacja"], timeout=15)
        other = os.open(params, os.O_RDONLY)
        try:
            fcntl.flock(other, fcntl.LOCK_EX)
            # The end of the session ends ROTOKAM as its close box does.
            app.send_signal(signal.SIGTERM)
            wait_for("the windows to go", lambda: self.windows() == [], timeout=10)
            self.assertIsNone(app.poll(), "the save still waits for the lock")
        finally:
            os.close(other)
        self.assertEqual(app.wait(10), 0)
        with open(params, "rb") as f:
            self.assertEqual(f.read(), b"1\r\n4\r\n1\r\n0\r\n0\r\n0\r\n1\r\n0\r\n10\r\n")


def load_tests(loader, tests, pattern):
    # Of the Wayland case class, only the case of this file.
    suite = loader.loadTestsFromTestCase(UserFiles)
    suite.addTest(UserFilesOnWayland("test_a_save_that_waits_for_another_saves_lock_does_so_with_the_window_gone"))
    return suite


if __name__ == "__main__":
    unittest.main(verbosity=2)
