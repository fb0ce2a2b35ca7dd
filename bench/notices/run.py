#!/usr/bin/env python3
"""Notice streams benchmark: a thousand listening machines behind a few addresses.

Runs each server program in turn with BENCH_LISTENERS registered machines (default
1000) that open their notice streams from BENCH_ADDRESSES loopback addresses (default 4:
127.0.0.2 and up, as machines behind a few NAT addresses), BENCH_OPEN_BATCH at a time
(default 50). Once every stream is answered, a notice is sent from 127.0.0.1 and the
time from the send to its arrival on the last stream is taken; meanwhile BENCH_MANIFESTS
manifest requests (default 16, the server's share of one address) go at once from the
listeners' first address. Each program is run BENCH_RUNS times (default 3), alternately,
with its own defaults (BENCH_STREAMS=N passes --notice-streams N).

It prints, per program and run: the streams held and refused, how many streams got the
notice and the time until the last did (goal: all of 1,000 within 5 s), the server's
resident memory with every stream open and its peak (VmHWM; goal: under 100 MiB), its
threads, and the answers to the manifest requests (goal: 200 while the machines listen).

Usage: bench/notices/run.py SERVER [BASELINE_SERVER]
  e.g. bench/notices/run.py build/bin/brimble-content-server /tmp/base/build/bin/brimble-content-server
"""
import json
import os
import re
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

LISTENERS = int(os.environ.get("BENCH_LISTENERS", "1000"))
ADDRESSES = int(os.environ.get("BENCH_ADDRESSES", "4"))
OPEN_BATCH = int(os.environ.get("BENCH_OPEN_BATCH", "50"))
MANIFESTS = int(os.environ.get("BENCH_MANIFESTS", "16"))
RUNS = int(os.environ.get("BENCH_RUNS", "3"))
STREAMS = os.environ.get("BENCH_STREAMS")
WAIT_S = 60
SECRET = "benchmark-secret-of-some-length"
STREAM = "/resource/brimbleeduction/api/notices"
SEND = "/resource/brimbleeduction/api/send_notice"
MANIFEST = "/resource/brimbleeduction/assets/upload/manifest.json"


def proc_status(pid: int, field: str) -> int:
    match = re.search(field + r":\s+(\d+)", Path(f"/proc/{pid}/status").read_text())
    return int(match.group(1)) if match else 0


