#!/usr/bin/env python3
"""Pack install benchmark: `brimble-packs ensure` against what a person would type.

Builds one pack of BENCH_MIB MiB (default 256; half incompressible media stored as
is, half compressible text), serves it from loopback with python3 -m http.server,
and runs, alternately, in one run:

  installer  brimble-packs ensure (download with SHA-256, unpack, index, flush, swap, record)
  baseline   curl -o pack.zip && openssl dgst -sha256 pack.zip && unzip pack.zip && sync

The manifest is signed with a key made for the run and the installer trusts only that
key (publisher_keys), as in the sample set-up; BENCH_SIGNED=0 measures unsigned
manifests. It prints the median wall times and their ratio (goal: at most 0.35), the installer's
digest throughput against `openssl dgst -sha256` on the same file (goal: at least
0.8), the installer's peak memory from /usr/bin/time -v (goal: under 28 MiB), and
the time its durability flushes take.

Usage: bench/pack_install/run.py [BUILD_DIR]   (BENCH_MIB, BENCH_RUNS, BENCH_DIR, BENCH_SIGNED)
"""
import http.server
import os
import random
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
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
PROGRAM = BUILD / "bin" / "brimble-packs"
MIB = int(os.environ.get("BENCH_MIB", "256"))
RUNS = int(os.environ.get("BENCH_RUNS", "3"))
SIGNED = os.environ.get("BENCH_SIGNED", "1") != "0"
PUBLISHER_KEYS = {}  # the environment that trusts this run's key
UPLOAD = "resource/brimbleeduction/assets/upload"
PACK = "bench"


def make_sources(source: Path) -> None:
    pack = source / PACK
    (pack / "media").mkdir(parents=True)
    (pack / "lessons").mkdir(parents=True)
    (pack / "index.html").write_text("<html><body>bench</body></html>\n")
    half = MIB * 1024 * 1024 // 2
    # Incompressible: media files, stored in the archive as they are.
    media_size = 16 * 1024 * 1024
    for i in range((half + media_size - 1) // media_size):
        with open(pack / "media" / f"clip{i:02d}.mp4", "wb") as f:
            f.write(os.urandom(min(media_size, half - i * media_size)))
    # Compressible: lesson text made of words, about 3:1 under deflate.
    rng = random.Random(7)
    words = [
        "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
        for _ in range(4000)
    ]
    base = " ".join(rng.choice(words) for _ in range(900_000)).encode()
    page = 512 * 1024
    for i in range(half // page):
        start = rng.randrange(0, len(base) - page)
        (pack / "lessons" / f"page{i:04d}.js").write_bytes(base[start:start + page])
    (source / "packs.json").write_text(
        '{"packs": {"%s": {"version": 1, "entry": "%s/index.html"}}}\n' % (PACK, PACK))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(command, **kwargs) -> float:
    start = time.perf_counter()
    subprocess.run(command, check=True, **kwargs)
    return time.perf_counter() - start


def run_installer(work: Path, server: str):
    data, config = work / "data", work / "config"
    shutil.rmtree(data, ignore_errors=True)
    shutil.rmtree(config, ignore_errors=True)
    subprocess.run(["sync"], check=True)
    env = dict(os.environ, XDG_DATA_HOME=str(data), XDG_CONFIG_HOME=str(config), BRIMBLE_PACKS_TIMINGS="1",
               **PUBLISHER_KEYS)
    usage = work / "time.txt"
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-v", "-o", str(usage), str(PROGRAM), "--server", server,
                             "--porcelain", "ensure", PACK],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"brimble-packs failed:\n{result.stderr}")
    steps = {}
    for line in result.stderr.splitlines():
        parts = line.split("\t")
        if len(parts) == 4 and parts[0] == "timing":
            steps[parts[2]] = float(parts[3])
    rss_kib = next(int(line.split(":")[1]) for line in usage.read_text().splitlines()
                   if "Maximum resident set size" in line)
    return wall, steps, rss_kib


def run_baseline(work: Path, url: str):
    base = work / "baseline"
    shutil.rmtree(base, ignore_errors=True)
    base.mkdir()
    subprocess.run(["sync"], check=True)
    archive = base / "pack.zip"
    start = time.perf_counter()
    subprocess.run(["curl", "-sS", "-o", str(archive), url], check=True)
    subprocess.run(["openssl", "dgst", "-sha256", str(archive)], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["unzip", "-q", str(archive), "-d", str(base / "out")], check=True)
    sync_start = time.perf_counter()
    subprocess.run(["sync"], check=True)
    end = time.perf_counter()
    return end - start, end - sync_start


