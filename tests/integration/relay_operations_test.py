#!/usr/bin/python3
"""quarnell-relay as its operator sees it, driven from outside: the event log on standard
error, GET /metrics and GET /healthz on the --metrics listener, --quiet, and PROXY protocol
headers from a trusted proxy (--trust-proxy).

    /usr/bin/python3 tests/integration/relay_operations_test.py build [unittest args]
"""

import asyncio
import http.client
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from relay_process import RelayProcess  # noqa: E402

BUILD_DIR = "build"
RECV_TIMEOUT = 15.0
CODE_MESSAGE = re.compile(r'\{"code":"(\d{6})","type":"code"\}\n')
JOINED = '{"status":"joined","type":"peer"}\n'
OK = '{"status":"ok","type":"peer"}\n'
LEFT = '{"status":"left","type":"peer"}\n'
CODE_NOT_FOUND = '{"message":"Code not found","type":"error"}\n'
TOO_MANY = '{"message":"Too many wrong codes. Try again in a minute.","type":"error"}\n'
LOG_LINE = re.compile(r'(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) ([a-z-]+)((?: [a-z-]+=(?:"(?:[^"\\]|\\.)*"|\S+))*)')
FIELD = re.compile(r' ([a-z-]+)=("(?:[^"\\]|\\.)*"|\S+)')


def parse_log_line(line):
    """(event, {field: value}) of one log line; AssertionError when it does not parse whole."""
    match = LOG_LINE.fullmatch(line)
    if not match:
        raise AssertionError(f"log line does not parse: {line!r}")
    fields = {}
    for key, value in FIELD.findall(match.group(3)):
        if value.startswith('"'):
            value = re.sub(r"\\(.)", r"\1", value[1:-1])
        fields[key] = value
    return match.group(2), fields


def events(relay, name=None):
    parsed = [parse_log_line(line) for line in relay.log_lines()]
    return [(e, f) for e, f in parsed if name is None or e == name]


def metrics_address(relay):
    start = relay.wait_for_log(lambda line: " start " in line)
    for line in start:
        event, fields = parse_log_line(line)
        if event == "start" and "metrics" in fields:
            return fields["metrics"]
    raise AssertionError("no metrics address in the start line")


def http_get(address, path, method="GET"):
    """(status, headers, body) of one request to the metrics listener."""
    request = urllib.request.Request(f"http://{address}{path}", method=method)
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, response.headers, response.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


def scrape(address):
    """The /metrics samples as {(name, frozenset(labels)): value}, every line checked."""
    status, headers, body = http_get(address, "/metrics")
    assert status == 200, status
    assert headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    samples = {}
    sample = re.compile(r'([a-z_]+)(?:\{([^}]*)\})? (\S+)')
    for line in body.splitlines():
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            continue
        match = sample.fullmatch(line)
        assert match, f"bad metrics line {line!r}"
        labels = frozenset(re.findall(r'([a-z_]+)="([^"]*)"', match.group(2) or ""))
        samples[(match.group(1), labels)] = float(match.group(3))
    return samples


def value(samples, name, **labels):
    return samples[(name, frozenset(labels.items()))]


class RelayClient:
    """WebSocket clients of one relay for a test, closed at its end."""

    def __init__(self, test, port):
        self.test = test
        self.port = port

    async def connect(self, source=None, sock=None):
        options = {"max_size": None, "ping_interval": None, "close_timeout": 2}
        if sock is not None:
            options["sock"] = sock
        elif source is not None:
            options["local_addr"] = (source, 0)
        ws = await websockets.connect(f"ws://127.0.0.1:{self.port}/", **options)
        self.test.addAsyncCleanup(ws.close)
        return ws

    async def recv(self, ws):
        return await asyncio.wait_for(ws.recv(), RECV_TIMEOUT)

    async def open_room(self, source=None):
        customer = await self.connect(source)
        await customer.send('{"role":"customer"}')
        match = CODE_MESSAGE.fullmatch(await self.recv(customer))
        self.test.assertIsNotNone(match)
        return customer, match.group(1)

    async def join(self, customer, code, source=None, sock=None):
        tech = await self.connect(source, sock)
        await tech.send(json.dumps({"role": "tech", "code": code}))
        self.test.assertEqual(await self.recv(customer), JOINED)
        self.test.assertEqual(await self.recv(tech), OK)
        return tech

    async def wrong_code(self, code, source=None, sock=None):
        tech = await self.connect(source, sock)
        await tech.send(json.dumps({"role": "tech", "code": code}))
        return await self.recv(tech)


