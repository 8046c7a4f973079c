#!/usr/bin/python3
"""Protocol tests for quarnell-relay, driven from outside with independent clients.

The WebSocket side uses Debian's python3-websockets (10.4); the HTTP-level checks
use raw sockets. Run with Debian's interpreter and the build directory:

    /usr/bin/python3 tests/integration/relay_protocol_test.py build [unittest args]

Each test class starts its own relay on a free loopback port and stops it at the
end. The 20-second hello timeout is watched in the background from the start of
the run (see setUpModule), so it overlaps the other classes instead of adding to
the run time.
"""

import asyncio
import json
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback
import unittest

import websockets
from websockets.exceptions import ConnectionClosed, ConnectionClosedError

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from relay_process import RelayProcess  # noqa: E402

BUILD_DIR = "build"

JOINED = '{"status":"joined","type":"peer"}\n'
OK = '{"status":"ok","type":"peer"}\n'
LEFT = '{"status":"left","type":"peer"}\n'
CODE_NOT_FOUND = '{"message":"Code not found","type":"error"}\n'
UNKNOWN_ROLE = '{"message":"Unknown role","type":"error"}\n'
TOO_MANY_WRONG_CODES = '{"message":"Too many wrong codes. Try again in a minute.","type":"error"}\n'
CODE_MESSAGE = re.compile(r'\{"code":"(\d{6})","type":"code"\}\n')

MAX_MESSAGE = 32_000_000
RECV_TIMEOUT = 15.0
UPGRADE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
UPGRADE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="  # RFC 6455 section 1.3 sample


def ws_connect(uri, source=None, **options):
    """websockets client with no keepalive pings, no message size cap, short close wait."""
    options.setdefault("max_size", None)
    options.setdefault("ping_interval", None)
    options.setdefault("close_timeout", 2)
    if source is not None:
        options["local_addr"] = (source, 0)  # passed through to loop.create_connection
    return websockets.connect(uri, **options)


class RelayTestCase(unittest.IsolatedAsyncioTestCase):
    """Async test case with a relay per class and helpers for the session protocol."""

    relay = None

    @classmethod
    def setUpClass(cls):
        cls.relay = RelayProcess(BUILD_DIR)

    @classmethod
    def tearDownClass(cls):
        status = cls.relay.stop()
        if status != 0:
            raise AssertionError(f"quarnell-relay did not exit cleanly on SIGTERM (status {status})")

    async def asyncSetUp(self):
        # The test runner's debug loop would log every large message as a slow callback.
        asyncio.get_running_loop().slow_callback_duration = 10

    async def connect(self, path="/", source=None, **options):
        ws = await ws_connect(self.relay.uri(path), source=source, **options)
        self.addAsyncCleanup(ws.close)
        return ws

    async def recv(self, ws, timeout=RECV_TIMEOUT):
        try:
            return await asyncio.wait_for(ws.recv(), timeout)
        except asyncio.TimeoutError:
            self.fail(f"no message within {timeout} s")

    async def relay_text(self, ws):
        """Next message, which must be a one-line JSON text message from the relay."""
        message = await self.recv(ws)
        self.assertIsInstance(message, str, f"relay sent a binary message: {message[:200]!r}")
        self.assertTrue(message.endswith("\n") and not message.endswith("\n\n"),
                        f"relay message must end with exactly one line feed: {message!r}")
        json.loads(message)
        return message

    async def expect(self, ws, expected):
        self.assertEqual(await self.relay_text(ws), expected)

    async def expect_no_message(self, ws, seconds=0.5):
        try:
            message = await asyncio.wait_for(ws.recv(), seconds)
        except asyncio.TimeoutError:
            return
        except ConnectionClosed:
            self.fail("connection closed where it should have stayed open and silent")
        self.fail(f"unexpected message: {message[:200]!r}")

    async def expect_dropped(self, ws):
        """The relay ends the TCP connection without a close frame."""
        with self.assertRaises(ConnectionClosedError) as caught:
            message = await self.recv(ws)
            self.fail(f"expected the connection to end, got {message[:200]!r}")
        self.assertIsNone(caught.exception.rcvd, "relay sent a close frame")
        self.assertEqual(ws.close_code, 1006)

    async def expect_closed_by(self, ws, code):
        """The relay closed the connection with a close frame carrying `code`."""
        await asyncio.wait_for(ws.wait_closed(), RECV_TIMEOUT)
        self.assertEqual(ws.close_code, code)

    async def open_room(self, path="/", source=None):
        customer = await self.connect(path, source=source)
        await customer.send('{"role":"customer"}')
        message = await self.relay_text(customer)
        match = CODE_MESSAGE.fullmatch(message)
        self.assertIsNotNone(match, f"bad code message {message!r}")
        return customer, match.group(1)

    async def tech_hello(self, hello, source=None):
        tech = await self.connect(source=source)
        await tech.send(hello)
        return tech

    async def join(self, customer, code, source=None):
        tech = await self.tech_hello(json.dumps({"role": "tech", "code": code}), source)
        await self.expect(customer, JOINED)
        await self.expect(tech, OK)
        return tech

    async def expect_code_not_found(self, hello, source=None, answer=CODE_NOT_FOUND):
        tech = await self.tech_hello(hello, source)
        await self.expect(tech, answer)
        await self.expect_dropped(tech)


