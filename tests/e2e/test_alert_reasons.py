#!/usr/bin/env python3
"""End to end: the alert says why, in Polish, under its own text, as a
screen reader reads it (AT-SPI) and as the screenshots show it. ROTOKAM runs
as an ordinary user (nobody, when the tests run as root), with a desktop
session of that user's:

- the user is not in the group dialout, which the port belongs to;
- another program holds the port: the alert names it, and once it has
  ended, Test portu finds the turntable;
- COM1 is kept for an adapter that is not plugged in, while another
  adapter is COM2;
- COM1 is an entry that leads nowhere: standard error says why in Polish
  on a Polish desktop and in English elsewhere, the window in Polish
  always;
- another program holds the settings file under a lease at start: the
  window says that it could not be read, and that the settings of this run
  will not be saved."""
import errno
import fcntl
import grp
import os
import pwd
import shutil
import subprocess
import sys
import unittest

from harness import (BUILD, ROTOKAM, ROTOKAM_DEVICE_TREE_TEST, AccessibilityBus, Session, as_user, held_under_a_lease,
                     unwrapped, wait_for)

TEST_PORT = (336 + 37, 8 + 12)
NO_DEVICE = "Nie wykryto urządzenia."
TURNTABLE = "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"


class AlertReasons(unittest.TestCase):
    def setUp(self):
        if "ASAN_OPTIONS" in os.environ:
            # The sanitizer build's suppressions and reports lie in the
            # checkout, which the ordinary user may not reach; the same
            # alerts run under the sanitizers in the unit tests.
            self.skipTest("runs ROTOKAM as another user, who may not reach the sanitizer's files")
        self.s = s = Session()
        self.user = pwd.getpwnam("nobody") if os.getuid() == 0 else pwd.getpwuid(os.getuid())
        self.become = as_user(self.user)
        # The user reaches the scratch folder, and owns the home folder, the
        # configuration and the session's runtime folder.
        os.chmod(s.dir, 0o755)
        for folder in (s.home, s.config, s.env["XDG_RUNTIME_DIR"]):
            os.chown(folder, self.user.pw_uid, self.user.pw_gid)
        self.ports = os.path.join(s.config, "rotokam", "ports")
        self.user_env = dict(s.env, HOME=s.home, USER=self.user.pw_name)
        self.bus = AccessibilityBus(self.user, self.user_env)
        # The user may not enter the checkout (a clone in root's home, say):
        # the programs, with the message catalogue they find beside them,
        # are copied where the user reaches them.
        self.bin = os.path.join(s.dir, "bin")
        os.makedirs(self.bin)
        for program in (ROTOKAM, ROTOKAM_DEVICE_TREE_TEST):
            shutil.copy2(program, self.bin)
        shutil.copytree(os.path.join(BUILD, "locale"), os.path.join(self.bin, "locale"))

    def tearDown(self):
        self.bus.close()
        self.s.close()

    def start(self, program=ROTOKAM, **env):
        """ROTOKAM (its copy), as the user, on the user's accessibility bus."""
        self.s.start_rotokam(preexec_fn=self.become, env=dict(self.user_env, **self.bus.env, **env),
                             program=os.path.join(self.bin, os.path.basename(program)))

    def read_alert(self, text, reason, shot):
        """The alert shown, with `text` over `reason`, read as a screen reader
        reads it; a screenshot of it in the build folder."""
        s = self.s
        wait_for("the alert", s.alert, timeout=20)
        alert = {}

        def read():
            for window in self.bus.windows(s.app.pid):
                if window["title"] == "Informacja" and any(window["labels"]):
                    alert.update(window)
                    return True
            return False
        wait_for("the alert over the accessibility bus", read, timeout=20)
        labels = [label for label in alert["labels"] if label]
        self.assertEqual(labels[0], text)
        self.assertEqual(len(labels), 2, labels)
        self.assertEqual(unwrapped(labels[1], reason), reason)
        self.assertEqual(alert["buttons"], {"Zamknij": True})
        s.screenshot(os.path.join(BUILD, "e2e-reason-%s.png" % shot))

    def stderr_lines(self):
        try:
            with open(os.path.join(self.s.dir, "rotokam.log"), encoding="utf-8") as f:
                return [line for line in f.read().splitlines() if line.startswith("rotokam: ")]
        except FileNotFoundError:
            return []

    def start_sim(self, group=None, mode=0o666):
        """The simulator on COM1; its pseudo-terminal given to `group`, when
        given, with the mode."""
        self.s.start_sim()
        pty = os.readlink(os.path.join(self.ports, "COM1"))
        if group:
            os.chown(pty, -1, grp.getgrnam(group).gr_gid)
        os.chmod(pty, mode)
        return pty

    def end(self):
        """Closes the alert with its button, then ROTOKAM."""
        s = self.s
        s.confirm_alert(s.alert()[0])
        wait_for("the alert to close", lambda: not s.alert(), timeout=10)
        wid, _ = s.window("^ROTOKAM")
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)

    def test_the_user_is_not_in_the_group_dialout(self):
        if os.getuid() != 0:
            self.skipTest("needs root, to give the port to the group dialout and run ROTOKAM as another user")
        pty = self.start_sim("dialout", 0o660)
        self.start()
        self.read_alert(NO_DEVICE,
                        "COM1 to %s: brak uprawnień. Dodaj swoje konto do grupy dialout (sudo usermod -aG dialout "
                        "%s), wyloguj się i zaloguj ponownie." % (pty, self.user.pw_name), "dialout")
        self.end()

    def test_a_port_that_another_program_holds(self):
        s = self.s
        pty = self.start_sim()
        # A tethering program of the photographer's has the port, exclusively.
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, os, sys, termios\n"
             "open('/proc/self/comm', 'w').write('tethering')\n"
             "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
             "fcntl.flock(fd, fcntl.LOCK_EX)\n"
             "fcntl.ioctl(fd, termios.TIOCEXCL)\n"
             "print('held', flush=True)\n"
             "sys.stdin.read()\n", pty],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        s._others.append(holder)
        self.assertEqual(holder.stdout.readline(), "held\n")
        self.start()
        self.read_alert(NO_DEVICE,
                        "COM1 to %s, zajęty przez inny program: proces %d (tethering). Zamknij ten program i "
                        "naciśnij „Test portu”." % (pty, holder.pid), "held")
        # As the alert says: the program closed, Test portu finds the
        # turntable.
        holder.stdin.close()
        self.assertEqual(holder.wait(10), 0)
        s.confirm_alert(s.alert()[0])
        wait_for("the alert to close", lambda: not s.alert(), timeout=10)
        wid, _ = s.window("^ROTOKAM")
        s.click_client(wid, *TEST_PORT)
        wait_for("the turntable identified", lambda: s.window("silnik krokowy"), timeout=10)
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)

    def test_a_kept_adapter_that_is_not_plugged_in(self):
        s = self.s
        # The computer's ports are the test's: another adapter is plugged in,
        # the simulator's pseudo-terminal by a stable name, and takes COM2.
        tree = os.path.join(s.dir, "devices")
        by_id = os.path.join(tree, "dev", "serial", "by-id")
        os.makedirs(by_id)
        sim_links = os.path.join(s.dir, "sim-links")
        s.start_sim("--ports-dir", sim_links)
        os.symlink(os.readlink(os.path.join(sim_links, "COM1")), os.path.join(by_id, "usb-1a86_USB_Serial-if00-port0"))
        # COM1 found the turntable on its adapter, which is not plugged in.
        recorded = os.path.join(self.ports, "recorded")
        os.makedirs(recorded)
        os.symlink(os.path.join(by_id, TURNTABLE), os.path.join(recorded, "COM1"))
        self.start(ROTOKAM_DEVICE_TREE_TEST, ROTOKAM_TEST_DEVICE_TREE=tree)
        self.read_alert(NO_DEVICE,
                        "COM1 jest przypisany do adaptera %s, który nie jest podłączony. Podłącz go i naciśnij "
                        "„Test portu”. Możesz też wybrać COM2 z listy Port." % os.path.join(by_id, TURNTABLE),
                        "kept-adapter-away")
        self.end()

    def test_an_entry_that_leads_nowhere_in_the_users_language(self):
        os.makedirs(self.ports)
        target = "/dev/serial/by-id/" + TURNTABLE
        os.symlink(target, os.path.join(self.ports, "COM1"))
        entry = os.path.join(self.ports, "COM1")
        reason = ("COM1 prowadzi do %s, a tego nie ma: adapter nie jest podłączony albo dowiązanie wskazuje "
                  "niewłaściwe urządzenie. Podłącz adapter i naciśnij „Test portu”." % target)
        said = {
            "pl_PL.UTF-8": [
                "rotokam: Port szeregowy COM1 (%s): nie można otworzyć: %s" % (entry, _strerror(errno.ENOENT, "pl_PL.UTF-8")),
                "rotokam: COM1 to wpis COM1 w folderze portów %s, dowiązanie do %s." % (self.ports, target),
                "rotokam: Dowiązanie prowadzi do %s, a tego nie ma: adapter nie jest podłączony albo dowiązanie "
                "wskazuje niewłaściwe urządzenie (\"rotokam-ports list\" pokazuje podłączone adaptery)." % target],
            "C.UTF-8": [
                "rotokam: Serial port COM1 (%s): cannot open: No such file or directory" % entry,
                "rotokam: COM1 is the entry COM1 of the port folder %s, a link to %s." % (self.ports, target),
                "rotokam: The link leads to %s, which does not exist: the adapter is not plugged in, or the link "
                "names the wrong device (\"rotokam-ports list\" shows the adapters plugged in)." % target],
        }
        for language, lines in said.items():
            with self.subTest(language=language):
                before = len(self.stderr_lines())
                self.start(LANG=language)
                self.read_alert(NO_DEVICE, reason, "entry-leads-nowhere-" + language.split("_")[0].split(".")[0])
                self.assertEqual(self.stderr_lines()[before:], lines)
                self.end()

    def test_settings_held_under_a_lease_at_start(self):
        s = self.s
        old = b"2\r\n4\r\n1\r\n0\r\n0\r\n1\r\n5\r\n0\r\n10\r\n"
        s.write_params(old)
        path = os.path.join(s.home, "params.rs")
        os.chown(path, self.user.pw_uid, self.user.pw_gid)
        self.start_sim()
        # Another program (Samba, say) holds the file under a lease, and
        # gives it back only after ROTOKAM has given up on it.
        with held_under_a_lease(self, path, fcntl.F_WRLCK) as told:
            self.start()
            # The controller is found on COM1 all the same, the default.
            wait_for("the identified main window", lambda: s.window("silnik krokowy"), timeout=20)
            self.read_alert("Nie można odczytać ustawień.",
                            "%s: trzyma go inny program (dzierżawa), który go nie oddał. Ustawienia z tego "
                            "uruchomienia nie zostaną zapisane przy zamknięciu, aby plik pozostał bez zmian." % path,
                            "settings-under-a-lease")
            self.assertTrue(told, "ROTOKAM asked for the lease")
        self.end()
        self.assertEqual(s.read_params(), old, "the file is left as it was")


def _strerror(number, language):
    """What the system calls an error in `language`."""
    return subprocess.run([sys.executable, "-c", "import locale, os, sys; locale.setlocale(locale.LC_ALL, '');"
                           "print(os.strerror(int(sys.argv[1])))", str(number)],
                          env=dict(os.environ, LANG=language, LC_ALL=language), capture_output=True, text=True,
                          check=True).stdout.strip()


if __name__ == "__main__":
    unittest.main(verbosity=2)
