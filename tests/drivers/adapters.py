#!/usr/bin/env python3
"""USB to RS-232 adapters played over USB/IP, for the kernel's own drivers
in the driver test's guest:

    adapters.py CHIP SERIAL CONTROLLER_PTY LOG

CHIP is one of CHIPS (ftdi, pl2303, ch341, cp210x, acm); SERIAL is the
adapter's USB serial number, or empty for one without, as most cheap
adapters are. The program attaches the adapter to the guest's USB/IP host
controller (vhci_hcd) over a socket pair, at its lowest free port (each
port a USB socket, which /dev/serial/by-path names): the kernel enumerates
it as the chip it claims to be, and the chip's own driver (ftdi_sio,
pl2303, ch341, cp210x, cdc_acm) takes it. It answers the descriptors, the
control requests that the driver sends at probe, open, settings, modem
lines and close, and the bulk and interrupt transfers, as the chip does;
the serial data goes to and comes from the simulated controller on
CONTROLLER_PTY.

The controller's line is 9600 baud, 8 data bits, odd parity, 1 stop bit:
while the chip is set otherwise, what either side sends is lost on the
wire, as it would be between a real chip and the controller.

LOG gets a line for each thing the chip was asked, with the time
(CLOCK_MONOTONIC, seconds) and what the request carries, decoded:

    12.345678 line 9600 O 8 1      the line settings the chip now has
    12.345678 modem DTR 0 RTS 1    the modem lines after a request
    12.345678 latency 1            FTDI: the latency timer
    12.345678 attached / detached
    12.345678 lost 3 to controller  bytes lost on a line set otherwise
    12.345678 error FE 1 byte(s)   a line error reported with bytes
    12.345678 request 40 01 0303 0000 0   any other control request

Commands on standard input, a line each, each answered "ok" on standard
output once carried out:

    detach            the adapter pulled out (the USB/IP link dropped)
    attach            plugged in again (a new link; the same adapter)
    error FLAGS       the controller's next byte arrives with these line
                      errors, FLAGS a '+'-joined set of FE, PE, OE (BI: a
                      break comes before it, a NUL byte with the break and
                      framing error flags, as a UART reports one)
    error FLAGS N     the same, on each of the controller's next N bytes
                      (a whole reply)
"""
import os
import select
import socket
import struct
import sys
import termios
import threading
import time
import tty

CMD_SUBMIT, CMD_UNLINK, RET_SUBMIT, RET_UNLINK = 1, 2, 3, 4
HEADER = struct.Struct(">IIIII" + "iiiii" + "8s")  # 48 bytes
ECONNRESET, EPIPE = 104, 32
SPEED_FULL = 2
VHCI = "/sys/devices/platform/vhci_hcd.0"

CONTROLLER_LINE = (9600, "O", 8, 1)
PARITY = "NOEMS"  # the usual order of the parity codes: none, odd, even, mark, space
STOP_BITS = {0: "1", 1: "1.5", 2: "2"}
ERRORS = ("FE", "PE", "OE", "BI")


def now():
    return "%.6f" % time.clock_gettime(time.CLOCK_MONOTONIC)


def string_descriptor(text):
    data = text.encode("utf-16-le")
    return bytes([2 + len(data), 3]) + data


def endpoint(address, kind, size, interval=0):
    return bytes([7, 5, address, {"bulk": 2, "interrupt": 3}[kind]]) + struct.pack("<H", size) + bytes([interval])


def interface(number, klass, subclass, protocol, endpoints, extra=b""):
    return bytes([9, 4, number, 0, len(endpoints), klass, subclass, protocol, 0]) + extra + b"".join(endpoints)


