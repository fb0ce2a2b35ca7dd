#!/usr/bin/env python3
"""Classroom benchmark: a class's machines installing every sample pack at once.

Builds the sample packs (server_assets/source) with `brimble-packs build`, signed with a
key made for the run (BENCH_SIGNED=0: unsigned), and serves the same folder with
brimble-content-server and with nginx (Debian's, run as a user process with its own
configuration on a free port), alternately, BENCH_RUNS times each (default 3). Each run
starts BENCH_CLIENTS (default 30) `brimble-packs ensure` of every sample pack at once,
each with its own data, configuration, state and cache folders, and waits for all.

As root, the run happens in a network namespace of its own where each client reaches
the server through an address of its own (10.77.0.N on the loopback device), as a
class's machines do; the servers' per-client limits then count per machine. Without
root, every client comes from 127.0.0.1 (the content server admits 16 requests at once
per address, so failures may show).

It prints, per server, the median wall time until the last client is done, the failed
clients, the ratio content server / nginx (goal: at most 1.25) and the content server's
peak memory (VmHWM, goal: under 64 MiB).

Usage: bench/classroom/run.py [BUILD_DIR]   (BENCH_CLIENTS, BENCH_RUNS, BENCH_SIGNED, BENCH_DIR)
"""
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
from bench_support import publisher_key  # noqa: E402
BUILD = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else ROOT / "build"
PACKS = BUILD / "bin" / "brimble-packs"
SERVER = BUILD / "bin" / "brimble-content-server"
CLIENTS = int(os.environ.get("BENCH_CLIENTS", "30"))
RUNS = int(os.environ.get("BENCH_RUNS", "3"))
SIGNED = os.environ.get("BENCH_SIGNED", "1") != "0"
UPLOAD = "resource/brimbleeduction/assets/upload"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


def in_namespace() -> bool:
    return os.environ.get("BENCH_CLASSROOM_NETNS") == "1"


def client_hosts() -> list:
    if in_namespace():
        return [f"10.77.0.{i + 1}" for i in range(CLIENTS)]
    return ["127.0.0.1"] * CLIENTS


def setup_namespace() -> None:
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for host in set(client_hosts()):
        subprocess.run(["ip", "addr", "add", f"{host}/32", "dev", "lo"], check=True)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port: int, process: subprocess.Popen) -> None:
    for _ in range(200):
        if process.poll() is not None:
            sys.exit(f"{process.args[0]} ended at start (status {process.returncode})")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{process.args[0]} does not listen on {port}")


def start_content_server(work: Path, port: int) -> subprocess.Popen:
    server = subprocess.Popen([str(SERVER), "--host", "0.0.0.0", "--port", str(port), "--root",
                               str(work / "www" / UPLOAD), "--tokens", str(work / "tokens.jsonl"),
                               "--notices", str(work / "notices.json")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, server)
    return server


def start_nginx(work: Path, port: int) -> subprocess.Popen:
    temp = work / "nginx-temp"
    temp.mkdir(exist_ok=True)
    conf = work / "nginx.conf"
    conf.write_text(f"""daemon off;
worker_processes auto;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
    types {{ application/json json; application/zip zip; }}
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    server {{
        listen 0.0.0.0:{port};
        root {work}/www;
    }}
}}
""")
    server = subprocess.Popen([NGINX, "-p", str(work), "-c", str(conf)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, server)
    return server


def peak_memory_kib(pid: int) -> int:
    status = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"VmHWM:\s+(\d+)", status).group(1))


