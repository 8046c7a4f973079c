#!/usr/bin/python3
"""quarnell-desk as a whole process, driven from outside: the start-up lines and code file,
the console, a technician joining over the in-process relay, files sent from the console
arriving at the technician message for message, a second copy of the program beside the first,
and the silent end when no console port can be had.

Usage: /usr/bin/python3 desk_process_test.py BUILD_DIR
"""
import asyncio
import base64
import contextlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from proc_files import tcp_sockets, terminate  # noqa: E402
from xvfb import start_xvfb  # noqa: E402

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")


def listening_ports(pid):
    """The loopback TCP ports that process `pid` listens on."""
    return {int(local.split(":")[1], 16) for local, _, state in tcp_sockets(pid)
            if state == "0A" and local.startswith("0100007F:")}


class Desk:
    """One copy of the program in a folder of its own, with its own HOME."""

    def __init__(self, display):
        self.folder = tempfile.mkdtemp(prefix="qd-desk-")
        os.makedirs(os.path.join(self.folder, "home"))
        shutil.copy(os.path.join(BUILD, "quarnell-desk"), self.folder)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(self.folder, "home"),
               "DISPLAY": display}
        self.process = subprocess.Popen([os.path.join(self.folder, "quarnell-desk")], cwd=self.folder, env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def lines(self, count=3):
        return [self.process.stdout.readline() for _ in range(count)]

    def stop(self):
        terminate(self.process)
        self.process.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)


async def technician(code, frames=1):
    async with websockets.connect("ws://127.0.0.1:8765/", max_size=None) as tech:
        await tech.send(json.dumps({"role": "tech", "code": code}))
        seen = []
        while len([m for m in seen if isinstance(m, bytes)]) < frames:
            seen.append(await asyncio.wait_for(tech.recv(), 10))
        return seen


# Run inside a fresh network namespace: takes the console's port and narrows the ephemeral
# range to two ports it also takes, runs the program given, prints its exit status and passes
# its output on.
NO_FREE_PORT = """
import socket, subprocess, sys
with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
    f.write("40000 40001")
held = []
for port in (8770, 40000, 40001):
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen()
    held.append(s)
r = subprocess.run(sys.argv[1:], capture_output=True, timeout=20)
sys.stdout.buffer.write(r.stdout + str(r.returncode).encode() + b"\\n")
sys.stderr.buffer.write(r.stderr)
"""


def upload(name, content, port=8770):
    """Posts `content` as the console page's form does; returns the reply's body."""
    boundary = "qdb0undary"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/send-file", data=body, method="POST",
                                     headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
    with urllib.request.urlopen(request, timeout=60) as reply:
        return reply.read()


def file_message(kind, transfer, name="", size=0, index=0, data=""):
    return (f'{{"type":"{kind}","id":"{transfer}","name":"{name}","size":{size},"i":{index},'
            f'"data":"{data}"}}')