class Chip:
    """What every chip shares: its descriptors, the standard requests, the
    line it is set to, and the way its bytes reach the controller."""
    vendor = product = 0
    bcd_device = 0x0100
    bcd_usb = 0x0110
    device_class = 0
    packet_size0 = 64
    manufacturer = product_name = ""
    bulk_in = 0x81
    bulk_out = 0x02
    interrupt_in = None

    def __init__(self, serial, emulator):
        self.serial = serial
        self.emulator = emulator
        self.line = None
        self.modem = None

    # --- descriptors ---

    def interfaces(self):
        return [interface(0, 0xFF, 0xFF, 0xFF, [endpoint(self.bulk_in, "bulk", 64), endpoint(self.bulk_out, "bulk", 64)])]

    def device_descriptor(self):
        return struct.pack("<BBHBBBBHHHBBBB", 18, 1, self.bcd_usb, self.device_class, 0, 0, self.packet_size0,
                           self.vendor, self.product, self.bcd_device, 1, 2, 3 if self.serial else 0, 1)

    def configuration(self):
        body = b"".join(self.interfaces())
        return struct.pack("<BBHBBBBB", 9, 2, 9 + len(body), len(self.interfaces()), 1, 0, 0x80, 50) + body

    def strings(self):
        return {0: b"\x04\x03\x09\x04", 1: string_descriptor(self.manufacturer),
                2: string_descriptor(self.product_name), 3: string_descriptor(self.serial or "")}

    def standard(self, request_type, request, value, index, length):
        if request == 6:  # GET_DESCRIPTOR
            kind, number = value >> 8, value & 0xFF
            if kind == 1:
                return self.device_descriptor()[:length]
            if kind == 2:
                return self.configuration()[:length]
            if kind == 3 and number in self.strings():
                return self.strings()[number][:length]
            return None
        if request == 0:  # GET_STATUS
            return b"\x00\x00"[:length]
        if request == 8:  # GET_CONFIGURATION
            return b"\x01"
        if request == 10:  # GET_INTERFACE
            return b"\x00"
        return b""  # SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE...

    # --- what the chip is asked ---

    def control(self, request_type, request, value, index, data, length):
        """A control request: the bytes to answer (b"" for none), or None to
        stall it."""
        if request_type & 0x60 == 0:
            return self.standard(request_type, request, value, index, length)
        self.emulator.log("request %02x %02x %04x %04x %d" % (request_type, request, value, index, length))
        answer = self.vendor_request(request_type, request, value, index, data, length)
        if answer is None and request_type & 0x80:
            return bytes(length)
        return answer if answer is not None else b""

    def vendor_request(self, request_type, request, value, index, data, length):
        return None

    def set_line(self, baud, parity, data_bits, stop_bits):
        self.line = tuple(str(v) for v in (baud, parity, data_bits, stop_bits))
        self.emulator.log("line %s %s %s %s" % self.line)

    def set_modem(self, dtr=None, rts=None):
        old_dtr, old_rts = self.modem or (None, None)
        self.modem = (old_dtr if dtr is None else dtr, old_rts if rts is None else rts)
        self.emulator.log("modem DTR %d RTS %d" % tuple(int(bool(v)) for v in self.modem))

    def on_controllers_line(self):
        """Whether the chip runs the controller's line, within the 2 % of
        baud rate that a UART bears (a chip's divisor may not give 9600
        exactly)."""
        baud, *framing = CONTROLLER_LINE
        return (self.line is not None and abs(int(self.line[0]) - baud) <= baud * 0.02 and
                self.line[1:] == tuple(str(v) for v in framing))

    # --- the controller's bytes on their way to the host ---

    def packets_in(self, data, errors):
        """{endpoint: [packet, ...]} that carry `data` from the controller,
        reported with the line errors `errors` (a set of ERRORS)."""
        return {self.bulk_in: [data[i:i + 64] for i in range(0, len(data), 64)]}


