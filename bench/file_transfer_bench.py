#!/usr/bin/python3
"""File-transfer benchmark of quarnell-desk, run by hand (bench/run-file-transfer-bench).

Two directions, each against a fresh quarnell-desk process on a private Xvfb, HOME in a
temporary folder:

  recv  the agent receives a file from a technician client (file-begin, Base64 file-chunks,
        file-done over the WebSocket); timed from the first message sent to the status
        "File saved in Downloads/Quarnell: <name>"; the saved file's sha256 is compared.
  send  the agent sends a file uploaded to the console (curl -F file=@..., which streams from
        disk, with Transfer-Encoding: chunked) to the technician client, which decodes and
        hashes the chunks; timed from the start of the POST until both the HTTP reply and
        file-done have arrived. upload_s is the part until file-begin reaches the client:
        the console stores the whole upload before it starts sending.
  send-cl  the same upload with curl's default framing (Content-Length), as a browser sends.

While a transfer runs, a thread samples the agent's VmRSS every 20 ms; VmHWM is read at the
end (the process is fresh, so it is the peak of the whole run). CPU seconds (utime + stime of
all threads, /proc/<pid>/stat) are taken for the agent and for the client (this process plus
curl) over the timed window, to show which side is busy.

The technician client is a small WebSocket client on a raw socket, not python3-websockets:
that package has no compiled masking on Debian 12 and masked about 20 MB/s here, so it would
be the bottleneck. This client sends with the masking key 0 (a valid key; XOR with it is the
identity), and the Base64 messages of the recv direction are made before the timer starts.

Prints one line of key=value figures per run; --json-out appends the same as JSON.
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "testing"))
from xvfb import start_xvfb  # noqa: E402

CHUNK = 196608
RELAY = ("127.0.0.1", 8765)
CONSOLE = ("127.0.0.1", 8770)
CLK = os.sysconf("SC_CLK_TCK")
FILE_KEYS = {"type", "id", "name", "size", "i", "data"}
FAILED_STATUS = ("Stopped.", "File was not", "File transfer stopped", "Could not")
# Other programs that use the fixed ports 8765/8770: the browser tests start their own agent,
# and while ours holds the ports they talk to ours (send it files, stop it).
PORT_USERS = (["pgrep", "-x", "quarnell-desk"], ["pgrep", "-f", "tests/e2e"])


def wait_for_ports(limit=1800):
    """Waits while another agent or a browser test runs; False if it lasts past `limit` s."""
    end = time.monotonic() + limit
    while any(subprocess.run(c, capture_output=True).returncode == 0 for c in PORT_USERS):
        if time.monotonic() > end:
            return False
        time.sleep(5)
    return True


def disturbed(agent, expected):
    """Why the run was not ours alone: the session stopped or restarted, or foreign files."""
    why = []
    try:
        c = http.client.HTTPConnection(*CONSOLE, timeout=10)
        c.request("GET", "/api/status", headers={"Host": f"{CONSOLE[0]}:{CONSOLE[1]}"})
        st = json.loads(c.getresponse().read())
        if st.get("code") != agent.code:
            why.append(f"code now {st.get('code')}")
    except (OSError, ValueError) as e:
        why.append(f"console: {e!r}")
    folder = os.path.join(agent.home, "Downloads", "Quarnell")
    foreign = sorted(set(os.listdir(folder) if os.path.isdir(folder) else []) - set(expected))
    if foreign:
        why.append(f"files not ours: {foreign}")
    if any(subprocess.run(c, capture_output=True).returncode == 0 for c in PORT_USERS[1:]):
        why.append("a browser test ran")
    return "; ".join(why)


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            h.update(block)
    return h.hexdigest()


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK  # utime, stime


def proc_mem(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                k, v = line.split(":")
                out[k] = int(v.split()[0]) * 1024
    return out


def client_cpu():
    s = resource.getrusage(resource.RUSAGE_SELF)
    c = resource.getrusage(resource.RUSAGE_CHILDREN)
    return s.ru_utime + s.ru_stime + c.ru_utime + c.ru_stime


class RssSampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.samples, self.stop = pid, 0, 0, threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                self.peak = max(self.peak, proc_mem(self.pid)["VmRSS"])
                self.samples += 1
            except (OSError, KeyError):
                return
            time.sleep(0.02)


class TechClient:
    """A WebSocket client for the relay: masked frames out (key 0), frames in."""

    def __init__(self, code):
        self.sock = socket.create_connection(RELAY)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.rfile = self.sock.makefile("rb", buffering=1 << 20)
        self.wlock = threading.Lock()
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: {RELAY[0]}:{RELAY[1]}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        status = self.rfile.readline()
        if b" 101 " not in status:
            raise RuntimeError(f"handshake refused: {status!r}")
        while self.rfile.readline() not in (b"\r\n", b""):
            pass
        self.send_text(json.dumps({"role": "tech", "code": code}).encode())
        op, first = self.recv()
        if op != 1 or json.loads(first) != {"status": "ok", "type": "peer"}:
            raise RuntimeError(f"unexpected first message: {first[:200]!r}")

    def send_frame(self, op, payload):
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | op, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | op, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | op, 0x80 | 127, n)
        with self.wlock:
            self.sock.sendall(head + b"\0\0\0\0" + payload)

    def send_text(self, payload):
        self.send_frame(1, payload)

    def read_exact(self, n):
        data = self.rfile.read(n)
        if len(data) != n:
            raise EOFError("connection closed")
        return data

    def recv(self):
        """One whole message: (opcode, payload); answers pings on the way."""
        parts, msg_op = [], None
        while True:
            b0, b1 = self.read_exact(2)
            op, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self.read_exact(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self.read_exact(8))[0]
            mask = self.read_exact(4) if b1 & 0x80 else None
            payload = self.read_exact(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            if op == 8:
                raise EOFError(f"closed by the relay: {payload!r}")
            if op == 9:
                self.send_frame(10, payload)
                continue
            if op == 10:
                continue
            if op != 0:
                msg_op = op
            parts.append(payload)
            if b0 & 0x80:
                return msg_op, b"".join(parts)

    def close(self):
        try:
            self.send_frame(8, struct.pack("!H", 1000))
        except OSError:
            pass
        self.sock.close()


def get_status():
    c = http.client.HTTPConnection(*CONSOLE, timeout=10)
    c.request("GET", "/api/status", headers={"Host": f"{CONSOLE[0]}:{CONSOLE[1]}"})
    body = c.getresponse().read()
    c.close()
    return json.loads(body)["status"]


class Agent:
    """A fresh quarnell-desk from a copy of the binary in `folder`, HOME = folder/home."""

    def __init__(self, binary, folder, display):
        self.home = os.path.join(folder, "home")
        os.makedirs(self.home)
        exe = os.path.join(folder, "quarnell-desk")
        shutil.copy2(binary, exe)
        env = dict(os.environ, HOME=self.home, DISPLAY=display, TMPDIR=folder)
        self.proc = subprocess.Popen([exe], cwd=folder, env=env, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(folder, "agent.err"), "wb"),
                                     start_new_session=True)
        self.proc.stdout.readline()
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("Code: ") or not line[6:].isdigit():
            raise RuntimeError(f"no code from quarnell-desk: {line!r}")
        self.code = line[6:]
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()
        for _ in range(100):  # console and relay listening
            try:
                get_status()
                socket.create_connection(RELAY).close()
                break
            except OSError:
                time.sleep(0.1)

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)  # the agent and its message box
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        except ProcessLookupError:
            pass


def make_messages(src, out, tid):
    """The recv direction's messages, each preceded by its length, made before timing."""
    size = os.path.getsize(src)
    with open(src, "rb") as f, open(out, "wb") as o:
        def put(b):
            o.write(struct.pack("!I", len(b)))
            o.write(b)
        put(json.dumps({"type": "file-begin", "id": tid, "name": os.path.basename(src),
                        "size": size}).encode())
        i = 0
        while block := f.read(CHUNK):
            put(b'{"type":"file-chunk","id":"%s","i":%d,"data":"' % (tid.encode(), i) +
                base64.b64encode(block) + b'"}')
            i += 1
        put(json.dumps({"type": "file-done", "id": tid}).encode())
    return i


