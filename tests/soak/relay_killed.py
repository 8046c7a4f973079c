#!/usr/bin/python3
"""The relay killed (SIGKILL) while the agent streams to a technician, then started again.
quarnell-relay listens on 127.0.0.1:8765, so the program's session uses it instead of starting
its own. After the kill the session must end: its relay connection is closed, nothing listens on
8765 (the agent starts no relay of its own mid-session), and the console says the connection
was lost, with no code (the upload's progress no longer shows once its session is over). That
upload, on its way
when the relay dies, is answered "File was not sent. Keep the app open and try again." and
leaves no temporary file. Then Start through the console (/api/help) must work again: a new
code from the restarted relay, and frames for a technician who joins with it.

Usage: relay_killed.py [--short] BUILD_DIR
"""
import asyncio
import os
import socket
import time

from desklib import RELAY, Desk, Viewer, enter_private_network, start_xvfb
from soaklib import RelayProcess, build_dir, check, figure, poll, seconds_arg

CYCLES = seconds_arg(2, 6)
UPLOAD = 60_000_000
WAITING = "Give this code to Quarnell support. It works from any city."
CONNECTED = "Connected. Support can see this screen."
LOST = "Connection to the relay was lost. Press Start for a new code."


def listening(port):
    with socket.socket() as s:
        s.settimeout(0.3)
        return s.connect_ex(("127.0.0.1", port)) == 0


async def cycle(desk, relay_box, build, code):
    viewer = await Viewer.join(code)
    check(await viewer.wait_for(lambda: viewer.frames >= 5), "no frames before the kill")
    check(poll(lambda: desk.status()["status"] == CONNECTED, 5), f"not connected: {desk.status()}")
    before = desk.status()

    # An upload is on its way to the technician when the relay dies.
    loop = asyncio.get_running_loop()
    upload = loop.run_in_executor(None, desk.upload, "during-kill.bin", os.urandom(UPLOAD))
    check(await viewer.wait_for(lambda: viewer.partial, 20), "the upload did not begin")
    killed = time.monotonic()
    relay_box[0].process.kill()
    relay_box[0].process.wait()
    ended = poll(lambda: desk.relay_connections() == 0, 35)
    ended_in = time.monotonic() - killed
    reply = await upload
    check(reply == "File was not sent. Keep the app open and try again.", f"upload cut by the kill: {reply!r}")
    check(os.listdir(desk.tmp) == [], f"temporary files left: {os.listdir(desk.tmp)}")
    check(ended, "the session kept its connection to the killed relay")
    viewer.close()
    # The loss is shown, with no code, and nothing of the ended session replaces it.
    after = desk.status()
    time.sleep(0.5)
    check(desk.status() == after, f"the help state moved after the session ended: {after} -> {desk.status()}")
    check(after["code"] == "------" and after["status"] == LOST,
          f"the end of the session is not shown: {before} -> {after}")
    check(not listening(RELAY), "something listens on 8765 after the relay was killed")

    relay_box[0].stop()
    relay_box[0] = RelayProcess(build, f"127.0.0.1:{RELAY}")
    pressed = time.monotonic()
    desk.start()
    status = poll(lambda: (lambda s: s if s["status"] == WAITING and s["code"] != before["code"] else None)(
        desk.status()), 15)
    check(status, f"Start did not give a new code: {desk.status()}")
    started_in = time.monotonic() - pressed
    viewer = await Viewer.join(status["code"])
    check(await viewer.wait_for(lambda: viewer.frames >= 3), "no frames after Start")
    viewer.close()
    return ended_in, started_in, status["code"]


async def run(desk, relay_box, build):
    code = desk.first_code
    ends, starts = [], []
    for _ in range(CYCLES):
        ended_in, started_in, code = await cycle(desk, relay_box, build, code)
        ends.append(ended_in)
        starts.append(started_in)
    figure("relay_killed", cycles=CYCLES, session_end_max_s=max(ends), session_end_median_s=sorted(ends)[len(ends) // 2],
           start_again_max_s=max(starts))


def main():
    enter_private_network()
    build = build_dir()
    relay_box = [RelayProcess(build, f"127.0.0.1:{RELAY}")]
    xvfb, display = start_xvfb()
    desk = None
    try:
        desk = Desk(build, display)
        asyncio.run(run(desk, relay_box, build))
    finally:
        if desk:
            desk.stop()
        relay_box[0].stop()
        xvfb.terminate()
        xvfb.wait()
    print(f"ok: {CYCLES} relay kills; the session ended each time and Start worked again")


if __name__ == "__main__":
    main()
