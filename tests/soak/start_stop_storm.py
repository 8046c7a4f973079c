#!/usr/bin/python3
"""Start and Stop pressed at random and at once through the console, many times, while a
technician watches. Sessions that are no longer current must give up their relay connections:
after the storm and a Stop the program holds no relay connection at all, and after one more
Start exactly one, whose code works for a technician.

Usage: start_stop_storm.py [--short] BUILD_DIR
"""
import asyncio
import concurrent.futures
import random
import time

from desklib import RELAY, Desk, Viewer, enter_private_network, start_xvfb
from soaklib import RelayProcess, build_dir, check, figure, poll, seconds_arg

PRESSES = seconds_arg(200, 1000)
WAITING = "Give this code to Quarnell support. It works from any city."


async def run(desk, relay):
    rng = random.Random(11)
    loop = asyncio.get_running_loop()
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
        presses = [loop.run_in_executor(pool, desk.request, "POST", rng.choice(["/api/help", "/api/stop"]), b"{}")
                   for _ in range(PRESSES)]
        await asyncio.gather(*presses)
    took = time.monotonic() - started

    desk.request("POST", "/api/stop")
    check(poll(lambda: desk.relay_connections() == 0, 10),
          f"{desk.relay_connections()} relay connections left after Stop")
    status = desk.status()
    check(status["code"] == "------" and status["status"] == "Stopped.", f"after Stop: {status}")
    # The relay's side: every room gone once the program's connections are (the listener stays).
    check(poll(lambda: relay.open_sockets() == 1, 10), f"the relay still holds {relay.open_sockets() - 1} connections")

    desk.start()
    status = poll(lambda: (lambda s: s if s["status"] == WAITING else None)(desk.status()), 15)
    check(status, f"Start after the storm: {desk.status()}")
    time.sleep(0.5)
    check(desk.relay_connections() == 1, f"{desk.relay_connections()} relay connections after one Start")
    viewer = await Viewer.join(status["code"])
    check(await viewer.wait_for(lambda: viewer.frames >= 3), "no frames after the storm")
    viewer.close()
    figure("start_stop_storm", presses=PRESSES, took_s=took, relay_connections_after_stop=0)


def main():
    enter_private_network()
    build = build_dir()
    relay = RelayProcess(build, f"127.0.0.1:{RELAY}")
    xvfb, display = start_xvfb()
    desk = None
    try:
        desk = Desk(build, display)
        asyncio.run(run(desk, relay))
    finally:
        if desk:
            desk.stop()
        relay.stop()
        xvfb.terminate()
        xvfb.wait()
    print(f"ok: {PRESSES} Start and Stop presses; no session kept a connection")


if __name__ == "__main__":
    main()