def drain(client, stop):
    try:
        while not stop.is_set():
            client.recv()
    except (OSError, EOFError, ValueError):
        pass


def run_recv(agent, src, work, timeout):
    name = os.path.basename(src)
    size = os.path.getsize(src)
    msgs = os.path.join(work, "messages.bin")
    chunks = make_messages(src, msgs, "bench-recv")
    want = sha256_file(src)
    client = TechClient(agent.code)
    stop = threading.Event()
    threading.Thread(target=drain, args=(client, stop), daemon=True).start()
    time.sleep(0.5)
    rss_before = proc_mem(agent.pid)["VmRSS"]
    sampler = RssSampler(agent.pid)
    sampler.start()
    cpu0, ccpu0, t0 = proc_cpu(agent.pid), client_cpu(), time.monotonic()
    with open(msgs, "rb") as f:
        while head := f.read(4):
            client.send_text(f.read(struct.unpack("!I", head)[0]))
    t_sent = time.monotonic()
    done = f"File saved in Downloads/Quarnell: {name}"
    status = ""
    while status != done and time.monotonic() - t0 < timeout:
        status = get_status()
        if status.startswith(FAILED_STATUS):
            break
        if status != done:
            time.sleep(0.02)
    t1 = time.monotonic()
    cpu1, ccpu1 = proc_cpu(agent.pid), client_cpu()
    sampler.stop.set()
    sampler.join()
    time.sleep(1.0)
    mem = proc_mem(agent.pid)
    stop.set()
    client.close()
    os.remove(msgs)
    saved = os.path.join(agent.home, "Downloads", "Quarnell", name)
    got = sha256_file(saved) if os.path.exists(saved) else "missing"
    ok = status == done and got == want and os.path.getsize(saved) == size
    other = disturbed(agent, [name])
    if os.path.exists(saved):
        os.remove(saved)
    return dict(direction="recv", size=size, chunks=chunks, ok=ok, disturbed=other, status=status,
                sha256_match=got == want, wall_s=t1 - t0, send_s=t_sent - t0,
                mb_s=size / (t1 - t0) / 1e6, agent_cpu_s=cpu1 - cpu0, client_cpu_s=ccpu1 - ccpu0,
                rss_before=rss_before, rss_peak_sampled=sampler.peak, samples=sampler.samples,
                vmhwm=mem["VmHWM"], rss_after=mem["VmRSS"])


