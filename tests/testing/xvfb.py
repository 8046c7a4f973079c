"""A private X server for the Python tests and benchmarks that run quarnell-desk: an Xvfb on a
display number it picks itself (-displayfd), so that runs side by side never collide."""

import os
import subprocess


def start_xvfb(geometry="1024x768x24"):
    """Starts Xvfb and waits until it is ready; returns (process, display name such as ":3")."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", geometry,
                             "-nolisten", "tcp"], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_fd, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(read_fd)
    return xvfb, ":" + number.decode().strip()