class Ftdi(Chip):
    """FT232R: bcdDevice 6.00; two status bytes lead each bulk-in packet."""
    vendor, product, bcd_device = 0x0403, 0x6001, 0x0600
    manufacturer, product_name = "FTDI", "FT232R USB UART"
    MODEM_STATUS = 0x01 | 0x10 | 0x20  # CTS and DSR up
    LINE_STATUS = 0x60  # transmitter empty
    ERROR_BITS = {"OE": 0x02, "PE": 0x04, "FE": 0x08, "BI": 0x10}
    FRACTION = {0: 0, 1: 4, 2: 2, 3: 1, 4: 3, 5: 5, 6: 6, 7: 7}  # eighths, by code

    def __init__(self, serial, emulator):
        super().__init__(serial, emulator)
        self.latency = 16
        self.baud, self.framing = None, None

    def vendor_request(self, request_type, request, value, index, data, length):
        if request == 1:  # modem control
            self.set_modem(dtr=bool(value & 1) if value & 0x100 else None,
                           rts=bool(value & 2) if value & 0x200 else None)
        elif request == 3:  # baud divisor
            divisor = value | (index & 1) << 16
            whole, eighths = divisor & 0x3FFF, self.FRACTION[(divisor >> 14) & 7]
            self.baud = {0: 3000000, 1: 2000000}.get(whole) or round(3000000 * 8 / (whole * 8 + eighths))
            self.report_line()
        elif request == 4:  # data bits, parity, stop bits, break
            self.framing = (PARITY[(value >> 8) & 7], value & 0xFF, STOP_BITS.get((value >> 11) & 3, "?"))
            self.report_line()
        elif request == 5:  # modem status
            return bytes([self.MODEM_STATUS, self.LINE_STATUS])[:length]
        elif request == 9:
            self.latency = value & 0xFF
            self.emulator.log("latency %d" % self.latency)
        elif request == 0x0A:
            return bytes([self.latency])
        return None

    def report_line(self):
        if self.baud and self.framing:
            self.set_line(self.baud, *self.framing)

    def packets_in(self, data, errors):
        status = bytes([self.MODEM_STATUS, self.LINE_STATUS | sum(self.ERROR_BITS[e] for e in errors)])
        return {self.bulk_in: [status + data[i:i + 62] for i in range(0, len(data), 62)]}


class LineCoding(Chip):
    """The CDC line coding, which PL2303 speaks too: SET_LINE_CODING,
    GET_LINE_CODING, SET_CONTROL_LINE_STATE."""
    coding = struct.pack("<IBBB", 9600, 0, 0, 8)

    def class_request(self, request, value, data, length):
        if request == 0x20 and len(data) >= 7:
            self.coding = bytes(data[:7])
            baud, stop, parity, bits = struct.unpack("<IBBB", self.coding)
            if baud & 0x80000000:  # the PL2303's divisor form
                baud = round(12000000 * 32 / (data[0] << (2 * (data[1].bit_length() - 1) if data[1] else 0)))
            self.set_line(baud, PARITY[parity] if parity < 5 else "?", bits, STOP_BITS.get(stop, "?"))
            return b""
        if request == 0x21:
            return self.coding[:length]
        if request == 0x22:
            self.set_modem(dtr=bool(value & 1), rts=bool(value & 2))
            return b""
        return None


class Pl2303(LineCoding):
    """PL2303HX: line errors and modem status on the interrupt endpoint,
    the state byte at index 8."""
    vendor, product, bcd_device = 0x067B, 0x2303, 0x0300
    manufacturer, product_name = "Prolific Technology Inc.", "USB-Serial Controller"
    interrupt_in, bulk_in, bulk_out = 0x81, 0x83, 0x02
    ERROR_BITS = {"BI": 0x04, "FE": 0x10, "PE": 0x20, "OE": 0x40}
    STATE = 0x02 | 0x80 | 0x01  # DSR, CTS, DCD

    def interfaces(self):
        return [interface(0, 0xFF, 0, 0, [endpoint(self.interrupt_in, "interrupt", 10, 1),
                                          endpoint(self.bulk_out, "bulk", 64), endpoint(self.bulk_in, "bulk", 64)])]

    def vendor_request(self, request_type, request, value, index, data, length):
        if request_type & 0x60 == 0x20:
            return self.class_request(request, value, data, length)
        return None

    def packets_in(self, data, errors):
        packets = super().packets_in(data, errors)
        if errors:
            state = self.STATE | sum(self.ERROR_BITS[e] for e in errors)
            # The state with the errors comes first; the driver flags the
            # bytes that follow with it.
            packets = {self.interrupt_in: [bytes([0xA1, 0x20, 0, 0, 0, 0, 2, 0, state, 0])], **packets}
        return packets


