#!/usr/bin/env python3
"""End to end: ROTOKAM among the user's own files. A help text that is a
named pipe does not stop the program (nor the series it runs); the help
documents open from a folder whose name is not valid UTF-8, and the settings
are kept there."""
import os
import stat
import unittest

from harness import Session, assert_steps_after_reports, frames, wait_for

START = (336 + 37, 40 + 12)
MENU_HELP = 60


class UserFiles(unittest.TestCase):
    def setUp(self):
        self.s = Session()

    def tearDown(self):
        self.s.close()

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
