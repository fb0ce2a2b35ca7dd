#!/usr/bin/env python3
"""Server memory benchmark: stalled downloads and a flood of registrations at once.

Serves one large archive (BENCH_ARCHIVE_MIB MiB, default 64) with each server program in
turn. BENCH_STALLED clients (default 200, each from a loopback address of its own,
127.0.2.N and up) ask for the archive and then read nothing, while BENCH_ADDRESSES
further addresses (default 400, 127.0.10.N and up) each send BENCH_REGISTRATIONS
registrations (default 10, the server's burst) of the largest record the server takes
(a 1024-character token and 256-character fields, all of them characters that the
tokens file stores escaped; BENCH_TYPICAL=1: a machine's usual registration instead),
BENCH_WORKERS (default 32) at a time. Each program is run
BENCH_RUNS times (default 3), alternately.

It prints, per program: the peak and the final resident memory (sampled from /proc;
the final one a few seconds after the registrations, the downloads still stalled;
goal: the peak under 64 MiB), the resident memory once the clients have gone (after
the server's idle threads have ended, or 30 s), the registrations answered 200 and otherwise, the bytes
the server wrote per registration answered 200 (its write calls, /proc/PID/io wchar,
less the log), the tokens file's size at the end, and whether a
machine registered before the flood is still in the file.

Usage: bench/server_memory/run.py SERVER [BASELINE_SERVER]
  e.g. bench/server_memory/run.py build/bin/brimble-content-server /tmp/old/brimble-content-server
"""
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ARCHIVE_MIB = int(os.environ.get("BENCH_ARCHIVE_MIB", "64"))
STALLED = int(os.environ.get("BENCH_STALLED", "200"))
ADDRESSES = int(os.environ.get("BENCH_ADDRESSES", "400"))
REGISTRATIONS = int(os.environ.get("BENCH_REGISTRATIONS", "10"))
WORKERS = int(os.environ.get("BENCH_WORKERS", "32"))
RUNS = int(os.environ.get("BENCH_RUNS", "3"))
TYPICAL = os.environ.get("BENCH_TYPICAL", "0") == "1"
GOAL_MIB = 64
PREFIX = "/resource/brimbleeduction/assets/upload/"
SAVE_TOKEN = "/resource/brimbleeduction/api/save_fcm_token.php"


def address(base: int, i: int) -> str:
    """The i-th loopback address of a group: 127.BASE.0.2 and up, 250 to a group."""
    return f"127.{base + i // 250}.0.{2 + i % 250}"


def sample(pid: int, peaks: dict, stop: threading.Event) -> None:
    while not stop.is_set():
        try:
            status = Path(f"/proc/{pid}/status").read_text()
            rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
            peaks["rss_kib"] = max(peaks.get("rss_kib", 0), rss)
            peaks["now_kib"] = rss
        except (OSError, AttributeError):
            pass
        stop.wait(0.02)


def status_field(pid: int, name: str) -> int:
    return int(re.search(name + r":\s+(\d+)", Path(f"/proc/{pid}/status").read_text()).group(1))


def rss(pid: int) -> int:
    return status_field(pid, "VmRSS")


def threads(pid: int) -> int:
    return status_field(pid, "Threads")


def written(pid: int) -> int:
    return int(re.search(r"wchar:\s+(\d+)", Path(f"/proc/{pid}/io").read_text()).group(1))