# ---------------------------------------------------------------------------
# HTTP upgrade


def http_exchange(port, request, read_body=True):
    """Send a raw request; return (status, headers with lower-case names, body bytes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(request.encode("ascii"))
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                raise AssertionError(f"connection ended inside the response head: {data!r}")
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        status_line, *header_lines = head.decode("latin-1").split("\r\n")
        version, status, _ = (status_line + " ").split(" ", 2)
        assert version == "HTTP/1.1", status_line
        headers = {}
        for line in header_lines:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
        if read_body:
            length = int(headers.get("content-length", "0"))
            while len(body) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                body += chunk
        return int(status), headers, body


def upgrade_request(method="GET", path="/", key=UPGRADE_KEY, extra=""):
    key_line = f"Sec-WebSocket-Key: {key}\r\n" if key is not None else ""
    return (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
            f"{key_line}{extra}\r\n")


class HandshakeTest(RelayTestCase):

    def test_plain_http_request_is_refused_on_any_path(self):
        for path in ("/", "/session", "/a/b?c=d"):
            with self.subTest(path=path):
                status, headers, body = http_exchange(
                    self.relay.port, f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                self.assertEqual(status, 400)
                self.assertEqual(body, b"Bad Request\n")
                self.assertEqual(headers.get("sec-websocket-version"), "13")

    def test_bad_upgrade_requests(self):
        cases = [
            ("POST", UPGRADE_KEY, 405, b"Method Not Allowed\n"),
            ("GET", "abc", 400, None),
            ("GET", None, 400, None),
            ("GET", "dGhlIHNhbXBsZSBub25jZQ==dGhlIHNhbXBsZSBub25jZQ==", 400, None),
        ]
        for method, key, want_status, want_body in cases:
            with self.subTest(method=method, key=key):
                status, _, body = http_exchange(self.relay.port, upgrade_request(method, key=key))
                self.assertEqual(status, want_status)
                if want_body is not None:
                    self.assertEqual(body, want_body)

    def test_upgrade_negotiates_no_subprotocol_or_extension(self):
        status, headers, _ = http_exchange(
            self.relay.port,
            upgrade_request(path="/any/path", extra=(
                "Sec-WebSocket-Protocol: chat, superchat\r\n"
                "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n")),
            read_body=False)
        self.assertEqual(status, 101)
        self.assertEqual(headers.get("sec-websocket-accept"), UPGRADE_ACCEPT)
        self.assertNotIn("sec-websocket-protocol", headers)
        self.assertNotIn("sec-websocket-extensions", headers)

    def test_upgrade_answer_holds_the_rfc_6455_headers_and_nothing_else(self):
        status, headers, _ = http_exchange(self.relay.port, upgrade_request(), read_body=False)
        self.assertEqual(status, 101)
        self.assertEqual(headers, {"upgrade": "websocket", "connection": "Upgrade",
                                   "sec-websocket-accept": UPGRADE_ACCEPT})

    def test_request_header_blocks_up_to_16_kib(self):
        cookie = lambda n: f"Cookie: session={'c' * n}\r\n"
        cases = [
            ("8,500-byte cookie", cookie(8_500), 101, None),
            ("header block just under 16 KiB", cookie(16_000), 101, None),
            ("header block over 16 KiB", cookie(17_000), 431, b"Request Header Fields Too Large\n"),
        ]
        for what, extra, want_status, want_body in cases:
            with self.subTest(what):
                status, headers, body = http_exchange(
                    self.relay.port, upgrade_request(extra=extra), read_body=want_status != 101)
                self.assertEqual(status, want_status)
                if want_body is not None:
                    self.assertEqual(body, want_body)
                    self.assertEqual(headers.get("sec-websocket-version"), "13")
                    self.assertEqual(headers.get("content-type"), "text/plain; charset=utf-8")
                self.assertNotIn("server", headers)

    async def test_websockets_client_gets_plain_connection(self):
        # websockets offers permessage-deflate by default; the relay must not take it.
        ws = await self.connect("/", subprotocols=["quarnell"])
        self.assertEqual(ws.extensions, [])
        self.assertIsNone(ws.subprotocol)
        self.assertNotIn("Sec-WebSocket-Extensions", ws.response_headers)


# ---------------------------------------------------------------------------
# Hellos


class HelloTest(RelayTestCase):

    async def test_customer_hello_forms_open_rooms_with_distinct_codes(self):
        hellos = [
            ("/", '{"role":"customer"}'),
            ("/session", ' {\n "role" : "customer" } '),
            ("/a/b?c=d", '{"extra":[1,{"x":null}],"role":"customer"}'),
            ("/", '{"role":"cust\\u006fmer"}'),
            ("/", b'{"role":"customer"}'),  # binary hello
        ]
        codes = []
        for path, hello in hellos:
            with self.subTest(hello=hello):
                customer = await self.connect(path)
                await customer.send(hello)
                message = await self.relay_text(customer)
                match = CODE_MESSAGE.fullmatch(message)
                self.assertIsNotNone(match, f"bad code message {message!r}")
                codes.append(match.group(1))
        for _ in range(10):
            codes.append((await self.open_room())[1])
        self.assertEqual(len(set(codes)), len(codes), f"duplicate codes among live rooms: {codes}")

    async def test_unknown_role_is_refused(self):
        for hello in ('{"role":"Customer"}', '{}', '{"role":1}', 'null', '{"role":null}',
                      '{"role":"technician","code":"123456"}', '{"role":"customer "}',
                      b'{"role":"Tech"}'):
            with self.subTest(hello=hello):
                ws = await self.tech_hello(hello)
                await self.expect(ws, UNKNOWN_ROLE)
                await self.expect_dropped(ws)

    async def test_hello_that_is_not_a_json_object_closes_silently(self):
        for hello in ('[1]', '"x"', '42', 'garbage', '{"role":"customer"', '',
                      '[{"role":"customer"}]', b'\xff\xfe\x00'):
            with self.subTest(hello=hello):
                ws = await self.tech_hello(hello)
                with self.assertRaises(ConnectionClosed):
                    message = await self.recv(ws)
                    self.fail(f"expected the connection to end, got {message!r}")

    async def test_technician_code_must_match_exactly(self):
        customer, code = await self.open_room()
        other = f"{(int(code) + 1) % 1_000_000:06d}"
        for hello in (
                {"role": "tech", "code": other},
                {"role": "tech", "code": int(code)},
                {"role": "tech", "code": f"{code[:2]} {code[2:]}"},
                {"role": "tech"},
        ):
            with self.subTest(hello=hello):
                await self.expect_code_not_found(json.dumps(hello))
        # None of the refused hellos touched the room; a binary hello joins it.
        tech = await self.tech_hello(json.dumps({"role": "tech", "code": code}).encode())
        await self.expect(customer, JOINED)
        await self.expect(tech, OK)


# ---------------------------------------------------------------------------
# Sessions


class SessionTest(RelayTestCase):

    async def test_messages_are_forwarded_unchanged_both_ways(self):
        customer, code = await self.open_room()
        tech = await self.join(customer, code)
        messages = [
            "plain text",
            "ünïcödé ✓ with\nline feeds\n\n",
            "",
            b"",
            b"\x00\xff\xfe\x80 not utf-8",
            '{"role":"tech","code":"%s"}' % code,  # hello-shaped, still just a message
            bytes(range(256)) * 1000,
            "x" * 70_000,
        ]
        for sender, receiver, direction in ((customer, tech, "customer to tech"),
                                            (tech, customer, "tech to customer")):
            with self.subTest(direction=direction):
                for message in messages:
                    await sender.send(message)
                for message in messages:
                    got = await self.recv(receiver)
                    self.assertIs(type(got), type(message), f"type changed for {message[:40]!r}")
                    self.assertEqual(got, message)

    async def test_rooms_do_not_leak_into_each_other(self):
        customer_a, code_a = await self.open_room()
        customer_b, code_b = await self.open_room()
        tech_a = await self.join(customer_a, code_a)
        tech_b = await self.join(customer_b, code_b)
        for i in range(5):
            await customer_a.send(f"a{i}".encode())
            await customer_b.send(f"b{i}".encode())
            await tech_a.send(f"A{i}")
            await tech_b.send(f"B{i}")
        for ws, prefix, kind in ((tech_a, "a", bytes), (tech_b, "b", bytes),
                                 (customer_a, "A", str), (customer_b, "B", str)):
            got = [await self.recv(ws) for _ in range(5)]
            want = [f"{prefix}{i}" for i in range(5)]
            self.assertEqual(got, [w.encode() if kind is bytes else w for w in want])
        for ws in (tech_a, tech_b, customer_a, customer_b):
            await self.expect_no_message(ws, 0.2)

    async def test_frames_before_join_are_dropped(self):
        customer, code = await self.open_room()
        for i in range(3):
            await customer.send(b"early frame %d" % i)
        await asyncio.sleep(0.3)  # let the relay read them before anyone joins
        tech = await self.join(customer, code)
        await customer.send(b"first frame after join")
        self.assertEqual(await self.recv(tech), b"first frame after join")

    async def test_second_technician_takes_over(self):
        customer, code = await self.open_room()
        first = await self.join(customer, code)
        second = await self.join(customer, code)  # customer sees "joined" again

        await customer.send(b"frame for the new technician")
        self.assertEqual(await self.recv(second), b"frame for the new technician")
        await self.expect_no_message(first)

        await first.send("still heard")
        await first.send(b"\x01\x02")
        self.assertEqual(await self.recv(customer), "still heard")
        self.assertEqual(await self.recv(customer), b"\x01\x02")

        await first.close()  # replaced technician leaving is not the session ending
        await second.send("marker")
        self.assertEqual(await self.recv(customer), "marker")
        await self.expect_no_message(customer, 0.3)

        await second.close()
        await self.expect(customer, LEFT)

    async def test_technician_can_leave_and_rejoin(self):
        customer, code = await self.open_room()
        tech = await self.join(customer, code)
        await tech.close()
        await self.expect(customer, LEFT)
        tech = await self.join(customer, code)
        await customer.send(b"after rejoin")
        self.assertEqual(await self.recv(tech), b"after rejoin")
        await tech.send("back")
        self.assertEqual(await self.recv(customer), "back")

    async def test_customer_exit_ends_session_and_frees_code(self):
        customer, code = await self.open_room()
        tech = await self.join(customer, code)
        await customer.close()
        await self.expect(tech, LEFT)
        await self.expect_code_not_found(json.dumps({"role": "tech", "code": code}))


# ---------------------------------------------------------------------------
# Message size limit


class SizeLimitTest(RelayTestCase):

    async def test_large_message_buffers_are_given_back(self):
        # Customers have no deadline: each that once sent a large message and then idles
        # must not keep its size for the rest of its life.
        rooms = [await self.open_room() for _ in range(8)]
        techs = [await self.join(customer, code) for customer, code in rooms]
        frame = b"m" * 30_000_000
        for (customer, _), tech in zip(rooms, techs):
            await customer.send(frame)
            self.assertEqual(len(await self.recv(tech)), len(frame))
        del frame
        self.assertGreater(self.relay.hwm_mb(), 100, "the large messages were never held")
        deadline = time.monotonic() + 15
        while self.relay.rss_mb() > 60 and time.monotonic() < deadline:
            await asyncio.sleep(0.5)
        self.assertLess(self.relay.rss_mb(), 60, "idle connections hold their large buffers")
        for customer, _ in rooms:  # every connection still works
            await customer.send(b"small")
        for tech in techs:
            self.assertEqual(await self.recv(tech), b"small")

    async def test_message_at_limit_passes(self):
        customer, code = await self.open_room()
        tech = await self.join(customer, code)

        frame = bytes(range(256)) * (MAX_MESSAGE // 256)
        self.assertEqual(len(frame), MAX_MESSAGE)
        await customer.send(frame)
        got = await self.recv(tech)
        self.assertIsInstance(got, bytes)
        self.assertEqual(len(got), MAX_MESSAGE)
        self.assertTrue(got == frame, "32,000,000-byte frame arrived altered")
        del got, frame

        # The same size as a fragmented text message, the other way.
        fragments = [chr(ord("a") + i % 26) * 1_000_000 for i in range(MAX_MESSAGE // 1_000_000)]
        await tech.send(fragments)
        got = await self.recv(customer)
        self.assertIsInstance(got, str)
        self.assertEqual(len(got), MAX_MESSAGE)
        self.assertTrue(got == "".join(fragments), "fragmented text message arrived altered")
        del got, fragments

        await tech.send("still fine")
        self.assertEqual(await self.recv(customer), "still fine")

    async def test_oversized_message_closes_sender_with_1009(self):
        cases = [
            ("customer", "one binary frame", bytes(MAX_MESSAGE + 1)),
            ("tech", "fragmented text", ["y" * 1_000_000] * 32 + ["z"]),
        ]
        for side, form, message in cases:
            with self.subTest(sender=side, form=form):
                customer, code = await self.open_room()
                tech = await self.join(customer, code)
                sender, other = (customer, tech) if side == "customer" else (tech, customer)
                try:
                    await sender.send(message)
                except ConnectionClosed:
                    pass  # the relay may close before the whole message is written
                await self.expect_closed_by(sender, 1009)
                await self.expect(other, LEFT)


# ---------------------------------------------------------------------------
# Wrong-code throttle (own relay: it counts per source address)


class CodeThrottleTest(RelayTestCase):

    async def test_ten_wrong_codes_lock_out_the_address(self):
        customer, code = await self.open_room()
        wrong = [c for c in (f"{i:06d}" for i in range(100_000, 100_020)) if c != code][:10]
        guesser = "127.0.0.3"

        for c in wrong[:9]:
            await self.expect_code_not_found(json.dumps({"role": "tech", "code": c}), guesser)
        # Nine wrong codes: the address may still join. A join does not reset the count.
        tech = await self.join(customer, code, guesser)
        await tech.close()
        await self.expect(customer, LEFT)

        await self.expect_code_not_found(json.dumps({"role": "tech", "code": wrong[9]}), guesser)
        # Ten wrong codes: even the live code is refused from this address, and told why.
        for c in (code, code, wrong[0]):
            await self.expect_code_not_found(json.dumps({"role": "tech", "code": c}), guesser,
                                             TOO_MANY_WRONG_CODES)

        # Another address is not affected, and the room saw nothing of the refused hellos.
        tech = await self.join(customer, code, "127.0.0.2")
        await customer.send(b"frame")
        self.assertEqual(await self.recv(tech), b"frame")


    async def test_a_burst_of_wrong_codes_gets_exactly_ten_looked_up(self):
        customer, code = await self.open_room()
        wrong = [c for c in (f"{i:06d}" for i in range(200_000, 200_060)) if c != code][:50]

        async def guess(c):
            tech = await self.tech_hello(json.dumps({"role": "tech", "code": c}), "127.0.0.5")
            return await self.relay_text(tech)

        answers = await asyncio.gather(*(guess(c) for c in wrong))
        self.assertEqual(answers.count(CODE_NOT_FOUND), 10, answers)
        self.assertEqual(answers.count(TOO_MANY_WRONG_CODES), 40, answers)
        await self.expect_no_message(customer, 0.2)


class JoinLoadTest(RelayTestCase):
    """Many rooms joined at the same moment from one address, as from a support centre
    behind one NAT address: every technician with a live code joins."""

    ROOMS = 300

    async def test_hundreds_of_joins_at_once_from_one_address_all_join(self):
        rooms = await asyncio.gather(*(self.open_room() for _ in range(self.ROOMS)))

        async def join_and_send(customer, code):
            tech = await self.connect(source="127.0.0.6")
            await tech.send(json.dumps({"role": "tech", "code": code}))
            await tech.send(f"key for {code}")  # right behind the hello
            self.assertEqual(await self.relay_text(tech), OK, f"technician of {code}")
            self.assertEqual(await self.relay_text(customer), JOINED)
            self.assertEqual(await self.recv(customer), f"key for {code}")
            await customer.send(b"frame " + code.encode())
            self.assertEqual(await self.recv(tech), b"frame " + code.encode())

        await asyncio.gather(*(join_and_send(c, code) for c, code in rooms))


class ListenAddressTest(unittest.TestCase):

    def test_host_names_and_ipv6_addresses(self):
        cases = [("localhost:0", ("127.0.0.1", "[::1]")), ("127.0.0.1:0", ("127.0.0.1",))]
        if socket.has_ipv6 and ipv6_loopback_works():
            cases.append(("[::1]:0", ("[::1]",)))
        for listen, printed in cases:
            with self.subTest(listen=listen):
                relay = RelayProcess(BUILD_DIR, listen=listen)
                try:
                    self.assertIn(relay.host, printed)
                    family = socket.AF_INET6 if relay.host.startswith("[") else socket.AF_INET
                    with socket.socket(family) as sock:
                        sock.connect((relay.host.strip("[]"), relay.port))
                finally:
                    self.assertEqual(relay.stop(), 0)

    def test_a_name_that_does_not_resolve_is_an_error(self):
        run = subprocess.run([os.path.join(BUILD_DIR, "quarnell-relay"), "--listen",
                              "no-such-host.invalid:0"], capture_output=True, timeout=30)
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"cannot listen on no-such-host.invalid:0", run.stderr)


def ipv6_loopback_works():
    try:
        with socket.socket(socket.AF_INET6) as sock:
            sock.bind(("::1", 0))
        return True
    except OSError:
        return False


# ---------------------------------------------------------------------------
# Hello timeout (runs in the background from setUpModule)


class HelloTimeoutTest(unittest.TestCase):
    relay = None
    thread = None
    result = {}

    @classmethod
    def begin(cls):
        cls.relay = RelayProcess(BUILD_DIR)
        cls.thread = threading.Thread(target=cls._watch_in_thread, daemon=True)
        cls.thread.start()

    @classmethod
    def finish(cls):
        if cls.relay is not None:
            cls.relay.stop()

    @classmethod
    def _watch_in_thread(cls):
        try:
            asyncio.run(cls._watch())
        except BaseException:
            cls.result["error"] = traceback.format_exc()

    @classmethod
    async def _watch(cls):
        result = cls.result
        # A customer that said hello and then stays quiet.
        customer = await ws_connect(cls.relay.uri())
        await customer.send('{"role":"customer"}')
        code = json.loads(await asyncio.wait_for(customer.recv(), RECV_TIMEOUT))["code"]

        idle = await ws_connect(cls.relay.uri())
        opened = time.monotonic()
        received = []
        try:
            while True:
                received.append(await asyncio.wait_for(idle.recv(), 40))
        except ConnectionClosed:
            result["idle_closed_after"] = time.monotonic() - opened
        except asyncio.TimeoutError:
            result["idle_closed_after"] = None
        result["idle_received"] = received
        await idle.close()

        # Past the point where a leftover hello timer would have fired for the customer.
        await asyncio.sleep(2)
        tech = await ws_connect(cls.relay.uri())
        await tech.send(json.dumps({"role": "tech", "code": code}))
        result["customer_after_wait"] = [await asyncio.wait_for(customer.recv(), RECV_TIMEOUT)]
        result["tech_after_wait"] = [await asyncio.wait_for(tech.recv(), RECV_TIMEOUT)]
        await customer.send(b"still here")
        result["tech_after_wait"].append(await asyncio.wait_for(tech.recv(), RECV_TIMEOUT))
        await tech.close()
        await customer.close()

    def test_silent_connection_is_closed_after_20_seconds(self):
        self.thread.join(60)
        self.assertFalse(self.thread.is_alive(), "hello-timeout watcher still running")
        self.assertNotIn("error", self.result, self.result.get("error"))
        self.assertEqual(self.result["idle_received"], [])
        closed_after = self.result["idle_closed_after"]
        self.assertIsNotNone(closed_after, "silent connection still open after 40 s")
        self.assertGreaterEqual(closed_after, 19)
        self.assertLessEqual(closed_after, 25)
        # The timeout is only for the hello: a customer idle for as long stays in its room.
        self.assertEqual(self.result["customer_after_wait"], [JOINED])
        self.assertEqual(self.result["tech_after_wait"], [OK, b"still here"])


def setUpModule():
    HelloTimeoutTest.begin()


def tearDownModule():
    HelloTimeoutTest.finish()


def load_tests(loader, standard_tests, pattern):
    # The hello-timeout check goes last so its wait overlaps everything else.
    suite = unittest.TestSuite()
    for case in (HandshakeTest, HelloTest, SessionTest, SizeLimitTest, CodeThrottleTest,
                 HelloTimeoutTest):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(f"usage: {sys.argv[0]} BUILD_DIR [unittest options]")
    BUILD_DIR = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
