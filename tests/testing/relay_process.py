"""quarnell-relay as a child process, for the Python tests and suites that drive it from outside:
started on a loopback address (by default a port the system picks), its output drained so it
never blocks (the event log on standard error is kept, the latest lines first to go), its
memory, CPU and sockets read from /proc, and stopped with SIGTERM."""

import collections
import os
import queue
import re
import subprocess
import threading
import time

from proc_files import descriptor_targets, terminate


class RelayProcess:
    def __init__(self, build_dir, listen="127.0.0.1:0", args=(), log_lines=20000):
        exe = os.path.join(build_dir, "quarnell-relay")
        self.process = subprocess.Popen([exe, "--listen", listen, *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.pid = self.process.pid
        lines = queue.Queue()
        self.log = collections.deque(maxlen=log_lines)
        self.log_lock = threading.Lock()

        def drain():
            for line in self.process.stdout:
                lines.put(line)

        def drain_log():
            for line in self.process.stderr:
                with self.log_lock:
                    self.log.append(line.decode("utf-8", "replace").rstrip("\n"))

        self.drainer = threading.Thread(target=drain, daemon=True)
        self.drainer.start()
        self.log_drainer = threading.Thread(target=drain_log, daemon=True)
        self.log_drainer.start()
        # A relay that exits before it listens (a usage error) fails the start at once, with
        # the end of its standard error.
        deadline = time.monotonic() + 15
        while True:
            try:
                first = lines.get(timeout=0.05)
                break
            except queue.Empty:
                pass
            if self.process.poll() is not None:
                self.drainer.join(2)
                self.log_drainer.join(2)
                if not lines.empty():
                    first = lines.get()
                    break
                self._abandon()
                raise RuntimeError(f"quarnell-relay {' '.join(args)} exited with status "
                                   f"{self.process.returncode} before it listened:\n"
                                   + "\n".join(self.log_lines()[-20:]))
            if time.monotonic() > deadline:
                self._abandon()
                raise RuntimeError("quarnell-relay printed nothing within 15 s")
        match = re.fullmatch(rb"quarnell-relay listening on ([0-9.]+|\[[0-9a-f:]+\]):(\d+)\n", first)
        if not match:
            self._abandon()
            raise RuntimeError(f"unexpected first line from quarnell-relay: {first!r}")
        self.host = match.group(1).decode()
        self.port = int(match.group(2))

    def _abandon(self):
        """Ends a start that went wrong, leaving no process or pipe behind."""
        self.process.kill()
        self.process.wait()
        self.drainer.join(2)
        self.log_drainer.join(2)
        self.process.stdout.close()
        self.process.stderr.close()

    def uri(self, path="/"):
        return f"ws://127.0.0.1:{self.port}{path}"

    def log_lines(self):
        with self.log_lock:
            return list(self.log)

    def wait_for_log(self, predicate, timeout=10):
        """The log lines once one of them satisfies `predicate`; AssertionError after `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.log_lines()
            if any(predicate(line) for line in lines):
                return lines
            if time.monotonic() > deadline:
                raise AssertionError("no such log line; the log:\n" + "\n".join(lines[-50:]))
            time.sleep(0.02)

    def status_kib(self, field):
        """A memory figure of /proc/PID/status in KiB: VmRSS (now) or VmHWM (at the peak)."""
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise AssertionError(f"no {field} in /proc/{self.pid}/status")

    def rss_mb(self):
        return self.status_kib("VmRSS") / 1024.0

    def hwm_mb(self):
        return self.status_kib("VmHWM") / 1024.0

    def threads(self):
        return self.status_kib("Threads")

    def cpu_s(self):
        """User and system CPU seconds so far."""
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def open_sockets(self):
        return sum(1 for t in descriptor_targets(self.pid) if t.startswith("socket:"))

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        """SIGTERM; returns the exit status (None when it had to be killed)."""
        status = terminate(self.process, timeout=10)
        self.drainer.join(5)
        self.log_drainer.join(5)
        self.process.stdout.close()
        self.process.stderr.close()
        return status