def run_send(agent, src, work, timeout, chunked=True):
    size = os.path.getsize(src)
    want = sha256_file(src)
    client = TechClient(agent.code)
    result = {}

    def receive():
        h, got, next_i, tid, begun = hashlib.sha256(), 0, 0, None, False
        bad = []
        try:
            while True:
                op, msg = client.recv()
                if op != 1:
                    continue  # JPEG frames
                cut = msg.find(b',"data":"')
                if cut > 0 and msg.endswith(b'"}') and msg.startswith(b'{"type":"file-'):
                    m = json.loads(msg[:cut] + b',"data":""}')
                    data = msg[cut + 9:-2]
                else:
                    m = json.loads(msg)
                    if not str(m.get("type", "")).startswith("file-"):
                        continue
                    data = m.get("data", "").encode()
                if set(m) != FILE_KEYS:
                    bad.append(f"keys {sorted(m)}")
                if m["type"] == "file-begin":
                    begun, tid = True, m["id"]
                    result.update(name=m["name"], announced=m["size"], t_begin=time.monotonic())
                elif m["type"] == "file-chunk":
                    if not begun or m["id"] != tid or m["i"] != next_i:
                        bad.append(f"chunk {m['i']} out of order")
                    block = base64.b64decode(data, validate=True)
                    h.update(block)
                    got += len(block)
                    next_i += 1
                elif m["type"] == "file-done":
                    if m["id"] != tid:
                        bad.append("file-done of another id")
                    result.update(t_done=time.monotonic(), got=got, chunks=next_i,
                                  sha256=h.hexdigest(), bad=bad)
                    return
        except (OSError, EOFError, ValueError, KeyError) as e:
            result.update(error=repr(e), got=got, bad=bad)

    rx = threading.Thread(target=receive, daemon=True)
    rx.start()
    time.sleep(0.5)
    rss_before = proc_mem(agent.pid)["VmRSS"]
    sampler = RssSampler(agent.pid)
    sampler.start()
    cpu0, ccpu0, t0 = proc_cpu(agent.pid), client_cpu(), time.monotonic()
    # Chunked, or with curl's default Content-Length framing as a browser sends (send-cl).
    framing = ["-H", "Transfer-Encoding: chunked"] if chunked else []
    curl = subprocess.run(["curl", "-sS", "--max-time", str(timeout), *framing,
                           "-F", f"file=@{src}", f"http://{CONSOLE[0]}:{CONSOLE[1]}/api/send-file"],
                          capture_output=True)
    t_reply = time.monotonic()
    # Without a reply the file is not coming; a few seconds show whether anything else does.
    rx.join(timeout=max(1.0, timeout - (t_reply - t0)) if curl.returncode == 0 else 5.0)
    t1 = max(t_reply, result.get("t_done", time.monotonic()))
    cpu1, ccpu1 = proc_cpu(agent.pid), client_cpu()
    sampler.stop.set()
    sampler.join()
    time.sleep(1.0)
    mem = proc_mem(agent.pid)
    client.close()
    other = disturbed(agent, [])
    reply = curl.stdout.decode(errors="replace")
    ok = (reply == '{"status":"File sent to support."}\n' and result.get("sha256") == want
          and result.get("got") == size and result.get("announced") == size
          and not result.get("bad") and "error" not in result)
    return dict(direction="send" if chunked else "send-cl", size=size,
                chunks=result.get("chunks"), ok=ok, disturbed=other,
                reply=reply.strip() or curl.stderr.decode(errors="replace").strip(),
                sha256_match=result.get("sha256") == want, problems=result.get("bad"),
                error=result.get("error"), wall_s=t1 - t0, reply_s=t_reply - t0,
                upload_s=result.get("t_begin", t1) - t0,
                mb_s=size / (t1 - t0) / 1e6, agent_cpu_s=cpu1 - cpu0,
                client_cpu_s=ccpu1 - ccpu0, rss_before=rss_before,
                rss_peak_sampled=sampler.peak, samples=sampler.samples, vmhwm=mem["VmHWM"],
                rss_after=mem["VmRSS"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", required=True, help="quarnell-desk to measure")
    ap.add_argument("--work", required=True, help="folder for copies, HOME and messages")
    ap.add_argument("--timeout", type=float, default=900)
    ap.add_argument("--json-out", help="append each run's figures as one JSON line")
    ap.add_argument("runs", nargs="+", metavar="recv:FILE|send:FILE|send-cl:FILE")
    args = ap.parse_args()
    xvfb, display = start_xvfb()
    failed = False
    try:
        for n, run_arg in enumerate(args.runs):
            direction, src = run_arg.split(":", 1)
            if not wait_for_ports():
                sys.exit("ports 8765/8770 stayed in use by another agent or a browser test")
            folder = tempfile.mkdtemp(prefix=f"run{n}-", dir=args.work)
            agent = Agent(args.binary, folder, display)
            try:
                fn = {"recv": run_recv, "send": run_send,
                      "send-cl": lambda *a: run_send(*a, chunked=False)}[direction]
                r = fn(agent, os.path.abspath(src), folder, args.timeout)
            finally:
                agent.stop()
                shutil.rmtree(folder, ignore_errors=True)
            failed |= not r["ok"]
            print(" ".join(f"{k}={v:.3f}" if isinstance(v, float) else f"{k}={v}"
                           for k, v in r.items()), flush=True)
            if args.json_out:
                with open(args.json_out, "a") as f:
                    f.write(json.dumps(r) + "\n")
    finally:
        xvfb.terminate()
        xvfb.wait()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
