#!/usr/bin/env python3
"""End to end: no entries in the port folder, and the COM names go to the
computer's own ports. The device tree is the test's own: four legacy ports
that the kernel lists without a UART, and the simulator's pseudo-terminal as
the only USB adapter, by a stable name in dev/serial/by-id. ROTOKAM (its
build for such trees) identifies the controller on its default port, COM1;
the adapter is pulled out and "Test portu" says why nothing is there; it is
plugged in again and "Test portu" finds it."""
import os
import unittest

from harness import BUILD, ROTOKAM_DEVICE_TREE_TEST, Session, wait_for

TEST_PORT = (336 + 37, 8 + 12)
STABLE_NAME = "usb-ROTOKAM_Simulated_Turntable_0001-if00-port0"


class PortsWithoutEntriesTest(unittest.TestCase):
    def setUp(self):
        self.s = Session()
        self.tree = os.path.join(self.s.dir, "devices")
        self.by_id = os.path.join(self.tree, "dev", "serial", "by-id")
        os.makedirs(self.by_id)
        for n in range(4):
            open(os.path.join(self.tree, "dev", "ttyS%d" % n), "w").close()
            sysfs = os.path.join(self.tree, "sys", "class", "tty", "ttyS%d" % n)
            os.makedirs(sysfs)
            with open(os.path.join(sysfs, "type"), "w") as f:
                f.write("0\n")
        # The simulator links its pseudo-terminal into a folder of its own,
        # which ROTOKAM never looks at; the test gives it the adapter's name.
        self.sim_links = os.path.join(self.s.dir, "sim-links")

    def tearDown(self):
        self.s.close()

    def plug_in(self):
        pty = os.readlink(os.path.join(self.sim_links, "COM1"))
        os.symlink(pty, os.path.join(self.by_id, STABLE_NAME))
        return pty

    def stderr_lines(self):
        with open(os.path.join(self.s.dir, "rotokam.log"), encoding="utf-8") as f:
            return [line for line in f.read().splitlines() if line.startswith("rotokam: ")]

    def test_the_only_adapter_is_com1_and_is_found_again_after_it_was_pulled_out(self):
        s = self.s
        ports = os.path.join(s.config, "rotokam", "ports")
        s.start_sim("--ports-dir", self.sim_links)
        self.plug_in()
        self.assertFalse(os.path.exists(ports), "no port folder, so no entries")
        s.start_rotokam(program=ROTOKAM_DEVICE_TREE_TEST, env={"ROTOKAM_TEST_DEVICE_TREE": self.tree})
        wid, name = wait_for("the identified main window", lambda: s.window("silnik krokowy"))
        self.assertEqual(s.host_frames(), ["4A 00 00"])
        wait_for("the port closed", lambda: s.notes()[-1][1] == "host closed the port", timeout=10)

        # The adapter is pulled out: its pseudo-terminal and its stable name
        # go, as udev removes them.
        s.sim_command("hangup")
        wait_for("the hang-up", lambda: any(t.startswith("hang-up") for _, t in s.notes()), timeout=10)
        os.remove(os.path.join(self.by_id, STABLE_NAME))
        s.click_client(wid, *TEST_PORT)
        alert, _ = wait_for("the no-device alert", s.alert, timeout=10)
        s.screenshot(os.path.join(BUILD, "e2e-ports-adapter-pulled-out.png"))
        self.assertEqual(self.stderr_lines(), [
            "rotokam: Serial port COM1: no such port on this computer",
            "rotokam: COM1 names no port: the port folder %s has no entry COM1, and this computer has no serial "
            "port for it: no built-in port with a UART, no USB serial adapter plugged in. Without an entry, COM1 "
            "to COM8 go in order to the built-in ports that have a UART, then to the USB serial adapters plugged "
            "in." % ports,
            "rotokam: Plug the adapter in and press Test portu, or make COM1 point to a device: "
            "\"rotokam-ports link COM1 DEVICE\" (\"rotokam-ports list\" shows every COM name and its device)."])
        s.confirm_alert(alert)
        wait_for("the alert to close", lambda: not s.alert(), timeout=10)

        # Plugged in again, as another kind of motor: "Test portu" finds it
        # on COM1 and asks it afresh.
        s.sim_command("motor dc")
        s.sim_command("serial 7")
        s.sim_command("reconnect")
        wait_for("the simulator back", lambda: sum("linked as" in t for _, t in s.notes()) == 2, timeout=10)
        self.plug_in()
        s.click_client(wid, *TEST_PORT)
        wait_for("identified again", lambda: s.window("silnik DC"), timeout=10)
        self.assertEqual(s.host_frames(), ["4A 00 00", "4A 00 00"])
        self.assertEqual(s.window("^ROTOKAM")[1], "ROTOKAM v3.1     silnik DC    SN:   7")
        self.assertIsNone(s.alert())
        s.screenshot(os.path.join(BUILD, "e2e-ports-adapter-back.png"))
        self.assertEqual(len(self.stderr_lines()), 3, "nothing more went wrong")

        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
