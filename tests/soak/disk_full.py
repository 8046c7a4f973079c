#!/usr/bin/python3
"""A disk that fills while a file is received: HOME is a 1 MiB tmpfs (in a mount namespace of
the test's own). The technician sends files larger than the space left:

- as one chunk: the write fails, the status text is "Could not save the file." and stays so
  (the "file-done" that follows finds no transfer);
- in the viewer's chunks of 196,608 bytes: the chunk that fails ends the transfer with "Could not
  save the file.", and the chunks after it find no transfer ("File transfer stopped. Send it
  again.").

Either way no partial file is left in Downloads/Quarnell, the code stays, frames keep coming,
and a small file sent next is saved whole. Then the disk's inodes run out (it has 16): a
"file-begin" cannot create its file and gets "Could not save the file.". Last, TMPDIR (another
1 MiB tmpfs) fills while an upload of 36 MB spills past the 32 MiB kept in memory: the upload is
answered "Choose a file first.", nothing of it reaches the technician, no temporary file stays.

Usage: disk_full.py [--short] BUILD_DIR
"""
import asyncio
import os
import subprocess
import tempfile
import time

from desklib import Desk, Viewer, enter_private_network, start_xvfb
from soaklib import build_dir, check, figure

DISK = 1 << 20
INODES = 16
SPILL_UPLOAD = 36_000_000  # 32 MiB in memory, the rest (2.4 MB) into a 1 MiB temporary folder
COULD_NOT_SAVE = "Could not save the file."
STOPPED = "File transfer stopped. Send it again."


def poll_status(desk, want, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        s = desk.status()
        if s["status"] == want:
            return s
        time.sleep(0.05)
    return desk.status()


async def run(desk):
    folder = os.path.join(desk.home, "Downloads", "Quarnell")
    code = desk.first_code
    viewer = await Viewer.join(code)
    check(await viewer.wait_for(lambda: viewer.frames >= 2), "no frames")
    results = {}

    for way, chunk, size, final in (("one_chunk", 4 << 20, 2 << 20, COULD_NOT_SAVE),
                                    ("viewer_chunks", 196_608, 3 << 20, STOPPED)):
        await viewer.send_file(f"full-{way.replace('_', '-')}", f"{way}.bin", os.urandom(size), chunk)
        s = poll_status(desk, final)
        check(s["status"] == final, f"{way}: status {s['status']!r}, expected {final!r}")
        check(s["code"] == code, f"{way}: the code changed to {s['code']}")
        await asyncio.sleep(0.3)
        check(desk.status()["status"] == final, f"{way}: the status moved on to {desk.status()['status']!r}")
        left = os.listdir(folder)
        check(left == [], f"{way}: partial files left: {left}")
        results[f"{way}_bytes"] = size

    frames = viewer.frames
    check(await viewer.wait_for(lambda: viewer.frames >= frames + 5), "frames stopped after the disk filled")
    small = os.urandom(100_000)
    await viewer.send_file("after-full", "after.bin", small)
    s = poll_status(desk, "File saved in Downloads/Quarnell: after.bin")
    check(s["status"] == "File saved in Downloads/Quarnell: after.bin", f"small file after: {s['status']!r}")
    with open(os.path.join(folder, "after.bin"), "rb") as f:
        check(f.read() == small, "the small file was not saved whole")
    check(sorted(os.listdir(folder)) == ["after.bin"], f"files: {os.listdir(folder)}")

    # No inode left: the file cannot even be created.
    filler = 0
    try:
        while True:
            open(os.path.join(desk.home, f"filler-{filler}"), "w").close()
            filler += 1
    except OSError:
        pass
    # Only the "file-begin": a chunk after it would find no transfer and change the text.
    await viewer.ws.send_json({"type": "file-begin", "id": "no-inode", "name": "no-inode.bin", "size": 1000})
    s = poll_status(desk, COULD_NOT_SAVE)
    check(s["status"] == COULD_NOT_SAVE, f"no inode: status {s['status']!r}")
    check(sorted(os.listdir(folder)) == ["after.bin"], f"no inode: files {os.listdir(folder)}")

    # The temporary folder fills while an upload spills past its in-memory part: the upload is
    # refused as unreadable ("Choose a file first."), nothing reaches the technician, and no
    # temporary file is left.
    reply = await asyncio.get_running_loop().run_in_executor(None, desk.upload, "spill.bin",
                                                             os.urandom(SPILL_UPLOAD))
    check(reply == "Choose a file first.", f"upload into a full temporary folder: {reply!r}")
    check(os.listdir(desk.tmp) == [], f"temporary files left: {os.listdir(desk.tmp)}")
    await asyncio.sleep(0.3)
    check("spill.bin" not in viewer.files and not viewer.partial, "a refused upload reached the technician")
    frames = viewer.frames
    check(await viewer.wait_for(lambda: viewer.frames >= frames + 3), "frames stopped after the refused upload")
    viewer.close()
    figure("disk_full", disk_bytes=DISK, **results, no_inode_refused=1, temp_disk_bytes=DISK,
           spilled_upload_bytes=SPILL_UPLOAD, partial_files_left=0, frames_during=viewer.frames)


def main():
    enter_private_network(mount=True)
    build = build_dir()
    home = tempfile.mkdtemp(prefix="qd-soak-home-")
    tmp = tempfile.mkdtemp(prefix="qd-soak-tmp-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK},nr_inodes={INODES},mode=0755", "tmpfs", home],
                   check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK},mode=1777", "tmpfs", tmp], check=True)
    xvfb, display = start_xvfb()
    desk = None
    try:
        desk = Desk(build, display, home=home, tmp=tmp)
        asyncio.run(run(desk))
    finally:
        if desk:
            desk.stop()
        for folder in (home, tmp):
            subprocess.run(["umount", folder])
            os.rmdir(folder)
        xvfb.terminate()
        xvfb.wait()
    print("ok: a full disk gave the failure text, left no partial file, and the session went on")


if __name__ == "__main__":
    main()
