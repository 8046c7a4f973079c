#!/usr/bin/python3
"""Hostile input against the real programs, from outside: Host headers at the console, code
guessing against the relay from many source addresses, file names from a technician that try
to leave Downloads/Quarnell, and hostile uploads at the console.

Usage: /usr/bin/python3 security_test.py BUILD_DIR [unittest args]
With QD_SECURITY_LONG=1 the guessing test uses more addresses and also times the throttle's
window (about two minutes more).

The desk binds the fixed ports 8765 and 8770, so tests/security/run starts this in a network
namespace of its own where the machine allows; elsewhere the ports must be free.
"""
import asyncio
import base64
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from proc_files import descriptor_targets, terminate  # noqa: E402
from relay_process import RelayProcess  # noqa: E402
from xvfb import start_xvfb  # noqa: E402

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
LONG = os.environ.get("QD_SECURITY_LONG") == "1"

CODE_NOT_FOUND = '{"message":"Code not found","type":"error"}\n'
TOO_MANY_WRONG_CODES = '{"message":"Too many wrong codes. Try again in a minute.","type":"error"}\n'
OK = '{"status":"ok","type":"peer"}\n'
CODE_MESSAGE = re.compile(r'\{"code":"(\d{6})","type":"code"\}\n')


# ---------------------------------------------------------------------------
# The desk: one process for the module, on a private Xvfb, with HOME and TMPDIR of its own.


def port_taken(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Desk:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="qd-security-")
        self.home = os.path.join(self.root, "home")
        self.tmp = os.path.join(self.root, "tmp")
        self.inbox = os.path.join(self.home, "Downloads", "Quarnell")
        for d in (self.home, self.tmp, os.path.join(self.root, "bin"), os.path.join(self.root, "desk")):
            os.makedirs(d)
        deadline = time.time() + 60
        while port_taken(8765) or port_taken(8770):
            if time.time() > deadline:
                raise RuntimeError("ports 8765 and 8770 stay taken: stop the other quarnell-desk")
            time.sleep(0.5)
        self.xvfb, display = start_xvfb("640x480x24")
        program = os.path.join(self.root, "desk", "quarnell-desk")
        shutil.copy(os.path.join(BUILD, "quarnell-desk"), program)
        # An empty PATH: no message box and no browser of its own.
        env = {"PATH": os.path.join(self.root, "bin"), "HOME": self.home, "TMPDIR": self.tmp,
               "DISPLAY": display}
        self.process = subprocess.Popen([program], cwd=os.path.dirname(program), env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.code = None
        for _ in range(3):
            line = self.process.stdout.readline()
            if line.startswith("Code: "):
                self.code = line[6:12]
        if not self.code:
            self.stop()
            raise RuntimeError("quarnell-desk printed no code")
        threading.Thread(target=self.process.stdout.read, daemon=True).start()
        self.port = 8770

    def temporaries(self):
        """The desk's open descriptors that lie in its TMPDIR (unnamed files show as deleted)."""
        return [t for t in descriptor_targets(self.process.pid) if t.startswith(self.tmp + "/")]

    def stop(self):
        terminate(self.process)
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.root, ignore_errors=True)


desk = None


def setUpModule():
    global desk
    desk = Desk()


def tearDownModule():
    if desk:
        desk.stop()


def raw_http(data, timeout=10, port=None):
    """Sends `data` as it is and returns the whole answer (the console closes after it)."""
    with socket.create_connection(("127.0.0.1", port or desk.port), timeout=timeout) as s:
        s.sendall(data)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return answer
            answer += chunk


def status_of(answer):
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", answer)
    return int(m.group(1)) if m else None


def console_status():
    with urllib.request.urlopen(f"http://127.0.0.1:{desk.port}/api/status", timeout=10) as reply:
        return json.loads(reply.read())


def wait_status(predicate, timeout=10):
    end = time.time() + timeout
    while True:
        s = console_status()
        if predicate(s["status"]):
            return s["status"]
        if time.time() > end:
            raise AssertionError(f"status stayed {s['status']!r}")
        time.sleep(0.05)


