#!/usr/bin/python3
"""The relay under network faults: a small fault proxy of our own sits on loopback between a
client and quarnell-relay and adds latency, drips bytes a few at a time, stalls one direction
(stops reading, so the relay's writes fill the socket buffers) or resets both connections in the
middle of a message.

    /usr/bin/python3 tests/integration/network_faults_test.py build [unittest args]

Shares the relay process and client helpers of relay_protocol_test.py; the proxy is
tests/testing/fault_proxy.py, which the agent's fault test (tests/soak/agent_faults.py) uses too.
"""

import asyncio
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
import relay_protocol_test as rp  # noqa: E402
from fault_proxy import FaultProxy  # noqa: E402


def frame_payload(index, size):
    body = (b"%08d" % index) * (size // 8 + 1)
    return body[:size]


class NetworkFaultsTest(rp.RelayTestCase):

    async def proxy(self):
        p = await FaultProxy(self.relay.port).start()
        self.addAsyncCleanup(p.close)
        return p

    async def open_room_via(self, proxy):
        customer = await rp.ws_connect(proxy.uri())
        self.addAsyncCleanup(customer.close)
        await customer.send('{"role":"customer"}')
        match = rp.CODE_MESSAGE.fullmatch(await self.relay_text(customer))
        self.assertIsNotNone(match)
        return customer, match.group(1)

    async def test_frames_keep_their_order_through_latency_and_dripped_bytes(self):
        proxy = await self.proxy()
        proxy.delay = {"up": 0.02, "down": 0.02}
        proxy.drip["up"] = True
        customer, code = await self.open_room_via(proxy)
        tech = await self.join(customer, code)
        sizes = [1, 125, 126, 65535, 65536, 70000, 3000, 0]
        sent = [frame_payload(i, sizes[i % len(sizes)]) for i in range(24)]
        for payload in sent:
            await customer.send(payload)
        for i, payload in enumerate(sent):
            got = await self.recv(tech)
            self.assertEqual(got, payload, f"frame {i}")
        for i in range(10):
            await tech.send(f'{{"type":"key","key":"{i}"}}')
        for i in range(10):
            self.assertEqual(await self.recv(customer), f'{{"type":"key","key":"{i}"}}')

    async def test_a_stalled_technician_holds_back_only_its_own_room(self):
        proxy = await self.proxy()
        customer, code = await self.open_room_via(proxy)
        stalled_tech = await rp.ws_connect(proxy.uri())
        self.addAsyncCleanup(stalled_tech.close)
        await stalled_tech.send(f'{{"role":"tech","code":"{code}"}}')
        await self.expect(customer, rp.JOINED)
        await self.expect(stalled_tech, rp.OK)
        other_customer, other_code = await self.open_room()
        other_tech = await self.join(other_customer, other_code)

        proxy.stall("down")
        frames = [frame_payload(i, 1 << 20) for i in range(24)]  # far more than socket buffers
        sending = asyncio.ensure_future(asyncio.gather(*(customer.send(f) for f in frames)))
        await asyncio.sleep(0.5)
        for i in range(20):  # the other room goes on at its own pace meanwhile
            await other_customer.send(frame_payload(i, 60000))
            self.assertEqual(await self.recv(other_tech, timeout=5), frame_payload(i, 60000))
            await other_tech.send(f'{{"type":"mouse","i":{i}}}')
            self.assertEqual(await self.recv(other_customer, timeout=5), f'{{"type":"mouse","i":{i}}}')
        self.assertFalse(sending.done(), "the relay read far more than it could pass on")

        proxy.resume("down")
        await asyncio.wait_for(sending, 30)
        for i, payload in enumerate(frames):
            self.assertEqual(await self.recv(stalled_tech), payload, f"frame {i}")

    async def test_customer_reset_in_the_middle_of_a_message(self):
        proxy = await self.proxy()
        customer, code = await self.open_room_via(proxy)
        tech = await self.join(customer, code)
        # The hello, and 300 KB into a 1 MB frame: then both connections are reset.
        proxy.reset_after_up = proxy.forwarded_up + 300_000
        try:
            await customer.send(frame_payload(1, 1 << 20))
        except Exception:
            pass
        self.assertEqual(await self.relay_text(tech), rp.LEFT, "no part of the message is passed on")
        await self.expect_code_not_found(f'{{"role":"tech","code":"{code}"}}')

    async def test_technician_reset_in_the_middle_of_a_message(self):
        proxy = await self.proxy()
        customer, code = await self.open_room()
        tech = await rp.ws_connect(proxy.uri())
        self.addAsyncCleanup(tech.close)
        await tech.send(f'{{"role":"tech","code":"{code}"}}')
        await self.expect(customer, rp.JOINED)
        await self.expect(tech, rp.OK)
        proxy.reset_after_up = proxy.forwarded_up + 100_000
        try:
            await tech.send(frame_payload(2, 500_000))
        except Exception:
            pass
        await self.expect(customer, rp.LEFT)
        # The room is still the customer's: another technician joins it.
        again = await self.join(customer, code)
        await customer.send(b"after the reset")
        self.assertEqual(await self.recv(again), b"after the reset")


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(f"usage: {sys.argv[0]} BUILD_DIR [unittest options]")
    rp.BUILD_DIR = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
