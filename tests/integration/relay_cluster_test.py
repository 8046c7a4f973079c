#!/usr/bin/python3
"""quarnell-relay as a cluster on Redis, driven from outside: a redis-server of the test's own
on a free loopback port (nothing saved to disk) and three relays started with --redis and one
shared --cluster-key-file, each with its metrics listener. A customer and a technician may
meet on any two nodes; the node a technician reaches joins the room's owner over a hop of its
own, and the sessions must look exactly as they do on one relay.

    /usr/bin/python3 tests/integration/relay_cluster_test.py build [unittest args]

OneRelayTest runs the same session scenarios on one relay without --redis: the cluster's
outcomes are checked against that. Each other class has a cluster of its own (Redis and
three nodes, stopped at the class's end), so that a killed node, a Redis restart or a
throttled address does not reach another class. Technicians that look up codes which are not
there connect from addresses of their own (127.0.100.x and on), so that wrong codes from one
test do not throttle the next; the throttle test uses 127.0.0.1 itself. Skipped when
redis-server or redis-cli is not installed; the HAProxy case also when haproxy is not.
"""

import asyncio
import contextlib
import csv
import itertools
import json
import os
import random
import re
import signal
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import websockets
from websockets.exceptions import ConnectionClosed

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
import relay_operations_test as ops  # noqa: E402
from haproxy_front_test import HAPROXY, free_ports  # noqa: E402
from proc_files import terminate  # noqa: E402
from redis_process import REDIS_CLI, REDIS_SERVER, RedisProcess  # noqa: E402
from relay_process import RelayProcess  # noqa: E402

BUILD_DIR = "build"
RECV_TIMEOUT = 10.0
WAIT = 10.0  # for a node to see Redis go or come back, or an entry to change
CODE_MESSAGE = ops.CODE_MESSAGE
JOINED, OK, LEFT = ops.JOINED, ops.OK, ops.LEFT
CODE_NOT_FOUND, TOO_MANY = ops.CODE_NOT_FOUND, ops.TOO_MANY

_sources = itertools.count()


def fresh_source():
    """A loopback address no other connection of this run has used."""
    n = next(_sources)
    return f"127.0.{100 + n // 250}.{1 + n % 250}"


def hello(code):
    return json.dumps({"role": "tech", "code": code})


def address(ws):
    host, port = ws.local_address[:2]
    return f"{host}:{port}"


def wrong_codes(count, live, start=500_000):
    return [c for c in (f"{n:06d}" for n in range(start, start + count + len(live)))
            if c not in live][:count]


# Frames (binary, customer to technician) and input (text, technician to customer) for the
# session scenario: sizes on both sides of the WebSocket length forms and up to 400 KB, text
# with characters of two and three bytes in UTF-8.
_rng = random.Random(20261231)
FRAMES = [_rng.randbytes(n) for n in
          [0, 1, 125, 126, 127, 65535, 65536, 65537, 400_000] +
          [_rng.choice((_rng.randrange(2000), _rng.randrange(300_000))) for _ in range(41)]]
INPUTS = [json.dumps({"type": "key", "n": i, "text": "é日" * _rng.randrange(6000)},
                     ensure_ascii=False) for i in range(50)]


def write_key(folder, name, text):
    path = os.path.join(folder, name)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    return path


class Node(RelayProcess):
    """One relay of a cluster. As RelayProcess, except that it knows its start line and that
    it can be killed."""

    def __init__(self, build_dir, listen="127.0.0.1:0", args=()):
        super().__init__(build_dir, listen, args)
        self.status = None
        self.killed = False
        start = self.wait_for_log(lambda line: " start " in line)
        self.start_fields = next(f for e, f in map(ops.parse_log_line, start) if e == "start")
        self.advertise = self.start_fields.get("advertise")
        self.metrics = self.start_fields.get("metrics")

    def kill(self):
        self.killed = True
        self.process.kill()
        self.process.wait()

    def stop(self):
        if self.status is None:
            self.status = super().stop()
        return self.status

    def wait_for(self, check, timeout=WAIT):
        """Until check() is true; AssertionError with the end of the log after `timeout` s."""
        deadline = time.monotonic() + timeout
        while not check():
            if time.monotonic() > deadline:
                raise AssertionError("not within %s s; the log:\n%s"
                                     % (timeout, "\n".join(self.log_lines()[-50:])))
            time.sleep(0.02)

    def health(self):
        status, _, body = ops.http_get(self.metrics, "/healthz")
        return status, body

    def directory_up(self):
        return ops.value(ops.scrape(self.metrics), "quarnell_relay_directory_up")

    def count(self, event):
        return len(ops.events(self, event))


