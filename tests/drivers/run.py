#!/usr/bin/env python3
"""The driver test: the built ROTOKAM inside a virtual machine, on the
kernel's own serial drivers.

    tests/drivers/run.py BUILD_DIR [CASE ...]

QEMU boots the installed Debian kernel on an emulated processor (TCG; KVM
is not used: a machine may offer /dev/kvm and still not run a guest on it)
with a small busybox initramfs (init beside this file). The guest sees this machine's
file system read-only (virtio-9p) under a tmpfs, so it runs this build, Qt,
Xvfb and Python as they are here, and a scratch folder read-write at the
same path as here. Two emulated serial lines each lead to a simulated
controller (rotokam-sim) on a pseudo-terminal of this machine:

  - an FTDI USB adapter (usb-serial on an xHCI controller): driver ftdi_sio,
    the guest's ttyUSB0, a stepper motor with the serial number 1111;
  - a 16550 UART at the second COM address: driver 8250, the guest's ttyS1,
    a DC motor with the serial number 2222.

The guest plays the other adapters itself, each chip over USB/IP with a
simulated controller of its own (adapters.py, started by guest.py).

The guest's first UART, ttyS0, is its kernel console; what reaches it is
kept in console.log. QEMU traces what the guest's drivers ask of the
emulated devices (line parameters, modem lines) into qemu-trace.log. The
cases themselves run in the guest (guest.py); they ask this side, over a
virtio-serial line, to pull an adapter out and plug it in (QMP device_del
and device_add), to give a simulator a command, and say when they are done.
The program runs in the guest as an ordinary user, from a copy in the
scratch folder, so that the checkout may lie in a private folder.

The screenshots and the logs are kept in BUILD_DIR/driver-test/. The exit
status is 0 when every case passed. CASE names cases to run (by a part of
their names). Without one, every case runs but those of the CH340, CP2102
and CDC-ACM adapters, the line errors on the PL2303, the CDC-ACM device and
the CP2102, and the stranger in a kept adapter's USB socket, which run with
--all (guest.py's EVERY_CHANGE_SKIPS).
"""
import glob
import gzip
import json
import lzma
import os
import re
import selectors
import shlex
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

# Bounds, generous for TCG on a busy machine: the guest's start (up to its
# first output), the whole run, and QEMU's answer to one request.
BOOT_SECONDS = 5 * 60
RUN_SECONDS = 30 * 60
REQUEST_SECONDS = 120