class DeskProcessTest(unittest.TestCase):
    def setUp(self):
        self.xvfb, self.display = start_xvfb()
        self.desks = []

    def tearDown(self):
        for desk in self.desks:
            desk.stop()
        self.xvfb.terminate()
        self.xvfb.wait()

    def start_desk(self):
        desk = Desk(self.display)
        self.desks.append(desk)
        return desk

    def test_start_announce_serve_and_join(self):
        desk = self.start_desk()
        lines = desk.lines()
        self.assertEqual(lines[0], "Quarnell Desk\n")
        self.assertRegex(lines[1], r"^Code: \d{6}\n$")
        self.assertEqual(lines[2], "Keep this window open.\n")
        code = lines[1][6:12]

        # The file is written just after the lines are printed: wait for it a moment.
        code_file = os.path.join(desk.folder, "QuarnellDesk-code.txt")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with contextlib.suppress(FileNotFoundError), open(code_file) as f:
                if f.read() == code + "\n":
                    break
            time.sleep(0.05)
        with open(code_file) as f:
            self.assertEqual(f.read(), code + "\n")
        self.assertEqual(stat.S_IMODE(os.stat(code_file).st_mode) & 0o644, 0o644)

        with urllib.request.urlopen("http://127.0.0.1:8770/api/status", timeout=10) as reply:
            status = json.loads(reply.read())
        self.assertEqual(status["code"], code)
        self.assertEqual(status["relay"], "ws://127.0.0.1:8765")

        seen = asyncio.run(technician(code))
        self.assertIn('{"status":"ok","type":"peer"}\n', seen)
        frame = [m for m in seen if isinstance(m, bytes)][0]
        self.assertEqual(frame[:2], b"\xff\xd8")
        self.assertEqual(frame[-2:], b"\xff\xd9")

        # A second copy: another console port, the running relay, its own code.
        second = self.start_desk()
        second_code = second.lines()[1][6:12]
        self.assertNotEqual(second_code, code)
        deadline = time.time() + 5
        while time.time() < deadline and not listening_ports(second.process.pid):
            time.sleep(0.1)
        ports = listening_ports(second.process.pid)
        self.assertEqual(len(ports), 1, ports)
        self.assertNotIn(8770, ports)
        with urllib.request.urlopen(f"http://127.0.0.1:{ports.pop()}/api/status", timeout=10) as reply:
            self.assertEqual(json.loads(reply.read())["code"], second_code)

    def test_uploads_reach_the_technician_as_exact_file_messages(self):
        desk = self.start_desk()
        code = desk.lines()[1][6:12]

        async def send_and_receive(content):
            async with websockets.connect("ws://127.0.0.1:8765/", max_size=None) as tech:
                await tech.send(json.dumps({"role": "tech", "code": code}))
                # Joined once "ok" comes: what the customer sends before is not forwarded.
                while await asyncio.wait_for(tech.recv(), 10) != '{"status":"ok","type":"peer"}\n':
                    pass
                reply = asyncio.create_task(asyncio.to_thread(upload, "notes.txt", content))
                texts = []
                while not texts or '"type":"file-done"' not in texts[-1]:
                    message = await asyncio.wait_for(tech.recv(), 30)
                    if isinstance(message, str) and '"type":"file-' in message:
                        texts.append(message)
                return await reply, texts

        for size in (0, 196608, 196609):
            with self.subTest(size=size):
                content = bytes((i * 7) % 256 for i in range(size))
                reply, texts = asyncio.run(asyncio.wait_for(send_and_receive(content), 60))
                self.assertEqual(reply, b'{"status":"File sent to support."}\n')
                transfer = json.loads(texts[0])["id"]
                self.assertRegex(transfer, r"^[0-9]{1,19}$")
                chunks = [content[at:at + 196608] for at in range(0, size, 196608)]
                expected = ([file_message("file-begin", transfer, "notes.txt", size)]
                            + [file_message("file-chunk", transfer, index=i, data=base64.b64encode(c).decode())
                               for i, c in enumerate(chunks)]
                            + [file_message("file-done", transfer)])
                self.assertEqual(texts, expected)

    def test_no_console_port_ends_silently_with_status_0(self):
        # In a network namespace of its own, with 8770 and every ephemeral port taken, neither
        # 127.0.0.1:8770 nor 127.0.0.1:0 can be bound.
        unshare = shutil.which("unshare")
        if not unshare or subprocess.run([unshare, "--net", "true"], capture_output=True).returncode != 0:
            self.skipTest("no network namespaces here (needs root)")
        home = tempfile.mkdtemp(prefix="qd-desk-")
        try:
            shutil.copy(os.path.join(BUILD, "quarnell-desk"), home)
            result = subprocess.run([unshare, "--net", sys.executable, "-c", NO_FREE_PORT,
                                     os.path.join(home, "quarnell-desk")], cwd=home,
                                    env={"PATH": "", "HOME": home, "DISPLAY": self.display},
                                    capture_output=True, timeout=30)
            self.assertEqual(result.stderr, b"")
            self.assertEqual(result.stdout, b"0\n", "exit status 0 and no output")
            self.assertFalse(os.path.exists(os.path.join(home, "QuarnellDesk-code.txt")))
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