def ensure_session():
    """Starts a help session again when a failed test has stopped it."""
    if console_status()["code"] == desk.code:
        return
    request = urllib.request.Request(f"http://127.0.0.1:{desk.port}/api/help", data=b"{}", method="POST")
    with urllib.request.urlopen(request, timeout=20) as reply:
        desk.code = json.loads(reply.read())["code"]


class Technician:
    """A technician joined to the desk's in-process relay, reading in a thread of its own."""

    def __init__(self):
        ensure_session()
        self.texts = []
        self.ready = threading.Event()
        self.loop = asyncio.new_event_loop()
        self.socket = None
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self._run(),), daemon=True)
        self.thread.start()
        if not self.ready.wait(10):
            raise RuntimeError("the technician did not join")

    async def _run(self):
        async with websockets.connect("ws://127.0.0.1:8765/", max_size=None) as ws:
            self.socket = ws
            await ws.send(json.dumps({"role": "tech", "code": desk.code}))
            async for message in ws:
                if isinstance(message, str):
                    if message == OK:
                        self.ready.set()
                    self.texts.append(message)

    def send(self, message):
        asyncio.run_coroutine_threadsafe(self.socket.send(json.dumps(message)), self.loop).result(10)

    def file_messages(self):
        return [json.loads(t) for t in self.texts if t.startswith('{"type":"file-')]

    def received_file(self, timeout=20):
        """Waits for the next whole file the desk sends: (name, bytes)."""
        end = time.time() + timeout
        while time.time() < end:
            msgs = self.file_messages()
            done = [m for m in msgs if m["type"] == "file-done"]
            if done:
                fid = done[0]["id"]
                begin = next(m for m in msgs if m["type"] == "file-begin" and m["id"] == fid)
                chunks = [m for m in msgs if m["type"] == "file-chunk" and m["id"] == fid]
                self.assertOrdered(chunks)
                return begin["name"], b"".join(base64.b64decode(m["data"]) for m in chunks)
            time.sleep(0.05)
        raise AssertionError("no whole file reached the technician")

    @staticmethod
    def assertOrdered(chunks):
        if [m["i"] for m in chunks] != list(range(len(chunks))):
            raise AssertionError("chunks out of order")

    def close(self):
        if self.socket:
            asyncio.run_coroutine_threadsafe(self.socket.close(), self.loop).result(10)
        self.thread.join(10)


# ---------------------------------------------------------------------------
# Host headers: only the console's own name and port; a stop with any other Host stops nothing.