class Ch341(Chip):
    """CH340/CH341: the line in its divisor, prescaler and line control
    registers; DTR and RTS inverted in the modem control request."""
    vendor, product, bcd_device = 0x1A86, 0x7523, 0x0264
    device_class = 0xFF
    manufacturer, product_name = "", "USB Serial"
    interrupt_in, bulk_in, bulk_out = 0x81, 0x82, 0x02
    CLOCK = 48000000

    def __init__(self, serial, emulator):
        super().__init__(serial, emulator)
        self.registers = {}

    def interfaces(self):
        return [interface(0, 0xFF, 1, 2, [endpoint(self.bulk_in, "bulk", 32), endpoint(self.bulk_out, "bulk", 32),
                                          endpoint(self.interrupt_in, "interrupt", 8, 1)])]

    def vendor_request(self, request_type, request, value, index, data, length):
        if request == 0x5F:  # version
            return b"\x31\x00"[:length]
        if request == 0x95:  # read registers
            return bytes([self.registers.get(value & 0xFF, 0xFF), self.registers.get(value >> 8, 0xEE)])[:length]
        if request == 0x9A:  # write two registers
            self.registers[value & 0xFF] = index & 0xFF
            self.registers[value >> 8] = index >> 8
            if value in (0x1312, 0x2518):
                self.report_line()
        elif request == 0xA4:  # modem control, inverted
            self.set_modem(dtr=not value & 0x20, rts=not value & 0x40)
        return None

    def report_line(self):
        if 0x12 not in self.registers or 0x18 not in self.registers:
            return
        prescaler, divisor, lcr = self.registers[0x12], self.registers[0x13], self.registers[0x18]
        ps, fact = prescaler & 3, (prescaler >> 2) & 1
        div = 0x100 - divisor
        baud = round(self.CLOCK / ((1 << (12 - 3 * ps - fact)) * div))
        parity = "N" if not lcr & 0x08 else ("MS"[bool(lcr & 0x10)] if lcr & 0x20 else "OE"[bool(lcr & 0x10)])
        self.set_line(baud, parity, 5 + (lcr & 3), "2" if lcr & 0x04 else "1")


class Cp210x(Chip):
    """CP2102: interface requests for the line, the baud rate in four bytes,
    the modem lines with their write masks."""
    vendor, product, bcd_device = 0x10C4, 0xEA60, 0x0100
    manufacturer, product_name = "Silicon Labs", "CP2102 USB to UART Bridge Controller"

    LSR_BITS = {"OE": 0x02, "PE": 0x04, "FE": 0x08, "BI": 0x10}

    def __init__(self, serial, emulator):
        super().__init__(serial, emulator)
        self.baud, self.line_ctl = 9600, 0x0800
        self.escape = 0  # the event mode's escape character; 0: off

    def vendor_request(self, request_type, request, value, index, data, length):
        if request == 0xFF and value == 0x370B:  # part number
            # A genuine chip fills the two bytes that cp210x asks for; some
            # counterfeits give one, and have no event mode.
            return b"\x02\x00"[:length]
        if request == 0x15:  # EMBED_EVENTS: the event mode, with its escape character
            self.escape = value & 0xFF
            self.emulator.log("events %s" % ("escape %02x" % self.escape if self.escape else "off"))
        if request == 0x1E and len(data) >= 4:
            self.baud, = struct.unpack("<I", bytes(data[:4]))
            self.report_line()
        elif request == 0x1D:
            return struct.pack("<I", self.baud)[:length]
        elif request == 0x03:
            self.line_ctl = value
            self.report_line()
        elif request == 0x04:
            return struct.pack("<H", self.line_ctl)[:length]
        elif request == 0x07:
            self.set_modem(dtr=bool(value & 1) if value & 0x100 else None,
                           rts=bool(value & 2) if value & 0x200 else None)
        elif request == 0x08:
            return bytes([0x10 | 0x20])[:length]  # CTS, DSR
        return None

    def packets_in(self, data, errors):
        # In the event mode a byte with line errors comes after the escape
        # character, 0x01 and its line status; a byte equal to the escape
        # character comes as the escape and 0x00. Otherwise errors are not
        # reported.
        if self.escape:
            lsr = sum(self.LSR_BITS[e] for e in errors)
            out = bytearray()
            for byte in data:
                if lsr:
                    out += bytes([self.escape, 0x01, lsr, byte])
                elif byte == self.escape:
                    out += bytes([self.escape, 0x00])
                else:
                    out.append(byte)
            data = bytes(out)
        return super().packets_in(data, errors)

    def report_line(self):
        parity = (self.line_ctl >> 4) & 0xF
        self.set_line(self.baud, PARITY[parity] if parity < 5 else "?", (self.line_ctl >> 8) & 0xF,
                      STOP_BITS.get(self.line_ctl & 0xF, "?"))


