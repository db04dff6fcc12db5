#!/usr/bin/env python3
"""End to end: no entries in the port folder, and the COM names go to the
computer's own ports. The device tree is the test's own: four legacy ports
that the kernel lists without a UART, and the simulators' pseudo-terminals as
USB adapters, by stable names in dev/serial/by-id. ROTOKAM (its build for
such trees) identifies the controller on its default port, COM1.

- An adapter without a stable name of its own is not recorded, which ROTOKAM
  says; it is pulled out and "Test portu" says why nothing is there; it is plugged in again and "Test portu" finds
  it.
- An adapter with a serial number of its own: the name that found the
  turntable on it is recorded and stays with it. A board whose name sorts
  first is plugged in, and the next start finds the turntable on COM1 again
  without a byte to the board; the turntable's adapter is pulled out, and
  the alert's reason names the adapter COM1 is kept for, the board's name
  and how to free COM1.
- An adapter without a serial number is kept by its USB socket and its
  model. An Arduino board without a serial number in that socket is never
  opened as COM1 (opening would reset it): the alert's reason says that
  another device is in the socket; with the adapter in another socket, it
  says where; plugged back into its socket, the adapter is COM1 again. The
  simulator started with its defaults links COM1 in the port folder: while
  it runs, COM1 is the simulator; once it has quit, COM1 is the turntable
  again."""
import os
import shutil
import subprocess
import unittest

from harness import BUILD, ROTOKAM_DEVICE_TREE_TEST, SIM, Session, frames, wait_for

TEST_PORT = (336 + 37, 8 + 12)
STABLE_NAME = "usb-ROTOKAM_Simulated_Turntable_0001-if00-port0"


