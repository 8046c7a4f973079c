"""A small TCP fault proxy on loopback for the relay and agent fault tests: it forwards each
connection to a target port and can add latency, drip bytes a few at a time, stall one direction
(stop reading it, so the sender's writes fill the socket buffers) or reset both connections in
the middle of a message.
"""

import asyncio
import random
import socket
import struct


class FaultProxy:
    """Forwards TCP connections to 127.0.0.1:`target_port`, with faults set per direction:
    "up" is client to relay, "down" relay to client."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.delay = {"up": 0.0, "down": 0.0}
        self.drip = {"up": False, "down": False}
        self.flowing = {"up": asyncio.Event(), "down": asyncio.Event()}
        for gate in self.flowing.values():
            gate.set()
        self.reset_after_up = None  # bytes client to relay, then both connections are reset
        self.forwarded_up = 0
        self.server = None
        self.port = None
        self.sockets = []

    async def start(self, port=0):
        """Listens on 127.0.0.1:`port`, or on a port that the system picks."""
        self.server = await asyncio.start_server(self._accept, "127.0.0.1", port)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    def uri(self, path="/"):
        return f"ws://127.0.0.1:{self.port}{path}"

    def stall(self, direction):
        self.flowing[direction].clear()

    def resume(self, direction):
        self.flowing[direction].set()

    async def close(self):
        self.server.close()
        for writer in self.sockets:
            # A transport already closed has let go of its loop and cannot be aborted again.
            if not writer.transport.is_closing():
                writer.transport.abort()

    async def _accept(self, client_reader, client_writer):
        relay_reader, relay_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        self.sockets += [client_writer, relay_writer]
        pair = (client_writer, relay_writer)
        await asyncio.gather(self._pump(client_reader, relay_writer, "up", pair),
                             self._pump(relay_reader, client_writer, "down", pair),
                             return_exceptions=True)

    def _reset(self, pair):
        for writer in pair:
            if writer.transport.is_closing():
                continue
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()

    async def _pump(self, reader, writer, direction, pair):
        rng = random.Random(7)
        while True:
            await self.flowing[direction].wait()  # a stalled direction is not even read
            data = await reader.read(65536)
            if not data:
                writer.close()
                return
            if self.delay[direction]:
                await asyncio.sleep(self.delay[direction])
            if direction == "up" and self.reset_after_up is not None:
                room = self.reset_after_up - self.forwarded_up
                if len(data) >= room:
                    writer.write(data[:room])
                    await writer.drain()
                    await asyncio.sleep(0.05)
                    self._reset(pair)
                    return
                self.forwarded_up += len(data)
            if self.drip[direction]:
                at = 0
                while at < len(data):
                    step = rng.randint(1, 48)
                    writer.write(data[at:at + step])
                    await writer.drain()
                    at += step
            else:
                writer.write(data)
                await writer.drain()