def post(port: int, source: str, body: bytes) -> int:
    """Sends one registration; returns the answer's status."""
    with socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0)) as sock:
        sock.sendall(f"POST {SAVE_TOKEN} HTTP/1.1\r\nHost: bench\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\n"
                     f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        received = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            received += chunk
    match = re.match(rb"HTTP/1\.1 (\d+) ", received)
    return int(match.group(1)) if match else 0


def registration(tag: str) -> bytes:
    if TYPICAL:
        return urllib.parse.urlencode({
            "fcm_token": f"{tag}-" + "x" * 22, "device_name": "Classroom PC 12", "platform": "linux",
            "phone_no": f"device_{tag}", "user_name": ""}).encode()
    # Control characters are stored as \u00XX: the largest record a registration makes.
    fat = "\x01" * 256
    return urllib.parse.urlencode({
        "fcm_token": (tag + "-" + "\x01" * 1024)[:1024], "device_name": fat, "platform": fat,
        "phone_no": fat, "user_name": fat}).encode()


def stall(port: int, source: str, name: str) -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    sock.sendall(f"GET {PREFIX}{name} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
    return sock


def run_once(program: str, root: Path, run: int) -> dict:
    tokens = root / f"tokens-{run}.jsonl"
    log = root / f"server-{run}.log"
    with open(log, "wb") as log_file:
        server = subprocess.Popen([program, "--root", str(root / "upload"), "--port", "0",
                                   "--tokens", str(tokens), "--notices", str(root / f"notices-{run}.json")],
                                  stdout=subprocess.PIPE, stderr=log_file, text=True)
    stalled = []
    try:
        port = int(re.search(r":(\d+)$", server.stdout.readline().strip()).group(1))
        peaks: dict = {}
        stop = threading.Event()
        sampler = threading.Thread(target=sample, args=(server.pid, peaks, stop))
        sampler.start()
        # A machine of the school, registered before the flood.
        status = post(port, "127.0.0.1", b"fcm_token=the-school-machine&device_name=Room+4&platform=linux")
        assert status == 200, status
        for i in range(STALLED):
            stalled.append(stall(port, address(2, i), "large-1.zip"))
        time.sleep(1)  # the stalled answers fill their socket buffers

        log_before = log.stat().st_size
        written_before = written(server.pid)
        jobs = [(address(10, a), registration(f"a{a}-r{r}")) for r in range(REGISTRATIONS) for a in range(ADDRESSES)]
        start = time.monotonic()
        with ThreadPoolExecutor(WORKERS) as pool:
            answers = list(pool.map(lambda job: post(port, *job), jobs))
        wall = time.monotonic() - start
        time.sleep(0.5)  # the last log lines
        ok = answers.count(200)
        # (Answers go out through send(), which wchar does not count; the log does.)
        by_state = written(server.pid) - written_before - (log.stat().st_size - log_before)
        time.sleep(3)
        final = peaks.get("now_kib", 0)
        stop.set()
        sampler.join()
        # Once the load has gone: the clients close, and the server's idle threads end.
        for sock in stalled:
            sock.close()
        stalled.clear()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and threads(server.pid) > 2:
            time.sleep(0.2)
        time.sleep(1)
        after = rss(server.pid)
        kept = set()  # the latest line of a token counts
        for line in tokens.read_bytes().splitlines():
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if record.get("fcm_token"):
                kept.add(record["fcm_token"])
            elif record.get("removed_token"):
                kept.discard(record["removed_token"])
        return {"peak_kib": peaks.get("rss_kib", 0), "final_kib": final, "after_kib": after, "ok": ok, "refused": len(answers) - ok,
                "per_registration": by_state / max(ok, 1), "file": tokens.stat().st_size, "wall": wall,
                "school_kept": "the-school-machine" in kept}
    finally:
        for sock in stalled:
            sock.close()
        server.terminate()
        server.wait()


def size_text(size: float) -> str:
    return f"{size:.0f} B" if size < 10 * 1024 else f"{size / 1024:.1f} KiB"


def main() -> None:
    programs = sys.argv[1:]
    if not programs:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        (root / "upload").mkdir()
        with open(root / "upload" / "large-1.zip", "wb") as large:
            large.write(os.urandom(ARCHIVE_MIB * 1024 * 1024))
        (root / "upload" / "manifest.json").write_text('{"packs":{}}')
        results = {program: [] for program in programs}
        for run in range(RUNS):
            for index, program in enumerate(programs):
                results[program].append(run_once(program, root, run * len(programs) + index))
        print(f"{STALLED} stalled downloads of a {ARCHIVE_MIB} MiB archive, {ADDRESSES * REGISTRATIONS} "
              f"registrations from {ADDRESSES} addresses, {RUNS} runs each; goal: peak RSS under {GOAL_MIB} MiB")
        for program, runs in results.items():
            peak = max(r["peak_kib"] for r in runs) / 1024
            print(f"{program}: peak RSS {peak:.0f} MiB ({'within' if peak < GOAL_MIB else 'past'} the goal), "
                  f"final RSS {statistics.median(r['final_kib'] for r in runs) / 1024:.0f} MiB, "
                  f"after the load {statistics.median(r['after_kib'] for r in runs) / 1024:.0f} MiB, "
                  f"registrations {statistics.median(r['ok'] for r in runs):.0f} ok / "
                  f"{statistics.median(r['refused'] for r in runs):.0f} refused in "
                  f"{statistics.median(r['wall'] for r in runs):.1f} s, "
                  f"{size_text(statistics.median(r['per_registration'] for r in runs))} written per registration, "
                  f"tokens file {max(r['file'] for r in runs) / 1048576:.2f} MiB, "
                  f"the school's machine kept in {sum(r['school_kept'] for r in runs)} of {len(runs)} runs")


if __name__ == "__main__":
    main()