def request(port: int, raw: bytes, source: str = "127.0.0.1") -> tuple:
    """One request as written; (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S, source_address=(source, 0)) as sock:
        sock.sendall(raw)
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return (int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else 0), body


def get(port: int, target: str, source: str) -> int:
    return request(port, f"GET {target} HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n".encode(), source)[0]


def send_notice(port: int, title: str) -> tuple:
    body = f"title={title}".encode()
    raw = (f"POST {SEND} HTTP/1.1\r\nHost: b\r\nConnection: close\r\nAuthorization: Bearer {SECRET}\r\n"
           f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    return request(port, raw + body)


class Listener:
    def __init__(self, index: int, source: str):
        self.token = f"bench-token-{index:05d}"
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((source, 0))
        self.data = b""
        self.status = None
        self.closed = False
        self.got_at = None


def start_server(program: str, folder: Path) -> tuple:
    arguments = [program, "--port", "0", "--root", str(folder / "packs"), "--tokens", str(folder / "tokens.jsonl"),
                 "--notices", str(folder / "notices.json"), "--admin-secret-file", str(folder / "secret")]
    if STREAMS:
        arguments += ["--notice-streams", STREAMS]
    server = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = server.stdout.readline()
    port = int(re.search(r":(\d+)", line).group(1))
    return server, port


def prepare(folder: Path) -> None:
    (folder / "packs").mkdir()
    (folder / "packs" / "manifest.json").write_text('{"packs": []}\n')
    secret = folder / "secret"
    secret.write_text(SECRET + "\n")
    secret.chmod(0o600)
    with open(folder / "tokens.jsonl", "w") as tokens:
        for i in range(LISTENERS):
            tokens.write(json.dumps({"fcm_token": f"bench-token-{i:05d}", "device_name": f"pc-{i}",
                                     "platform": "linux", "phone_no": "", "user_name": "",
                                     "received_at": "2027-01-04T08:00:00Z"}) + "\n")
    (folder / "tokens.jsonl").chmod(0o600)


def run_once(program: str) -> dict:
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        prepare(folder)
        server, port = start_server(program, folder)
        selector = selectors.DefaultSelector()
        listeners = []
        try:
            # Open the streams a batch at a time, each batch answered before the next.
            for first in range(0, LISTENERS, OPEN_BATCH):
                batch = []
                for i in range(first, min(first + OPEN_BATCH, LISTENERS)):
                    listener = Listener(i, f"127.0.0.{2 + i % ADDRESSES}")
                    listener.sock.connect(("127.0.0.1", port))
                    listener.sock.sendall(f"GET {STREAM}?token={listener.token} HTTP/1.1\r\nHost: b\r\n"
                                          f"Accept: text/event-stream\r\nLast-Event-ID: 0\r\n\r\n".encode())
                    listener.sock.setblocking(False)
                    selector.register(listener.sock, selectors.EVENT_READ, listener)
                    batch.append(listener)
                    listeners.append(listener)
                pump(selector, lambda: all(l.status is not None or l.closed for l in batch), time.monotonic() + WAIT_S)
            held = [l for l in listeners if l.status == 200 and not l.closed]
            # Every held stream has its first event (where it stands) before the send.
            pump(selector, lambda: all(b"id: " in l.data or l.closed for l in held), time.monotonic() + WAIT_S)
            rss_open = proc_status(server.pid, "VmRSS")
            threads = proc_status(server.pid, "Threads")
            with ThreadPoolExecutor(MANIFESTS) as pool:
                manifests = list(pool.map(lambda _: get(port, MANIFEST, "127.0.0.2"), range(MANIFESTS)))
            title = f"bench-{time.monotonic_ns()}"
            sent_at = time.monotonic()
            status, answer = send_notice(port, title)
            marker = title.encode()
            pump(selector, lambda: all(marker in l.data or l.closed for l in held), time.monotonic() + WAIT_S,
                 marker)
            delivered = [l for l in held if l.got_at is not None]
            last = max((l.got_at for l in delivered), default=sent_at) - sent_at
            peak = proc_status(server.pid, "VmHWM")
            return {"held": len(held), "refused": sum(1 for l in listeners if l.status not in (None, 200)),
                    "send": status, "answer": answer.decode(errors="replace"), "delivered": len(delivered),
                    "last_s": last, "rss_open_mib": rss_open / 1024, "peak_mib": peak / 1024,
                    "threads": threads, "manifests": manifests}
        finally:
            for listener in listeners:
                listener.sock.close()
            server.terminate()
            server.wait(timeout=30)


def pump(selector, done, deadline, marker: bytes = b"") -> None:
    """Reads what arrives on the streams until done() or the deadline."""
    while not done() and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=0.2):
            listener = key.data
            try:
                chunk = listener.sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                listener.closed = True
                selector.unregister(listener.sock)
                continue
            listener.data += chunk
            if listener.status is None and b"\r\n\r\n" in listener.data:
                head = listener.data.split(b"\r\n", 1)[0]
                listener.status = int(head.split(b" ")[1])
            if marker and listener.got_at is None and marker in listener.data:
                listener.got_at = time.monotonic()


def main() -> int:
    programs = sys.argv[1:]
    if not programs:
        print(__doc__)
        return 2
    results = {program: [] for program in programs}
    for run in range(RUNS):
        for program in programs:
            result = run_once(program)
            results[program].append(result)
            print(f"{program} run {run + 1}: {result['held']} streams held, {result['refused']} refused; "
                  f"notice {result['send']} {result['answer']} reached {result['delivered']} in "
                  f"{result['last_s']:.2f} s; RSS {result['rss_open_mib']:.1f} MiB with the streams open, peak "
                  f"{result['peak_mib']:.1f} MiB; {result['threads']} threads; manifests from the listeners' "
                  f"address: {','.join(map(str, sorted(set(result['manifests']))))} "
                  f"({result['manifests'].count(200)}/{len(result['manifests'])} 200)", flush=True)
    print()
    for program, runs in results.items():
        print(f"{program}: median of {len(runs)}: held {statistics.median(r['held'] for r in runs):.0f}, "
              f"delivered {statistics.median(r['delivered'] for r in runs):.0f} in "
              f"{statistics.median(r['last_s'] for r in runs):.2f} s, peak "
              f"{statistics.median(r['peak_mib'] for r in runs):.1f} MiB, manifests 200: "
              f"{statistics.median(r['manifests'].count(200) for r in runs):.0f}/{MANIFESTS}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
