"""Pieces shared by the fault and load tests: the relay process (tests/testing/relay_process.py),
a small WebSocket client on asyncio streams that reads only when
asked (so a test can stop reading on purpose), and the figure lines that tests/soak/run
collects.
"""
import asyncio
import base64
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from relay_process import RelayProcess  # noqa: E402,F401  (the tests import it from here)

HOST = "127.0.0.1"


def figure(test, **values):
    """One line of measured figures; the runner keeps every line that starts with FIGURE."""
    fields = " ".join(f"{k}={v:.2f}" if isinstance(v, float) else f"{k}={v}" for k, v in values.items())
    print(f"FIGURE {test} {fields}", flush=True)


def check(ok, what):
    if not ok:
        raise AssertionError(what)


def upgrade_request(port, path="/"):
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


def client_frame(opcode, payload):
    """One whole masked client frame."""
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    mask = os.urandom(4)
    if n == 0:
        return head + mask
    # XOR with the repeated key, as one big-integer operation (fast for large payloads).
    key = (mask * (n // 4 + 1))[:n]
    masked = (int.from_bytes(payload, "little") ^ int.from_bytes(key, "little")).to_bytes(n, "little")
    return head + mask + masked


class Closed(Exception):
    pass


class Ws:
    """A WebSocket client connection; reads only when recv is called."""

    TEXT, BINARY, CLOSE, PING, PONG = 1, 2, 8, 9, 10

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    @classmethod
    async def connect(cls, port, rcvbuf=None):
        if rcvbuf:
            sock = socket_with_rcvbuf(rcvbuf)
            await asyncio.get_running_loop().sock_connect(sock, (HOST, port))
            reader, writer = await asyncio.open_connection(sock=sock, limit=1 << 26)
        else:
            reader, writer = await asyncio.open_connection(HOST, port, limit=1 << 26)
        writer.write(upgrade_request(port))
        head = await reader.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"upgrade refused: {head[:40]!r}")
        return cls(reader, writer)

    async def send(self, message):
        if isinstance(message, str):
            self.writer.write(client_frame(self.TEXT, message.encode()))
        else:
            self.writer.write(client_frame(self.BINARY, message))
        await self.writer.drain()

    async def send_json(self, obj):
        await self.send(json.dumps(obj, separators=(",", ":")))

    async def recv(self):
        """The next data message: str for text, bytes for binary. Raises Closed at the end."""
        while True:
            try:
                b0, b1 = await self.reader.readexactly(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack("!H", await self.reader.readexactly(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
                payload = await self.reader.readexactly(n)
            except (asyncio.IncompleteReadError, ConnectionError) as e:
                raise Closed() from e
            opcode = b0 & 0x0F
            if opcode == self.PING:
                self.writer.write(client_frame(self.PONG, payload))
                continue
            if opcode == self.CLOSE:
                raise Closed()
            if opcode == self.TEXT:
                return payload.decode()
            if opcode == self.BINARY:
                return payload

    async def recv_json(self, timeout=10):
        m = await asyncio.wait_for(self.recv(), timeout)
        check(isinstance(m, str), f"expected a text message, got {len(m)} bytes")
        return json.loads(m)

    def stop_reading(self):
        """Reads nothing more from the socket, so its buffers fill."""
        self.writer.transport.pause_reading()

    def resume_reading(self):
        self.writer.transport.resume_reading()

    def abort(self):
        self.writer.transport.abort()


def socket_with_rcvbuf(size):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)
    sock.setblocking(False)
    return sock


async def customer(port):
    """A customer connection and its code."""
    c = await Ws.connect(port)
    await c.send_json({"role": "customer"})
    m = await c.recv_json()
    check(m.get("type") == "code" and len(m.get("code", "")) == 6, f"no code: {m}")
    return c, m["code"]


async def technician(port, code, rcvbuf=None):
    """A technician that has joined: it has had its "ok". Frames may come before the "ok" (the
    room has the technician before the notice is written); they are kept in `early`."""
    t = await Ws.connect(port, rcvbuf)
    await t.send_json({"role": "tech", "code": code})
    t.early = []
    while True:
        m = await asyncio.wait_for(t.recv(), 10)
        if isinstance(m, bytes):
            t.early.append(m)
            continue
        check(json.loads(m) == {"status": "ok", "type": "peer"}, f"join refused: {m}")
        return t


def poll(what, timeout):
    """`what()` until it gives something true or `timeout` seconds pass; its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = what()
        if value:
            return value
        time.sleep(0.05)
    return what()


def seconds_arg(short, long):
    return short if "--short" in sys.argv else long


def build_dir():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    return os.path.abspath(args[0] if args else "build")


def now():
    return time.monotonic()