class PortsWithoutEntriesTest(unittest.TestCase):
    def setUp(self):
        self.s = Session()
        self.tree = os.path.join(self.s.dir, "devices")
        self.by_id = os.path.join(self.tree, "dev", "serial", "by-id")
        self.dev_char = os.path.join(self.tree, "sys", "dev", "char")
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

    def usb_adapter(self, kernel, by_id, serial, socket, pty, model=("0403", "6001", "FT232R USB UART")):
        """Plugs in a USB adapter as udev and sysfs show it: the device
        `kernel` (a link to the simulator's pseudo-terminal), its by-id and
        by-path names, its USB device of the model (vendor and product id,
        product string) with the serial number (none when empty), and its
        device number in sys/dev/char."""
        dev = os.path.join(self.tree, "dev")
        usb = os.path.join(self.tree, "sys", "devices", "usb1", socket)
        os.makedirs(os.path.join(usb, socket + ":1.0", kernel))
        for name, value in (("idVendor", model[0]), ("idProduct", model[1]), ("product", model[2]),
                            ("serial", serial)):
            if value:
                with open(os.path.join(usb, name), "w") as f:
                    f.write(value + "\n")
        tty = os.path.join(self.tree, "sys", "class", "tty", kernel)
        os.makedirs(tty)
        os.symlink("../../../devices/usb1/%s/%s:1.0/%s" % (socket, socket, kernel), os.path.join(tty, "device"))
        number = os.stat(pty).st_rdev
        os.makedirs(self.dev_char, exist_ok=True)
        os.symlink("../../class/tty/" + kernel,
                   os.path.join(self.dev_char, "%d:%d" % (os.major(number), os.minor(number))))
        os.symlink(pty, os.path.join(dev, kernel))
        os.makedirs(os.path.join(dev, "serial", "by-path"), exist_ok=True)
        os.symlink("../../" + kernel, self.socket(socket))
        os.symlink("../../" + kernel, os.path.join(self.by_id, by_id))

    def socket(self, socket):
        """The by-path name of the USB socket `socket` ("1-2")."""
        return os.path.join(self.tree, "dev", "serial", "by-path", "pci-0000:00:14.0-usb-0:%s:1.0-port0" % socket[2:])

    def unplug(self, kernel):
        """Pulls the adapter `kernel` out: its device, udev's links and what
        sysfs showed of it go."""
        dev = os.path.join(self.tree, "dev")
        for folder in (self.by_id, os.path.join(dev, "serial", "by-path"), self.dev_char):
            for name in os.listdir(folder):
                if os.path.basename(os.readlink(os.path.join(folder, name))) == kernel:
                    os.remove(os.path.join(folder, name))
        tty = os.path.join(self.tree, "sys", "class", "tty", kernel)
        shutil.rmtree(os.path.dirname(os.path.dirname(os.path.realpath(os.path.join(tty, "device")))))
        shutil.rmtree(tty)
        os.remove(os.path.join(dev, kernel))

    def start_board(self):
        """A board, as another simulator with a trace of its own on a
        pseudo-terminal of its own: the trace's path and the terminal."""
        trace = os.path.join(self.s.dir, "board-trace.txt")
        links = os.path.join(self.s.dir, "board-links")
        board = subprocess.Popen([SIM, "--port", "COM1", "--ports-dir", links, "--trace", trace],
                                 env=self.s.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        self.s._others.append(board)
        self.assertIn("COM1 ->", board.stdout.readline())
        return trace, os.readlink(os.path.join(links, "COM1"))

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
        # There is no USB device in sysfs to tell whether its stable name is
        # its own: the name is not recorded, moves on, and ROTOKAM says so.
        opened = "rotokam: COM1 opened: %s, the adapter %s that COM1 falls to without an entry." % (
            os.path.realpath(os.path.join(self.by_id, STABLE_NAME)), os.path.join(self.by_id, STABLE_NAME))
        not_kept = (
            "rotokam: COM1 has found the turntable on the adapter %s, but is not kept for it: it has no name that "
            "stays with it, neither a /dev/serial/by-id name of its own nor a USB socket's /dev/serial/by-path name. "
            "COM1 goes to the computer's ports in order, and may name another adapter: a udev rule can give the "
            "adapter a name of its own (see the example 99-rotokam.rules), and \"rotokam-ports link COM1 "
            "/dev/rotokam\" keeps COM1 for it." % os.path.join(self.by_id, STABLE_NAME))
        self.assertEqual(self.stderr_lines(), [opened, not_kept])
        self.assertFalse(os.path.exists(os.path.join(ports, "recorded")))

        # The adapter is pulled out: its pseudo-terminal and its stable name
        # go, as udev removes them.
        s.sim_command("hangup")
        wait_for("the hang-up", lambda: any(t.startswith("hang-up") for _, t in s.notes()), timeout=10)
        os.remove(os.path.join(self.by_id, STABLE_NAME))
        s.click_client(wid, *TEST_PORT)
        alert, _ = wait_for("the no-device alert", s.alert, timeout=10)
        s.screenshot(os.path.join(BUILD, "e2e-ports-adapter-pulled-out.png"))
        self.assertEqual(self.stderr_lines(), [
            opened, not_kept,
            "rotokam: Serial port COM1: no such port on this computer",
            "rotokam: COM1 names no port: the port folder %s has no entry COM1, and this computer has no serial "
            "port for it: no built-in port with a UART, no USB serial adapter plugged in. Without an entry, COM1 "
            "to COM8 go in order to the built-in ports that have a UART (never the kernel's console), then to the "
            "USB serial adapters plugged in; a name that has found the turntable on an adapter is then recorded "
            "as an entry, and stays with that adapter." % ports,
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
        pty = self.plug_in()
        s.click_client(wid, *TEST_PORT)
        wait_for("identified again", lambda: s.window("silnik DC"), timeout=10)
        self.assertEqual(s.host_frames(), ["4A 00 00", "4A 00 00"])
        self.assertEqual(s.window("^ROTOKAM")[1], "ROTOKAM v3.1     silnik DC    SN:   7")
        self.assertIsNone(s.alert())
        s.screenshot(os.path.join(BUILD, "e2e-ports-adapter-back.png"))
        self.assertEqual(self.stderr_lines()[5:], [
            "rotokam: COM1 opened: %s, the adapter %s that COM1 falls to without an entry." % (
                os.path.realpath(pty), os.path.join(self.by_id, STABLE_NAME)), not_kept], "nothing more went wrong")

        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)

    def test_a_name_that_found_the_turntable_stays_with_its_adapter(self):
        s = self.s
        ports = os.path.join(s.config, "rotokam", "ports")
        turntable = "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"
        turntable_path = os.path.join(self.by_id, turntable)
        s.start_sim("--ports-dir", self.sim_links)
        self.usb_adapter("ttyUSB0", turntable, "A10K1234", "1-1", os.readlink(os.path.join(self.sim_links, "COM1")))
        tree_env = {"ROTOKAM_TEST_DEVICE_TREE": self.tree}
        s.start_rotokam(program=ROTOKAM_DEVICE_TREE_TEST, env=tree_env)
        wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"))
        recorded = os.path.join(ports, "recorded", "COM1")
        self.assertEqual(os.readlink(recorded), turntable_path)
        self.assertEqual(self.stderr_lines(), [
            "rotokam: COM1 opened: %s, the adapter %s that COM1 falls to without an entry." % (
                os.path.realpath(turntable_path), turntable_path),
            "rotokam: COM1 has found the turntable on the adapter %s, and is kept for it from now on: recorded as "
            "%s (\"rotokam-ports unlink COM1\" frees the name)." % (turntable_path, recorded)])
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)

        # A board whose stable name sorts first is plugged in.
        board_trace, board_pty = self.start_board()
        board_name = "usb-Arduino__www.arduino.cc__0043_85734323-if00"
        self.usb_adapter("ttyACM0", board_name, "85734323", "1-2", board_pty)
        self.assertLess(board_name, turntable)

        # The next start finds the turntable on COM1 again, by its recorded
        # entry; the board, now COM2, is not even opened.
        s.start_rotokam(program=ROTOKAM_DEVICE_TREE_TEST, env=tree_env)
        wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"))
        self.assertEqual(s.host_frames(), ["4A 00 00", "4A 00 00"])
        self.assertEqual(self.stderr_lines()[2:], [
            "rotokam: COM1 opened: %s, by the recorded entry %s -> %s." % (
                os.path.realpath(turntable_path), recorded, turntable_path)], "recorded once")
        with open(board_trace) as f:
            board_lines = f.read().splitlines()
        self.assertEqual(frames(board_lines, "host>"), [], "nothing was written to the board")
        self.assertFalse([line for line in board_lines if "host opened the port" in line], "the board was opened")

        # The turntable's adapter is pulled out: COM1 is kept for it, and the
        # reason of the alert says so, names the board's name and how to
        # free COM1.
        s.sim_command("hangup")
        wait_for("the hang-up", lambda: any(t.startswith("hang-up") for _, t in s.notes()), timeout=10)
        self.unplug("ttyUSB0")
        s.click_client(wid, *TEST_PORT)
        alert, _ = wait_for("the no-device alert", s.alert, timeout=10)
        s.screenshot(os.path.join(BUILD, "e2e-ports-kept-adapter-away.png"))
        self.assertEqual(self.stderr_lines()[3:], [
            "rotokam: Serial port COM1 (%s): the adapter it is kept for is not plugged in" % recorded,
            "rotokam: COM1 is the entry COM1 recorded in %s/recorded when it found the turntable on that adapter, "
            "a link to %s." % (ports, turntable_path),
            "rotokam: COM1 is kept for the adapter %s, on which it found the turntable, and that adapter is not "
            "plugged in. Plug it back in, or \"rotokam-ports unlink COM1\" frees the name for another adapter. The "
            "adapters plugged in now: %s is COM2. Or choose COM2 in the Port list." % (
                turntable_path, os.path.join(self.by_id, board_name))])
        s.confirm_alert(alert)
        wait_for("the alert to close", lambda: not s.alert(), timeout=10)
        with open(board_trace) as f:
            self.assertEqual(frames(f.read().splitlines(), "host>"), [], "nothing was written to the board")
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)

    def test_a_board_in_the_recorded_usb_socket_is_never_opened(self):
        s = self.s
        ports = os.path.join(s.config, "rotokam", "ports")
        recorded = os.path.join(ports, "recorded", "COM1")
        ch340 = ("1a86", "7523", "USB Serial")
        adapter_name = "usb-1a86_USB_Serial-if00-port0"
        s.start_sim("--ports-dir", self.sim_links)
        turntable_pty = os.readlink(os.path.join(self.sim_links, "COM1"))
        self.usb_adapter("ttyUSB0", adapter_name, "", "1-1", turntable_pty, ch340)
        tree_env = {"ROTOKAM_TEST_DEVICE_TREE": self.tree}
        s.start_rotokam(program=ROTOKAM_DEVICE_TREE_TEST, env=tree_env)
        wid, _ = wait_for("the identified main window", lambda: s.window("silnik krokowy"))
        # Kept by its USB socket, with its model.
        self.assertEqual(os.readlink(recorded), self.socket("1-1"))
        self.assertEqual(os.readlink(os.path.join(ports, "recorded", ".COM1.adapter")), "1a86:7523 USB Serial")
        self.assertEqual(self.stderr_lines()[1:], [
            "rotokam: COM1 has found the turntable on the adapter 1a86:7523 USB Serial in USB socket %s, and is kept "
            "for it from now on: recorded as %s (\"rotokam-ports unlink COM1\" frees the name)." % (
                self.socket("1-1"), recorded)])
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)

        # The adapter is pulled out, and an Arduino-named board without a
        # serial number is plugged into its socket.
        self.unplug("ttyUSB0")
        board_trace, board_pty = self.start_board()
        board_name = "usb-Arduino__www.arduino.cc__0043-if00"
        self.usb_adapter("ttyACM0", board_name, "", "1-1", board_pty, ("2341", "0043", "Arduino Uno"))

        def board_untouched():
            with open(board_trace) as f:
                lines = f.read().splitlines()
            self.assertEqual(frames(lines, "host>"), [], "something was written to the board")
            self.assertFalse([line for line in lines if "host opened the port" in line], "the board was opened")

        # The next start: COM1 is not opened, and the reason says why.
        s.start_rotokam(program=ROTOKAM_DEVICE_TREE_TEST, env=tree_env)
        alert, _ = wait_for("the no-device alert", s.alert, timeout=20)
        wid, _ = s.window("^ROTOKAM")
        s.screenshot(os.path.join(BUILD, "e2e-ports-board-in-the-kept-socket.png"))
        reason = [
            "rotokam: Serial port COM1 (%s): not opened: another device is in the USB socket of the adapter it is "
            "kept for" % recorded,
            "rotokam: COM1 is the entry COM1 recorded in %s/recorded when it found the turntable on that adapter, a "
            "link to USB socket %s (%s), with the adapter's model 1a86:7523 USB Serial." % (
                ports, self.socket("1-1"), board_pty)]
        self.assertEqual(self.stderr_lines()[2:], reason + [
            "rotokam: USB socket %s holds another device now (2341:0043 Arduino Uno, %s), which is COM2: it is never "
            "opened as COM1, which is kept for the adapter 1a86:7523 USB Serial in that socket. Plug that adapter back "
            "in there, or \"rotokam-ports unlink COM1\" frees the name for another adapter." % (
                self.socket("1-1"), board_pty)])
        board_untouched()
        s.confirm_alert(alert)
        wait_for("the alert to close", lambda: not s.alert(), timeout=10)

        # The adapter in another socket: Test portu says where it is.
        self.usb_adapter("ttyUSB0", adapter_name, "", "1-2", turntable_pty, ch340)
        s.click_client(wid, *TEST_PORT)
        alert, _ = wait_for("the no-device alert", s.alert, timeout=10)
        self.assertEqual(self.stderr_lines()[5:], reason + [
            "rotokam: USB socket %s holds another device now (2341:0043 Arduino Uno, %s), which is COM3: it is never "
            "opened as COM1, which is kept for the adapter 1a86:7523 USB Serial in that socket. An adapter of that "
            "model is in another USB socket: %s (%s), where it is COM2. Plug it back into USB socket %s, or "
            "\"rotokam-ports unlink COM1\" frees the name." % (
                self.socket("1-1"), board_pty, self.socket("1-2"), turntable_pty, self.socket("1-1"))])
        board_untouched()
        s.confirm_alert(alert)
        wait_for("the alert to close", lambda: not s.alert(), timeout=10)

        # The board out, the adapter back in its socket: Test portu finds the
        # turntable on COM1.
        self.unplug("ttyACM0")
        self.unplug("ttyUSB0")
        self.usb_adapter("ttyUSB0", adapter_name, "", "1-1", turntable_pty, ch340)
        s.click_client(wid, *TEST_PORT)
        wait_for("identified again", lambda: s.window("silnik krokowy"), timeout=10)
        self.assertEqual(s.host_frames(), ["4A 00 00", "4A 00 00"])
        reopened = "rotokam: COM1 opened: %s, by the recorded entry %s -> %s." % (turntable_pty, recorded,
                                                                                self.socket("1-1"))
        self.assertEqual(self.stderr_lines()[8:], [reopened])
        board_untouched()

        # The simulator, started as the README shows, links COM1 in the port
        # folder: its entry to a pseudo-terminal stands in for the recorded
        # COM1 while it is there, which ROTOKAM says, and Test portu finds
        # the simulator. Once it has quit, COM1 is the turntable again.
        entry = os.path.join(ports, "COM1")
        simulator = subprocess.Popen([SIM, "--motor", "dc", "--serial", "9"], env=s.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        s._others.append(simulator)
        self.assertIn("COM1 ->", simulator.stdout.readline())
        simulator_pty = os.readlink(entry)
        s.click_client(wid, *TEST_PORT)
        wait_for("the simulator identified", lambda: s.window("silnik DC"), timeout=10)
        self.assertEqual(self.stderr_lines()[9:], [
            "rotokam: Your entry %s -> %s, a pseudo-terminal, stands in for COM1 while it is there: COM1 stays "
            "recorded for the adapter 1a86:7523 USB Serial in USB socket %s, and leads to it again when the entry "
            "goes." % (entry, simulator_pty, self.socket("1-1")),
            "rotokam: COM1 opened: %s, by the entry %s -> %s." % (simulator_pty, entry, simulator_pty)])
        simulator.stdin.write("quit\n")
        simulator.stdin.flush()
        self.assertEqual(simulator.wait(10), 0)
        self.assertFalse(os.path.lexists(entry), "the simulator left its link")
        s.click_client(wid, *TEST_PORT)
        wait_for("the turntable identified again", lambda: s.window("silnik krokowy"), timeout=10)
        self.assertEqual(s.host_frames(), ["4A 00 00"] * 3)
        self.assertEqual(self.stderr_lines()[11:], [reopened])
        board_untouched()
        s.close_window(wid)
        self.assertEqual(s.app.wait(10), 0)

if __name__ == "__main__":
    unittest.main(verbosity=2)
