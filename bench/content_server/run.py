#!/usr/bin/env python3
"""Content server benchmark: concurrent downloads from two server programs side by side.

Serves one folder of pack archives (by default the sample packs, zipped from
server_assets/source, plus one large archive of BENCH_LARGE_MIB MiB, default 64) with
each server program in turn, and runs BENCH_CLIENTS (default 30) clients at once, each
downloading every archive BENCH_ROUNDS times (default 3) over its own connections,
each client from a loopback address of its own (127.0.1.N), as a class's machines.
Each program is run BENCH_RUNS times (default 3), alternately. It prints, per program,
the median wall time, throughput, failed downloads, and the server's peak threads and
resident memory (sampled from /proc).

Usage: bench/content_server/run.py SERVER [BASELINE_SERVER]
  e.g. bench/content_server/run.py build/bin/brimble-content-server /tmp/old/brimble-content-server
"""
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from pathlib import Path

CLIENTS = int(os.environ.get("BENCH_CLIENTS", "30"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
RUNS = int(os.environ.get("BENCH_RUNS", "3"))
LARGE_MIB = int(os.environ.get("BENCH_LARGE_MIB", "64"))
PREFIX = "/resource/brimbleeduction/assets/upload/"


def make_packs(folder: Path) -> dict:
    source = Path(__file__).resolve().parents[2] / "server_assets" / "source"
    upload = folder / "upload"
    upload.mkdir(parents=True)
    for pack in sorted(p for p in source.iterdir() if p.is_dir()):
        with zipfile.ZipFile(upload / f"{pack.name}-1.zip", "w", zipfile.ZIP_DEFLATED) as archive:
            for file in sorted(pack.rglob("*")):
                if file.is_file():
                    archive.write(file, file.relative_to(source))
    if LARGE_MIB:
        with open(upload / "large-1.zip", "wb") as large:
            large.write(os.urandom(LARGE_MIB * 1024 * 1024))
    (upload / "manifest.json").write_text('{"packs":{}}')
    return {f.name: f.stat().st_size for f in upload.iterdir()}


def download(port: int, name: str, size: int, source: str) -> bool:
    with socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0)) as sock:
        sock.sendall(f"GET {PREFIX}{name} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
        received = 0
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(65536)
            if not chunk:
                return False
            head += chunk
        end = head.index(b"\r\n\r\n") + 4
        if not head.startswith(b"HTTP/1.1 200 "):
            return False
        received = len(head) - end
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            received += len(chunk)
        return received == size


def sample(pid: int, peaks: dict, stop: threading.Event) -> None:
    while not stop.is_set():
        try:
            status = Path(f"/proc/{pid}/status").read_text()
            threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
            rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
            peaks["threads"] = max(peaks.get("threads", 0), threads)
            peaks["rss_kib"] = max(peaks.get("rss_kib", 0), rss)
        except (OSError, AttributeError):
            pass
        stop.wait(0.02)


def run_once(program: str, root: Path, files: dict) -> dict:
    server = subprocess.Popen([program, "--root", str(root / "upload"), "--port", "0",
                               "--tokens", str(root / "tokens.jsonl")],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(re.search(r":(\d+)$", server.stdout.readline().strip()).group(1))
        peaks: dict = {}
        stop = threading.Event()
        sampler = threading.Thread(target=sample, args=(server.pid, peaks, stop))
        sampler.start()
        failures = []
        names = sorted(n for n in files if n.endswith(".zip"))

        def client(source: str) -> None:
            for _ in range(ROUNDS):
                for name in names:
                    if not download(port, name, files[name], source):
                        failures.append(name)

        clients = [threading.Thread(target=client, args=(f"127.0.1.{i + 1}",)) for i in range(CLIENTS)]
        start = time.monotonic()
        for thread in clients:
            thread.start()
        for thread in clients:
            thread.join()
        wall = time.monotonic() - start
        stop.set()
        sampler.join()
        total = CLIENTS * ROUNDS * sum(files[n] for n in names)
        return {"wall": wall, "mib_s": total / wall / 1048576, "failed": len(failures), **peaks}
    finally:
        server.terminate()
        server.wait()


def main() -> None:
    programs = sys.argv[1:]
    if not programs:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        files = make_packs(root)
        results = {program: [] for program in programs}
        for _ in range(RUNS):
            for program in programs:
                results[program].append(run_once(program, root, files))
        downloads = CLIENTS * ROUNDS * sum(1 for n in files if n.endswith(".zip"))
        print(f"{CLIENTS} clients at once, {downloads} downloads per run, {RUNS} runs each")
        for program, runs in results.items():
            print(f"{program}: median {statistics.median(r['wall'] for r in runs):.2f} s, "
                  f"{statistics.median(r['mib_s'] for r in runs):.0f} MiB/s, "
                  f"failed {sum(r['failed'] for r in runs)}, "
                  f"peak threads {max(r.get('threads', 0) for r in runs)}, "
                  f"peak RSS {max(r.get('rss_kib', 0) for r in runs) / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
