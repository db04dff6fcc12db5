"""A mouse for a headless wlroots compositor (sway): a headless seat has no
pointer, so clicks come from a virtual pointer (the wlr virtual-pointer
protocol), spoken here over the compositor's socket as any client speaks
the Wayland wire protocol: little-endian 32-bit words, each message headed
by its object's id and its size and opcode."""
import socket
import struct
import time

BTN_LEFT = 0x110
_MANAGER = "zwlr_virtual_pointer_manager_v1"


def _string(text):
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


def _read_string(body, offset):
    length, = struct.unpack_from("<I", body, offset)
    text = body[offset + 4:offset + 4 + length - 1].decode()
    return text, offset + 4 + length + (-length % 4)


class VirtualPointer:
    """A pointer device on the compositor's default seat, over a layout of
    `width` x `height` pixels (the one output)."""

    def __init__(self, socket_path, width, height):
        self.width, self.height = width, height
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(socket_path)
        self.pending = b""
        self.last_id = 1  # the display is object 1
        registry = self._new_id()
        self._send(1, 1, struct.pack("<I", registry))  # wl_display.get_registry
        found = None
        for obj, opcode, body in self._roundtrip():
            if obj == registry and opcode == 0:  # wl_registry.global
                name, = struct.unpack_from("<I", body)
                interface, offset = _read_string(body, 4)
                if interface == _MANAGER:
                    found = name
        if found is None:
            raise RuntimeError("the compositor offers no " + _MANAGER)
        manager = self._new_id()
        self._send(registry, 0, struct.pack("<I", found) + _string(_MANAGER) + struct.pack("<II", 1, manager))
        self.pointer = self._new_id()
        self._send(manager, 0, struct.pack("<II", 0, self.pointer))  # create_virtual_pointer(seat: the default)
        list(self._roundtrip())

    def close(self):
        self.sock.close()

    def move(self, x, y):
        """The pointer moved to (x, y) of the layout."""
        self._pointer(1, x, y, self.width, self.height)  # motion_absolute
        self._pointer(4)  # frame

    def click(self, x, y, hold=0.05):
        """A left click at (x, y) of the layout, the button held for `hold`
        seconds."""
        self._pointer(1, x, y, self.width, self.height)  # motion_absolute
        self._pointer(4)  # frame
        self._pointer(2, BTN_LEFT, 1)  # button pressed
        self._pointer(4)
        list(self._roundtrip())
        time.sleep(hold)
        self._pointer(2, BTN_LEFT, 0)  # released
        self._pointer(4)
        list(self._roundtrip())

    def _pointer(self, opcode, *args):
        if opcode in (1, 2):  # with a time in milliseconds first
            args = (int(time.monotonic() * 1000) & 0xFFFFFFFF,) + args
        self._send(self.pointer, opcode, struct.pack("<%dI" % len(args), *args))

    def _new_id(self):
        self.last_id += 1
        return self.last_id

    def _send(self, obj, opcode, body):
        self.sock.sendall(struct.pack("<II", obj, (8 + len(body)) << 16 | opcode) + body)

    def _roundtrip(self):
        """The events that came until the compositor answered a sync; an
        error of the compositor raises."""
        callback = self._new_id()
        self._send(1, 0, struct.pack("<I", callback))  # wl_display.sync
        while True:
            while len(self.pending) < 8 or len(self.pending) < struct.unpack_from("<I", self.pending, 4)[0] >> 16:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise RuntimeError("the compositor closed the connection")
                self.pending += chunk
            obj, word = struct.unpack_from("<II", self.pending)
            size, opcode = word >> 16, word & 0xFFFF
            body, self.pending = self.pending[8:size], self.pending[size:]
            if obj == 1 and opcode == 0:  # wl_display.error
                _, code = struct.unpack_from("<II", body)
                raise RuntimeError("compositor error %d: %s" % (code, _read_string(body, 8)[0]))
            if obj == callback:
                return
            yield obj, opcode, body
