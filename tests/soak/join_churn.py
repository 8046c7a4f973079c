#!/usr/bin/python3
"""Technicians joining, replacing one another and leaving at random while the customer streams
frames, over many seeds. The customer must see exactly the notices the room rules give:
"joined" for every join, "left" when the room's current technician goes, nothing when a
replaced one goes, and never a "left" after the "joined" of a replacement. Every frame goes to
one technician only, in order; what any technician sends, replaced or not, reaches the customer.

Two kinds of rounds per seed:
- stepwise: one random step at a time (join, the current technician leaves, a replaced one
  leaves, a technician sends), each step's outcome awaited before the next; the customer's
  notices must equal the model's list exactly;
- racing: the current technician leaves while its replacement joins, with no wait between; the
  customer must see "left, joined" or "joined", never "joined, left".

Usage: join_churn.py [--short] BUILD_DIR
"""
import asyncio
import random
import struct

from soaklib import Closed, RelayProcess, build_dir, check, customer, figure, now, seconds_arg, technician

SEEDS = seconds_arg(6, 100)
STEPS = 24
RACES = 12


class Room:
    """The customer side: streams numbered frames and records everything it reads."""

    def __init__(self, c, code):
        self.c, self.code = c, code
        self.notices = []
        self.texts = []
        self.changed = asyncio.Event()
        self.seq = 0

    async def stream(self):
        while True:
            await self.c.send(struct.pack("!Q", self.seq) + b"\0" * 200)
            self.seq += 1
            await asyncio.sleep(0.005)

    async def read(self):
        try:
            while True:
                m = await self.c.recv()
                if isinstance(m, str):
                    if '"peer"' in m:
                        self.notices.append(m)
                    else:
                        self.texts.append(m)
                    self.changed.set()
        except Closed:
            pass

    async def wait_for(self, what, timeout=5):
        deadline = now() + timeout
        while not what():
            self.changed.clear()
            left = deadline - now()
            if left <= 0:
                return False
            try:
                await asyncio.wait_for(self.changed.wait(), left)
            except asyncio.TimeoutError:
                return False
        return True


class Tech:
    def __init__(self, ws, name):
        self.ws, self.name = ws, name
        self.seqs = [struct.unpack("!Q", m[:8])[0] for m in ws.early]
        self.task = asyncio.create_task(self.read())

    async def read(self):
        try:
            while True:
                m = await self.ws.recv()
                if isinstance(m, bytes):
                    self.seqs.append(struct.unpack("!Q", m[:8])[0])
        except Closed:
            pass

    def leave(self):
        self.ws.abort()
        self.task.cancel()


JOINED = '{"status":"joined","type":"peer"}\n'
LEFT = '{"status":"left","type":"peer"}\n'


def check_frames(techs, seed):
    seen = set()
    for t in techs:
        check(t.seqs == sorted(set(t.seqs)), f"seed {seed}: {t.name} got frames out of order or twice")
        check(not seen & set(t.seqs), f"seed {seed}: a frame reached two technicians")
        seen |= set(t.seqs)


async def stepwise(relay, seed):
    rng = random.Random(seed)
    c, code = await customer(relay.port)
    room = Room(c, code)
    tasks = [asyncio.create_task(room.stream()), asyncio.create_task(room.read())]
    expected, live, current, all_techs, sent = [], [], None, [], 0
    for step in range(STEPS):
        replaced = [t for t in live if t is not current]
        choice = rng.choice(["join", "join", "leave-current", "leave-replaced", "send"])
        if choice == "join" or not live:
            t = Tech(await technician(relay.port, code), f"tech{step}")
            live.append(t)
            all_techs.append(t)
            current = t
            expected.append(JOINED)
        elif choice == "leave-current" and current:
            current.leave()
            live.remove(current)
            current = None
            expected.append(LEFT)
        elif choice == "leave-replaced" and replaced:
            t = rng.choice(replaced)
            t.leave()
            live.remove(t)
        else:
            t = rng.choice(live)
            await t.ws.send_json({"type": "noop", "n": sent})
            sent += 1
            check(await room.wait_for(lambda: len(room.texts) >= sent),
                  f"seed {seed}: a message from {'the current' if t is current else 'a replaced'} technician was lost")
        check(await room.wait_for(lambda: len(room.notices) >= len(expected)),
              f"seed {seed} step {step} ({choice}): notices {room.notices}, expected {expected}")
        # Frames flow between steps; a replaced technician's exit must add nothing meanwhile.
        await asyncio.sleep(rng.choice([0, 0.01, 0.03]))
        check(room.notices == expected, f"seed {seed} step {step} ({choice}): notices {room.notices}, expected {expected}")
    for t in live:
        t.leave()
        if t is current:
            expected.append(LEFT)
    await room.wait_for(lambda: len(room.notices) >= len(expected))
    await asyncio.sleep(0.1)
    check(room.notices == expected, f"seed {seed} at the end: notices {room.notices}, expected {expected}")
    check_frames(all_techs, seed)
    for task in tasks:
        task.cancel()
    c.abort()
    return len(expected), room.seq


async def racing(relay, seed):
    rng = random.Random(seed)
    c, code = await customer(relay.port)
    room = Room(c, code)
    tasks = [asyncio.create_task(room.stream()), asyncio.create_task(room.read())]
    current = Tech(await technician(relay.port, code), "first")
    all_techs = [current]
    check(await room.wait_for(lambda: room.notices == [JOINED]), f"seed {seed}: no joined")
    outcomes = {"left, joined": 0, "joined": 0}
    for race in range(RACES):
        before = len(room.notices)
        await asyncio.sleep(rng.random() * 0.02)

        async def leave_after(t, delay):
            await asyncio.sleep(delay)
            t.leave()

        leaving = asyncio.create_task(leave_after(current, rng.random() * 0.004))
        newcomer = Tech(await technician(relay.port, code), f"race{race}")
        await leaving
        all_techs.append(newcomer)
        check(await room.wait_for(lambda: JOINED in room.notices[before:]), f"seed {seed}: no joined for the newcomer")
        await asyncio.sleep(0.15)  # time for a late "left" to show
        got = room.notices[before:]
        if got == [LEFT, JOINED]:
            outcomes["left, joined"] += 1
        elif got == [JOINED]:
            outcomes["joined"] += 1
        else:
            raise AssertionError(f"seed {seed} race {race}: customer saw {got}")
        current = newcomer
    current.leave()
    check(await room.wait_for(lambda: room.notices[-1] == LEFT), f"seed {seed}: no left at the end")
    check_frames(all_techs, seed)
    for task in tasks:
        task.cancel()
    c.abort()
    return outcomes


async def run(relay):
    started = now()
    notices = frames = 0
    outcomes = {"left, joined": 0, "joined": 0}
    for seed in range(SEEDS):
        n, f = await stepwise(relay, seed)
        notices += n
        frames += f
        for k, v in (await racing(relay, seed)).items():
            outcomes[k] += v
    figure("join_churn", seeds=SEEDS, steps_per_seed=STEPS, notices_checked=notices, frames_streamed=frames,
           races=SEEDS * RACES, races_left_then_joined=outcomes["left, joined"], races_joined_only=outcomes["joined"],
           took_s=now() - started)


def main():
    relay = RelayProcess(build_dir())
    try:
        asyncio.run(run(relay))
        check(relay.alive(), "the relay died")
    finally:
        relay.stop()
    print(f"ok: {SEEDS} seeds of joins, replacements and leaves")


if __name__ == "__main__":
    main()