class Cluster:
    """Redis and `size` nodes sharing one key file, each with a metrics listener; the nodes
    named in `explicit_advertise` listen on a port picked here and are told to advertise it,
    the others advertise what they listen on."""

    def __init__(self, build_dir, size=3, explicit_advertise=(2,), redis_up=True, key=None):
        self.build_dir = build_dir
        self.folder = tempfile.mkdtemp(prefix="qd-cluster-")
        self.key_file = write_key(self.folder, "cluster.key",
                                  key or secrets.token_hex(16) + "\n")
        self.redis = RedisProcess(start=redis_up)
        self.nodes = []
        try:
            for i in range(size):
                self.nodes.append(self.start_node(explicit=i in explicit_advertise))
        except BaseException:
            self.close()
            raise

    def start_node(self, explicit=False):
        args = ["--redis", self.redis.address, "--cluster-key-file", self.key_file,
                "--metrics", "127.0.0.1:0"]
        listen = "127.0.0.1:0"
        if explicit:
            (port,) = free_ports(1)
            listen = f"127.0.0.1:{port}"
            args += ["--advertise", f"ws://127.0.0.1:{port}"]
        return Node(self.build_dir, listen, args)

    def wait_until_up(self, times=1, timeout=WAIT):
        """Until every node has logged directory-up `times` times and is healthy."""
        deadline = time.monotonic() + timeout
        for node in self.nodes:
            node.wait_for(lambda: node.count("directory-up") >= times,
                          max(0.1, deadline - time.monotonic()))
            while node.health()[0] != 200:
                if time.monotonic() > deadline:
                    raise AssertionError(f"node on port {node.port} stays unhealthy")
                time.sleep(0.05)

    def stop_nodes(self):
        """SIGTERM to every node still running; the exit statuses of those."""
        return [node.stop() for node in self.nodes if not node.killed]

    def close(self):
        for node in self.nodes:
            node.stop()
        self.redis.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


@unittest.skipIf(REDIS_SERVER is None or REDIS_CLI is None,
                 "redis-server or redis-cli is not installed (apt-get install redis-server)")