class HostHeaderTest(unittest.TestCase):
    def ask(self, host_lines, target="/api/stop", version="1.1"):
        return raw_http(f"GET {target} HTTP/{version}\r\n{host_lines}Connection: close\r\n\r\n".encode())

    def assert_session_runs(self):
        code = console_status()["code"]
        if code != desk.code:
            ensure_session()  # so that the cases after this one still mean something
        self.assertEqual(code, desk.code, "the session was stopped")

    def test_foreign_and_odd_hosts_are_refused(self):
        p = desk.port
        refused = [
            f"evil.example:{p}", "evil.example", f"127.0.0.1.nip.io:{p}",  # another site, rebinding
            f"127.1:{p}", f"2130706433:{p}", f"0x7f.1:{p}", f"0x7f000001:{p}", f"0177.0.0.1:{p}",
            f"localhost.:{p}", f"127.0.0.1.:{p}", f"[::1]:{p}", f"[::ffff:127.0.0.1]:{p}",
            "127.0.0.1", "localhost", f"127.0.0.1:{p + 1}", "127.0.0.1:80", f"127.0.0.1:0{p}",
            f"127.0.0.1:{p}@evil.example", f"evil.example#127.0.0.1:{p}", f"user@127.0.0.1:{p}",
            f"127.0.0.1:{p}.evil.example", f"localhost:{p}:{p}", "",
        ]
        for host in refused:
            with self.subTest(host=host):
                answer = self.ask(f"Host: {host}\r\n")
                self.assertIn(status_of(answer), (400, 403), answer[:200])
                self.assert_session_runs()

        for lines in ["", f"Host: 127.0.0.1:{p}\r\nHost: evil.example:{p}\r\n",
                      f"Host: evil.example:{p}\r\nHost: 127.0.0.1:{p}\r\n",
                      f"Host: 127.0.0.1:{p}\r\nHost: 127.0.0.1:{p}\r\n",
                      f"Host: 127.0.0.1:{p}, evil.example\r\n"]:
            with self.subTest(lines=lines):
                answer = self.ask(lines)
                self.assertIn(status_of(answer), (400, 403), answer[:200])
                self.assert_session_runs()
        with self.subTest("HTTP/1.0 without Host"):
            self.assertIn(status_of(self.ask("", version="1.0")), (400, 403))
            self.assert_session_runs()

    def test_own_names_are_answered_and_absolute_targets_act_on_nothing(self):
        p = desk.port
        for host in [f"127.0.0.1:{p}", f"localhost:{p}", f"LocalHost:{p}"]:
            with self.subTest(host=host):
                answer = self.ask(f"Host: {host}\r\n", target="/api/status")
                self.assertEqual(status_of(answer), 200, answer[:200])
        # An absolute target names no route of the console: the page, and no stop.
        answer = self.ask(f"Host: 127.0.0.1:{p}\r\n", target="http://evil.example/api/stop")
        self.assertNotIn(b'"Stopped."', answer)
        self.assert_session_runs()
        answer = self.ask(f"Host: 127.0.0.1:{p}\r\n", target=f"http://127.0.0.1:{p}/api/stop")
        self.assertNotIn(b'"Stopped."', answer)
        self.assert_session_runs()


# ---------------------------------------------------------------------------
# Hostile uploads at /api/send-file.


def form(parts, boundary):
    """parts: (name, filename or None, bytes, extra header lines)."""
    out = b""
    for name, filename, data, extra in parts:
        disposition = f'Content-Disposition: form-data; name="{name}"'
        if filename is not None:
            disposition += f'; filename="{filename}"'
        out += b"--" + boundary + b"\r\n" + disposition.encode() + b"\r\n" + extra + b"\r\n" + data + b"\r\n"
    return out + b"--" + boundary + b"--\r\n"


def upload_head(boundary, length):
    return (f"POST /api/send-file HTTP/1.1\r\nHost: 127.0.0.1:{desk.port}\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary.decode()}\r\n"
            f"Content-Length: {length}\r\nConnection: close\r\n\r\n").encode()


def upload(body, boundary, timeout=30):
    answer = raw_http(upload_head(boundary, len(body)) + body, timeout=timeout)
    head, _, payload = answer.partition(b"\r\n\r\n")
    return status_of(head), payload