class Acm(LineCoding):
    """A USB CDC-ACM device (ttyACM): the class requests, and the serial
    state notification, which carries the line errors."""
    vendor, product, bcd_device = 0x1D6B, 0x0104, 0x0100  # the Linux Foundation's multifunction gadget
    bcd_usb = 0x0200
    device_class = 2
    manufacturer, product_name = "Linux", "CDC ACM serial"
    interrupt_in, bulk_in, bulk_out = 0x83, 0x81, 0x02
    ERROR_BITS = {"BI": 0x04, "FE": 0x10, "PE": 0x20, "OE": 0x40}

    def interfaces(self):
        functional = (bytes([5, 0x24, 0, 0x10, 0x01]) + bytes([5, 0x24, 1, 0, 1]) + bytes([4, 0x24, 2, 0x06]) +
                      bytes([5, 0x24, 6, 0, 1]))
        return [interface(0, 2, 2, 1, [endpoint(self.interrupt_in, "interrupt", 16, 8)], functional),
                interface(1, 0x0A, 0, 0, [endpoint(self.bulk_in, "bulk", 64), endpoint(self.bulk_out, "bulk", 64)])]

    def vendor_request(self, request_type, request, value, index, data, length):
        if request_type & 0x60 == 0x20:
            return self.class_request(request, value, data, length)
        return None

    def packets_in(self, data, errors):
        # A break is the notification alone: the driver puts the NUL byte in.
        packets = super().packets_in(b"" if "BI" in errors else data, errors)
        if errors:
            state = 0x03 | sum(self.ERROR_BITS[e] for e in errors)  # carrier up, with the errors
            packets = {self.interrupt_in: [bytes([0xA1, 0x20, 0, 0, 0, 0, 2, 0, state, 0])], **packets}
        return packets


CHIPS = {"ftdi": Ftdi, "pl2303": Pl2303, "ch341": Ch341, "cp210x": Cp210x, "acm": Acm}


def ports_in_use():
    """The ports of the USB/IP host controller's high-speed hub (where a
    full-speed adapter goes) that hold a device, or are still letting one
    go: each port is a USB socket of its own, the lowest free one taken
    first."""
    with open(VHCI + "/status") as f:
        return {int(fields[1]) for fields in (line.split() for line in f) if fields[0] == "hs" and
                fields[2] != "004"}