class OperationsCase(unittest.IsolatedAsyncioTestCase):
    relay_args = ("--metrics", "127.0.0.1:0")

    async def asyncSetUp(self):
        self.relay = RelayProcess(BUILD_DIR, args=self.relay_args)
        self.client = RelayClient(self, self.relay.port)

    async def asyncTearDown(self):
        if self.relay.alive():
            self.assertEqual(self.relay.stop(), 0, "quarnell-relay did not exit cleanly on SIGTERM")


class SessionTest(OperationsCase):
    async def test_a_whole_session_in_the_log_and_the_metrics(self):
        address = metrics_address(self.relay)
        customer, code = await self.client.open_room()
        tech = await self.client.join(customer, code)
        for i in range(3):
            await customer.send(bytes([i]) * 1000)
            self.assertEqual(await self.client.recv(tech), bytes([i]) * 1000)
        await tech.send('{"type":"mouse"}')
        await self.client.recv(customer)

        during = scrape(address)
        self.assertEqual(value(during, "quarnell_relay_connections", role="customer"), 1)
        self.assertEqual(value(during, "quarnell_relay_connections", role="tech"), 1)
        self.assertEqual(value(during, "quarnell_relay_rooms"), 1)
        self.assertEqual(value(during, "quarnell_relay_rooms_with_tech"), 1)
        self.assertEqual(value(during, "quarnell_relay_forwarded_messages_total",
                               direction="to_tech"), 3)
        self.assertGreaterEqual(value(during, "quarnell_relay_forwarded_bytes_total",
                                      direction="to_tech"), 3000)
        self.assertGreaterEqual(value(during, "quarnell_relay_forwarded_bytes_total",
                                      direction="to_customer"), len('{"type":"mouse"}'))

        # Refusals of three kinds, then a second technician who replaces the first.
        wrong = "000000" if code != "000000" else "000001"
        self.assertEqual(await self.client.wrong_code(wrong), CODE_NOT_FOUND)
        stranger = await self.client.connect()
        await stranger.send('{"role":"visitor"}')
        await self.client.recv(stranger)
        with socket.create_connection(("127.0.0.1", self.relay.port)) as plain:
            plain.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(plain.recv(100).startswith(b"HTTP/1.1 4"))
        second = await self.client.join(customer, code)
        await tech.close()
        await customer.close()
        self.assertEqual(await self.client.recv(second), LEFT)
        await second.close()

        self.relay.wait_for_log(lambda _: len(events(self.relay, "tech-left")) == 2 and
                                len(events(self.relay, "room-closed")) == 1)
        for line in self.relay.log_lines():
            self.assertNotIn(code, line, "a code in the log")
        sequence = [e for e, _ in events(self.relay) if e != "start"]
        self.assertEqual(sequence[:5], ["room-opened", "tech-joined", "refused", "refused",
                                        "refused"])
        self.assertEqual(sequence[5:7], ["tech-replaced", "tech-joined"])
        self.assertCountEqual(sequence[7:], ["tech-left", "tech-left", "room-closed"])

        (_, opened), = events(self.relay, "room-opened")
        room = opened["room"]
        self.assertRegex(room, r"^[0-9a-f]{8}$")
        self.assertEqual(opened["client"], f"127.0.0.1:{customer.local_address[1]}")
        joins = events(self.relay, "tech-joined")
        self.assertEqual([f["client"] for _, f in joins],
                         [f"127.0.0.1:{tech.local_address[1]}",
                          f"127.0.0.1:{second.local_address[1]}"])
        (_, replaced), = events(self.relay, "tech-replaced")
        self.assertEqual(replaced["client"], f"127.0.0.1:{tech.local_address[1]}")
        self.assertEqual([f["reason"] for _, f in events(self.relay, "refused")],
                         ["code-not-found", "unknown-role", "bad-upgrade"])
        (_, closed), = events(self.relay, "room-closed")
        self.assertEqual(closed["room"], room)
        self.assertEqual(closed["bytes-to-tech"], "3000")
        self.assertEqual(closed["bytes-to-customer"], str(len('{"type":"mouse"}')))
        self.assertRegex(closed["lifetime"], r"^\d+\.\d{3}s$")
        for _, fields in events(self.relay):
            if "room" in fields:
                self.assertEqual(fields["room"], room)

        after = scrape(address)
        self.assertEqual(value(after, "quarnell_relay_rooms"), 0)
        self.assertEqual(value(after, "quarnell_relay_rooms_opened_total"), 1)
        self.assertEqual(value(after, "quarnell_relay_tech_joins_total"), 2)
        self.assertEqual(value(after, "quarnell_relay_wrong_codes_total"), 1)
        for reason in ("code-not-found", "unknown-role", "bad-upgrade"):
            self.assertEqual(value(after, "quarnell_relay_refusals_total", reason=reason), 1)
        self.assertGreater(value(after, "process_resident_memory_bytes"), 1e6)
        self.assertGreater(value(after, "process_cpu_seconds_total"), 0)

    async def test_health_and_the_listeners_other_answers(self):
        address = metrics_address(self.relay)
        status, headers, body = http_get(address, "/healthz")
        self.assertEqual((status, body), (200, "ok\n"))
        self.assertEqual(http_get(address, "/healthz", "HEAD")[:1], (200,))
        self.assertEqual(http_get(address, "/metrics?x=1")[0], 200)
        status, headers, _ = http_get(address, "/healthz", "POST")
        self.assertEqual((status, headers["Allow"]), (405, "GET, HEAD"))
        self.assertEqual(http_get(address, "/")[0], 404)
        # The relay's own port is not the metrics listener.
        with socket.create_connection(("127.0.0.1", self.relay.port)) as plain:
            plain.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(plain.recv(100).startswith(b"HTTP/1.1 4"))

    async def test_out_of_descriptors_is_unhealthy_and_logged_until_accepting_again(self):
        host, port = metrics_address(self.relay).rsplit(":", 1)
        # Opened first, and kept alive: it needs no descriptor while the relay has none.
        checker = http.client.HTTPConnection(host, int(port), timeout=10)

        def health():
            checker.request("GET", "/healthz")
            response = checker.getresponse()
            response.read()
            return response.status

        self.assertEqual(health(), 200)
        held = len(os.listdir(f"/proc/{self.relay.pid}/fd"))
        subprocess.run(["prlimit", f"--pid={self.relay.pid}", f"--nofile={held + 4}"], check=True)
        sockets = [socket.create_connection(("127.0.0.1", self.relay.port)) for _ in range(12)]
        self.relay.wait_for_log(lambda line: " error " in line and "paused" in line)
        self.assertEqual(health(), 503)
        for sock in sockets:
            sock.close()
        deadline = time.monotonic() + 10
        while health() != 200:
            self.assertLess(time.monotonic(), deadline, "still unhealthy")
            await asyncio.sleep(0.1)
        checker.close()
        errors = [f["what"] for _, f in events(self.relay, "error")]
        self.assertEqual(errors[:1], ["accepting connections paused: Too many open files"])

    async def test_rooms_at_once_each_have_their_own_lines(self):
        async def session(i):
            customer, code = await self.client.open_room()
            tech = await self.client.join(customer, code)
            await customer.send(b"x" * (i + 1))
            self.assertEqual(await self.client.recv(tech), b"x" * (i + 1))
            await customer.close()
            self.assertEqual(await self.client.recv(tech), LEFT)
            return code

        codes = await asyncio.gather(*(session(i) for i in range(60)))
        self.relay.wait_for_log(lambda _: len(events(self.relay, "room-closed")) == 60)
        closed = events(self.relay, "room-closed")
        self.assertEqual(len({f["room"] for _, f in closed}), 60)
        self.assertEqual(sorted(int(f["bytes-to-tech"]) for _, f in closed), list(range(1, 61)))
        opened = {f["room"] for _, f in events(self.relay, "room-opened")}
        self.assertEqual(opened, {f["room"] for _, f in closed})
        text = "\n".join(self.relay.log_lines())
        for code in codes:
            self.assertNotIn(code, text)