class ClientsCase(unittest.IsolatedAsyncioTestCase):
    """Connections to any node, all closed at the test's end (at once, not one by one), and the
    session steps of the protocol."""

    nodes = ()
    redis = None  # None for one relay without Redis

    async def asyncSetUp(self):
        # The test runner's debug loop would log every large message as a slow callback.
        asyncio.get_running_loop().slow_callback_duration = 10
        self.connections = []

    async def asyncTearDown(self):
        await asyncio.gather(*(ws.close() for ws in self.connections), return_exceptions=True)

    async def connect(self, node, source=None):
        ws = await websockets.connect(node.uri(), max_size=None, ping_interval=None,
                                      close_timeout=1,
                                      local_addr=(source, 0) if source else None)
        self.connections.append(ws)
        return ws

    async def recv(self, ws, timeout=RECV_TIMEOUT):
        try:
            return await asyncio.wait_for(ws.recv(), timeout)
        except asyncio.TimeoutError:
            self.fail(f"no message within {timeout} s")

    async def relay_text(self, ws, timeout=RECV_TIMEOUT):
        message = await self.recv(ws, timeout)
        self.assertIsInstance(message, str, f"a binary message from the relay: {message[:100]!r}")
        return message

    async def expect(self, ws, expected, timeout=RECV_TIMEOUT):
        self.assertEqual(await self.relay_text(ws, timeout), expected)

    async def expect_silence(self, ws, seconds=0.3, stay_open=True):
        """Nothing arrives for `seconds`; with stay_open=False the connection may end."""
        try:
            message = await asyncio.wait_for(ws.recv(), seconds)
        except asyncio.TimeoutError:
            return
        except ConnectionClosed:
            if stay_open:
                self.fail("the connection ended where it should have stayed open")
            return
        self.fail(f"unexpected message: {message[:200]!r}")

    async def expect_ended(self, ws):
        """The relay ends the connection (close frame or not) and sends nothing before."""
        try:
            message = await asyncio.wait_for(ws.recv(), RECV_TIMEOUT)
        except ConnectionClosed:
            return
        except asyncio.TimeoutError:
            self.fail(f"the connection is still open after {RECV_TIMEOUT} s")
        self.fail(f"got {message[:200]!r} where the connection should have ended")

    async def refused(self, node, hello_text, answer=CODE_NOT_FOUND, source=None):
        tech = await self.connect(node, source)
        await tech.send(hello_text)
        await self.expect(tech, answer)
        await self.expect_ended(tech)

    async def open_room(self, node, source=None):
        customer = await self.connect(node, source)
        await customer.send('{"role":"customer"}')
        message = await self.relay_text(customer)
        match = CODE_MESSAGE.fullmatch(message)
        self.assertIsNotNone(match, f"bad code message {message!r}")
        return customer, match.group(1)

    async def no_code_for_a_customer(self, node):
        customer = await self.connect(node)
        await customer.send('{"role":"customer"}')
        await self.expect_ended(customer)

    async def join(self, customer, code, node, source=None):
        tech = await self.connect(node, source)
        await tech.send(hello(code))
        await self.expect(customer, JOINED)
        await self.expect(tech, OK)
        return tech

    async def exchange(self, customer, tech, tag):
        await customer.send(b"frame " + tag.encode())
        self.assertEqual(await self.recv(tech), b"frame " + tag.encode())
        await tech.send("input " + tag)
        self.assertEqual(await self.recv(customer), "input " + tag)

    async def eventually(self, check, what, timeout=WAIT):
        """Until check() is true; fails with `what` and its last value after `timeout` s."""
        deadline = time.monotonic() + timeout
        while True:
            result = await asyncio.to_thread(check)
            if result:
                return result
            if time.monotonic() > deadline:
                self.fail(f"{what}: not within {timeout} s")
            await asyncio.sleep(0.05)

    # -- Redis entries (clusters only)

    def check_room_entry(self, owner, code):
        """The room's entry names its owner's advertised address and id, and expires within
        10 s unless refreshed; returns the node id."""
        key = f"qd:room:{code}"
        entry = self.redis.get(key)
        self.assertIsNotNone(entry, f"no {key}")
        self.assertRegex(entry, r"^\S+ \S+$")
        advertised, node_id = entry.split(" ")
        self.assertEqual(advertised, owner.advertise)
        self.assertIn(self.redis.pttl(key), range(1, 10_001), f"{key} expiry")
        return node_id

    async def code_is_gone(self, code):
        """CODE_NOT_FOUND on every running node, and the entry deleted from Redis (well
        before it would have expired)."""
        for node in self.nodes:
            if node.alive():
                await self.refused(node, hello(code), source=fresh_source())
        if self.redis is not None:
            await self.eventually(lambda: self.redis.get(f"qd:room:{code}") is None,
                                  f"qd:room:{code} still there", timeout=2)

    # -- the scenarios that must come out the same on one relay and across nodes

    async def session(self, customer_node, tech_node, leaver):
        customer, code = await self.open_room(customer_node)
        if self.redis is not None:
            self.check_room_entry(customer_node, code)
        source = fresh_source()
        tech = await self.connect(tech_node, source)
        await tech.send(hello(code))
        # Input written right after the hello, before the technician has heard "ok", follows
        # "joined"; frames sent the moment the customer hears "joined" follow "ok".
        inputs_sent = asyncio.create_task(self.send_all(tech, INPUTS))
        await self.expect(customer, JOINED)
        frames_sent = asyncio.create_task(self.send_all(customer, FRAMES))
        inputs_got = asyncio.create_task(self.recv_all(customer, len(INPUTS)))
        await self.expect(tech, OK)
        frames_got = await self.recv_all(tech, len(FRAMES))
        await asyncio.gather(inputs_sent, frames_sent)
        self.check_same(frames_got, FRAMES)
        self.check_same(await inputs_got, INPUTS)
        # The owner logs the technician as it connected, not the node it came through.
        await asyncio.to_thread(customer_node.wait_for_log, lambda line: " tech-joined " in line
                                and f" client={source}:{tech.local_address[1]}" in line)

        if leaver == "customer":
            await customer.close()
            await self.expect(tech, LEFT)
            await self.expect_silence(tech, stay_open=False)
            await self.code_is_gone(code)
            return
        await tech.close()
        await self.expect(customer, LEFT)
        # The room stays, and a technician may come back to it through another node.
        other = self.nodes[(self.nodes.index(tech_node) + 1) % len(self.nodes)]
        back = await self.join(customer, code, other, fresh_source())
        await self.exchange(customer, back, "after the return")
        await customer.close()
        await self.expect(back, LEFT)
        await self.expect_silence(back, stay_open=False)
        await self.code_is_gone(code)

    async def replacement(self, customer_node, tech_nodes):
        customer, code = await self.open_room(customer_node)
        techs = []
        for node in tech_nodes:
            techs.append(await self.join(customer, code, node, fresh_source()))
        *replaced, current = techs
        await customer.send(b"frame for the newest")
        self.assertEqual(await self.recv(current), b"frame for the newest")
        await asyncio.gather(*(self.expect_silence(t) for t in replaced))
        # The replaced technicians are still heard, each message whole and in its order.
        for i, tech in enumerate(replaced):
            await tech.send(f"from replaced {i}")
            await tech.send(bytes([i]) * 70_000)
            self.assertEqual(await self.recv(customer), f"from replaced {i}")
            self.assertEqual(await self.recv(customer), bytes([i]) * 70_000)
        await current.send(b"from the newest")
        self.assertEqual(await self.recv(customer), b"from the newest")
        # A replaced technician leaving is not the session ending.
        await replaced[0].close()
        await current.send("marker")
        self.assertEqual(await self.recv(customer), "marker")
        await self.expect_silence(customer)

        room = self.room_of(customer_node, customer)

        def in_room():
            return [(e, f["client"]) for e, f in ops.events(customer_node)
                    if e in ("tech-joined", "tech-replaced") and f.get("room") == room]

        await self.eventually(lambda: len(in_room()) == 2 * len(techs) - 1,
                              "the owner did not log every join and replacement")
        expected = [("tech-joined", address(techs[0]))]
        for old, new in zip(techs, techs[1:]):
            expected += [("tech-replaced", address(old)), ("tech-joined", address(new))]
        self.assertEqual(in_room(), expected)

        await customer.close()
        await self.expect(current, LEFT)
        await asyncio.gather(self.expect_silence(current, stay_open=False),
                             *(self.expect_silence(t, stay_open=False) for t in replaced[1:]))
        await self.code_is_gone(code)

    def room_of(self, node, customer):
        def find():
            return next((f["room"] for _, f in ops.events(node, "room-opened")
                         if f["client"] == address(customer)), None)

        node.wait_for_log(lambda line: " room-opened " in line and address(customer) in line)
        return find()

    async def send_all(self, ws, messages):
        for message in messages:
            await ws.send(message)

    async def recv_all(self, ws, count):
        return [await self.recv(ws) for _ in range(count)]

    def check_same(self, received, sent):
        self.assertEqual(len(received), len(sent))
        for i, (got, want) in enumerate(zip(received, sent)):
            self.assertIs(type(got), type(want), f"message {i}")
            self.assertTrue(got == want, f"message {i} ({len(want)} long) altered or out of order")


