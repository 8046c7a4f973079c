#!/usr/bin/python3
"""A technician that stops reading while its customer streams. Its socket buffers fill, the
relay's write to it stalls, and the relay stops reading its customer (it queues nothing). After
the 30 s write bound the relay must close the stalled connection, and the customer must get
"left"; meanwhile other rooms (relay_load) go on at their pace, with every message whole and in
order, and the relay's memory stays bounded. Afterwards the customer's room works again: a new
technician joins and gets frames.

Usage: stalled_technician.py [--short] BUILD_DIR
"""
import asyncio
import os
import re
import subprocess

from soaklib import Closed, RelayProcess, build_dir, check, customer, figure, now, seconds_arg, technician

OTHER_ROOMS = seconds_arg(20, 200)
FRAME = b"\x5a" * 100_000
WRITE_BOUND = 30.0


async def stall(relay, samples):
    c, code = await customer(relay.port)
    t = await technician(relay.port, code, rcvbuf=4096)  # reads its "ok", then nothing more
    t.stop_reading()
    check(await c.recv_json() == {"status": "joined", "type": "peer"}, "no joined")

    progress = {"frames": 0}

    async def stream():
        while True:
            await c.send(FRAME)
            progress["frames"] += 1
            await asyncio.sleep(0.05)

    streaming = asyncio.create_task(stream())
    started = now()
    left = await c.recv_json(timeout=WRITE_BOUND + 30)
    left_at = now()
    check(left == {"status": "left", "type": "peer"}, f"expected left, got {left}")
    frames_before = progress["frames"]

    # The stalled connection is closed: what it holds can still be read, then its end.
    closed_at = None
    t.resume_reading()
    try:
        while True:
            await asyncio.wait_for(t.recv(), 10)
    except Closed:
        closed_at = now()
    except asyncio.TimeoutError:
        pass

    # The customer is read again: its frames flow to a new technician.
    t2 = await technician(relay.port, code)
    check(await c.recv_json() == {"status": "joined", "type": "peer"}, "no joined for the new technician")
    got = await asyncio.wait_for(t2.recv(), 10)
    check(got == FRAME, "the new technician did not get the customer's frames")
    streaming.cancel()
    for w in (c, t, t2):
        w.abort()
    return {"left_after_s": left_at - started, "frames_sent_before_left": frames_before,
            "closed_after_left_s": (closed_at - left_at) if closed_at else -1.0}


async def sample_memory(relay, samples):
    while True:
        samples.append(relay.rss_mb())
        await asyncio.sleep(0.5)


async def run(relay, build):
    idle = relay.rss_mb()
    load = await asyncio.create_subprocess_exec(
        os.path.join(build, "bench", "relay_load"), "--target", "ws", "--connect", f"127.0.0.1:{relay.port}",
        "--server-pid", str(relay.pid), "--rooms", str(OTHER_ROOMS), "--size", "100000", "--rate", "5",
        "--warmup", "1", "--duration", str(WRITE_BOUND + 10), "--label", "beside-a-stall",
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    await asyncio.sleep(2)  # the other rooms are set up and flowing
    loaded = relay.rss_mb()
    samples = []
    sampler = asyncio.create_task(sample_memory(relay, samples))
    result = await stall(relay, samples)
    sampler.cancel()
    out, err = await load.communicate()
    f = dict(re.findall(r"(\w+)=(\S+)", out.decode()))
    figure("stalled_technician", **result, other_rooms=OTHER_ROOMS, idle_rss_mb=idle, rss_with_other_rooms_mb=loaded,
           max_rss_during_stall_mb=max(samples), other_msg_s=float(f.get("msg_s", -1)),
           other_offered_msg_s=float(f.get("offered_msg_s", -1)), other_p99_ms=float(f.get("p99_ms", -1)),
           other_max_ms=float(f.get("max_ms", -1)), other_errors=f.get("errors", "?"))
    # It stopped reading before the first frame, so the first write to it that never ends
    # began after that: the bound can end it no sooner than 30 s later.
    check(WRITE_BOUND - 0.5 <= result["left_after_s"] <= WRITE_BOUND + 5,
          f"the stalled technician was dropped {result['left_after_s']:.1f} s after it stopped reading")
    check(0 <= result["closed_after_left_s"] < 5, "the stalled technician's connection was not closed")
    check(load.returncode == 0 and f.get("errors") == "0", f"other rooms were hurt: {err.decode().strip()}")
    check(int(f["rooms_flowing"]) == OTHER_ROOMS, "not every other room delivered")
    check(float(f["msg_s"]) >= 0.95 * float(f["offered_msg_s"]), "other rooms lost their pace")
    check(max(samples) <= loaded + 64, f"memory grew to {max(samples):.1f} MB during the stall")


def main():
    build = build_dir()
    relay = RelayProcess(build)
    try:
        asyncio.run(run(relay, build))
        check(relay.alive(), "the relay died")
    finally:
        relay.stop()
    print("ok: the stalled technician was closed at the write bound; other rooms kept their pace")


if __name__ == "__main__":
    main()
