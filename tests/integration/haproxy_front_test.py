#!/usr/bin/python3
"""quarnell-relay behind HAProxy as deploy/haproxy.cfg sets it up: wss:// ended by HAProxy, the
client's address handed on in a PROXY v2 header, the health check on the metrics port.

    /usr/bin/python3 tests/integration/haproxy_front_test.py build [unittest args]

Each test class runs a copy of deploy/haproxy.cfg that differs from the shipped file only in
its ports (free ones, picked at run time), the certificate (made by a throw-away CA in a
temporary folder), the stats socket's path, the log going to standard error and a shorter
check interval. The lines that say which user and folder the daemon runs as are left out, as
the test runs HAProxy as itself, and the global maxconn is lowered where the shell's descriptor
limit would not let HAProxy start with it. Skipped when haproxy or openssl is not installed.
"""

import asyncio
import contextlib
import csv
import json
import os
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from websockets.exceptions import InvalidStatusCode

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
import relay_protocol_test as rp  # noqa: E402
from proc_files import terminate  # noqa: E402

BUILD_DIR = "build"
SHIPPED_CONFIG = os.path.join(HERE, "..", "..", "deploy", "haproxy.cfg")
HAPROXY = shutil.which("haproxy") or shutil.which("haproxy", path="/usr/sbin:/usr/local/sbin")
OPENSSL = shutil.which("openssl")
WAIT = 15.0  # for a process or HAProxy's view of the server to get where it should