class ClusterCase(ClientsCase):
    cluster = None

    @classmethod
    def setUpClass(cls):
        cls.cluster = Cluster(BUILD_DIR)
        cls.addClassCleanup(cls.cluster.close)
        cls.nodes = cls.cluster.nodes
        cls.redis = cls.cluster.redis
        cls.cluster.wait_until_up()

    @classmethod
    def tearDownClass(cls):
        for status in cls.cluster.stop_nodes():
            if status != 0:
                raise AssertionError(f"a node did not exit cleanly on SIGTERM (status {status})")


# ---------------------------------------------------------------------------


class OneRelayTest(ClientsCase):
    """The scenarios on one relay without --redis: what the cluster must match."""

    @classmethod
    def setUpClass(cls):
        cls.relay = RelayProcess(BUILD_DIR)
        cls.nodes = [cls.relay]

    @classmethod
    def tearDownClass(cls):
        status = cls.relay.stop()
        if status != 0:
            raise AssertionError(f"quarnell-relay did not exit cleanly (status {status})")

    async def test_sessions(self):
        for leaver in ("customer", "tech"):
            with self.subTest(leaver=leaver):
                await self.session(self.relay, self.relay, leaver)

    async def test_replaced_technicians(self):
        await self.replacement(self.relay, [self.relay] * 3)