class UploadTest(unittest.TestCase):
    B = b"qdSecurityBoundary7MA4YWxkTrZu0gW"

    def setUp(self):
        self.tech = Technician()

    def tearDown(self):
        self.tech.close()

    def assert_no_file_sent(self):
        time.sleep(0.3)
        self.assertEqual(self.tech.file_messages(), [])

    def test_boundary_prefixes_inside_the_file_are_data(self):
        B = self.B
        tricky = [b"\r\n--" + B + b"X", b"\r\n--" + B + b"-X", b"\r\n--" + B + b" \tX", b"--" + B + b"\r\n",
                  b"\r\n--" + B[:-1] + b"\r\n", b"\r\n-", b"\r\n--", b"\r", b"\r\n--" + B + b"\r"]
        data = bytearray(os.urandom(300_000))
        # Each tricky piece at a few places, some across the console's 64 KiB reads and the
        # 192 KiB chunks that the desk sends.
        at = 0
        for offset in (0, 65_533, 131_070, 196_606, 250_000):
            for piece in tricky:
                data[offset + at % 7: offset + at % 7 + len(piece)] = piece
                at += len(piece) + 11
                offset += len(piece) + 11
        # The file also ends with a boundary prefix right before the real delimiter.
        data = bytes(data) + b"\r\n--" + B[:-3]
        status, payload = upload(form([("file", "tricky.bin", data, b"")], B), B)
        self.assertEqual((status, json.loads(payload)), (200, {"status": "File sent to support."}))
        name, got = self.tech.received_file()
        self.assertEqual(name, "tricky.bin")
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(data).hexdigest())

    def test_ten_thousand_tiny_parts_are_refused_quickly(self):
        B = self.B
        tiny = [("f", None, b"x", b"")] * 9_999
        for parts in ([("file", "a.txt", b"hello", b"")] + tiny, tiny + [("file", "a.txt", b"hello", b"")]):
            with self.subTest(file_first=parts[0][0] == "file"):
                started = time.monotonic()
                status, payload = upload(form(parts, B), B)
                self.assertLess(time.monotonic() - started, 5)
                self.assertEqual((status, json.loads(payload)), (200, {"status": "Choose a file first."}))
        self.assert_no_file_sent()

    def test_huge_part_header_is_refused_without_reading_it(self):
        B = self.B
        for extra in (b"X-Pad: " + b"a" * 64 * 1024 * 1024 + b"\r\n", b"X: a\r\n" * 10_000_000):
            with self.subTest(size=len(extra)):
                body = form([("file", "h.txt", b"hello", extra)], B)
                with socket.create_connection(("127.0.0.1", desk.port), timeout=20) as s:
                    sender = threading.Thread(target=self._send_quietly, args=(s, upload_head(B, len(body)) + body))
                    sender.start()
                    answer = b""
                    while chunk := s.recv(65536):
                        answer += chunk
                    sent = self.sent
                    sender.join()
                self.assertEqual(status_of(answer), 200, answer[:200])
                self.assertIn(b'"Choose a file first."', answer)
                # The console stopped reading long before the header's end.
                self.assertLess(sent, len(body) // 2)
        self.assert_no_file_sent()

    def _send_quietly(self, s, data):
        self.sent = 0
        try:
            view = memoryview(data)
            while self.sent < len(data):
                self.sent += s.send(view[self.sent:self.sent + (1 << 20)])
        except OSError:
            pass

    def test_client_that_goes_away_mid_upload_leaves_no_temporary(self):
        B = self.B
        head = b"--" + B + b'\r\nContent-Disposition: form-data; name="file"; filename="big.bin"\r\n\r\n'
        declared = 100 * 1024 * 1024
        s = socket.create_connection(("127.0.0.1", desk.port), timeout=20)
        s.sendall(upload_head(B, declared) + head)
        block = b"z" * (1 << 20)
        for _ in range(40):  # past the 32 MiB kept in memory
            s.sendall(block)
        end = time.time() + 10
        while not desk.temporaries() and time.time() < end:
            time.sleep(0.02)
        held = desk.temporaries()
        self.assertTrue(held, "the upload beyond 32 MiB is not in a temporary file")
        self.assertEqual(os.listdir(desk.tmp), [], "the temporary file has a name")
        s.close()
        started = time.monotonic()
        while desk.temporaries() and time.monotonic() - started < 5:
            time.sleep(0.005)
        gone_after = time.monotonic() - started
        self.assertEqual(desk.temporaries(), [])
        self.assertLess(gone_after, 1.0)
        print(f"\n    temporary {held[0]} closed {gone_after * 1000:.0f} ms after the client went away",
              file=sys.stderr)
        self.assertEqual(os.listdir(desk.tmp), [])
        self.assert_no_file_sent()


# ---------------------------------------------------------------------------
# Received files: names from the technician that try to leave the folder, links placed in
# it, and device names.


class ReceivedFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tech = Technician()
        cls.serial = 0

    @classmethod
    def tearDownClass(cls):
        cls.tech.close()

    def send_file(self, name, data):
        """Sends one file as the viewer does; returns the saved name from the status text."""
        type(self).serial += 1
        fid = f"sec-{self.serial}"
        # Every saved name is new, so the text after this file differs from the one before.
        previous = console_status()["status"]
        self.tech.send({"type": "file-begin", "id": fid, "name": name, "size": len(data)})
        self.tech.send({"type": "file-chunk", "id": fid, "i": 0, "data": base64.b64encode(data).decode()})
        self.tech.send({"type": "file-done", "id": fid})
        prefix = "File saved in Downloads/Quarnell: "
        text = wait_status(lambda s: s != previous and not s.startswith("Receiving file "))
        self.assertTrue(text.startswith(prefix), text)
        return text[len(prefix):]

    def everything_outside_the_inbox(self):
        found = []
        for folder, dirs, files in os.walk(desk.root):
            if folder.startswith(desk.inbox) or folder.startswith(os.path.join(desk.root, "desk")):
                continue
            found += [os.path.join(folder, f) for f in files]
        return sorted(found)

    def test_names_that_try_to_leave_the_folder_or_name_devices(self):
        before = self.everything_outside_the_inbox()
        cases = [
            ("../../escape1.txt", "escape1.txt"),
            ("..\\..\\..\\escape2.txt", "escape2.txt"),
            ("/etc/escape3", "escape3"),
            (desk.root + "/escape4", "escape4"),
            ("C:..\\..\\escape5.txt", "escape5.txt"),
            ("\\\\server\\share\\..\\escape6", "escape6"),
            ("~/escape7", "escape7"),
            ("..", "file"),
            ("../", "file"),
            ("/", "file"),
            ("escape8\u0000/../../x", "x"),
            ("/dev/null", "null"),
            ("/dev/zero", "zero"),
            ("/proc/self/mem", "mem"),
            ("\\\\.\\PhysicalDrive0", "file"),
            ("\\\\?\\C:\\escape9", "escape9"),
            ("CON", "CON"),
            ("nul.txt", "nul.txt"),
            ("COM1:", "COM1_"),
        ]
        for offered, expected in cases:
            with self.subTest(offered=offered):
                data = offered.encode("utf-8", "surrogatepass") + b"!"
                saved = self.send_file(offered, data)
                self.assertEqual(os.path.basename(saved), saved)
                path = os.path.join(desk.inbox, saved)
                self.assertRegex(saved, "^" + re.escape(os.path.splitext(expected)[0]))
                self.assertTrue(os.path.isfile(path) and not os.path.islink(path), path)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data)
        self.assertEqual(self.everything_outside_the_inbox(), before)
        for entry in os.scandir(desk.inbox):
            self.assertTrue(entry.is_file(follow_symlinks=False), entry.path)

    def test_links_placed_in_the_folder_are_never_written_through(self):
        os.makedirs(desk.inbox, exist_ok=True)
        outside = os.path.join(desk.root, "outside.txt")
        with open(outside, "w") as f:
            f.write("original")
        missing = os.path.join(desk.root, "created-through-link")
        os.symlink(outside, os.path.join(desk.inbox, "report.txt"))
        os.symlink(missing, os.path.join(desk.inbox, "report-2.txt"))  # dangling
        os.symlink(missing, os.path.join(desk.inbox, "notes"))
        os.symlink(desk.root, os.path.join(desk.inbox, "folder"))
        self.addCleanup(lambda: [os.remove(os.path.join(desk.inbox, n)) for n in (
            "report.txt", "report-2.txt", "report-3.txt", "notes", "notes-2", "folder", "folder-2")])

        self.assertEqual(self.send_file("report.txt", b"new"), "report-3.txt")
        self.assertEqual(self.send_file("notes", b"new"), "notes-2")
        self.assertEqual(self.send_file("folder", b"new"), "folder-2")
        with open(outside) as f:
            self.assertEqual(f.read(), "original")
        self.assertFalse(os.path.lexists(missing))
        for name in ("report.txt", "report-2.txt", "notes", "folder"):
            self.assertTrue(os.path.islink(os.path.join(desk.inbox, name)))
        with open(os.path.join(desk.inbox, "report-3.txt"), "rb") as f:
            self.assertEqual(f.read(), b"new")