# The two USB adapters: the one to the controller, and a newcomer that a
# case plugs in beside it, whose stable name sorts first; what the guest
# sends the newcomer is kept in newcomer.out.
USB_ADAPTERS = {
    "adapter": {"driver": "usb-serial", "id": "adapter", "bus": "xhci.0", "chardev": "adapter",
                "serial": "ROTOKAM0001"},
    "newcomer": {"driver": "usb-serial", "id": "newcomer", "bus": "xhci.0", "chardev": "newcomer",
                 "serial": "AAAA0001"},
}
# The modules that reach the host's file system; the guest loads the rest
# from the host's /lib/modules once that is mounted.
INITRAMFS_MODULES = ["9p", "9pnet_virtio", "virtio_pci", "overlay"]
# What the cases read from QEMU: the line parameters the drivers set and
# the control requests of the adapter (modem lines among them), and the
# 16550's register writes (its modem control register among them).
TRACE_EVENTS = ["usb_serial_*", "serial_update_parameters", "serial_write"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def version_key(version):
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", version)]


def find_kernel():
    """The newest installed kernel whose modules are here with the FTDI
    driver: its version."""
    versions = []
    for image in glob.glob("/boot/vmlinuz-*"):
        version = image[len("/boot/vmlinuz-"):]
        modules = "/lib/modules/%s/modules.dep" % version
        if os.path.exists(modules) and b"/ftdi_sio.ko" in read(modules):
            versions.append(version)
    if not versions:
        sys.exit("driver test: no kernel with its modules in /boot and /lib/modules "
                 "(tools/deps.sh --drivers installs one)")
    return max(versions, key=version_key)


def unpacked(data):
    """The kernel itself (an ELF file) out of a compressed kernel image, or
    None when its compression is not one that Python reads."""
    for magic, open_stream in ((b"\xfd7zXZ\x00", lambda d: lzma.LZMADecompressor().decompress(d)),
                               (b"\x1f\x8b\x08", lambda d: gzip.decompress(d))):
        at = data.find(magic)
        while at >= 0:
            try:
                elf = open_stream(data[at:])
                if elf.startswith(b"\x7fELF"):
                    return elf
            except (lzma.LZMAError, OSError, EOFError):
                pass
            at = data.find(magic, at + 1)
    return None


def kernel_image(version, cache):
    """What QEMU boots. An image that the guest must unpack itself takes
    about 40 s of emulated time here; a kernel built for direct booting
    (CONFIG_PVH) boots unpacked instead, unpacked once into `cache`."""
    image = "/boot/vmlinuz-" + version
    config = "/boot/config-" + version
    if not (os.path.exists(config) and b"\nCONFIG_PVH=y\n" in read(config)):
        return image
    elf = os.path.join(cache, "vmlinux-" + version)
    if not os.path.exists(elf) or os.path.getmtime(elf) < os.path.getmtime(image):
        kernel = unpacked(read(image))
        if kernel is None:
            return image
        os.makedirs(cache, exist_ok=True)
        with open(elf + ".part", "wb") as f:
            f.write(kernel)
        os.replace(elf + ".part", elf)
    return elf


def module_data(path):
    data = read(path)
    if path.endswith(".xz"):
        return lzma.decompress(data)
    if path.endswith(".gz"):
        return gzip.decompress(data)
    if path.endswith(".zst"):
        return subprocess.run(["zstd", "-dc", path], check=True, capture_output=True).stdout
    return data


def make_initramfs(version, path):
    """busybox, the init script, and the modules that mount the host's file
    system (with those they need, in loading order), as a newc cpio."""
    root = "/lib/modules/" + version
    needs = {}
    with open(root + "/modules.dep") as f:
        for line in f:
            module, rest = line.split(":", 1)
            needs[module] = rest.split()
    by_name = {re.sub(r"\.ko(\..*)?$", "", os.path.basename(m)).replace("-", "_"): m for m in needs}
    order = []

    def load(module):
        for need in needs[module]:
            load(need)
        if module not in order:
            order.append(module)

    for name in INITRAMFS_MODULES:
        if name in by_name:  # a module built into the kernel has no file
            load(by_name[name])

    files = []
    directory = stat.S_IFDIR | 0o755
    for d in ("bin", "dev", "proc", "sys", "modules"):
        files.append((d, directory, b""))
    busybox = shutil.which("busybox") or "/bin/busybox"
    files.append(("bin/busybox", stat.S_IFREG | 0o755, read(busybox)))
    files.append(("bin/sh", stat.S_IFLNK | 0o777, b"busybox"))
    files.append(("init", stat.S_IFREG | 0o755, read(os.path.join(HERE, "init"))))
    for n, module in enumerate(order):
        # Numbered, so that the init script loads them in this order.
        files.append(("modules/%02d.ko" % n, stat.S_IFREG | 0o644, module_data(os.path.join(root, module))))
    with open(path, "wb") as out:
        for inode, (name, mode, data) in enumerate(files + [("TRAILER!!!", 0, b"")], 1):
            encoded = name.encode() + b"\0"
            fields = (inode, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0)
            header = b"070701" + b"".join(b"%08X" % v for v in fields) + encoded
            out.write(header + b"\0" * (-len(header) % 4) + data + b"\0" * (-len(data) % 4))


class Qmp:
    """QEMU's machine protocol: commands, and the events that come between
    their answers."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(REQUEST_SECONDS)
        self.file = self.sock.makefile("r")
        self.events = []
        self.file.readline()  # the greeting
        self.execute("qmp_capabilities")

    def _message(self):
        line = self.file.readline()
        if not line:
            raise RuntimeError("QEMU closed its machine protocol")
        return json.loads(line)

    def execute(self, command, **arguments):
        self.sock.sendall(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        while True:
            message = self._message()
            if "event" in message:
                self.events.append(message)
            elif "error" in message:
                raise RuntimeError("%s: %s" % (command, message["error"].get("desc")))
            elif "return" in message:
                return message["return"]

    def wait_event(self, name, device):
        deadline = time.monotonic() + REQUEST_SECONDS
        while time.monotonic() < deadline:
            for event in self.events:
                if event["event"] == name and event.get("data", {}).get("device") == device:
                    self.events.remove(event)
                    return
            self.events.append(self._message())
        raise RuntimeError("no %s event for %s" % (name, device))


def start_sim(build, scratch, name, motor, serial):
    """A simulated controller; its pseudo-terminal, where QEMU takes the
    line. Its standard input takes the guest's commands."""
    links = os.path.join(scratch, "sim-" + name)
    sim = subprocess.Popen([os.path.join(build, "rotokam-sim"), "--port", "COM1", "--ports-dir", links,
                            "--motor", motor, "--serial", str(serial),
                            "--trace", os.path.join(scratch, "sim-%s.trace" % name)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = sim.stdout.readline()
    if "COM1 ->" not in line:
        raise RuntimeError("the simulator did not start: " + line)
    return sim, os.readlink(os.path.join(links, "COM1"))


def qemu_command(kernel, initramfs, scratch, adapter_pty, uart_pty):
    adapter = ",".join("%s=%s" % item for item in USB_ADAPTERS["adapter"].items())
    return [
        "qemu-system-x86_64", "-machine", "pc", "-accel", "tcg", "-m", "1536", "-smp", "1",
        "-nodefaults", "-display", "none", "-no-reboot",
        "-kernel", kernel, "-initrd", initramfs,
        "-append", "console=ttyS0 quiet panic=-1 rdinit=/init rotokam.scratch=" + scratch,
        # The host's / read-only, and the scratch folder.
        "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
        "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
        "-fsdev", "local,id=scratch,path=%s,security_model=none" % scratch,
        "-device", "virtio-9p-pci,fsdev=scratch,mount_tag=scratch",
        # ttyS0, the console; ttyS1, the 16550 to a controller.
        "-chardev", "file,id=console,path=" + os.path.join(scratch, "console.log"),
        "-device", "isa-serial,chardev=console,index=0",
        "-chardev", "serial,id=uart,path=" + uart_pty,
        "-device", "isa-serial,chardev=uart,index=1",
        # The FTDI adapter to the other controller, and the line of the
        # newcomer, which is plugged in only when a case asks for it.
        "-chardev", "serial,id=adapter,path=" + adapter_pty,
        "-device", "qemu-xhci,id=xhci",
        "-device", adapter,
        "-chardev", "file,id=newcomer,path=" + os.path.join(scratch, "newcomer.out"),
        # The guest's requests and its output.
        "-device", "virtio-serial-pci",
        "-chardev", "socket,id=control,path=%s,server=on,wait=off" % os.path.join(scratch, "control.sock"),
        "-device", "virtserialport,chardev=control,name=rotokam.control",
        "-chardev", "socket,id=output,path=%s,server=on,wait=off" % os.path.join(scratch, "output.sock"),
        "-device", "virtserialport,chardev=output,name=rotokam.output",
        "-qmp", "unix:%s,server=on,wait=off" % os.path.join(scratch, "qmp.sock"),
        "-D", os.path.join(scratch, "qemu-trace.log"),
        *[arg for event in TRACE_EVENTS for arg in ("-trace", "enable=" + event)],
    ]


def connect(path):
    deadline = time.monotonic() + REQUEST_SECONDS
    while True:
        sock = socket.socket(socket.AF_UNIX)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def carry_out(request, qmp, sims):
    """One request of the guest's: "pull NAME" and "plug NAME" take a USB
    adapter out and put it in, "replug NAME" does both at once, "sim NAME
    COMMAND" gives a simulator a command on its standard input."""
    verb, _, rest = request.partition(" ")
    if verb in ("pull", "replug"):
        qmp.execute("device_del", id=USB_ADAPTERS[rest]["id"])
        qmp.wait_event("DEVICE_DELETED", USB_ADAPTERS[rest]["id"])
    if verb in ("plug", "replug"):
        qmp.execute("device_add", **USB_ADAPTERS[rest])
    elif verb == "sim":
        name, _, command = rest.partition(" ")
        sims[name].stdin.write(command + "\n")
        sims[name].stdin.flush()
    elif verb != "pull":
        raise RuntimeError("unknown request " + request)


def serve(qemu, qmp, sims, control, output, log):
    """Relays the guest's output and carries out its requests until the
    machine has powered off; returns the status the guest said it is done
    with, or None when it did not say (it did not come up, or did not finish
    in time)."""
    selector = selectors.DefaultSelector()
    selector.register(control, selectors.EVENT_READ, "control")
    selector.register(output, selectors.EVENT_READ, "output")
    status = None
    pending = b""
    heard = False
    began = time.monotonic()
    while qemu.poll() is None:
        waited = time.monotonic() - began
        if waited > RUN_SECONDS or (not heard and waited > BOOT_SECONDS):
            print("driver test: the guest did not %s in %.0f s" % ("finish" if heard else "come up", waited), flush=True)
            qemu.kill()
            break
        for key, _ in selector.select(1.0):
            data = key.fileobj.recv(65536)
            if not data:
                selector.unregister(key.fileobj)
                continue
            if key.data == "output":
                heard = True
                sys.stdout.buffer.write(data)
                sys.stdout.flush()
                log.write(data)
                continue
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                request = line.decode().strip()
                try:
                    if request.startswith("done "):
                        status = int(request.split()[1])
                    else:
                        carry_out(request, qmp, sims)
                    control.sendall(b"ok\n")
                except RuntimeError as e:
                    control.sendall(("failed %s\n" % e).encode())
    # What the guest wrote just before it powered off.
    output.settimeout(5)
    try:
        while data := output.recv(65536):
            sys.stdout.buffer.write(data)
            log.write(data)
    except OSError:
        pass
    sys.stdout.flush()
    return status


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    cases = sys.argv[2:]
    kept = os.path.join(build, "driver-test")
    shutil.rmtree(kept, ignore_errors=True)
    os.makedirs(kept)
    began = time.monotonic()
    # The guest mounts the scratch folder at this path, given on the
    # kernel's command line: a path without blanks.
    scratch = tempfile.mkdtemp(prefix="rotokam-drivers-", dir="/tmp")
    os.chmod(scratch, 0o755)
    processes = []
    status = None
    try:
        version = find_kernel()
        kernel = kernel_image(version, os.path.join(build, "driver-test-cache"))
        initramfs = os.path.join(scratch, "initramfs.cpio")
        make_initramfs(version, initramfs)
        print("driver test: kernel %s (%s)" % (version, kernel), flush=True)
        adapter_sim, adapter_pty = start_sim(build, scratch, "adapter", "stepper", 1111)
        uart_sim, uart_pty = start_sim(build, scratch, "uart", "dc", 2222)
        processes += [adapter_sim, uart_sim]
        # The guest runs the program as an ordinary user, who may not enter
        # the folder of the checkout (a home folder of mode 0700, say): it
        # gets a copy in the scratch folder, with the simulator for the
        # adapters that the guest plays itself.
        program = os.path.join(scratch, "program")
        os.mkdir(program, 0o755)
        for name in ("rotokam", "rotokam-sim"):
            shutil.copy(os.path.join(build, name), program)
        # What the guest runs once the host's file system is up.
        with open(os.path.join(scratch, "start"), "w") as f:
            f.write("export PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8\n")
            f.write(" ".join(shlex.quote(word) for word in
                             ["python3", os.path.join(HERE, "guest.py"), program, scratch, *cases]) + "\n")
        command = qemu_command(kernel, initramfs, scratch, adapter_pty, uart_pty)
        with open(os.path.join(kept, "qemu.log"), "w") as qemu_log:
            qemu_log.write(" ".join(shlex.quote(word) for word in command) + "\n")
            qemu_log.flush()
            qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=qemu_log, stderr=subprocess.STDOUT)
        processes.append(qemu)
        qmp = Qmp(connect(os.path.join(scratch, "qmp.sock")))
        control = connect(os.path.join(scratch, "control.sock"))
        output = connect(os.path.join(scratch, "output.sock"))
        with open(os.path.join(kept, "guest.log"), "wb") as log:
            status = serve(qemu, qmp, {"adapter": adapter_sim, "uart": uart_sim}, control, output, log)
        if status is None:
            with open(os.path.join(scratch, "console.log"), errors="replace") as console:
                print("driver test: the guest's console ends with:\n" + "".join(console.readlines()[-20:]))
    finally:
        for p in reversed(processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for name in os.listdir(scratch):
            if name.endswith((".png", ".log", ".trace", ".out")) or ".strace." in name:
                shutil.copy(os.path.join(scratch, name), kept)
        shutil.rmtree(scratch, ignore_errors=True)
    print("driver test: %s in %.0f s; screenshots and logs in %s" %
          ("passed" if status == 0 else "FAILED", time.monotonic() - began, kept), flush=True)
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
