#!/usr/bin/python3
"""Connections that hold the relay's resources and do nothing with them.

- UPGRADED connections complete the WebSocket upgrade and never send a hello: the relay must
  close every one 20 s after its upgrade (none early, none later than 21 s). Once they and
  every other connection are gone, the relay's memory must be back near its idle level; in the
  long form a second round must reuse what the first left rather than add to it.
- HALF connections send the first lines of an HTTP request and stall: meanwhile the relay must
  go on opening new rooms and forwarding in them, and it must close each of them, unanswered,
  20 s after it connected (none before 19.5 s, none after 21 s).

Usage: idle_connections.py [--short] BUILD_DIR
"""
import asyncio
import socket

from soaklib import HOST, RelayProcess, Ws, build_dir, check, customer, figure, now, seconds_arg, technician, upgrade_request

UPGRADED = seconds_arg(500, 2000)
HALF = seconds_arg(100, 500)
WATCH_HALF = seconds_arg(25, 75)  # how long the half requests are watched, from their start


async def open_upgraded(port, i):
    await asyncio.sleep(0)
    ws = await Ws.connect(port)
    return ws, now()


async def until_closed(ws, opened):
    try:
        data = await asyncio.wait_for(ws.reader.read(1), 40)
        check(data == b"", "the relay sent something to a connection without a hello")
    except asyncio.TimeoutError:
        return None
    return now() - opened


async def open_half(port):
    reader, writer = await asyncio.open_connection(HOST, port)
    writer.write(upgrade_request(port)[:40])  # "GET / HTTP/1.1\r\nHost: ..." and no more
    await writer.drain()
    return reader, writer


async def watch_half(reader, opened, until):
    try:
        data = await asyncio.wait_for(reader.read(1), max(0.1, until - now()))
        return now() - opened, data
    except asyncio.TimeoutError:
        return None, b""


async def new_room(port):
    """A room made, joined and carrying one frame while the relay is loaded; its time in s."""
    t0 = now()
    c, code = await customer(port)
    t = await technician(port, code)
    check(await c.recv_json() == {"status": "joined", "type": "peer"}, "no joined")
    await c.send(b"\x01" * 1000)
    check(await asyncio.wait_for(t.recv(), 10) == b"\x01" * 1000, "frame lost in a new room")
    took = now() - t0
    c.abort()
    t.abort()
    return took


async def upgraded_round(relay, room_times):
    """Opens UPGRADED connections, makes rooms until the relay has closed them all, and returns
    (seconds to open, each connection's time from upgrade to close or None, RSS loaded, RSS after)."""
    t0 = now()
    conns = []
    for start in range(0, UPGRADED, 100):  # in batches, not all in one SYN flood
        conns += await asyncio.gather(*(open_upgraded(relay.port, i) for i in range(start, min(UPGRADED, start + 100))))
    opened_in = now() - t0
    loaded = relay.rss_mb()
    waits = [asyncio.create_task(until_closed(ws, t)) for ws, t in conns]
    while not all(w.done() for w in waits):
        room_times.append(await new_room(relay.port))
        await asyncio.sleep(0.5)
    await asyncio.sleep(1)
    for ws, _ in conns:
        ws.abort()
    return opened_in, [w.result() for w in waits], loaded, relay.rss_mb()


async def run(relay):
    idle = relay.rss_mb()
    started = now()
    half = []
    for _ in range(HALF):
        half.append((*await open_half(relay.port), now()))
    half_watch = [asyncio.create_task(watch_half(r, t, started + WATCH_HALF)) for r, _, t in half]
    room_times = []

    # The long form runs a second round: memory that the first left behind must be used again,
    # not added to.
    rounds = [await upgraded_round(relay, room_times) for _ in range(seconds_arg(1, 2))]
    sockets_after = relay.open_sockets()

    while now() < started + WATCH_HALF:
        room_times.append(await new_room(relay.port))
        await asyncio.sleep(0.5)
    half_results = [await h for h in half_watch]
    half_closed = [s for s, _ in half_results if s is not None]
    half_answered = sum(1 for _, d in half_results if d)
    for _, w, _ in half:
        w.transport.abort()
    # Back to the idle level once every connection is gone: what stays is the event loop's record
    # of each socket, kept for reuse, and the allocator's arena of each of the relay's threads
    # (one per core: the first pages of each, about 0.1 MB, stay once a thread has served a
    # connection). The relay hands freed memory back within 5 s of most connections going.
    growth = rounds[0][2] - idle
    settled_limit = idle + 0.1 * growth + 1.5 + 0.1 * relay.threads()
    settle_start = now()
    final_rss = relay.rss_mb()
    while final_rss > settled_limit and now() < settle_start + 8:
        await asyncio.sleep(0.25)
        final_rss = relay.rss_mb()

    closed_after = [c for r in rounds for c in r[1]]
    never = sum(1 for c in closed_after if c is None)
    closed = [c for c in closed_after if c is not None]
    figure("idle_upgrades", connections=UPGRADED, rounds=len(rounds), opened_in_s=rounds[0][0],
           closed_min_s=min(closed or [0.0]), closed_max_s=max(closed or [0.0]), never_closed=never,
           idle_rss_mb=idle, loaded_rss_mb=rounds[0][2], rss_after_close_mb=rounds[0][3],
           last_round_loaded_rss_mb=rounds[-1][2], last_round_after_close_rss_mb=rounds[-1][3],
           relay_sockets_after=sockets_after, rss_after_all_closed_mb=final_rss, hwm_mb=relay.hwm_mb())
    figure("half_requests", connections=HALF, watched_s=float(WATCH_HALF), closed=len(half_closed),
           closed_first_s=min(half_closed or [0.0]), closed_last_s=max(half_closed or [0.0]), answered=half_answered, new_rooms=len(room_times),
           room_setup_max_s=max(room_times), room_setup_median_s=sorted(room_times)[len(room_times) // 2])

    check(never == 0, f"{never} connections without a hello were never closed")
    check(min(closed) >= 19.5, f"a connection without a hello was closed after {min(closed):.2f} s")
    check(max(closed) <= 21.0, f"a connection without a hello was closed only after {max(closed):.2f} s")
    # Sockets left: the listener and the half requests still open.
    check(sockets_after <= 1 + HALF, f"{sockets_after} sockets still open after the closes")
    check(final_rss <= settled_limit,
          f"memory stays at {final_rss:.1f} MB after every connection closed (idle {idle:.1f} MB, "
          f"{rounds[0][2]:.1f} MB loaded)")
    check(rounds[-1][3] <= rounds[0][3] + 0.1 * growth + 2,
          f"memory grows round after round: {[round(r[3], 1) for r in rounds]} MB after each")
    check(len(half_closed) == HALF, f"{HALF - len(half_closed)} half requests were never closed")
    check(half_answered == 0, f"{half_answered} half requests got an answer")
    check(19.5 <= min(half_closed) and max(half_closed) <= 21.0,
          f"half requests closed between {min(half_closed):.2f} and {max(half_closed):.2f} s")
    check(max(room_times) < 2.0, f"a new room took {max(room_times):.2f} s while the relay was loaded")


def main():
    relay = RelayProcess(build_dir())
    try:
        asyncio.run(run(relay))
        check(relay.alive(), "the relay died")
    finally:
        relay.stop()
    print(f"ok: {UPGRADED} upgraded connections closed at the hello deadline; {HALF} half requests")


if __name__ == "__main__":
    main()