def free_ports(count):
    """`count` distinct loopback ports that were free a moment ago."""
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def make_certificates(folder):
    """A CA and a server certificate for 127.0.0.1 signed by it; returns (CA file, HAProxy's
    certificate file: the certificate followed by its key)."""
    def openssl(*args):
        subprocess.run([OPENSSL, *args], cwd=folder, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Quarnell test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("basicConstraints=critical,CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=IP:127.0.0.1\n"
                  "subjectKeyIdentifier=hash\n"
                  "authorityKeyIdentifier=keyid\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem")
    bundle = os.path.join(folder, "quarnell-relay.pem")
    with open(bundle, "w") as out:
        for part in ("server.pem", "server.key"):
            with open(os.path.join(folder, part)) as f:
                out.write(f.read())
    return os.path.join(folder, "ca.pem"), bundle


def config_copy(shipped, *, port, relay_port, metrics_port, certificate, stats_socket):
    """deploy/haproxy.cfg with each of its addresses and paths replaced; every replaced text
    must occur exactly once outside comments, so a change to the shipped file that this copy
    no longer follows fails here instead of testing something else."""
    replacements = [
        ("bind :443 ", f"bind 127.0.0.1:{port} "),
        (" crt /etc/haproxy/certs/quarnell-relay.pem ", f" crt {certificate} "),
        (" /run/haproxy/admin.sock ", f" {stats_socket} "),
        ("log /dev/log ", "log stderr format raw "),  # where -db shows it, with no syslog
        (" 127.0.0.1:8765 ", f" 127.0.0.1:{relay_port} "),
        (" port 9465 ", f" port {metrics_port} "),
        (" inter 2s ", " inter 200ms "),
    ]
    # HAProxy refuses to start when it cannot raise its descriptor limit to about twice the
    # global maxconn, and a shell's hard limit may be lower than a systemd unit's.
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    max_global = (limit - 1000) // 2 if limit != resource.RLIM_INFINITY else None
    lines = []
    section = None
    for line in shipped.splitlines():
        words = line.split()
        if not words or words[0].startswith("#") or words[0] in ("chroot", "user", "group"):
            continue
        if not line[0].isspace():
            section = words[0]
        elif section == "global" and words[0] == "maxconn" and max_global is not None:
            line = f"    maxconn {min(int(words[1]), max_global)}"
        lines.append(line + " ")  # so that a replaced text may end its line too
    text = "\n".join(lines)
    for old, new in replacements:
        found = text.count(old)
        if found != 1:
            raise AssertionError(f"deploy/haproxy.cfg: {old.strip()!r} found {found} times, "
                                 "the test copy expects it once")
        text = text.replace(old, new)
    return text + "\n"


def hello(code):
    return json.dumps({"role": "tech", "code": code})


class Front:
    """A relay with HAProxy in front of it, each writing its output to a file in a temporary
    folder, which goes with them."""

    def __init__(self, build_dir):
        self.folder = tempfile.mkdtemp(prefix="qd-haproxy-")
        self.exe = os.path.join(build_dir, "quarnell-relay")
        self.relay = self.haproxy = None
        self.port, self.relay_port, self.metrics_port = free_ports(3)
        self.stats_socket = os.path.join(self.folder, "admin.sock")
        # Not through any proxy of the environment's.
        self.http = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def uri(self, path="/"):
        return f"wss://127.0.0.1:{self.port}{path}"

    def start(self):
        ca, certificate = make_certificates(self.folder)
        self.client_tls = ssl.create_default_context(cafile=ca)
        with open(SHIPPED_CONFIG) as f:
            config = config_copy(f.read(), port=self.port, relay_port=self.relay_port,
                                 metrics_port=self.metrics_port, certificate=certificate,
                                 stats_socket=self.stats_socket)
        config_file = os.path.join(self.folder, "haproxy.cfg")
        with open(config_file, "w") as f:
            f.write(config)
        self.start_relay()
        with open(os.path.join(self.folder, "haproxy.log"), "ab") as log:
            self.haproxy = subprocess.Popen([HAPROXY, "-db", "-f", config_file],
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.wait_for_server("UP")

    def start_relay(self):
        with open(os.path.join(self.folder, "relay.log"), "ab") as log:
            self.relay = subprocess.Popen(
                [self.exe, "--listen", f"127.0.0.1:{self.relay_port}",
                 "--trust-proxy", "127.0.0.1/32", "--metrics", f"127.0.0.1:{self.metrics_port}"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + WAIT
        while self.health() != 200:
            if self.relay.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"the relay's /healthz never answered 200\n{self.logs()}")
            time.sleep(0.05)

    def stop_relay(self):
        """SIGTERM; the relay's exit status (None when it had to be killed)."""
        return terminate(self.relay, timeout=10)

    def health(self):
        try:
            with self.http.open(f"http://127.0.0.1:{self.metrics_port}/healthz",
                                timeout=2) as answer:
                return answer.status
        except urllib.error.HTTPError as e:
            return e.code
        except OSError:
            return None

    def server_state(self):
        """HAProxy's view of relay1: its status ("UP", "DOWN", "UP 1/3", ...) and the last
        check's result ("L7OK", "L4CON", ...), from `show stat` on the stats socket."""
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(5)
            sock.connect(self.stats_socket)
            sock.sendall(b"show stat\n")
            data = b""
            while chunk := sock.recv(65536):
                data += chunk
        rows = csv.DictReader(data.decode().lstrip("# ").splitlines())
        for row in rows:
            if row["pxname"] == "relay" and row["svname"] == "relay1":
                return row["status"], row["check_status"]
        raise AssertionError(f"no relay1 in HAProxy's stats:\n{data.decode()}")

    def wait_for_server(self, status):
        """Until HAProxy shows relay1 with `status` after a check of its own: "UP" needs a
        passed HTTP check, as HAProxy shows a server UP before its first check."""
        deadline = time.monotonic() + WAIT
        state = None
        while time.monotonic() < deadline:
            if self.haproxy.poll() is not None:
                break
            with contextlib.suppress(OSError):  # the stats socket is not there yet
                state = self.server_state()
                if state[0] == status and (status != "UP" or state[1] == "L7OK"):
                    return
            time.sleep(0.05)
        raise AssertionError(f"HAProxy never showed relay1 {status}, last {state}\n{self.logs()}")

    def wait_for_log(self, text):
        path = os.path.join(self.folder, "relay.log")
        deadline = time.monotonic() + WAIT
        while True:
            with open(path, "rb") as f:
                if text.encode() in f.read():
                    return
            if time.monotonic() > deadline:
                raise AssertionError(f"the relay never logged {text}\n{self.logs()}")
            time.sleep(0.05)

    def logs(self):
        text = []
        for name in ("relay.log", "haproxy.log"):
            with contextlib.suppress(OSError), open(os.path.join(self.folder, name), "rb") as f:
                text.append(f"--- {name} (end)\n" + f.read()[-3000:].decode(errors="replace"))
        return "\n".join(text)

    def close(self):
        for process in (self.haproxy, self.relay):
            if process is not None:
                terminate(process, timeout=10)
        shutil.rmtree(self.folder, ignore_errors=True)


@unittest.skipIf(HAPROXY is None or OPENSSL is None,
                 "haproxy or openssl is not installed (apt-get install haproxy openssl)")
class HAProxyTestCase(rp.RelayTestCase):
    """The session helpers of the protocol tests, with each client connecting over wss://
    through HAProxy."""

    front = None

    @classmethod
    def setUpClass(cls):
        cls.front = Front(BUILD_DIR)
        cls.addClassCleanup(cls.front.close)
        cls.front.start()
        cls.relay = cls.front  # the helpers ask it for uri()

    @classmethod
    def tearDownClass(cls):
        status = cls.front.stop_relay()
        if status != 0:
            raise AssertionError(f"quarnell-relay did not exit cleanly on SIGTERM (status {status})")

    async def connect(self, path="/", source=None, **options):
        options.setdefault("ssl", self.front.client_tls)
        return await super().connect(path, source, **options)


class ThroughHAProxyTest(HAProxyTestCase):

    async def test_customer_and_technician_pair_and_exchange_messages_in_order(self):
        customer, code = await self.open_room()
        tech = await self.join(customer, code)
        large = bytes(range(256)) * 4096  # 1 MiB: many TLS records and HAProxy buffers
        for sender, receiver, messages in (
                (customer, tech, ["screen follows", b"\x00\xff frame", large, "after it"]),
                (tech, customer, ['{"type":"key","key":"a"}', b"\x01\x02", "", b""])):
            for message in messages:
                await sender.send(message)
            for message in messages:
                got = await self.recv(receiver)
                self.assertIs(type(got), type(message))
                self.assertTrue(got == message, f"{message[:30]!r} arrived altered")

    async def test_wrong_codes_are_counted_per_client_address_not_per_proxy(self):
        customer, code = await self.open_room()
        wrong = [c for c in (f"{i:06d}" for i in range(300_000, 300_020)) if c != code][:10]
        for c in wrong:
            await self.expect_code_not_found(hello(c), "127.0.0.2")
        # 127.0.0.2 has used up its wrong codes: even the live code is refused there...
        await self.expect_code_not_found(hello(code), "127.0.0.2", rp.TOO_MANY_WRONG_CODES)
        # ...while another client, through the same HAProxy, joins with it.
        tech = await self.tech_hello(hello(code), "127.0.0.3")
        await self.expect(tech, rp.OK)
        await self.expect(customer, rp.JOINED)
        await customer.send(b"frame")
        self.assertEqual(await self.recv(tech), b"frame")
        # The relay's log names the technician as HAProxy saw it, port and all.
        host, port = tech.local_address[:2]
        await asyncio.to_thread(self.front.wait_for_log, f"{host}:{port}")

    async def test_fifty_pairs_at_once(self):
        async def pair(i):
            customer, code = await self.open_room()
            tech = await self.join(customer, code)
            for n in range(3):
                await customer.send(b"frame %d of %d" % (n, i))
                await tech.send(f"input {n} of {i}")
            for n in range(3):
                self.assertEqual(await self.recv(tech), b"frame %d of %d" % (n, i))
                self.assertEqual(await self.recv(customer), f"input {n} of {i}")

        await asyncio.gather(*(pair(i) for i in range(50)))


class HealthCheckTest(HAProxyTestCase):

    async def test_a_stopped_relay_is_marked_down_and_a_restarted_one_up(self):
        self.assertEqual(self.front.stop_relay(), 0)
        await asyncio.to_thread(self.front.wait_for_server, "DOWN")
        with self.assertRaises(InvalidStatusCode) as refused:
            await self.connect()
        self.assertEqual(refused.exception.status_code, 503)

        await asyncio.to_thread(self.front.start_relay)
        await asyncio.to_thread(self.front.wait_for_server, "UP")
        customer, code = await self.open_room()
        await self.join(customer, code)


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(f"usage: {sys.argv[0]} BUILD_DIR [unittest options]")
    BUILD_DIR = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