class StartTest(ClientsCase):
    """Usage, the start line, and a node that starts before its Redis."""

    def run_relay(self, *args):
        process = subprocess.Popen([os.path.join(BUILD_DIR, "quarnell-relay"), *args],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            out, err = process.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            terminate(process)
            self.fail(f"quarnell-relay {' '.join(args)} kept running")
        return process.returncode, err.decode(errors="replace")

    def test_wrong_usage_exits_with_status_2(self):
        folder = tempfile.mkdtemp(prefix="qd-usage-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        key = write_key(folder, "good.key", secrets.token_hex(16))
        short = write_key(folder, "short.key", "0123456789abcde")
        redis = f"127.0.0.1:{free_ports(1)[0]}"
        (port,) = free_ports(1)
        local = ["--listen", "127.0.0.1:0", "--redis", redis]
        cases = [
            ("--redis without --cluster-key-file", local),
            ("a key file that is not there",
             local + ["--cluster-key-file", os.path.join(folder, "none.key")]),
            ("a key of 15 characters", local + ["--cluster-key-file", short]),
            ("--listen on 0.0.0.0 with no --advertise",
             ["--listen", f"0.0.0.0:{port}", "--redis", redis, "--cluster-key-file", key]),
        ] + [(f"--advertise {bad}", local + ["--cluster-key-file", key, "--advertise", bad])
             for bad in ("127.0.0.1:9000", "wss://127.0.0.1:9000", "http://127.0.0.1:9000",
                         "ws://127.0.0.1", "ws://127.0.0.1:")]
        for what, args in cases:
            with self.subTest(what):
                status, err = self.run_relay(*args)
                self.assertEqual(status, 2, err)
                self.assertTrue(err.strip(), "no message on standard error")

    async def test_a_node_started_before_redis_joins_when_it_comes_up(self):
        # A key of exactly 16 characters; the second node is told what to advertise.
        cluster = Cluster(BUILD_DIR, size=2, explicit_advertise=(1,), redis_up=False,
                          key="0123456789abcdef")
        self.addCleanup(cluster.close)
        first, second = self.nodes = cluster.nodes
        self.redis = cluster.redis
        self.assertEqual(first.start_fields.get("redis"), cluster.redis.address)
        self.assertEqual(first.advertise, f"ws://127.0.0.1:{first.port}")
        self.assertEqual(second.advertise, f"ws://127.0.0.1:{second.port}")

        for node in self.nodes:
            await asyncio.to_thread(node.wait_for_log, lambda line: " directory-down " in line)
            (_, down), *_ = ops.events(node, "directory-down")
            self.assertEqual(down["redis"], cluster.redis.address)
            self.assertTrue(down.get("what"))
            self.assertEqual(node.health()[0], 503)
            self.assertEqual(node.directory_up(), 0)
            await self.no_code_for_a_customer(node)

        cluster.redis.start()
        for node in self.nodes:
            await asyncio.to_thread(node.wait_for_log, lambda line: " directory-up " in line)
            (_, up), = ops.events(node, "directory-up")
            self.assertEqual(up["redis"], cluster.redis.address)
            await self.eventually(lambda: node.health() == (200, "ok\n"), "healthz not 200")
            self.assertEqual(node.directory_up(), 1)
        customer, code = await self.open_room(first)
        self.check_room_entry(first, code)
        # The second node finds the room and hops to the first.
        tech = await self.join(customer, code, second)
        await self.exchange(customer, tech, "across")
        self.assertEqual(cluster.stop_nodes(), [0, 0])


class SessionsTest(ClusterCase):
    # (customer's node, technician's node, who leaves first); the third node is the one
    # with --advertise given.
    PLACEMENTS = [
        (0, 0, "customer"),
        (0, 1, "customer"),
        (1, 0, "tech"),
        (0, 2, "tech"),
        (2, 1, "customer"),
    ]
    # (customer's node, the technicians' nodes in the order they join)
    REPLACEMENTS = [
        (0, [1, 2, 0]),
        (1, [1, 0, 1]),
    ]

    async def test_start_lines_and_health(self):
        for node in self.nodes:
            self.assertEqual(node.start_fields.get("redis"), self.redis.address)
            self.assertEqual(node.health(), (200, "ok\n"))
            self.assertEqual(node.directory_up(), 1)
        self.assertEqual([n.advertise for n in self.nodes],
                         [f"ws://127.0.0.1:{n.port}" for n in self.nodes])

    async def test_sessions_across_nodes(self):
        for c, t, leaver in self.PLACEMENTS:
            with self.subTest(customer=c + 1, tech=t + 1, leaver=leaver):
                await self.session(self.nodes[c], self.nodes[t], leaver)

    async def test_replaced_technicians_across_nodes(self):
        for c, techs in self.REPLACEMENTS:
            with self.subTest(customer=c + 1, techs=[t + 1 for t in techs]):
                await self.replacement(self.nodes[c], [self.nodes[t] for t in techs])


class LoadTest(ClusterCase):
    async def test_three_hundred_rooms_at_once_each_with_a_technician_elsewhere(self):
        count = 300
        owners = [self.nodes[i % 3] for i in range(count)]
        rooms = await asyncio.gather(*(self.open_room(node) for node in owners))
        codes = [code for _, code in rooms]
        self.assertEqual(len(set(codes)), count, "two customers hold the same code")

        keys = [f"qd:room:{code}" for code in codes]
        self.assertEqual(self.redis.keys("qd:room:*"), sorted(keys))
        entries = self.redis.cli("MGET", *keys)
        ids = {}
        for entry, owner in zip(entries, owners):
            advertised, node_id = entry.split(" ")
            self.assertEqual(advertised, owner.advertise)
            self.assertEqual(ids.setdefault(owner.port, node_id), node_id)
        self.assertEqual(len(set(ids.values())), 3, "two nodes write the same id")

        async def pair(i, customer, code):
            tech_node = self.nodes[(i % 3 + 1 + (i // 3) % 2) % 3]
            tech = await self.connect(tech_node)
            await tech.send(hello(code))
            await self.expect(customer, JOINED)
            await self.expect(tech, OK)
            await self.exchange(customer, tech, str(i))
            return tech

        techs = await asyncio.gather(*(pair(i, c, code) for i, (c, code) in enumerate(rooms)))
        await asyncio.gather(*(customer.close() for customer, _ in rooms))
        await asyncio.gather(*(self.expect(tech, LEFT) for tech in techs))
        await self.eventually(lambda: not self.redis.keys("qd:room:*"),
                              "entries of ended rooms stay in Redis", timeout=3)


class AccessTest(ClusterCase):
    async def test_wrong_codes_are_counted_for_the_address_across_the_cluster(self):
        customer, code = await self.open_room(self.nodes[0])
        wrong = wrong_codes(10, {code})
        for i, c in enumerate(wrong[:9]):
            await self.refused(self.nodes[i % 3], hello(c))
        # Right codes, on the owner and through another node, are not misses.
        await self.join(customer, code, self.nodes[1])
        await self.join(customer, code, self.nodes[0])
        self.assertEqual(self.redis.get("qd:misses:127.0.0.1"), "9")
        self.assertIn(self.redis.pttl("qd:misses:127.0.0.1"), range(1, 60_001))

        await self.refused(self.nodes[2], hello(wrong[9]))
        for node in self.nodes:
            await self.refused(node, hello(code), TOO_MANY)
        # Nor does a hop hello from the throttled address get through.
        await self.forged_hop_is_refused(self.nodes[1], {"role": "hop", "code": code})
        await self.expect_silence(customer)
        # Another address is not held.
        await self.join(customer, code, self.nodes[2], "127.0.0.2")
        # The count lives in Redis alone: once it is gone, so is the throttle, on every node.
        self.redis.delete("qd:misses:*")
        for node in self.nodes:
            await self.join(customer, code, node)

    async def test_a_hop_hello_without_the_clusters_proof_is_refused(self):
        customer, code = await self.open_room(self.nodes[0])
        # A node's own hello carries the code, the technician's address, the time and an
        # HMAC of them under the cluster's key.
        claim = {"role": "hop", "code": code, "client": "203.0.113.9:4000",
                 "time": str(int(time.time()))}
        forged = [
            {"role": "hop"},
            {"role": "hop", "code": code},
            dict(claim, proof=""),
            dict(claim, proof="0" * 64),
            dict(claim, proof=secrets.token_hex(32)),
        ]
        for message in forged:
            for node in self.nodes[:2]:  # the owner, and a node that would hop
                with self.subTest(hello=message, node=self.nodes.index(node) + 1):
                    await self.forged_hop_is_refused(node, message, fresh_source())
        await self.expect_silence(customer)
        tech = await self.join(customer, code, self.nodes[1], fresh_source())
        await self.exchange(customer, tech, "after the forgeries")

    async def forged_hop_is_refused(self, node, message, source=None):
        """The connection ends, with an error message at most, and never an "ok"."""
        ws = await self.connect(node, source)
        await ws.send(json.dumps(message))
        got = []
        deadline = time.monotonic() + RECV_TIMEOUT
        with contextlib.suppress(ConnectionClosed):
            while True:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    self.fail(f"the connection is still open after {RECV_TIMEOUT} s: {got}")
                got.append(await self.recv(ws, remaining))
        self.assertNotIn(OK, got)
        for answer in got:
            self.assertEqual(json.loads(answer).get("type"), "error", answer)


class NodeDeathTest(ClusterCase):
    async def test_a_killed_nodes_rooms_end_on_the_other_nodes(self):
        first, second, third = self.nodes
        customer_a, code_a = await self.open_room(first)
        tech_a = await self.join(customer_a, code_a, second)
        customer_b, code_b = await self.open_room(first)
        tech_b = await self.join(customer_b, code_b, third)
        survivor, code_s = await self.open_room(second)
        opened = time.monotonic()
        tech_s = await self.join(survivor, code_s, third)
        # A room on node 3 whose technician came in through node 1.
        customer_c, code_c = await self.open_room(third)
        await self.join(customer_c, code_c, first)

        first.kill()
        killed_at = time.monotonic()
        await asyncio.gather(self.expect(tech_a, LEFT, timeout=5), self.expect(tech_b, LEFT, 5),
                             self.expect(customer_c, LEFT, 5))
        await asyncio.gather(self.expect_silence(tech_a, stay_open=False),
                             self.expect_silence(tech_b, stay_open=False))
        # While its entries may still be in Redis, and after they have gone.
        for code in (code_a, code_b):
            for node in (second, third):
                await self.refused(node, hello(code), source=fresh_source())
        await self.exchange(survivor, tech_s, "on node 2")
        tech_c = await self.join(customer_c, code_c, second)
        await self.exchange(customer_c, tech_c, "back through node 2")
        await self.eventually(
            lambda: self.redis.get(f"qd:room:{code_a}") is None
            and self.redis.get(f"qd:room:{code_b}") is None,
            "the killed node's entries stay in Redis", killed_at + 15 - time.monotonic())
        for node in (second, third):
            await self.refused(node, hello(code_a), source=fresh_source())
        # A room that lives on keeps its entry past the 10 s it is written for, so a
        # technician on another node still finds it.
        await asyncio.sleep(max(0.0, opened + 11 - time.monotonic()))
        self.check_room_entry(second, code_s)
        tech_s = await self.join(survivor, code_s, third)
        await self.exchange(survivor, tech_s, "still on node 2")


class RedisRestartTest(ClusterCase):
    async def test_rooms_go_on_through_a_redis_restart(self):
        first, second, third = self.nodes
        customer_a, code_a = await self.open_room(first)
        tech_a = await self.join(customer_a, code_a, second)
        customer_b, code_b = await self.open_room(second)  # its technician comes after
        entries = {code: self.redis.get(f"qd:room:{code}") for code in (code_a, code_b)}

        self.redis.kill()
        for node in self.nodes:
            await asyncio.to_thread(node.wait_for_log, lambda line: " directory-down " in line)
            (_, down), *_ = ops.events(node, "directory-down")
            self.assertEqual(down["redis"], self.redis.address)
            self.assertTrue(down.get("what"))
            await self.eventually(lambda: node.health()[0] == 503, "healthz not 503")
            self.assertEqual(node.directory_up(), 0)
        for tag in ("while Redis is down", "again"):
            await self.exchange(customer_a, tech_a, tag)
        for node in self.nodes:
            await self.no_code_for_a_customer(node)

        self.redis.start()
        for node in self.nodes:
            await asyncio.to_thread(node.wait_for, lambda: node.count("directory-up") >= 2)
            await self.eventually(lambda: node.health() == (200, "ok\n"), "healthz not 200")
            self.assertEqual(node.directory_up(), 1)
        await self.eventually(
            lambda: {c: self.redis.get(f"qd:room:{c}") for c in entries} == entries,
            "the live rooms' entries are not back in Redis")
        for node in self.nodes:
            customer, code = await self.open_room(node)
            self.check_room_entry(node, code)
        tech_b = await self.join(customer_b, code_b, third)
        await self.exchange(customer_b, tech_b, "joined after the restart")
        await self.exchange(customer_a, tech_a, "after the restart")


class WriteBackTest(ClusterCase):
    async def test_no_code_is_handed_out_before_every_node_can_write_its_rooms_back(self):
        first, second, _ = self.nodes
        customer, code = await self.open_room(second)
        # The second node is frozen across the restart, so its room's entry is missing until it
        # runs again: a code handed out meanwhile could be that room's.
        os.kill(second.pid, signal.SIGSTOP)
        try:
            self.redis.kill()
            await asyncio.to_thread(first.wait_for_log, lambda line: " directory-down " in line)
            started = time.monotonic()  # Redis starts after this
            self.redis.start()
            await self.eventually(lambda: first.health() == (200, "ok\n"), "healthz not 200")
            asking = await self.connect(first)
            await asking.send('{"role":"customer"}')
            # No node claims a code within 2 s of Redis starting; until shortly before that,
            # this customer waits.
            quiet = started + 1.8 - time.monotonic()
            if quiet > 0.1:
                await self.expect_silence(asking, seconds=quiet)
            self.assertIsNone(self.redis.get(f"qd:room:{code}"))
        finally:
            os.kill(second.pid, signal.SIGCONT)
        match = CODE_MESSAGE.fullmatch(await self.relay_text(asking))
        self.assertIsNotNone(match)
        self.assertNotEqual(match.group(1), code)
        await self.eventually(lambda: self.redis.get(f"qd:room:{code}") is not None,
                              "the frozen node's room is not back in Redis")
        tech = await self.join(customer, code, first)
        await self.exchange(customer, tech, "after the thaw")


HAPROXY_CONFIG = """\
global
    log stderr format raw local0
    stats socket {stats} mode 600 level admin

defaults
    mode http
    log global
    option httplog
    # Logged when the node answers the upgrade, so the test sees which node took it.
    option logasap
    timeout connect 5s
    timeout client 60s
    timeout server 60s
    timeout tunnel 1h

frontend relay_ws
    bind 127.0.0.1:{port}
    default_backend relay

backend relay
    balance roundrobin
    option httpchk GET /healthz
    http-check expect status 200
{servers}
"""


@unittest.skipIf(HAPROXY is None, "haproxy is not installed (apt-get install haproxy)")
class HAProxyTest(ClusterCase):
    """The three nodes behind one HAProxy frontend (plain ws://, round robin, /healthz as the
    check), so that a customer and its technician reach different nodes."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        (cls.port,) = free_ports(1)
        folder = cls.cluster.folder
        cls.stats = os.path.join(folder, "admin.sock")
        servers = "\n".join(
            f"    server node{i + 1} 127.0.0.1:{n.port} check port {n.metrics.rsplit(':', 1)[1]}"
            " inter 200ms fall 3 rise 2" for i, n in enumerate(cls.nodes))
        config = os.path.join(folder, "haproxy.cfg")
        with open(config, "w") as f:
            f.write(HAPROXY_CONFIG.format(stats=cls.stats, port=cls.port, servers=servers))
        cls.haproxy_log = os.path.join(folder, "haproxy.log")
        with open(cls.haproxy_log, "ab") as log:
            cls.haproxy = subprocess.Popen([HAPROXY, "-db", "-f", config],
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        cls.addClassCleanup(terminate, cls.haproxy, 10)
        deadline = time.monotonic() + WAIT
        while cls.server_states() != {f"node{i + 1}": ("UP", "L7OK") for i in range(3)}:
            if cls.haproxy.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"HAProxy never showed the nodes up: {cls.server_states()}")
            time.sleep(0.05)

    @classmethod
    def server_states(cls):
        try:
            with socket.socket(socket.AF_UNIX) as sock:
                sock.settimeout(5)
                sock.connect(cls.stats)
                sock.sendall(b"show stat\n")
                data = b""
                while chunk := sock.recv(65536):
                    data += chunk
        except OSError:
            return None  # not listening yet
        rows = csv.DictReader(data.decode().lstrip("# ").splitlines())
        return {row["svname"]: (row["status"], row["check_status"]) for row in rows
                if row["pxname"] == "relay" and row["svname"].startswith("node")}

    def uri(self, path="/"):
        return f"ws://127.0.0.1:{self.port}{path}"

    def server_of(self, ws):
        """The node HAProxy sent this connection to, from its log."""
        line = re.compile(rf"^127\.0\.0\.1:{ws.local_address[1]} \[[^]]*\] relay_ws relay/(\S+) ",
                          re.M)

        def find():
            with open(self.haproxy_log) as f:
                match = line.search(f.read())
            return match and match.group(1)

        deadline = time.monotonic() + WAIT
        while not (server := find()):
            self.assertLess(time.monotonic(), deadline, "HAProxy did not log the connection")
            time.sleep(0.02)
        return server

    async def test_customer_and_technician_through_haproxy_on_different_nodes(self):
        large = bytes(range(256)) * 4096
        for i in range(3):
            customer, code = await self.open_room(self)
            tech = await self.join(customer, code, self)
            self.assertNotEqual(self.server_of(customer), self.server_of(tech))
            for sender, receiver, messages in (
                    (customer, tech, [b"frame %d" % i, large, "text from the customer"]),
                    (tech, customer, ['{"type":"key","key":"a"}', b"\x01\x02", ""])):
                for message in messages:
                    await sender.send(message)
                self.check_same(await self.recv_all(receiver, len(messages)), messages)
            await customer.close()
            await self.expect(tech, LEFT)


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(f"usage: {sys.argv[0]} BUILD_DIR [unittest options]")
    BUILD_DIR = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
