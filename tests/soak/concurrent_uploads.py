#!/usr/bin/python3
"""Many uploads through the console at once while the session streams to a technician. Each
upload must either end "File sent to support." with exactly its bytes at the technician, or
report "File was not sent. Keep the app open and try again."; frames go on meanwhile; afterwards
the program holds no temporary file, open or on disk. A few uploads are larger than the 32 MiB
that an upload keeps in memory, so their data goes through temporary files. A second round has
Stop pressed while the uploads run: the same rules hold for those cut off.

Usage: concurrent_uploads.py [--short] BUILD_DIR
"""
import asyncio
import concurrent.futures
import os
import random
import time

from desklib import Desk, Viewer, enter_private_network, start_xvfb
from soaklib import build_dir, check, figure, seconds_arg

UPLOADS = 100
LARGE = seconds_arg(1, 3)  # uploads of 34 MB, past the in-memory part
SMALL_MAX = seconds_arg(300_000, 1_500_000)
SENT = "File sent to support."
NOT_SENT = "File was not sent. Keep the app open and try again."


async def upload_all(desk, viewer, files, stop_after=None):
    """Uploads every file at once; with stop_after, Stop is pressed that many seconds in.
    Returns the names reported sent, the time taken and the frames seen meanwhile."""
    open_before = set(desk.open_files())
    frames_before = viewer.frames
    started = time.monotonic()
    loop = asyncio.get_running_loop()
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(files)) as pool:
        uploads = [loop.run_in_executor(pool, desk.upload, name, data) for name, data in files.items()]
        if stop_after is not None:
            await asyncio.sleep(stop_after)
            await loop.run_in_executor(pool, desk.request, "POST", "/api/stop")
        replies = await asyncio.gather(*uploads)
    took = time.monotonic() - started
    frames_during = viewer.frames - frames_before

    sent = [name for name, reply in zip(files, replies) if reply == SENT]
    odd = [(name, reply) for name, reply in zip(files, replies) if reply not in (SENT, NOT_SENT)]
    check(not odd, f"unexpected replies: {odd[:3]}")
    check(await viewer.wait_for(lambda: all(n in viewer.files for n in sent), 30),
          f"{sum(n not in viewer.files for n in sent)} files reported sent never arrived whole")
    for name in sent:
        check(viewer.files[name] == files[name], f"{name} arrived with other bytes")
    extra = set(files) & set(viewer.files) - set(sent)
    check(not extra, f"files arrived that were reported not sent: {sorted(extra)[:3]}")
    await asyncio.sleep(0.5)
    left_open = sorted(set(desk.open_files()) - open_before)
    left_on_disk = os.listdir(desk.tmp)
    check(not left_open, f"the program still holds files open: {left_open[:3]}")
    check(not left_on_disk, f"temporary files left: {left_on_disk[:3]}")
    return sent, took, frames_during


def make_files(rng, prefix):
    files = {}
    for i in range(UPLOADS):
        size = 34_000_000 if i < LARGE else rng.choice([0, 1, 196_608, 196_609, rng.randrange(SMALL_MAX)])
        files[f"{prefix}-{i:03d}.bin"] = rng.randbytes(size)
    return files


async def run(desk):
    viewer = await Viewer.join(desk.first_code)
    check(await viewer.wait_for(lambda: viewer.frames >= 2), "no frames")
    rng = random.Random(7)

    files = make_files(rng, "up")
    sent, took, frames_during = await upload_all(desk, viewer, files)
    # The screen stands still, so its frame goes out once a second: that many must get through
    # the files' traffic (with some slack for the resend's tick).
    check(frames_during >= int(took / 1.5),
          f"{frames_during} frames reached the technician in {took:.1f} s of uploads")

    # Stop pressed while they run: those not through yet must say so, the rest arrive whole.
    cut = make_files(rng, "cut")
    cut_sent, cut_took, _ = await upload_all(desk, viewer, cut, stop_after=0.3)
    check(len(cut_sent) < UPLOADS, "Stop during the uploads failed none of them")
    figure("concurrent_uploads", uploads=UPLOADS, large=LARGE, bytes=sum(len(d) for d in files.values()),
           took_s=took, sent=len(sent), not_sent=UPLOADS - len(sent), frames_during=frames_during,
           stopped_round_sent=len(cut_sent), stopped_round_not_sent=UPLOADS - len(cut_sent), temp_files_left=0)
    viewer.close()


def main():
    enter_private_network()
    build = build_dir()
    xvfb, display = start_xvfb()
    desk = None
    try:
        desk = Desk(build, display)
        asyncio.run(run(desk))
    finally:
        if desk:
            desk.stop()
        xvfb.terminate()
        xvfb.wait()
    print(f"ok: {UPLOADS} concurrent uploads, each sent whole or reported")


if __name__ == "__main__":
    main()
