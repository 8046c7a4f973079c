#!/usr/bin/python3
"""The program's own agent behind a faulty network. quarnell-relay listens on a port of its
own; the fault proxy (tests/testing/fault_proxy.py) listens on 127.0.0.1:8765 and forwards to
it, so the desk's help session goes through the proxy while the technician joins the relay
directly.

- Latency both ways and the agent's bytes dripped a few at a time: the code arrives and the
  console shows it; the technician gets whole JPEG pictures (FF D8 ... FF D9) in the order the
  screen changed; a key, a click and a file from the technician reach the agent (the file is
  saved), and a file from the desk reaches the technician whole.
- The agent-to-relay direction stalled (the proxy stops reading, the agent's socket buffers
  fill): the agent gives the relay up once a frame write has waited its 30 s, the console keeps
  answering meanwhile, and the session ends as a lost connection ends it: no code ("------")
  and "Connection to the relay was lost. Press Start for a new code.", the connection is
  closed, and the technician has only whole pictures. With the proxy reading again, Start
  answers with a new code, and frames follow for a technician.
- Both connections reset in the middle of a frame: the session ends the same way, the
  technician gets "left" and no piece of the cut frame, and Start works again.

The socket buffers of the test's private network are made small, so that a stalled direction
fills within a second or two and the 30 s write bound is what the figure measures.

Usage: agent_faults.py [--short] BUILD_DIR
"""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from desklib import RELAY, Desk, Viewer, enter_private_network, start_xvfb
from soaklib import Closed, RelayProcess, build_dir, check, figure, seconds_arg, technician

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from fault_proxy import FaultProxy  # noqa: E402

ROUNDS = seconds_arg(1, 3)
WRITE_BOUND = 30.0
WAITING = "Give this code to Quarnell support. It works from any city."
CONNECTED = "Connected. Support can see this screen."
LOST = "Connection to the relay was lost. Press Start for a new code."
SENT = "File sent to support."
BUFFERS = "4096 16384 131072"  # min, default, max bytes of every TCP socket buffer


def small_socket_buffers():
    for name in ("tcp_rmem", "tcp_wmem"):
        with open(f"/proc/sys/net/ipv4/{name}", "w") as f:
            f.write(BUFFERS)


class ProxyThread:
    """The fault proxy on an event loop of its own, so that the test's blocking calls (the
    desk's start-up, the console requests) never hold up the traffic that they wait for."""

    def __init__(self, target_port, listen_port):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.proxy = self._call(FaultProxy(target_port).start(listen_port))

    def _call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(10)

    def _apply(self, change):
        async def run():
            change(self.proxy)
        self._call(run())

    def faults(self, delay=0.0, drip=False):
        def change(p):
            p.delay = {"up": delay, "down": delay}
            p.drip["up"] = drip
        self._apply(change)

    def stall_up(self):
        self._apply(lambda p: p.stall("up"))

    def resume_up(self):
        self._apply(lambda p: p.resume("up"))

    def reset_after(self, up_bytes):
        """Resets both connections after `up_bytes` more bytes from the agent; None disarms."""
        def change(p):
            p.reset_after_up = None if up_bytes is None else p.forwarded_up + up_bytes
        self._apply(change)

    def close(self):
        self._call(self.proxy.close())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


class Screens:
    """Pictures for the desk's screen: a grey field with a patch of noise in a different place
    each, set as the root window's background, so that each shows as its own JPEG."""

    def __init__(self, display):
        self.display = display
        self.folder = tempfile.mkdtemp(prefix="qd-agent-faults-")
        self.files = []
        for i, (x, y) in enumerate(((60, 40), (400, 300), (700, 500))):
            path = os.path.join(self.folder, f"screen-{i}.png")
            subprocess.run(["convert", "-size", "1024x768", "xc:gray", "-seed", str(i + 1), "(",
                            "-size", "256x192", "xc:", "+noise", "Random", ")", "-geometry",
                            f"+{x}+{y}", "-composite", path], check=True, capture_output=True)
            self.files.append(path)

    def show(self, i):
        # ImageMagick's display sets the background and leaves; its exit status is not telling.
        subprocess.run(["display", "-window", "root", self.files[i]],
                       env={**os.environ, "DISPLAY": self.display}, capture_output=True, timeout=20)

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class Tech(Viewer):
    """A technician on the relay itself: keeps every picture and every peer notice."""

    def __init__(self, ws):
        self.pictures = list(ws.early)
        self.notices = []
        super().__init__(ws)

    @classmethod
    async def join_relay(cls, port, code):
        return cls(await technician(port, code))

    async def read(self):
        try:
            while True:
                m = await self.ws.recv()
                if isinstance(m, bytes):
                    self.pictures.append(m)
                else:
                    m = json.loads(m)
                    if m.get("type") == "peer":
                        self.notices.append(m.get("status"))
                    else:
                        self.file_message(m)
                self.changed.set()
        except Closed:
            pass

    def check_pictures(self, what):
        for i, p in enumerate(self.pictures):
            check(p[:2] == b"\xff\xd8" and p[-2:] == b"\xff\xd9",
                  f"{what}: picture {i} of {len(p)} bytes is not a whole JPEG ({p[:2].hex()}...{p[-2:].hex()})")

    def runs(self):
        """The pictures with repeats in a row taken together."""
        runs = []
        for p in self.pictures:
            if not runs or runs[-1] != p:
                runs.append(p)
        return runs