def run_class(work: Path, port: int, pack_ids: list, environment: dict) -> tuple:
    """All clients at once; the wall time until the last is done, and the failed ones."""
    clients = []
    start = time.perf_counter()
    for i, host in enumerate(client_hosts()):
        home = work / "clients" / str(i)
        shutil.rmtree(home, ignore_errors=True)
        env = dict(environment, XDG_DATA_HOME=str(home / "data"), XDG_CONFIG_HOME=str(home / "config"),
                   XDG_STATE_HOME=str(home / "state"), XDG_CACHE_HOME=str(home / "cache"))
        clients.append(subprocess.Popen([str(PACKS), "--server", f"http://{host}:{port}", "--porcelain",
                                         "ensure", *pack_ids],
                                        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True))
    failed = []
    for client in clients:
        _, errors = client.communicate()
        if client.returncode != 0:
            failed.append(errors.strip().splitlines()[-1] if errors.strip() else f"status {client.returncode}")
    return time.perf_counter() - start, failed


def build_packs(work: Path, environment: dict) -> list:
    build = [str(PACKS), "build"]
    if SIGNED:
        key, environment["BRIMBLE_PUBLISHER_KEYS"] = publisher_key(PACKS, work)
        build += ["--sign", str(key)]
    subprocess.run(build + [str(ROOT / "server_assets" / "source"), str(work / "www" / UPLOAD)], check=True,
                   stdout=subprocess.DEVNULL)
    manifest = json.loads((work / "www" / UPLOAD / "manifest.json").read_text())
    return sorted(manifest["packs"])


def main() -> None:
    for program in (PACKS, SERVER):
        if not program.exists():
            sys.exit(f"{program} not found; build first")
    if not Path(NGINX).exists():
        sys.exit("nginx is missing; run scripts/install-deps.sh (nginx-light)")
    if os.geteuid() == 0 and not in_namespace() and shutil.which("unshare"):
        os.execvpe("unshare", ["unshare", "--net", "--", sys.executable, *sys.argv],
                   dict(os.environ, BENCH_CLASSROOM_NETNS="1"))
    if in_namespace():
        setup_namespace()
    work = Path(tempfile.mkdtemp(prefix="brimble-classroom-", dir=os.environ.get("BENCH_DIR")))
    work.chmod(0o755)  # nginx's workers (nobody, when started by root) read the packs
    environment = dict(os.environ, BRIMBLE_ALLOW_PLAIN_HTTP="true", XDG_CONFIG_DIRS=str(work / "no-settings"))
    environment.pop("BRIMBLE_CONTENT_SERVER", None)
    try:
        pack_ids = build_packs(work, environment)
        size = sum(f.stat().st_size for f in (work / "www" / UPLOAD).glob("*.zip"))
        print(f"{CLIENTS} clients at once, each installing {len(pack_ids)} packs ({size / 2**20:.1f} MiB); "
              f"{'own address per client' if in_namespace() else 'all from 127.0.0.1'}; "
              f"manifest {'signed' if SIGNED else 'not signed'}; {RUNS} runs each, alternating\n", flush=True)
        walls = {"content server": [], "nginx": []}
        failures = {"content server": [], "nginx": []}
        peak_kib = 0
        for run in range(RUNS):
            order = ("content server", "nginx") if run % 2 == 0 else ("nginx", "content server")
            for which in order:
                port = free_port()
                server = start_content_server(work, port) if which == "content server" else start_nginx(work, port)
                try:
                    wall, failed = run_class(work, port, pack_ids, environment)
                    if which == "content server":
                        peak_kib = max(peak_kib, peak_memory_kib(server.pid))
                finally:
                    server.terminate()
                    server.wait()
                walls[which].append(wall)
                failures[which] += failed
                print(f"  run {run + 1} {which:14} {wall:6.2f} s  failed {len(failed)}", flush=True)
        print()
        for which, times in walls.items():
            print(f"{which:14} median {statistics.median(times):6.2f} s, failed clients {len(failures[which])}"
                  + (f" (first: {failures[which][0]})" if failures[which] else ""))
        ratio = statistics.median(walls["content server"]) / statistics.median(walls["nginx"])
        print(f"  ratio content server / nginx  {ratio:5.2f}   (goal <= 1.25)")
        print(f"peak memory of the content server (VmHWM) {peak_kib / 1024:5.1f} MiB   (goal < 64)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