class Emulator:
    """One adapter on the guest's USB/IP host controller."""

    def __init__(self, chip, serial, controller, log):
        self.lock = threading.RLock()
        self.log_file = open(log, "a", buffering=1)
        self.kind, self.serial = CHIPS[chip], serial
        self.chip = None  # made anew at each attach
        self.controller = os.open(controller, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.controller)
        self.sock = None
        self.port = None
        self.pending = {}  # endpoint: [(seqnum, length), ...], the IN transfers the driver waits on
        self.queued = {}  # endpoint: [packet, ...], what waits for an IN transfer
        self.armed = set()  # the line errors of the controller's next bytes
        self.armed_bytes = 0  # how many of them
        threading.Thread(target=self.from_controller, daemon=True).start()

    def log(self, text):
        self.log_file.write("%s %s\n" % (now(), text))

    # --- the link to the kernel ---

    def attach(self):
        self.port = min(set(range(8)) - ports_in_use())
        ours, kernels = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        with open(VHCI + "/attach", "w") as f:
            f.write("%d %d %d %d" % (self.port, kernels.fileno(), 1, SPEED_FULL))
        kernels.close()
        with self.lock:
            self.sock = ours
            self.pending, self.queued = {}, {}
            # The chip starts anew, as a chip that was unplugged does.
            self.chip = self.kind(self.serial, self)
        self.log("attached")
        threading.Thread(target=self.serve, args=(ours,), daemon=True).start()

    def detach(self):
        with self.lock:
            sock, self.sock = self.sock, None
        if sock is None:
            return
        with open(VHCI + "/detach", "w") as f:
            f.write("%d" % self.port)
        sock.close()
        self.log("detached")

    def receive(self, sock, size):
        data = b""
        while len(data) < size:
            chunk = sock.recv(size - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def serve(self, sock):
        try:
            while True:
                header = HEADER.unpack(self.receive(sock, HEADER.size))
                command, seqnum, _, direction, ep = header[:5]
                if command == CMD_UNLINK:
                    self.unlink(sock, seqnum, header[5])
                    continue
                flags, length = header[5], header[6]
                data = self.receive(sock, length) if direction == 0 and length > 0 else b""
                if ep == 0:
                    setup = header[10]
                    request_type, request, value, index, wlength = struct.unpack("<BBHHH", setup)
                    with self.lock:
                        answer = self.chip.control(request_type, request, value, index, data, wlength)
                    if answer is None:
                        self.reply(sock, seqnum, -EPIPE, b"", direction)
                    else:
                        self.reply(sock, seqnum, 0, answer if direction else b"", direction,
                                   length if not direction else None)
                elif direction == 0:
                    self.to_controller(data)
                    self.reply(sock, seqnum, 0, b"", 0, len(data))
                else:
                    with self.lock:
                        self.pending.setdefault(0x80 | ep, []).append((seqnum, length))
                        self.flush(sock)
        except (EOFError, OSError):
            pass

    def reply(self, sock, seqnum, status, data, direction, actual=None):
        header = HEADER.pack(RET_SUBMIT, seqnum, 0, direction, 0, status,
                             len(data) if actual is None else actual, 0, 0, 0, b"\0" * 8)
        with self.lock:
            if sock is self.sock:
                sock.sendall(header + data)

    def unlink(self, sock, seqnum, victim):
        with self.lock:
            status = 0
            for waiting in self.pending.values():
                for entry in waiting:
                    if entry[0] == victim:
                        waiting.remove(entry)
                        status = -ECONNRESET
                        break
            if sock is self.sock:
                sock.sendall(HEADER.pack(RET_UNLINK, seqnum, 0, 0, 0, status, 0, 0, 0, 0, b"\0" * 8))

    def flush(self, sock):
        """Hands what waits to the IN transfers the driver waits on, the
        interrupt endpoint's first (the state that flags what follows)."""
        with self.lock:
            for ep in ([self.chip.interrupt_in] if self.chip.interrupt_in else []) + [self.chip.bulk_in]:
                packets, waiting = self.queued.get(ep, []), self.pending.get(ep, [])
                while packets and waiting:
                    seqnum, _ = waiting.pop(0)
                    self.reply(sock, seqnum, 0, packets.pop(0), 1)
                if packets and ep == self.chip.interrupt_in:
                    return  # the data waits until its state is taken

    # --- the controller's side ---

    def to_controller(self, data):
        with self.lock:
            if not self.chip.on_controllers_line():
                self.log("lost %d to controller" % len(data))
                return
        os.write(self.controller, data)

    def from_controller(self):
        while True:
            select.select([self.controller], [], [])
            try:
                data = os.read(self.controller, 4096)
            except OSError:
                return
            with self.lock:
                if self.sock is None or not self.chip.on_controllers_line():
                    self.log("lost %d from controller" % len(data))
                    continue
                flagged = min(len(data), self.armed_bytes)
                self.armed_bytes -= flagged
                errors = set(self.armed) if flagged else set()
                if "BI" in errors:
                    # A UART reports a break as a framing error too: its
                    # stop bit is missing. It comes once.
                    self.deliver(b"\0", {"BI", "FE"})
                    errors -= {"BI"}
                    self.armed.discard("BI")
                if errors:
                    self.deliver(data[:flagged], errors)
                    data = data[flagged:]
                if data:
                    self.deliver(data, set())

    def deliver(self, data, errors):
        with self.lock:
            if errors:
                self.log("error %s %d byte(s)" % ("+".join(sorted(errors)), len(data)))
            for ep, packets in self.chip.packets_in(data, errors).items():
                self.queued.setdefault(ep, []).extend(packets)
            if self.sock:
                self.flush(self.sock)

    def inject(self, errors, count=1):
        with self.lock:
            self.armed, self.armed_bytes = errors, count


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in CHIPS:
        sys.exit(__doc__)
    emulator = Emulator(*sys.argv[1:])
    emulator.attach()
    print("ok", flush=True)
    for line in sys.stdin:
        words = line.split()
        if words == ["detach"]:
            emulator.detach()
        elif words == ["attach"]:
            emulator.attach()
        elif (len(words) in (2, 3) and words[0] == "error" and set(words[1].split("+")) <= set(ERRORS) and
              all(w.isdigit() and int(w) > 0 for w in words[2:])):
            emulator.inject(set(words[1].split("+")), int(words[2]) if words[2:] else 1)
        else:
            print("unknown command: " + line.strip(), flush=True)
            continue
        print("ok", flush=True)


if __name__ == "__main__":
    main()
