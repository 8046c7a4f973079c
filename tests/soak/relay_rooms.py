#!/usr/bin/python3
"""Many rooms streaming at once: each of ROOMS customers sends 100 KB binary frames five times a
second to its technician for the whole window. relay_load checks every message that arrives
(whole, of the right type, in order, from its own room) and measures the relay's CPU and memory;
here every room must have delivered, with no error, and at no less than half the offered pace.

Usage: relay_rooms.py [--short] BUILD_DIR
"""
import os
import re
import subprocess
import sys

from soaklib import RelayProcess, build_dir, check, figure, seconds_arg

ROOMS = seconds_arg(200, 1000)
WINDOW = seconds_arg(10, 60)
SIZE = 100_000
RATE = 5


def main():
    build = build_dir()
    relay = RelayProcess(build)
    try:
        idle = relay.rss_mb()
        out = subprocess.run(
            [os.path.join(build, "bench", "relay_load"), "--target", "ws", "--connect", f"127.0.0.1:{relay.port}",
             "--server-pid", str(relay.pid), "--rooms", str(ROOMS), "--size", str(SIZE), "--rate", str(RATE),
             "--warmup", "2", "--duration", str(WINDOW), "--label", "soak"],
            capture_output=True, text=True, timeout=WINDOW + 180)
        sys.stderr.write(out.stderr)
        f = dict(re.findall(r"(\w+)=(\S+)", out.stdout))
        check(f, f"relay_load printed nothing (exit {out.returncode})")
        figure("relay_rooms", rooms=ROOMS, window_s=float(f["window_s"]), msgs=f["delivered"],
               msg_s=float(f["msg_s"]), offered_msg_s=float(f["offered_msg_s"]), mb_s=float(f["mb_s"]),
               p50_ms=float(f["p50_ms"]), p99_ms=float(f["p99_ms"]), max_ms=float(f["max_ms"]),
               relay_cores=float(f["srv_cores"]), relay_cpu_s_per_gb=float(f["srv_cpu_per_gb"]),
               idle_rss_mb=idle, rss_mb=float(f["srv_rss_end_mb"]), hwm_mb=float(f["srv_hwm_mb"]),
               generator_cores=float(f["gen_cpu_per_gb"]) * float(f["mb_s"]) / 1000, errors=f["errors"],
               load1=float(f["load1"]))
        check(out.returncode == 0 and f["errors"] == "0", f"relay_load found faults: {out.stderr.strip()}")
        check(int(f["rooms_flowing"]) == ROOMS, f"only {f['rooms_flowing']} of {ROOMS} rooms delivered")
        # The pace is the machine's as much as the relay's: on two shared cores the generator's
        # reading of 500 MB/s is the larger cost. Far behind would mean rooms held up.
        check(float(f["msg_s"]) >= 0.5 * float(f["offered_msg_s"]), "the rooms fell far behind their pace")
        check(relay.alive(), "the relay died")
    finally:
        relay.stop()
    print(f"ok: {ROOMS} rooms x {RATE}/s x {SIZE} bytes for {WINDOW} s")


if __name__ == "__main__":
    main()