async def ask(fn, *args):
    return await asyncio.get_running_loop().run_in_executor(None, fn, *args)


async def poll(what, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = await what()
        if value:
            return value
        await asyncio.sleep(step)
    return await what()


async def status_is(desk, text, code=None):
    async def match():
        s = await ask(desk.status)
        return s if s["status"] == text and (code is None or s["code"] == code) else None
    return await poll(match, 15)


async def connections_gone(desk, timeout):
    async def gone():
        return desk.relay_connections() == 0
    return await poll(gone, timeout, 0.05)


async def session_ended_as_a_failed_write(desk, code, what):
    """A session ended by a failed frame write says its connection was lost, with no code."""
    after = await ask(desk.status)
    check(after["code"] == "------" and after["status"] == LOST, f"{what}: the help state shows {after}")
    await asyncio.sleep(0.5)
    check(await ask(desk.status) == after, f"{what}: the help state moved later: {await ask(desk.status)}")


async def start_again(desk, relay, old_code):
    """Start after a broken session: the answer waits for the new session's code (the broken
    one left none), then frames for a technician who joins with it."""
    pressed = time.monotonic()
    reply = await ask(desk.start)
    check(reply["code"] not in (old_code, "------") and reply["status"] == WAITING,
          f"Start after a broken session answered {reply}")
    s = await poll(lambda: status_new_code(desk, old_code), 15)
    check(s, f"Start did not give a new code: {await ask(desk.status)}")
    started_in = time.monotonic() - pressed
    tech = await Tech.join_relay(relay.port, s["code"])
    check(await tech.wait_for(lambda: len(tech.pictures) >= 3), "no frames after Start")
    tech.check_pictures("after Start")
    tech.close()
    return s["code"], started_in


async def status_new_code(desk, old_code):
    s = await ask(desk.status)
    return s if s["status"] == WAITING and s["code"] != old_code else None


async def latency_and_drip(desk, relay, screens):
    code = desk.first_code
    s = await ask(desk.status)
    check(s["code"] == code and s["status"] == WAITING, f"the first code through the slow path: {s}")
    tech = await Tech.join_relay(relay.port, code)
    check(await status_is(desk, CONNECTED, code), f"no join seen: {await ask(desk.status)}")
    check(await tech.wait_for(lambda: len(tech.pictures) >= 3, 20), "no frames through the slow path")
    began, first = time.monotonic(), len(tech.pictures)
    for shown in (1, 2):
        screens.show(shown)
        runs = len(tech.runs())
        check(await tech.wait_for(lambda: len(tech.runs()) > runs, 20), f"screen {shown} never arrived")
    frames = len(tech.pictures)
    check(await tech.wait_for(lambda: len(tech.pictures) >= frames + 3, 20), "frames stopped")
    fps = (len(tech.pictures) - first) / (time.monotonic() - began)
    tech.check_pictures("latency and dripped bytes")
    runs = tech.runs()
    check(len(set(runs)) == len(runs), "a picture came again after a later one: frames out of order")
    sizes = sorted(len(p) for p in tech.pictures)

    # A key, a click and a file on the technician's side go the other way, with the latency.
    await tech.ws.send_json({"type": "key", "key": "a"})
    await tech.ws.send_json({"type": "mouse", "x": 0.5, "y": 0.5, "button": "left", "action": "click"})
    incoming = os.urandom(300_000)
    await tech.send_file("agentfaults1", "to-desk.bin", incoming)
    saved = "File saved in Downloads/Quarnell: to-desk.bin"
    check(await status_is(desk, saved, code), f"the file from the technician: {await ask(desk.status)}")
    with open(os.path.join(desk.home, "Downloads", "Quarnell", "to-desk.bin"), "rb") as f:
        check(f.read() == incoming, "the file from the technician was not saved whole")

    outgoing = os.urandom(200_000)
    reply = await ask(desk.upload, "from-desk.bin", outgoing)
    check(reply == SENT, f"upload through dripped bytes: {reply!r}")
    check(await tech.wait_for(lambda: "from-desk.bin" in tech.files, 20), "the desk's file never arrived")
    check(tech.files["from-desk.bin"] == outgoing, "the desk's file arrived changed")
    frames = len(tech.pictures)
    check(await tech.wait_for(lambda: len(tech.pictures) >= frames + 3, 20), "frames stopped after the files")
    tech.check_pictures("after the files")
    tech.close()
    return {"slow_frames": len(tech.pictures), "slow_fps": fps, "frame_kb_median": sizes[len(sizes) // 2] / 1000}


async def stalled(desk, relay, proxy, code):
    tech = await Tech.join_relay(relay.port, code)
    check(await status_is(desk, CONNECTED, code), f"no join seen: {await ask(desk.status)}")
    check(await tech.wait_for(lambda: len(tech.pictures) >= 3), "no frames before the stall")
    proxy.stall_up()
    stalled_at = time.monotonic()
    slowest = 0.0
    while desk.relay_connections() > 0 and time.monotonic() - stalled_at < WRITE_BOUND + 30:
        asked = time.monotonic()
        s = await ask(desk.status)
        slowest = max(slowest, time.monotonic() - asked)
        if desk.relay_connections() > 0:
            check(s["code"] == code and s["status"] == CONNECTED, f"the help state moved during the stall: {s}")
        await asyncio.sleep(0.25)
    noticed = time.monotonic() - stalled_at
    check(desk.relay_connections() == 0, f"the agent kept its stalled connection for {noticed:.0f} s")
    # The screen stands still meanwhile, so its frame goes out once a second: the buffers take
    # about 15 s to fill (at five frames a second it was about 3 s), then the write waits its bound.
    check(WRITE_BOUND - 1 <= noticed <= WRITE_BOUND + 25,
          f"the stalled relay was given up after {noticed:.1f} s, not after the 30 s write bound")
    check(slowest < 2, f"the console took {slowest:.1f} s to answer during the stall")
    await session_ended_as_a_failed_write(desk, code, "stall")

    # The relay's side of the dead path stays open: the agent's closed socket still holds
    # unsent bytes, and the system, not the agent, decides when that connection ends. So the
    # technician is not asked for "left" here (the reset below is where the relay sees the end).
    proxy.resume_up()
    check(tech.notices == [], f"notices during the stall: {tech.notices}")
    tech.check_pictures("stall")
    tech.close()
    code, started_in = await start_again(desk, relay, code)
    return code, noticed, slowest, started_in


async def reset(desk, relay, proxy, code):
    tech = await Tech.join_relay(relay.port, code)
    check(await status_is(desk, CONNECTED, code), f"no join seen: {await ask(desk.status)}")
    check(await tech.wait_for(lambda: len(tech.pictures) >= 3), "no frames before the reset")
    before = len(tech.pictures)
    proxy.reset_after(len(tech.pictures[-1]) // 2)  # in the middle of the next frame
    armed = time.monotonic()
    gone = await connections_gone(desk, 10)
    noticed = time.monotonic() - armed
    proxy.reset_after(None)
    check(gone, "the agent kept its connection after the reset")
    check(await tech.wait_for(lambda: "left" in tech.notices, 10), f"no 'left' after the reset: {tech.notices}")
    check(tech.notices == ["left"], f"notices: {tech.notices}")
    check(len(tech.pictures) <= before + 1, "frames after the reset")
    tech.check_pictures("reset")
    await session_ended_as_a_failed_write(desk, code, "reset")
    tech.close()
    code, started_in = await start_again(desk, relay, code)
    return code, noticed, started_in


async def run(desk, relay, proxy, screens):
    values = await latency_and_drip(desk, relay, screens)
    proxy.faults()
    code = desk.first_code
    stalls, slowest, resets, starts = [], [], [], []
    for _ in range(ROUNDS):
        code, noticed, slow, started_in = await stalled(desk, relay, proxy, code)
        stalls.append(noticed)
        slowest.append(slow)
        starts.append(started_in)
        code, noticed, started_in = await reset(desk, relay, proxy, code)
        resets.append(noticed)
        starts.append(started_in)
    figure("agent_faults", rounds=ROUNDS, **values, stall_noticed_max_s=max(stalls),
           stall_noticed_min_s=min(stalls), console_during_stall_max_s=max(slowest),
           reset_noticed_max_s=max(resets), start_again_max_s=max(starts))


def main():
    enter_private_network()
    small_socket_buffers()
    build = build_dir()
    relay = RelayProcess(build)
    proxy = ProxyThread(relay.port, RELAY)
    proxy.faults(delay=0.03, drip=True)
    xvfb, display = start_xvfb()
    screens = Screens(display)
    desk = None
    try:
        screens.show(0)
        desk = Desk(build, display)
        asyncio.run(run(desk, relay, proxy, screens))
    finally:
        if desk:
            desk.stop()
        proxy.close()
        relay.stop()
        screens.remove()
        xvfb.terminate()
        xvfb.wait()
    print(f"ok: the agent behind latency and dripped bytes, {ROUNDS} stalled and {ROUNDS} reset relay "
          f"connections; each ended as a failed write and Start worked again")


if __name__ == "__main__":
    main()
