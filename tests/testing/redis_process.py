"""redis-server as a child process for the tests that run relays as a cluster: on a loopback
port, with nothing written to disk (no snapshots, no append-only file), its output in a file of
its own folder, and looked at with redis-cli. It can be killed and started again on the same
port, as an operator's restart (or a crash) would do it."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from proc_files import terminate

REDIS_SERVER = shutil.which("redis-server", path="/usr/bin:/usr/sbin") or \
    shutil.which("redis-server")
REDIS_CLI = shutil.which("redis-cli", path="/usr/bin") or shutil.which("redis-cli")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisProcess:
    def __init__(self, port=None, start=True):
        self.port = port or free_port()
        self.folder = tempfile.mkdtemp(prefix="qd-redis-")
        self.process = None
        if start:
            self.start()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def start(self, timeout=10):
        """Starts the server (again) on its port and waits until it answers PING."""
        with open(os.path.join(self.folder, "redis.log"), "ab") as log:
            self.process = subprocess.Popen(
                [REDIS_SERVER, "--port", str(self.port), "--bind", "127.0.0.1",
                 "--save", "", "--appendonly", "no", "--dir", self.folder,
                 "--daemonize", "no", "--loglevel", "warning"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + timeout
        while not self.answers():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"redis-server on port {self.port} did not start\n"
                                   + self.log())
            time.sleep(0.02)

    def answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as sock:
                sock.sendall(b"PING\r\n")
                return sock.recv(16).startswith(b"+PONG")
        except OSError:
            return False

    def cli(self, *args):
        """redis-cli's output for one command, as lines (raw form: a nil reply is an empty line)."""
        result = subprocess.run([REDIS_CLI, "-h", "127.0.0.1", "-p", str(self.port), *args],
                                capture_output=True, text=True, timeout=10, check=True)
        return result.stdout.splitlines()

    def keys(self, pattern):
        return sorted(self.cli("--scan", "--pattern", pattern))

    def get(self, key):
        """The key's value, or None when it does not exist."""
        if self.cli("EXISTS", key) != ["1"]:
            return None
        (value,) = self.cli("GET", key)
        return value

    def pttl(self, key):
        """Milliseconds left: -1 with no expiry, -2 when the key does not exist."""
        return int(self.cli("PTTL", key)[0])

    def delete(self, pattern):
        for key in self.keys(pattern):
            self.cli("DEL", key)

    def kill(self):
        """SIGKILL, as a crash would end it: no goodbye to its clients."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def log(self):
        try:
            with open(os.path.join(self.folder, "redis.log"), "rb") as f:
                return f.read()[-3000:].decode(errors="replace")
        except OSError:
            return ""

    def stop(self):
        if self.process is not None:
            terminate(self.process, timeout=10)
        shutil.rmtree(self.folder, ignore_errors=True)