def main() -> None:
    if not PROGRAM.exists():
        sys.exit(f"{PROGRAM} not found; build first (cmake --build build --target brimble-packs)")
    for tool in ("curl", "openssl", "unzip", "/usr/bin/time"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing; run scripts/install-deps.sh")
    work = Path(tempfile.mkdtemp(prefix="brimble-bench-", dir=os.environ.get("BENCH_DIR")))
    server_process = None
    try:
        print(f"Building a {MIB} MiB pack in {work} ...", flush=True)
        make_sources(work / "source")
        www = work / "www"
        build = [str(PROGRAM), "build"]
        if SIGNED:
            key, PUBLISHER_KEYS["BRIMBLE_PUBLISHER_KEYS"] = publisher_key(PROGRAM, work)
            build += ["--sign", str(key)]
        subprocess.run(build + [str(work / "source"), str(www / UPLOAD)], check=True, stdout=subprocess.DEVNULL)
        print("Manifest signed; the installer checks its signature" if SIGNED else "Manifest not signed",
              flush=True)
        shutil.rmtree(work / "source")
        archive = www / UPLOAD / f"{PACK}-1.zip"
        size = archive.stat().st_size
        port = free_port()
        server_process = subprocess.Popen(
            [sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1", "--directory", str(www)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = f"http://127.0.0.1:{port}"
        for _ in range(50):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.1)
        url = f"{server}/{UPLOAD}/{PACK}-1.zip"
        print(f"Archive: {size / 2**20:.1f} MiB; {RUNS} runs each, alternating\n", flush=True)

        installer, baseline, baseline_sync, digests, flushes, swaps, rss = [], [], [], [], [], [], []
        for run in range(RUNS):
            order = ("installer", "baseline") if run % 2 == 0 else ("baseline", "installer")
            for which in order:
                if which == "installer":
                    wall, steps, rss_kib = run_installer(work, server)
                    installer.append(wall)
                    digests.append(steps["verified"] - steps["downloaded"])
                    flushes.append(steps["unpacked"] - steps["extracted"])
                    swaps.append(steps["swapped"] - steps["unpacked"])
                    rss.append(rss_kib)
                    print(f"  run {run + 1} installer {wall:6.2f} s  (download {steps['downloaded']:.2f}, "
                          f"digest {digests[-1]:.2f}, unpack {steps['extracted'] - steps['verified']:.2f}, "
                          f"flush {flushes[-1]:.2f}, swap {swaps[-1]:.3f}, record "
                          f"{steps['recorded'] - steps['swapped']:.3f}; peak {rss_kib / 1024:.1f} MiB)",
                          flush=True)
                else:
                    wall, sync_time = run_baseline(work, url)
                    baseline.append(wall)
                    baseline_sync.append(sync_time)
                    print(f"  run {run + 1} baseline  {wall:6.2f} s  (of which sync {sync_time:.2f})", flush=True)

        # The digest against openssl on the same bytes, the file warm in the page cache as
        # the installer's part file is.
        reference = work / "baseline" / "pack.zip"
        subprocess.run(["cat", str(reference)], stdout=subprocess.DEVNULL, check=True)
        openssl = [timed(["openssl", "dgst", "-sha256", str(reference)], stdout=subprocess.DEVNULL)
                   for _ in range(RUNS)]

        m_installer, m_baseline = statistics.median(installer), statistics.median(baseline)
        digest_time = statistics.median(digests)
        openssl_rate = size / statistics.median(openssl) / 2**20
        flush = statistics.median(flushes)
        print()
        print(f"installer end to end     median {m_installer:6.2f} s")
        print(f"baseline (curl+openssl+unzip+sync) median {m_baseline:6.2f} s "
              f"(sync {statistics.median(baseline_sync):.2f} s)")
        print(f"  ratio installer/baseline   {m_installer / m_baseline:5.2f}   (goal <= 0.35)")
        if digest_time >= 0.01:
            digest_rate = size / digest_time / 2**20
            print(f"digest: installer {digest_rate:7.0f} MiB/s, openssl dgst {openssl_rate:7.0f} MiB/s")
            print(f"  ratio installer/openssl    {digest_rate / openssl_rate:5.2f}   (goal >= 0.80)")
        else:
            # Hashed as the bytes arrive: nothing is left to do once the download ends.
            print(f"digest: computed while receiving (phase after the download {digest_time * 1000:.0f} ms; "
                  f"openssl dgst alone {openssl_rate:.0f} MiB/s)")
        print(f"peak memory of the installer {max(rss) / 1024:5.1f} MiB   (goal < 28)")
        print(f"durability: flushing the new tree {flush:.2f} s median "
              f"({100 * flush / m_installer:.0f}% of the install), swap with folder flushes "
              f"{statistics.median(swaps) * 1000:.0f} ms")
    finally:
        if server_process:
            server_process.terminate()
            server_process.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
