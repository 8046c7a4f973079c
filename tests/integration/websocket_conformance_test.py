#!/usr/bin/python3
"""WebSocket (RFC 6455) conformance of quarnell-relay, checked from outside over real sockets.

The customer side is a raw-socket client of our own that writes frames exactly as told:
masked or not, any opcode, reserved bits, any length encoding, fragments, and TCP writes cut
at odd places. The technician seat of the same room is held by an echo client that sends
back every message it receives, unchanged, so the customer sees an echo server through the
relay. Every frame the relay sends to either client is checked on the way in: never masked,
never with a reserved bit, a known opcode, control frames whole and at most 125 bytes.

The groups follow the case groups of the usual WebSocket test suite: framing, ping/pong,
reserved bits, opcodes, fragmentation, UTF-8, close codes and limits. Standard library only;
run with Debian's interpreter and the build directory:

    /usr/bin/python3 tests/integration/websocket_conformance_test.py build [unittest args]

Each group starts its own relay on a free loopback port and stops it at the end, which
must end the relay cleanly (status 0 on SIGTERM). The whole run takes 10 to 20 seconds.
"""

import base64
import hashlib
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
from typing import NamedTuple

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from relay_process import RelayProcess  # noqa: E402

BUILD_DIR = "build"

CONT, TEXT, BINARY, CLOSE, PING, PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
KNOWN_OPCODES = {CONT, TEXT, BINARY, CLOSE, PING, PONG}

MAX_MESSAGE = 32_000_000
RECV_TIMEOUT = 10.0   # an answer that should come, however big
PROMPT = 5.0          # an answer that should come at once (loaded machines included)
QUIET = 0.3           # how long "nothing arrives" is watched

PROTOCOL_ERROR, INVALID_PAYLOAD, TOO_BIG = 1002, 1007, 1009

JOINED = b'{"status":"joined","type":"peer"}\n'
OK = b'{"status":"ok","type":"peer"}\n'
LEFT = b'{"status":"left","type":"peer"}\n'
CODE_NOT_FOUND = b'{"message":"Code not found","type":"error"}\n'
UNKNOWN_ROLE = b'{"message":"Unknown role","type":"error"}\n'
CODE_MESSAGE = re.compile(rb'\{"code":"(\d{6})","type":"code"\}\n')
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


# ---------------------------------------------------------------------------
# Frames as bytes


def mask_bytes(data, key):
    """`data` XOR the repeated 4-byte `key` (masking and unmasking are the same)."""
    n = len(data)
    if n == 0:
        return b""
    if key[0] == key[1] == key[2] == key[3]:  # one byte repeated: a table lookup, fast for MBs
        return bytes(data).translate(bytes(b ^ key[0] for b in range(256)))
    stream = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "little") ^ int.from_bytes(stream, "little")).to_bytes(n, "little")


def random_key(size):
    """A fresh mask key; payloads over 5 MB get a one-byte-repeated key to mask quickly."""
    if size > 5_000_000:
        return bytes([os.urandom(1)[0] | 1]) * 4
    return os.urandom(4)