def proxy_v1(client, port):
    return f"PROXY TCP4 {client} 127.0.0.1 {port} 443\r\n".encode()


def proxy_v2(client, port, local=False):
    signature = b"\r\n\r\n\x00\r\nQUIT\n"
    if local:
        return signature + bytes([0x20, 0x00]) + struct.pack("!H", 0)
    block = socket.inet_aton(client) + socket.inet_aton("127.0.0.1") + struct.pack("!HH", port, 443)
    return signature + bytes([0x21, 0x11]) + struct.pack("!H", len(block)) + block


class ProxyTest(OperationsCase):
    """127.0.0.1 is the trusted proxy; 127.0.0.2 is a client that connects directly."""

    relay_args = ("--trust-proxy", "127.0.0.1/32")

    def through_proxy(self, header):
        """A socket from the proxy's address that has sent `header`."""
        sock = socket.create_connection(("127.0.0.1", self.relay.port))
        sock.sendall(header)
        return sock

    async def test_the_named_client_is_the_one_throttled_and_logged(self):
        customer, code = await self.client.open_room(source="127.0.0.2")
        wrong = "000000" if code != "000000" else "000001"
        for i in range(10):
            header = (proxy_v1 if i % 2 else proxy_v2)("203.0.113.7", 40000 + i)
            self.assertEqual(await self.client.wrong_code(wrong, sock=self.through_proxy(header)),
                             CODE_NOT_FOUND)
        self.assertEqual(await self.client.wrong_code(
            wrong, sock=self.through_proxy(proxy_v2("203.0.113.7", 40010))), TOO_MANY)
        # Another client behind the same proxy, and one that connects directly, are not held.
        self.assertEqual(await self.client.wrong_code(
            wrong, sock=self.through_proxy(proxy_v1("203.0.113.8", 40011))), CODE_NOT_FOUND)
        self.assertEqual(await self.client.wrong_code(wrong, source="127.0.0.2"), CODE_NOT_FOUND)
        tech = await self.client.join(customer, code,
                                      sock=self.through_proxy(proxy_v2("203.0.113.8", 40012)))
        await customer.send(b"frame")
        self.assertEqual(await self.client.recv(tech), b"frame")

        lines = self.relay.wait_for_log(lambda line: " tech-joined " in line)
        refused = [f for e, f in events(self.relay, "refused")]
        self.assertEqual([f["client"] for f in refused[:11]],
                         [f"203.0.113.7:{40000 + i}" for i in range(11)])
        self.assertEqual(refused[10]["reason"], "throttled")
        self.assertEqual(refused[11]["client"], "203.0.113.8:40011")
        (_, joined), = events(self.relay, "tech-joined")
        self.assertEqual(joined["client"], "203.0.113.8:40012")
        self.assertTrue(any("client=127.0.0.2:" in line for line in lines))

    async def test_a_trusted_address_without_a_valid_header_is_closed(self):
        for header in (b"", b"PROXY TCP4 1.2.3.4 5.6.7.8 1 99999\r\n", b"GET / HTTP/1.1\r\n"):
            with self.through_proxy(header) as sock:
                if not header:
                    with self.assertRaises(Exception):
                        await self.client.connect(sock=sock)
                    continue
                sock.settimeout(RECV_TIMEOUT)
                self.assertEqual(sock.recv(100), b"", f"{header!r} was answered")
        self.relay.wait_for_log(
            lambda _: len([f for _, f in events(self.relay, "refused")
                           if f["reason"] == "bad-proxy-header"]) == 3)
        for _, fields in events(self.relay, "refused"):
            self.assertEqual(fields["client"][:10], "127.0.0.1:")

    async def test_a_local_header_leaves_the_proxy_as_the_client(self):
        sock = self.through_proxy(proxy_v2(None, 0, local=True))
        customer = await self.client.connect(sock=sock)
        await customer.send('{"role":"customer"}')
        self.assertRegex(await self.client.recv(customer), CODE_MESSAGE)
        (_, opened), = events(self.relay, "room-opened")
        self.assertEqual(opened["client"], f"127.0.0.1:{sock.getsockname()[1]}")


class QuietTest(OperationsCase):
    relay_args = ("--quiet",)

    async def test_quiet_logs_start_and_stop_and_no_events(self):
        customer, code = await self.client.open_room()
        await self.client.join(customer, code)
        self.assertEqual(await self.client.wrong_code("000000" if code != "000000" else "1"),
                         CODE_NOT_FOUND)
        self.assertEqual(self.relay.stop(), 0)
        self.assertEqual([e for e, _ in events(self.relay)], ["start", "stop"])
        self.assertEqual(events(self.relay, "stop")[0][1]["cause"], "SIGTERM")


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        BUILD_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
