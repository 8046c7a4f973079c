"""The whole program for the fault tests: quarnell-desk in a network (and mount) namespace of its
own, so that its fixed ports 8765 and 8770 are free and nothing leaves the machine, on a private
Xvfb, with its own HOME and TMPDIR; the console API; and a technician that collects frames and
file messages.
"""
import asyncio
import base64
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import uuid

from soaklib import Closed, Ws, check, technician

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from proc_files import descriptor_targets, tcp_sockets, terminate  # noqa: E402
from xvfb import start_xvfb  # noqa: E402

CONSOLE = 8770
RELAY = 8765


def enter_private_network(mount=False):
    """Runs this script again inside new namespaces (network, and mount when asked) with the
    loopback device up; returns in the re-run. Exits 0 with a note where namespaces are not
    allowed: these tests need fixed ports of their own."""
    if os.environ.get("QD_SOAK_PRIVATE") == "1":
        return
    flags = ["--net"] + (["--mount"] if mount else [])
    if subprocess.run(["unshare", *flags, "true"], capture_output=True).returncode != 0:
        print(f"skipped: no network namespace here (unshare {' '.join(flags)})")
        sys.exit(0)
    os.environ["QD_SOAK_PRIVATE"] = "1"
    os.execvp("unshare", ["unshare", *flags, "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                          sys.executable, *sys.argv])


class Desk:
    """One copy of the program in a folder of its own; `home` and `tmp` may be prepared folders."""

    def __init__(self, build, display, home=None, tmp=None):
        self.folder = tempfile.mkdtemp(prefix="qd-soak-desk-")
        self.home = home or os.path.join(self.folder, "home")
        self.tmp = tmp or os.path.join(self.folder, "tmp")
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(self.tmp, exist_ok=True)
        shutil.copy(os.path.join(build, "quarnell-desk"), self.folder)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "DISPLAY": display,
               "TMPDIR": self.tmp}
        self.process = subprocess.Popen([os.path.join(self.folder, "quarnell-desk")], cwd=self.folder, env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                        start_new_session=True)
        lines = [self.process.stdout.readline() for _ in range(3)]
        check(lines[1].startswith("Code: "), f"the desk did not start: {lines}")
        self.first_code = lines[1][6:12]

    def request(self, method, path, body=b"", headers=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", CONSOLE, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            reply = conn.getresponse()
            data = reply.read()
            check(reply.status == 200, f"{method} {path}: {reply.status} {data[:80]!r}")
            return json.loads(data)
        finally:
            conn.close()

    def status(self):
        return self.request("GET", "/api/status")

    def start(self):
        return self.request("POST", "/api/help", b"{}", {"Content-Type": "application/json"})

    def upload(self, name, data, timeout=300):
        boundary = uuid.uuid4().hex
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
                f"Content-Type: application/octet-stream\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
        return self.request("POST", "/api/send-file", body,
                            {"Content-Type": f"multipart/form-data; boundary={boundary}"}, timeout)["status"]

    def open_files(self):
        """What the program holds open apart from sockets, pipes and devices: files on disk."""
        return [t for t in descriptor_targets(self.process.pid)
                if t.startswith("/") and not t.startswith(("/dev/", "/proc/")) and "quarnell-desk" not in t]

    def relay_connections(self):
        """The program's sockets connected to port 8765, in any state (one that the relay's
        end has closed stays until the program closes it too)."""
        return sum(1 for _, remote, _ in tcp_sockets(self.process.pid)
                   if int(remote.split(":")[1], 16) == RELAY)

    def stop(self):
        terminate(self.process)
        self.process.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class Viewer:
    """A technician in a room of the desk's session: counts frames, collects the files that the
    desk sends, and can send files the way the viewer does."""

    def __init__(self, ws):
        self.ws = ws
        self.frames = len(ws.early)
        self.files = {}  # name -> bytes, for each file whose "file-done" arrived
        self.partial = {}
        self.changed = asyncio.Event()
        self.reader = asyncio.create_task(self.read())
        self.keepalive = asyncio.create_task(self.keep_alive())

    @classmethod
    async def join(cls, code):
        return cls(await technician(RELAY, code))

    async def read(self):
        try:
            while True:
                m = await self.ws.recv()
                if isinstance(m, bytes):
                    check(m[:2] == b"\xff\xd8", "a frame that is not a JPEG picture")
                    self.frames += 1
                else:
                    self.file_message(json.loads(m))
                self.changed.set()
        except Closed:
            pass

    def file_message(self, m):
        kind = m.get("type")
        if kind == "file-begin":
            self.partial[m["id"]] = [m["name"], m["size"], bytearray(), 0]
        elif kind == "file-chunk":
            entry = self.partial[m["id"]]
            check(m["i"] == entry[3], f"chunk {m['i']} of {entry[0]} came when {entry[3]} was due")
            entry[2] += base64.b64decode(m["data"])
            entry[3] += 1
        elif kind == "file-done":
            name, size, data, _ = self.partial.pop(m["id"])
            check(len(data) == size, f"{name}: {len(data)} bytes of {size}")
            check(name not in self.files, f"{name} arrived twice")
            self.files[name] = bytes(data)

    async def keep_alive(self):
        while True:  # the relay drops a technician that sends nothing for 60 s
            await asyncio.sleep(20)
            await self.ws.send_json({"type": "noop"})

    async def wait_for(self, what, timeout=10):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while not what():
            self.changed.clear()
            if loop.time() >= deadline:
                return False
            try:
                await asyncio.wait_for(self.changed.wait(), deadline - loop.time())
            except asyncio.TimeoutError:
                pass
        return True

    async def send_file(self, ident, name, data, chunk=196_608):
        """As the viewer sends a file: its own keys only, chunks of 196,608 bytes."""
        await self.ws.send_json({"type": "file-begin", "id": ident, "name": name, "size": len(data)})
        for i, at in enumerate(range(0, max(len(data), 1), chunk)):
            await self.ws.send_json({"type": "file-chunk", "id": ident, "i": i,
                                     "data": base64.b64encode(data[at:at + chunk]).decode()})
        await self.ws.send_json({"type": "file-done", "id": ident})

    def close(self):
        self.reader.cancel()
        self.keepalive.cancel()
        self.ws.abort()
