#!/usr/bin/python3
"""The relay over a slow and lossy link: inside a network namespace of its own, loopback gets a
bandwidth limit (tc tbf) and random packet loss (iptables statistic), and a session streams
screen frames and input through the relay. Every frame must arrive whole and in order, and
nothing may hang.

    /usr/bin/python3 tests/integration/network_limits_test.py build [unittest args]

The test re-runs itself under `unshare --net`; where namespaces, tc or iptables are not
available it says so and skips.
"""

import asyncio
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay_protocol_test as rp  # noqa: E402

RATE = "8mbit"
LOSS = "0.02"  # of the packets on loopback, at random


def shape_loopback():
    """In a fresh namespace: loopback up with an Ethernet-sized MTU (tbf drops every packet
    larger than its burst), its bandwidth limited and 2 % of packets dropped."""
    commands = [
        ["ip", "link", "set", "lo", "mtu", "1500", "up"],
        ["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", RATE, "burst", "32kbit",
         "latency", "100ms"],
        ["iptables", "-A", "INPUT", "-i", "lo", "-m", "statistic", "--mode", "random",
         "--probability", LOSS, "-j", "DROP"],
    ]
    for command in commands:
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def frame(index, size):
    return ((b"%08d" % index) * (size // 8 + 1))[:size]


class SlowLossyLinkTest(rp.RelayTestCase):

    async def test_frames_and_input_arrive_whole_and_in_order(self):
        customer, code = await self.open_room()
        tech = await self.join(customer, code)
        frames = [frame(i, 60_000) for i in range(30)]
        keys = [f'{{"type":"key","key":"{i}"}}' for i in range(30)]
        started = time.monotonic()

        async def stream():  # five frames a second, as the agent sends them
            for i, payload in enumerate(frames):
                await customer.send(payload)
                await asyncio.sleep(0.2)

        async def type_keys():
            for key in keys:
                await tech.send(key)
                await asyncio.sleep(0.1)

        async def watch_tech():
            for i, payload in enumerate(frames):
                self.assertEqual(await self.recv(tech, timeout=20), payload, f"frame {i}")

        async def watch_customer():
            for key in keys:
                self.assertEqual(await self.recv(customer, timeout=20), key)

        await asyncio.wait_for(asyncio.gather(stream(), type_keys(), watch_tech(), watch_customer()), 90)
        print(f"\n  30 frames of 60 KB at 5/s over {RATE} with {float(LOSS):.0%} loss: "
              f"{time.monotonic() - started:.1f} s", file=sys.stderr)

    async def test_more_than_the_link_carries_arrives_late_but_whole(self):
        customer, code = await self.open_room()
        tech = await self.join(customer, code)
        frames = [frame(i, 1 << 20) for i in range(4)]  # 4 MB over 8 Mbit/s: about 4 s
        started = time.monotonic()
        sending = asyncio.ensure_future(asyncio.gather(*(customer.send(f) for f in frames)))
        for i, payload in enumerate(frames):
            self.assertEqual(await self.recv(tech, timeout=60), payload, f"frame {i}")
        await asyncio.wait_for(sending, 10)
        print(f"\n  4 MB over {RATE} with {float(LOSS):.0%} loss: "
              f"{time.monotonic() - started:.1f} s", file=sys.stderr)


def main():
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(f"usage: {sys.argv[0]} BUILD_DIR [unittest options]")
    if os.environ.get("QD_SHAPED_NAMESPACE") != "1":
        missing = [tool for tool in ("unshare", "tc", "iptables") if not shutil.which(tool)]
        if missing:
            print(f"network_limits_test: skipped, {', '.join(missing)} not installed")
            return
        env = dict(os.environ, QD_SHAPED_NAMESPACE="1")
        probe = subprocess.run(["unshare", "--net", "true"], stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            print("network_limits_test: skipped, no network namespaces here")
            return
        sys.exit(subprocess.run(["unshare", "--net", sys.executable] + sys.argv, env=env).returncode)
    try:
        shape_loopback()
    except subprocess.CalledProcessError as e:
        print(f"network_limits_test: skipped, cannot shape loopback: {e.stderr.decode().strip()}")
        return
    rp.BUILD_DIR = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