def frame(opcode, payload=b"", fin=True, rsv=0, mask=True, key=None, length=None, form=None):
    """One frame as bytes. `length` overrides the announced payload length; `form` picks the
    length encoding (7, 16 or 64 bits) where the shortest one would otherwise be used."""
    if isinstance(payload, str):
        payload = payload.encode()
    n = len(payload) if length is None else length
    if form is None:
        form = 7 if n < 126 else 16 if n < 65536 else 64
    mask_bit = 0x80 if mask else 0
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
    if form == 7:
        head += bytes([mask_bit | n])
    elif form == 16:
        head += bytes([mask_bit | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([mask_bit | 127]) + n.to_bytes(8, "big")
    if not mask:
        return head + payload
    key = random_key(len(payload)) if key is None else key
    return head + key + mask_bytes(payload, key)


def fragments(opcode, parts, **options):
    """A message cut into frames with the given payloads (at least one)."""
    out = []
    for i, part in enumerate(parts):
        out.append(frame(opcode if i == 0 else CONT, part, fin=i == len(parts) - 1, **options))
    return b"".join(out)


def close_payload(code=None, reason=b""):
    return b"" if code is None else code.to_bytes(2, "big") + reason


def pattern(size, text):
    """Recognisable content: ASCII for text, every byte value (so not UTF-8) for binary."""
    unit = b"abcdefghijklmnopqrstuvwxyz0123456789" if text else bytes(range(256))
    return (unit * (size // len(unit) + 1))[:size]


def describe(opcode, payload):
    name = {CONT: "continuation", TEXT: "text", BINARY: "binary", CLOSE: "close", PING: "ping",
            PONG: "pong"}.get(opcode, f"opcode {opcode}")
    shown = payload[:60] if len(payload) <= 60 else payload[:60] + b"..."
    return f"{name} of {len(payload)} bytes {shown!r}"


# ---------------------------------------------------------------------------
# The raw client


class Frame(NamedTuple):
    fin: bool
    rsv: int
    opcode: int
    masked: bool
    payload: bytes


class Ended(AssertionError):
    """The relay ended the TCP connection; `how` is "eof" or "reset"."""

    def __init__(self, how):
        super().__init__(f"the relay ended the TCP connection ({how})")
        self.how = how


class NoFrame(AssertionError):
    """Nothing (complete) arrived in time."""


class RawClient:
    """A WebSocket client over a plain socket that sends whatever bytes it is given and
    checks every frame it reads against what a server may send."""

    def __init__(self, port, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:  # a small receive window makes the relay's writes to us wait
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(RECV_TIMEOUT)
        self.sock.connect(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16))
        self.sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                          b"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          b"Sec-WebSocket-Key: " + key + b"\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError(f"connection ended inside the upgrade answer: {data!r}")
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        if not lines[0].startswith("HTTP/1.1 101 "):
            raise AssertionError(f"upgrade refused: {lines[0]!r}")
        accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest()).decode()
        headers = {name.strip().lower(): value.strip()
                   for name, value in (line.split(":", 1) for line in lines[1:])}
        if headers.get("sec-websocket-accept") != accept:
            raise AssertionError(f"bad Sec-WebSocket-Accept in {headers}")
        self.buf = bytearray(rest)
        self.partial = None  # (opcode, [payloads]) of a fragmented message being read

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def abort(self, writer=None):
        """Ends the connection at once, waking and then awaiting a background `writer`."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if writer is not None:
            writer.join(RECV_TIMEOUT)
        self.close()

    # Writing

    def send(self, *data):
        self.sock.sendall(b"".join(data))

    def send_cut(self, data, cuts):
        """Writes `data` in pieces that end at the offsets in `cuts` (each its own segment)."""
        start = 0
        for end in sorted(set(cuts)) + [len(data)]:
            if start < end <= len(data):
                self.sock.sendall(data[start:end])
                time.sleep(0.002)
                start = end

    def send_in_background(self, *data):
        """Writes on a thread of its own, for writes the relay may cut short by closing.
        Returns the thread; a failed write ends it quietly."""
        def run():
            try:
                for part in data:
                    self.sock.sendall(part)
            except OSError:
                pass
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread

    # Reading

    def _fill(self, n):
        while len(self.buf) < n:
            try:
                chunk = self.sock.recv(max(65536, min(n - len(self.buf), 1 << 22)))
            except ConnectionResetError:
                raise Ended("reset") from None
            except socket.timeout:
                raise NoFrame(
                    f"no complete frame within {self.sock.gettimeout()} s "
                    f"({len(self.buf)} bytes waiting: {bytes(self.buf[:40])!r})") from None
            if not chunk:
                raise Ended("eof")
            self.buf += chunk

    def read_frame(self, timeout=RECV_TIMEOUT):
        self.sock.settimeout(timeout)
        self._fill(2)
        b0, b1 = self.buf[0], self.buf[1]
        n, offset = b1 & 0x7F, 2
        if n == 126:
            self._fill(4)
            n, offset = int.from_bytes(self.buf[2:4], "big"), 4
        elif n == 127:
            self._fill(10)
            n, offset = int.from_bytes(self.buf[2:10], "big"), 10
        masked = bool(b1 & 0x80)
        key = b""
        if masked:
            self._fill(offset + 4)
            key = bytes(self.buf[offset:offset + 4])
            offset += 4
        self._fill(offset + n)
        payload = bytes(self.buf[offset:offset + n])
        del self.buf[:offset + n]
        if masked:
            payload = mask_bytes(payload, key)
        got = Frame(bool(b0 & 0x80), (b0 >> 4) & 7, b0 & 0xF, masked, payload)
        problem = (
            "a masked frame" if got.masked else
            f"reserved bits {got.rsv:03b}" if got.rsv else
            f"the unknown opcode {got.opcode}" if got.opcode not in KNOWN_OPCODES else
            "a fragmented control frame" if got.opcode >= CLOSE and not got.fin else
            "a control frame over 125 bytes" if got.opcode >= CLOSE and n > 125 else
            None)
        if problem:
            raise AssertionError(f"relay sent {problem}: {describe(got.opcode, got.payload)}")
        return got

    def read_message(self, timeout=RECV_TIMEOUT):
        """The next control frame, or the next data message put together from its frames,
        as (opcode, payload)."""
        while True:
            got = self.read_frame(timeout)
            if got.opcode >= CLOSE:
                return got.opcode, got.payload
            if (got.opcode == CONT) != (self.partial is not None):
                raise AssertionError(
                    f"relay broke message framing: {describe(got.opcode, got.payload)} "
                    f"{'inside' if self.partial else 'outside'} a fragmented message")
            if self.partial is None:
                self.partial = (got.opcode, [])
            self.partial[1].append(got.payload)
            if got.fin:
                opcode, parts = self.partial
                self.partial = None
                return opcode, b"".join(parts)

    def read_end(self, timeout=PROMPT):
        """Waits for the relay to end the TCP connection; returns "eof" or "reset". Anything
        that arrives first is a failure."""
        try:
            got = self.read_frame(timeout)
        except Ended as ended:
            return ended.how
        raise AssertionError(f"relay sent {describe(got.opcode, got.payload)} where the "
                             "connection should have ended")


class EchoTech(threading.Thread):
    """Holds the technician seat of a room and sends back every message it receives."""

    def __init__(self, client):
        super().__init__(daemon=True)
        self.client = client
        self.small = []  # every message of up to 200 bytes received, in order
        self.failure = None
        self.stopping = False

    def run(self):
        client = self.client
        try:
            while True:
                opcode, payload = client.read_message(timeout=None)
                if opcode in (TEXT, BINARY):
                    if opcode == TEXT:
                        try:
                            payload.decode("utf-8")
                        except UnicodeDecodeError:
                            self.failure = f"relay forwarded text that is not UTF-8: {payload[:60]!r}"
                    if len(payload) <= 200:
                        self.small.append(payload)
                    client.send(frame(opcode, payload))
                elif opcode == PING:
                    client.send(frame(PONG, payload))
                elif opcode == CLOSE:
                    self.failure = self.failure or f"relay closed the technician: {payload!r}"
                    client.send(frame(CLOSE, payload[:2]))
                    return
        except (Ended, OSError):
            if not self.stopping:
                self.failure = "the relay ended the technician's connection"
        except AssertionError as error:
            self.failure = str(error)

    def wait_for(self, payload, timeout=PROMPT):
        """True once `payload` has been received (the relay's "left" notice, say)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if payload in self.small:
                return True
            time.sleep(0.01)
        return payload in self.small

    def stop(self):
        """Leaves the room; raises what went wrong on the technician's side. Once."""
        if self.stopping:
            return
        self.stopping = True
        try:
            self.client.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.join(RECV_TIMEOUT)
        self.client.close()
        if self.failure:
            raise AssertionError(f"technician side: {self.failure}")


# ---------------------------------------------------------------------------
# Test case base


class ConformanceCase(unittest.TestCase):
    """A relay per group, and a fresh room with an echoing technician per room asked for."""

    relay = None

    @classmethod
    def setUpClass(cls):
        cls.relay = RelayProcess(BUILD_DIR)

    @classmethod
    def tearDownClass(cls):
        status = cls.relay.stop()
        if status != 0:
            raise AssertionError(f"quarnell-relay did not exit cleanly on SIGTERM (status {status})")

    def client(self, relay=None, rcvbuf=None):
        c = RawClient((relay or self.relay).port, rcvbuf)
        self.addCleanup(c.close)
        return c

    def expect_relay_text(self, client, expected):
        """The relay's own message: one unfragmented text frame with exactly these bytes."""
        got = client.read_frame()
        self.assertTrue(got.fin and got.opcode == TEXT,
                        f"relay's own message must be one text frame, got {got}")
        self.assertEqual(got.payload, expected)

    def open_room(self, relay=None, rcvbuf=None):
        """A customer client in a room whose technician is an echo client."""
        customer = self.client(relay, rcvbuf)
        customer.send(frame(TEXT, b'{"role":"customer"}'))
        got = customer.read_frame()
        self.assertTrue(got.fin and got.opcode == TEXT, f"code message must be one text frame: {got}")
        match = CODE_MESSAGE.fullmatch(got.payload)
        self.assertIsNotNone(match, f"bad code message {got.payload!r}")
        tech = self.client(relay)
        tech.send(frame(TEXT, b'{"role":"tech","code":"%s"}' % match.group(1)))
        self.expect_relay_text(customer, JOINED)
        self.expect_relay_text(tech, OK)
        echo = EchoTech(tech)
        echo.code = match.group(1)
        echo.start()
        self.addCleanup(echo.stop)
        return customer, echo

    def expect_message(self, client, opcode, payload, timeout=RECV_TIMEOUT):
        got_opcode, got = client.read_message(timeout)
        if (got_opcode, got) != (opcode, payload):  # no assertEqual: payloads can be MBs
            self.fail(f"expected {describe(opcode, payload)}, got {describe(got_opcode, got)}")

    def expect_quiet(self, client, seconds=QUIET):
        try:
            got = client.read_frame(seconds)
        except NoFrame:
            return
        self.fail(f"expected nothing, got {describe(got.opcode, got.payload)}")

    def expect_close(self, client, code, timeout=PROMPT, echo=None, unless_first=None):
        """The next thing from the relay is a close frame with exactly `code` (a tuple: one of
        them; None: no code at all, or 1000), after which the relay ends the TCP connection
        in order (FIN): a reset without it would let the client's stack throw the close
        frame away. With `echo`, the room must then have ended: its technician is told
        "left". `unless_first` is a message that may come whole before the close frame."""
        try:
            opcode, payload = client.read_message(timeout)
            if unless_first is not None and (opcode, payload) == unless_first:
                opcode, payload = client.read_message(timeout)
        except Ended as ended:
            self.fail(f"expected a close frame with {code}, but the TCP connection ended "
                      f"without one ({ended.how})")
        if opcode != CLOSE:
            self.fail(f"expected a close frame with {code}, got {describe(opcode, payload)}")
        self.assertNotEqual(len(payload), 1, "close frame with a one-byte payload")
        got = int.from_bytes(payload[:2], "big") if payload else None
        if code is None or isinstance(code, tuple):
            self.assertIn(got, code or (None, 1000), f"close frame payload {payload!r}")
        else:
            self.assertEqual(got, code, f"close frame payload {payload!r}")
        try:
            payload[2:].decode("utf-8")
        except UnicodeDecodeError:
            self.fail(f"close reason is not UTF-8: {payload!r}")
        try:  # answer as a client does; the relay may already be gone
            client.send(frame(CLOSE, payload[:2]))
        except OSError:
            pass
        self.assertEqual(client.read_end(), "eof", "connection reset after the close frame")
        if echo is not None:
            self.assertTrue(echo.wait_for(LEFT), "the technician was not told that the customer left")

    def expect_alive(self, client):
        """The connection still echoes: a last round trip after everything sent before."""
        client.send(frame(TEXT, b"still there"))
        self.expect_message(client, TEXT, b"still there")


def bad_frame_cases(test, rows, code):
    """Each row (name, bytes) in a fresh room: the relay closes with exactly `code`."""
    for name, data in rows:
        with test.subTest(name):
            customer, echo = test.open_room()
            try:
                customer.send(data)
                test.expect_close(customer, code, echo=echo)
            finally:
                echo.stop()  # what the technician saw counts for this row


# ---------------------------------------------------------------------------
# 1. Framing


class FramingTest(ConformanceCase):

    def test_echo_of_every_length_encoding(self):
        customer, _ = self.open_room()
        for opcode in (TEXT, BINARY):
            for size in (0, 1, 125, 126, 127, 65535, 65536, 3_000_000):
                with self.subTest(opcode=opcode, size=size):
                    payload = pattern(size, opcode == TEXT)
                    customer.send(frame(opcode, payload))
                    self.expect_message(customer, opcode, payload)

    def test_echo_whatever_the_tcp_chunking(self):
        customer, _ = self.open_room()
        small = (TEXT, pattern(125, True))
        medium = (BINARY, pattern(65535, False))   # 16-bit length
        large = (BINARY, pattern(65536, False))    # 64-bit length
        cases = [  # (name, messages, offsets where a TCP write ends)
            ("one byte per write", [small], range(131)),
            ("inside the 16-bit length and the mask key", [medium], [1, 2, 3, 5, 7]),
            ("inside the 64-bit length", [large], [1, 2, 5, 9, 10, 12]),
            ("997-byte writes", [large], range(997, 65550, 997)),
            ("two messages in one write", [small, medium], []),
            ("a write ends inside the second message's header", [small, medium], [134, 20000]),
            ("3 MB text in 65,537-byte writes", [(TEXT, pattern(3_000_000, True))],
             range(65537, 3_000_010, 65537)),
        ]
        for name, messages, cuts in cases:
            with self.subTest(name):
                customer.send_cut(b"".join(frame(*m) for m in messages), list(cuts))
                for opcode, payload in messages:
                    self.expect_message(customer, opcode, payload)

    def test_many_messages_and_pings_in_one_write(self):
        customer, _ = self.open_room()
        messages = [(TEXT if i % 2 else BINARY, b"%05d" % i * (i % 50)) for i in range(3000)]
        data = b"".join(frame(*m) + (frame(PING, b"%d" % i) if i % 100 == 0 else b"")
                        for i, m in enumerate(messages))
        customer.send(data)  # some 400 KB: frames cross wherever the relay's reads end
        got = [customer.read_message() for _ in range(len(messages) + 30)]
        self.assertEqual([p for opcode, p in got if opcode == PONG],
                         [b"%d" % i for i in range(0, 3000, 100)])
        data_messages = [m for m in got if m[0] != PONG]
        self.assertTrue(data_messages == messages, "echoes lost, altered or out of order")

    def test_any_mask_key_is_honoured(self):
        customer, _ = self.open_room()
        for key in (b"\x00\x00\x00\x00", b"\xff\xff\xff\xff", b"\x01\x02\x03\x04"):
            with self.subTest(key=key):
                customer.send(frame(BINARY, pattern(1000, False), key=key))
                self.expect_message(customer, BINARY, pattern(1000, False))

    def test_frames_stay_whole_when_the_relay_writes_from_several_tasks(self):
        # While the relay still writes a big echo to a customer with a small receive window,
        # it answers the customer's pings and tells it that a second technician has joined:
        # three writers on one connection. Their frames may come in any order, but never
        # inside one another, and the pongs keep their order.
        customer, echo = self.open_room(rcvbuf=32768)
        big = pattern(4_000_000, False)
        customer.send(frame(BINARY, big))
        time.sleep(0.3)  # the echo is on its way back, held up by the small window
        pings = [b"ping %d" % i for i in range(20)]
        customer.send(*(frame(PING, p) for p in pings[:10]))
        second = self.client()
        second.send(frame(TEXT, b'{"role":"tech","code":"%s"}' % echo.code))
        customer.send(*(frame(PING, p) for p in pings[10:]))
        got = [customer.read_message() for _ in range(len(pings) + 2)]
        self.assertEqual([p for opcode, p in got if opcode == PONG], pings)
        self.assertEqual([p for opcode, p in got if opcode == TEXT], [JOINED])
        echoes = [p for opcode, p in got if opcode == BINARY]
        self.assertTrue(len(echoes) == 1 and echoes[0] == big, "big echo lost or altered")

    def test_length_not_in_its_shortest_form_is_a_protocol_error(self):
        # The length must take the fewest bytes that hold it; the relay holds clients to it.
        bad_frame_cases(self, [
            ("5 bytes in the 16-bit form", frame(TEXT, b"hello", form=16)),
            ("1000 bytes in the 64-bit form", frame(BINARY, bytes(1000), form=64)),
            ("ping of 5 bytes in the 16-bit form", frame(PING, b"hello", form=16)),
        ], PROTOCOL_ERROR)

    def test_unmasked_client_frame_is_a_protocol_error(self):
        bad_frame_cases(self, [
            ("text", frame(TEXT, b"hello", mask=False)),
            ("empty binary", frame(BINARY, b"", mask=False)),
            ("ping", frame(PING, b"ping", mask=False)),
            ("close", frame(CLOSE, close_payload(1000), mask=False)),
            ("continuation of a masked start",
             frame(TEXT, b"frag", fin=False) + frame(CONT, b"ment", mask=False)),
        ], PROTOCOL_ERROR)
        with self.subTest("before the hello"):
            c = self.client()
            c.send(frame(TEXT, b'{"role":"customer"}', mask=False))
            self.expect_close(c, PROTOCOL_ERROR)

    def test_relays_own_messages_are_single_text_frames(self):
        # Code message, "joined" and "ok": checked by open_room.
        customer, echo = self.open_room()
        echo.stop()
        self.expect_relay_text(customer, LEFT)
        # The customer leaving: the technician gets "left" as one text frame.
        other = self.client()
        other.send(frame(TEXT, b'{"role":"customer"}'))
        code = CODE_MESSAGE.fullmatch(other.read_frame().payload).group(1)
        tech = self.client()
        tech.send(frame(TEXT, b'{"role":"tech","code":"%s"}' % code))
        self.expect_relay_text(other, JOINED)
        self.expect_relay_text(tech, OK)
        other.close()
        self.expect_relay_text(tech, LEFT)
        for hello, answer in ((b'{"role":"nobody"}', UNKNOWN_ROLE),
                              (b'{"role":"tech","code":"x"}', CODE_NOT_FOUND)):
            with self.subTest(answer=answer):
                c = self.client()
                c.send(frame(TEXT, hello))
                self.expect_relay_text(c, answer)
                c.read_end()  # and then the TCP connection ends, without a close frame


# ---------------------------------------------------------------------------
# 2. Ping and pong


class PingPongTest(ConformanceCase):

    def test_ping_is_answered_with_a_pong_of_the_same_payload(self):
        customer, _ = self.open_room()
        for name, payload, cuts in (
                ("empty", b"", []),
                ("text", b"Hello, world!", []),
                ("125 bytes of every value", bytes(range(125)), []),
                ("written one byte at a time", bytes(range(125)), range(131)),
        ):
            with self.subTest(name):
                customer.send_cut(frame(PING, payload), list(cuts))
                self.expect_message(customer, PONG, payload, PROMPT)
        for count in (10, 1000):
            with self.subTest(f"{count} pings in one write"):
                # A pong may stand for several pings, but only for pings before it: pongs
                # come in order, the last ping is answered, and the connection stays.
                pings = [b"ping %d" % i for i in range(count)]
                customer.send(*(frame(PING, p) for p in pings), frame(TEXT, b"after the pings"))
                pongs = []
                while True:
                    opcode, payload = customer.read_message()
                    if opcode != PONG:
                        break
                    pongs.append(payload)
                self.assertEqual((opcode, payload), (TEXT, b"after the pings"))
                self.assertTrue(pongs and pongs[-1] == pings[-1], f"last pongs: {pongs[-3:]}")
                order = [pings.index(p) for p in pongs]  # each a ping's payload, none twice
                self.assertTrue(all(a < b for a, b in zip(order, order[1:])), "pongs out of order")

    def test_ping_before_the_hello_is_answered(self):
        c = self.client()
        c.send(frame(PING, b"early"))
        self.expect_message(c, PONG, b"early", PROMPT)
        c.send(frame(TEXT, b'{"role":"customer"}'))
        self.assertIsNotNone(CODE_MESSAGE.fullmatch(c.read_frame().payload))

    def test_unsolicited_pongs_are_ignored(self):
        customer, _ = self.open_room()
        customer.send(frame(PONG), frame(PONG, b"unasked"), frame(PONG, bytes(125)))
        self.expect_quiet(customer)
        self.expect_alive(customer)  # the echo is the first thing back: no answer to a pong

    def test_control_frame_over_125_bytes_is_a_protocol_error(self):
        bad_frame_cases(self, [
            ("ping of 126 bytes", frame(PING, bytes(126))),
            ("pong of 126 bytes", frame(PONG, bytes(126))),
            ("close of 126 bytes", frame(CLOSE, close_payload(1000, b"x" * 124))),
            ("ping of 65536 bytes", frame(PING, bytes(65536))),
        ], PROTOCOL_ERROR)


# ---------------------------------------------------------------------------
# 3. Reserved bits


class ReservedBitsTest(ConformanceCase):

    def test_any_reserved_bit_is_a_protocol_error(self):
        rows = [(f"text with RSV {rsv:03b}", frame(TEXT, b"hello", rsv=rsv)) for rsv in range(1, 8)]
        rows += [
            ("binary with RSV 100", frame(BINARY, b"\x00\xff", rsv=4)),
            ("ping with RSV 010", frame(PING, b"ping", rsv=2)),
            ("pong with RSV 001", frame(PONG, b"", rsv=1)),
            ("close with RSV 100", frame(CLOSE, close_payload(1000), rsv=4)),
            ("continuation with RSV 001", frame(TEXT, b"ab", fin=False) + frame(CONT, b"cd", rsv=1)),
        ]
        for name, data in rows:
            with self.subTest(name):
                customer, echo = self.open_room()
                # A good message first; after the bad frame, nothing is read any more: the
                # ping that follows it in the same write gets no pong.
                customer.send(frame(TEXT, b"before"))
                self.expect_message(customer, TEXT, b"before")
                customer.send(data + frame(PING, b"after"))
                self.expect_close(customer, PROTOCOL_ERROR, echo=echo)


# ---------------------------------------------------------------------------
# 4. Opcodes


class OpcodesTest(ConformanceCase):

    def test_reserved_opcode_is_a_protocol_error(self):
        for opcode in (3, 4, 5, 6, 7, 11, 12, 13, 14, 15):
            with self.subTest(opcode=opcode):
                customer, echo = self.open_room()
                customer.send(frame(TEXT, b"before"))
                self.expect_message(customer, TEXT, b"before")
                payload = b"" if opcode % 2 else b"reserved"
                customer.send(frame(opcode, payload) + frame(PING, b"after"))
                self.expect_close(customer, PROTOCOL_ERROR, echo=echo)

    def test_reserved_opcode_inside_a_fragmented_message(self):
        bad_frame_cases(self, [
            ("data-range opcode", frame(TEXT, b"ab", fin=False) + frame(5, b"cd")),
            ("control-range opcode", frame(BINARY, b"ab", fin=False) + frame(12, b"")),
        ], PROTOCOL_ERROR)


# ---------------------------------------------------------------------------
# 5. Fragmentation


class FragmentationTest(ConformanceCase):

    def test_fragmented_message_is_delivered_whole(self):
        customer, _ = self.open_room()
        cases = [
            ("text in two", TEXT, [b"frag", b"ment"]),
            ("binary in three", BINARY, [b"\x00\xff", b"\x80", b"\x7f\xfe"]),
            ("empty fragments around", TEXT, [b"", b"middle", b""]),
            ("all fragments empty", BINARY, [b"", b"", b""]),
            ("a hundred one-byte fragments", TEXT, [bytes([97 + i % 26]) for i in range(100)]),
            ("64 KiB fragments", BINARY, [pattern(65536, False)] * 5),
            ("3 MB in fragments of 100,003 bytes", TEXT,
             [pattern(3_000_000, True)[i:i + 100_003] for i in range(0, 3_000_000, 100_003)]),
        ]
        for name, opcode, parts in cases:
            with self.subTest(name):
                customer.send(fragments(opcode, parts))
                self.expect_message(customer, opcode, b"".join(parts))
        with self.subTest("3 MB in odd fragments with a ping after each, one write"):
            parts = [pattern(3_000_000, False)[i:i + 77_777] for i in range(0, 3_000_000, 77_777)]
            data = b"".join(frame(BINARY if i == 0 else CONT, part, fin=i == len(parts) - 1)
                            + frame(PING, b"%d" % i) for i, part in enumerate(parts))
            customer.send(data)
            for i in range(len(parts)):
                self.expect_message(customer, PONG, b"%d" % i)
            self.expect_message(customer, BINARY, b"".join(parts))
        with self.subTest("each fragment its own TCP write, cut inside headers"):
            data = fragments(TEXT, [b"one ", b"two ", b"three"])
            customer.send_cut(data, [1, 4, 11, 12, 13, 20, 21])
            self.expect_message(customer, TEXT, b"one two three")

    def test_fragmented_hello_is_read_whole(self):
        c = self.client()
        c.send(frame(TEXT, b'{"role":', fin=False), frame(PING, b"hi"), frame(CONT, b'"cust', fin=False))
        self.expect_message(c, PONG, b"hi", PROMPT)
        c.send(frame(CONT, b'omer"}'))
        got = c.read_frame()
        self.assertIsNotNone(CODE_MESSAGE.fullmatch(got.payload), got)

    def test_ping_between_fragments_is_answered_before_the_message_ends(self):
        customer, _ = self.open_room()
        customer.send(frame(TEXT, b"first ", fin=False), frame(PING, b"between"))
        self.expect_message(customer, PONG, b"between", PROMPT)
        customer.send(frame(CONT, b"second ", fin=False), frame(PING, b""), frame(PONG, b"x"),
                      frame(CONT, b"third"))
        self.expect_message(customer, PONG, b"", PROMPT)
        self.expect_message(customer, TEXT, b"first second third")
        with self.subTest("binary, ping in its own write"):
            customer.send(frame(BINARY, b"\x01", fin=False))
            customer.send(frame(PING, b"p"))
            self.expect_message(customer, PONG, b"p", PROMPT)
            customer.send(frame(CONT, b"\x02"))
            self.expect_message(customer, BINARY, b"\x01\x02")

    def test_broken_fragment_sequences_are_protocol_errors(self):
        # (name, a complete message that must be echoed first, the bad frames, pongs due
        # for pings that come before the bad frame)
        rows = [
            ("fragmented ping", None, frame(PING, b"pi", fin=False) + frame(CONT, b"ng"), []),
            ("fragmented pong", None, frame(PONG, b"po", fin=False) + frame(CONT, b"ng"), []),
            ("fragmented close", None,
             frame(CLOSE, close_payload(1000), fin=False) + frame(CONT, b""), []),
            ("continuation with no message started", None, frame(CONT, b"orphan"), []),
            ("unfinished continuation with no message started", None,
             frame(CONT, b"orphan", fin=False) + frame(CONT, b"s"), []),
            ("continuation after the final fragment", fragments(TEXT, [b"a", b"b"]),
             frame(CONT, b"c"), []),
            ("text inside a fragmented text", None,
             frame(TEXT, b"a", fin=False) + frame(TEXT, b"b"), []),
            ("binary inside a fragmented text", None,
             frame(TEXT, b"a", fin=False) + frame(BINARY, b"b", fin=False) + frame(CONT, b"c"), []),
            ("text inside a fragmented binary, after a ping", None,
             frame(BINARY, b"a", fin=False) + frame(PING, b"p") + frame(TEXT, b"b"), [b"p"]),
        ]
        for name, good, bad, pongs in rows:
            with self.subTest(name):
                customer, echo = self.open_room()
                if good is not None:
                    customer.send(good)
                    self.expect_message(customer, TEXT, b"ab")
                customer.send(bad)
                for payload in pongs:
                    self.expect_message(customer, PONG, payload, PROMPT)
                self.expect_close(customer, PROTOCOL_ERROR, echo=echo)


# ---------------------------------------------------------------------------
# 6. UTF-8


VALID_UTF8 = [
    ("ASCII", b"Hello, world"),
    ("Latin and Greek", "Hello-µ@ßöäüàá-UTF-8!! κόσμε".encode()),
    ("NUL and DEL", b"\x00\x7f"),
    ("first and last of each length", "\u0080\u07ff\u0800\uffff\U00010000\U0010ffff".encode()),
    ("around the surrogates", "\ud7ff\ue000\ufffd".encode()),
    ("noncharacters", "\ufffe\uffff\U0001fffe\U0010fffe".encode()),
    ("emoji", "😀 👩‍💻".encode()),
]

INVALID_UTF8 = [
    ("lone continuation byte", b"ab\x80cd"),
    ("continuation byte 0xBF", b"\xbf"),
    ("overlong two-byte NUL", b"\xc0\x80"),
    ("overlong two-byte 0xC1", b"\xc1\xbf"),
    ("overlong three-byte", b"\xe0\x80\xaf"),
    ("overlong four-byte", b"\xf0\x80\x80\xaf"),
    ("high surrogate", b"\xed\xa0\x80"),
    ("low surrogate", b"\xed\xbf\xbf"),
    ("surrogate pair", b"\xed\xa0\x80\xed\xb0\x80"),
    ("above U+10FFFF", b"\xf4\x90\x80\x80"),
    ("lead byte 0xF5", b"\xf5\x80\x80\x80"),
    ("five-byte form", b"\xf8\x88\x80\x80\x80"),
    ("bytes 0xFE and 0xFF", b"\xfe\xff"),
    ("lead byte followed by ASCII", b"\xe2\x82a"),
    ("inside valid text", "κόσμε".encode() + b"\xed\xa0\x80edited"),
    ("truncated two-byte at the end", b"abc\xce"),
    ("truncated three-byte at the end", "κόσμε".encode() + b"\xe2\x82"),
    ("truncated four-byte at the end", b"\xf0\x9f\x98"),
]


class Utf8Test(ConformanceCase):

    def test_valid_text_passes_whole_and_cut_at_every_byte(self):
        customer, _ = self.open_room()
        for name, text in VALID_UTF8:
            with self.subTest(name):
                customer.send(frame(TEXT, text))
                self.expect_message(customer, TEXT, text)
                # One byte per fragment: every multi-byte sequence is split across frames.
                customer.send(fragments(TEXT, [text[i:i + 1] for i in range(len(text))]))
                self.expect_message(customer, TEXT, text)
        with self.subTest("one frame, TCP writes cut inside characters"):
            text = "κόσμε 😀 ✓".encode()
            data = frame(TEXT, text)
            customer.send_cut(data, range(7, len(data), 3))
            self.expect_message(customer, TEXT, text)
        with self.subTest("1 MB of multi-byte text in one frame"):
            text = ("κόσμε ✓ 😀 " * 60_000).encode()[:1_000_000]
            text = text[:len(text.decode("utf-8", "ignore").encode())]  # whole characters only
            customer.send(frame(TEXT, text))
            self.expect_message(customer, TEXT, text)
        with self.subTest("four-byte sequence cut 1+3, 2+2, 3+1"):
            emoji = "😀".encode()
            for cut in (1, 2, 3):
                customer.send(fragments(TEXT, [b"x" + emoji[:cut], emoji[cut:] + b"y"]))
                self.expect_message(customer, TEXT, b"x" + emoji + b"y")
        with self.subTest("binary messages are not UTF-8 checked"):
            for _, data in INVALID_UTF8[:6]:
                customer.send(frame(BINARY, data))
                self.expect_message(customer, BINARY, data)

    def test_invalid_text_is_closed_with_1007(self):
        rows = [(name, frame(TEXT, data)) for name, data in INVALID_UTF8]
        rows += [
            ("bad continuation in the next fragment",
             fragments(TEXT, [b"ab\xf0\x9f", b"A\x98\x80"])),
            ("surrogate split across fragments", fragments(TEXT, [b"\xed", b"\xa0\x80"])),
            ("truncated at the end of a fragmented message",
             fragments(TEXT, [b"abc", "κόσμε".encode() + b"\xe2\x82"])),
            # The relay through Beast's stream let these two through: it looked for an
            # unfinished sequence only when the final fragment carried bytes.
            ("two-byte lead, then an empty final fragment", fragments(TEXT, [b"ab\xce", b""])),
            ("three-byte start, then an empty final fragment", fragments(TEXT, [b"\xe2\x82", b""])),
        ]
        bad_frame_cases(self, rows, INVALID_PAYLOAD)

    def test_invalid_first_fragment_fails_before_the_message_ends(self):
        # The relay checks text as it arrives: it does not wait for the final fragment
        # (which here never comes) before it closes.
        for name, part in (("invalid byte", b"ab\xff"), ("surrogate", b"\xed\xa0\x80cd")):
            with self.subTest(name):
                customer, echo = self.open_room()
                customer.send(frame(TEXT, part, fin=False))
                self.expect_close(customer, INVALID_PAYLOAD, echo=echo)


# ---------------------------------------------------------------------------
# 7. Close codes


class CloseCodesTest(ConformanceCase):

    def test_close_is_answered_with_the_same_code_and_the_connection_ends(self):
        # 1012-1014 (registered after RFC 6455) and codes from 5000 up are left out: the
        # RFC does not settle whether a receiver must accept them.
        rows = [(code, b"") for code in (1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011,
                                         3000, 3999, 4000, 4999)]
        rows += [(1000, b"bye"), (1001, "κόσμε".encode()), (1000, b"r" * 123)]
        for code, reason in rows:
            with self.subTest(code=code, reason=reason[:10]):
                customer, echo = self.open_room()
                customer.send(frame(CLOSE, close_payload(code, reason)))
                self.expect_close(customer, code, echo=echo)

    def test_close_without_a_code_is_answered(self):
        customer, echo = self.open_room()
        customer.send(frame(CLOSE))
        self.expect_close(customer, None, echo=echo)

    def test_nothing_after_the_close_frame_is_read(self):
        customer, echo = self.open_room()
        customer.send(frame(CLOSE, close_payload(1000)), frame(TEXT, b"late"), frame(PING, b"late"))
        self.expect_close(customer, 1000, echo=echo)
        self.assertNotIn(b"late", echo.small)

    def test_close_in_the_middle_of_a_fragmented_message(self):
        customer, echo = self.open_room()
        customer.send(frame(TEXT, b"never ", fin=False), frame(CLOSE, close_payload(1000)))
        self.expect_close(customer, 1000, echo=echo)
        self.assertNotIn(b"never ", echo.small)

    def test_relay_ends_the_connection_without_waiting_for_the_client(self):
        # Once it has sent and received a close frame, or failed the connection, the relay
        # closes the TCP connection and ends the room. (Through Beast's stream the relay only
        # shut down its sending side and then waited for the client to send something or
        # close: a client that stayed silent kept the connection, and its room, for as long
        # as it liked, and the technician was never told "left".)
        rooms = []
        for first in (frame(CLOSE, close_payload(1000)), frame(BINARY, b"x", mask=False)):
            customer, echo = self.open_room()
            customer.send(first)
            opcode, _ = customer.read_message(PROMPT)
            self.assertEqual(opcode, CLOSE)
            rooms.append((customer, echo))
        deadline = time.monotonic() + 5
        for customer, echo in rooms:  # silent, socket open: no close frame back, no FIN
            self.assertTrue(echo.wait_for(LEFT, max(0.1, deadline - time.monotonic())),
                            "room still open 5 s after the close frame: the relay waits for "
                            "the client")

    def test_invalid_close_payload_is_a_protocol_error(self):
        rows = [(f"code {code}", frame(CLOSE, close_payload(code)))
                for code in (0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999)]
        rows.append(("one-byte payload", frame(CLOSE, b"\x03")))
        bad_frame_cases(self, rows, PROTOCOL_ERROR)

    def test_close_reason_that_is_not_utf8_fails_the_connection(self):
        # The reason is UTF-8 by definition, but it is not a message: 1002 and 1007 both fit.
        bad_frame_cases(self, [
            ("invalid byte", frame(CLOSE, close_payload(1000, b"\xff"))),
            ("surrogate", frame(CLOSE, close_payload(1000, b"\xed\xa0\x80"))),
        ], (PROTOCOL_ERROR, INVALID_PAYLOAD))

    def test_error_close_frame_arrives_while_the_client_is_still_sending(self):
        # The relay's close frame must not be lost to a reset of a connection whose peer
        # goes on writing: eight more megabytes follow the bad frame.
        more = frame(BINARY, pattern(1 << 20, False)) * 8
        for name, bad, code in (
                ("unmasked frame", frame(BINARY, b"x", mask=False), PROTOCOL_ERROR),
                ("reserved opcode", frame(3, b""), PROTOCOL_ERROR),
                ("invalid UTF-8", frame(TEXT, b"\xff"), INVALID_PAYLOAD),
        ):
            with self.subTest(name):
                customer, echo = self.open_room()
                sender = customer.send_in_background(bad, more)
                self.expect_close(customer, code, timeout=RECV_TIMEOUT, echo=echo)
                customer.abort(sender)


    def test_error_close_frame_arrives_behind_pending_data_while_the_client_is_still_sending(self):
        # When the relay fails the connection it still has an echo to write to a client
        # with a small receive window, and the client writes on. The echo may be finished
        # first, but the close frame must arrive. (Through Beast's stream the relay closed
        # the socket while the client's data was unread: the reset threw away everything
        # still in its send buffer, close frame included, and the client saw the connection
        # end in the middle of the echo.)
        customer, echo = self.open_room(rcvbuf=32768)
        big = pattern(1_000_000, False)
        customer.send(frame(BINARY, big))
        time.sleep(0.3)  # the echo is on its way back, held up by the small window
        sender = customer.send_in_background(frame(BINARY, b"x", mask=False),
                                             frame(BINARY, pattern(1 << 20, False)) * 8)
        time.sleep(0.3)  # the relay has read the bad frame by now
        self.expect_close(customer, PROTOCOL_ERROR, timeout=RECV_TIMEOUT, echo=echo,
                          unless_first=(BINARY, big))
        customer.abort(sender)


# ---------------------------------------------------------------------------
# 8. Limits


class LimitsTest(ConformanceCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        half = pattern(MAX_MESSAGE // 2, True)
        key = b"\x5a\xa5\x3c\xc3"  # four different bytes: a misplaced key shows
        cls.half_fragment = mask_bytes(half, key)  # 16,000,000 bytes, masked with `key`
        cls.half_key = key

    @classmethod
    def half(cls, opcode, fin, extra=b""):
        """A frame of the prebuilt 16,000,000-byte half message and `extra` bytes, as three
        parts to write one after another. The mask key restarts at every frame, and the
        extra bytes line up with it because 16,000,000 is a multiple of 4."""
        head = frame(opcode, b"", fin=fin, key=cls.half_key, length=MAX_MESSAGE // 2 + len(extra))
        return head, cls.half_fragment, mask_bytes(extra, cls.half_key)

    def test_message_of_exactly_the_limit_passes(self):
        customer, _ = self.open_room()
        # 16,000,000 + 16,000,000 bytes in two text fragments.
        first = self.half(TEXT, False)
        second = self.half(CONT, True)
        sender = customer.send_in_background(*first, *second)
        opcode, payload = customer.read_message(RECV_TIMEOUT * 3)
        sender.join()
        self.assertEqual(opcode, TEXT)
        self.assertEqual(len(payload), MAX_MESSAGE)
        half = pattern(MAX_MESSAGE // 2, True)
        self.assertTrue(payload[:len(half)] == half and payload[len(half):] == half,
                        "message of 32,000,000 bytes arrived altered")
        self.expect_alive(customer)

    def test_message_over_the_limit_is_closed_with_1009(self):
        one_mb = frame(BINARY, pattern(1_000_000, False), fin=False)
        cases = [
            ("one binary frame of 32,000,001 bytes",
             [frame(BINARY, b"", length=MAX_MESSAGE + 1, key=self.half_key), self.half_fragment,
              self.half_fragment, b"\x00"]),
            ("two text fragments of 16,000,000 + 16,000,001 bytes",
             [*self.half(TEXT, False), *self.half(CONT, True, b"z")]),
            ("thirty-two fragments of 1,000,000 bytes and one of 1 byte",
             [one_mb] + [frame(CONT, pattern(1_000_000, False), fin=False)] * 31
             + [frame(CONT, b"\x01")]),
        ]
        for name, parts in cases:
            with self.subTest(name):
                customer, echo = self.open_room()
                # The relay closes as soon as it knows the size; the client writes on.
                sender = customer.send_in_background(*parts)
                self.expect_close(customer, TOO_BIG, timeout=RECV_TIMEOUT, echo=echo)
                customer.abort(sender)

    def test_huge_64_bit_length_is_refused_at_once_without_memory(self):
        # A relay of its own, so that its peak memory is not that of the big messages above.
        # Stopped last: after the rooms' own clean-ups.
        relay = RelayProcess(BUILD_DIR)
        self.addCleanup(lambda: self.assertEqual(relay.stop(), 0, "relay did not exit cleanly"))
        rows = [
            ("top bit set", 1 << 63, (PROTOCOL_ERROR, TOO_BIG)),
            ("all bits set", (1 << 64) - 1, (PROTOCOL_ERROR, TOO_BIG)),
            ("largest without the top bit", (1 << 63) - 1, (TOO_BIG,)),
        ]
        for name, length, codes in rows:
            with self.subTest(name):
                customer, echo = self.open_room(relay)
                before = relay.status_kib("VmHWM")
                head = frame(BINARY, b"", length=length, form=64, key=b"\x11\x11\x11\x11")
                customer.send(head + bytes(1000))
                opcode, payload = customer.read_message(PROMPT)  # not waiting for data
                self.assertEqual(opcode, CLOSE, describe(opcode, payload))
                self.assertIn(int.from_bytes(payload[:2], "big"), codes)
                sender = customer.send_in_background(bytes(1 << 20) * 48)
                self.assertEqual(customer.read_end(), "eof")
                customer.abort(sender)
                self.assertTrue(echo.wait_for(LEFT), "the technician was not told")
                grown = relay.status_kib("VmHWM") - before
                self.assertLess(grown, 16 * 1024, f"relay peak memory grew by {grown} KiB")
        self.expect_alive(self.open_room(relay)[0])


def load_tests(loader, standard_tests, pattern_):
    suite = unittest.TestSuite()
    for case in (FramingTest, PingPongTest, ReservedBitsTest, OpcodesTest, FragmentationTest,
                 Utf8Test, CloseCodesTest, LimitsTest):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(f"usage: {sys.argv[0]} BUILD_DIR [unittest options]")
    BUILD_DIR = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
