"""What a child process holds open, read from /proc, and how the test suites end one."""

import os
import signal
import subprocess


def descriptor_targets(pid):
    """Where each of the process's open descriptors points ("socket:[N]", a path, ...)."""
    targets = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass  # closed meanwhile
    return targets


def tcp_sockets(pid):
    """The process's IPv4 TCP sockets as (local "ADDR:PORT", remote "ADDR:PORT", state) in the
    hex form of /proc/net/tcp."""
    inodes = {t[8:-1] for t in descriptor_targets(pid) if t.startswith("socket:[")}
    found = []
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[9] in inodes:
                found.append((fields[1], fields[2], fields[3]))
    return found


def terminate(process, timeout=5):
    """SIGTERM, then SIGKILL if it has not ended within `timeout` s; returns its exit status
    (None when it had to be killed)."""
    if process.poll() is not None:
        return process.returncode
    process.send_signal(signal.SIGTERM)
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None