# ---------------------------------------------------------------------------
# Code guessing against quarnell-relay from many source addresses.


def address(i):
    """The i-th guessing address: 127.1.x.y, never the customer's 127.0.0.1."""
    return f"127.1.{i // 250}.{i % 250 + 1}"


class CodeGuessingTest(unittest.TestCase):
    def setUp(self):
        self.relay = RelayProcess(BUILD)

    def tearDown(self):
        self.relay.stop()

    async def hello(self, code, source):
        ws = await websockets.connect(f"ws://127.0.0.1:{self.relay.port}/", local_addr=(source, 0),
                                      open_timeout=10)
        try:
            await ws.send(json.dumps({"role": "tech", "code": code}))
            return await asyncio.wait_for(ws.recv(), 10)
        finally:
            # After "Code not found" the relay closes the TCP connection with no close frame;
            # our close may find it gone already, which is no failure of the answer.
            try:
                await ws.close()
            except websockets.exceptions.ConnectionClosed:
                pass

    async def room(self):
        customer = await websockets.connect(f"ws://127.0.0.1:{self.relay.port}/")
        await customer.send('{"role":"customer"}')
        return customer, CODE_MESSAGE.fullmatch(await customer.recv()).group(1)

    def wrong_codes(self, live, count, seed):
        return [c for c in (f"{(seed * 7919 + k * 104729) % 1_000_000:06d}" for k in range(count + 1)) if c != live][:count]

    async def guesser(self, i, live, misses):
        """`misses` wrong codes from address i, then the live code: its answer."""
        for code in self.wrong_codes(live, misses, i):
            self.assertEqual(await self.hello(code, address(i)), CODE_NOT_FOUND)
        return await self.hello(live, address(i))

    def test_each_address_gets_ten_guesses_however_many_addresses_guess(self):
        asyncio.run(self._many_addresses(256 if LONG else 64))

    async def _many_addresses(self, n):
        customer, live = await self.room()
        started = time.monotonic()
        answers = await asyncio.gather(*(self.guesser(i, live, 10) for i in range(n)))
        spent = time.monotonic() - started
        # Ten wrong codes used up every address: the live code as the 11th guess is refused,
        # without being looked up, and the technician is told why.
        self.assertEqual(answers, [TOO_MANY_WRONG_CODES] * n)
        # Nine wrong codes leave the tenth guess a real one; and an address that guessed
        # nothing joins at once: the throttle is per address, so the attack locks out no one else.
        self.assertEqual(await self.guesser(n, live, 9), OK)
        self.assertEqual(await self.hello(live, "127.2.0.1"), OK)
        print(f"\n    {n} addresses: {n * 10} looked-up guesses in {spent:.2f} s, then none; "
              f"{n * 10 * 60:,} an hour at 10 a minute each", file=sys.stderr)
        await customer.close()

    @unittest.skipUnless(LONG, "times the one-minute window: long form only")
    def test_window_reopens_after_a_minute_with_ten_more(self):
        asyncio.run(self._window())

    async def _window(self):
        customer, live = await self.room()
        source = address(0)
        first = time.monotonic()
        self.assertEqual(await self.guesser(0, live, 10), TOO_MANY_WRONG_CODES)
        while await self.hello(live, source) != OK:
            self.assertLess(time.monotonic() - first, 90)
            await asyncio.sleep(0.5)
        window = time.monotonic() - first
        self.assertGreaterEqual(window, 59)
        # The next window gives ten wrong codes again, and no more.
        self.assertEqual(await self.guesser(0, live, 10), TOO_MANY_WRONG_CODES)
        print(f"\n    window: the live code joined again {window:.1f} s after the first miss", file=sys.stderr)
        await customer.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
