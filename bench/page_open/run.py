#!/usr/bin/env python3
"""Page-open benchmark: from a tap on a home card to the first frame that shows the
page, against the least a Qt Quick program does for the same.

  baseline  bench_minimal_webview: a full-screen QML window that creates a
            WebEngineView on a key press (Space) and loads the installed page file;
            Escape destroys it
  app       brimble_education --fullscreen on a prepared account (the packs installed
            from a signed sample server on loopback); a click on the first home card
            opens the same installed page, Escape goes back home

Both run on one virtual display (1920x1080), alternately, BENCH_RUNS rounds (default
5), each program started afresh in every round. In each round the program opens the
page twice: cold (the first open in the process) and warm (after going back). The
time runs from sending the key press or click (XTest) to the first frame on screen
that shows the page's own pixels: a set of screen points, picked once before the
rounds, where both programs show the same colours once the page has settled and where
neither shows them before the tap. The memory is the PSS of the process tree (the
sum of Pss in /proc/PID/smaps_rollup over the process and its children) at home and
two seconds after the page appeared.

While the app opens the page it also records when the screen first shows the
page's background colour (BENCH_PAGE_BACKGROUND, the app's Theme.pageBackground),
and counts the frames in which the page points are all white (a white flash).

Prints the medians and the ratios app/baseline. Goals: cold at most 1.0x, warm at
most 0.7x, memory with the page open at most 1.3x, home under 200 MiB, the page's
background within 100 ms of the tap and no white frame.

Usage: bench/page_open/run.py [BUILD_DIR]   (BENCH_RUNS, BENCH_PAGE_BACKGROUND)
Runs itself under xvfb-run and dbus-run-session when there is no DISPLAY.
"""
import ctypes
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else ROOT / "build"
BIN = BUILD / "bin"
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
PAGE_BACKGROUND = int(os.environ.get("BENCH_PAGE_BACKGROUND", "8fd6ff").lstrip("#"), 16)
WIDTH, HEIGHT = 1920, 1080
PACK = "flashcards"
# The centre of the first home card at 1920x1080 (HomePage.qml's grid: the box starts
# at 0.27 of the width and 0.985 - 0.76 of the height; four cells of
# (0.715 * width - 12) / 4).
CELL = (0.715 * WIDTH - 12) / 4
CARD = (int(0.27 * WIDTH + CELL / 2), int(HEIGHT - 0.015 * HEIGHT - 0.76 * HEIGHT + CELL / 2))
TIMEOUT = 30.0
TOLERANCE = 8  # per colour channel: software rendering is not always bit-exact


class Screen:
    """Reads single pixels of the X screen (Xlib through ctypes)."""

    def __init__(self):
        self.x = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.c_void_p
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XGetPixel.restype = ctypes.c_ulong
        self.x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            sys.exit("page_open: cannot open the X display")
        self.root = self.x.XDefaultRootWindow(self.display)
        # Input through the XTest extension: no helper process between the decision
        # to tap and the event.
        self.xtest = ctypes.cdll.LoadLibrary("libXtst.so.6")
        self.xtest.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtest.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XFlush.argtypes = [ctypes.c_void_p]

    def click(self):
        """A press and a release of the first button where the pointer is."""
        self.xtest.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtest.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x.XFlush(self.display)

    def key(self, keysym):
        code = self.x.XKeysymToKeycode(self.display, keysym)
        self.xtest.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.xtest.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x.XFlush(self.display)

    def pixel(self, point):
        image = self.x.XGetImage(self.display, self.root, point[0], point[1], 1, 1, 0xFFFFFFFF, 2)
        value = self.x.XGetPixel(image, 0, 0) & 0xFFFFFF
        self.x.XDestroyImage(image)
        return value

    def pixels(self, points):
        return [self.pixel(p) for p in points]


def close(a, b, tolerance=TOLERANCE):
    return all(abs(((a >> s) & 0xFF) - ((b >> s) & 0xFF)) <= tolerance for s in (0, 8, 16))


def pss_tree(pid):
    """Sum of Pss (KiB) over the process and its descendants."""
    total, todo = 0, [pid]
    while todo:
        current = todo.pop()
        try:
            for line in Path(f"/proc/{current}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
            for task in Path(f"/proc/{current}/task").iterdir():
                todo += [int(c) for c in (task / "children").read_text().split()]
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
    return total


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True)


class Program:
    """One run of the baseline or the app."""

    def __init__(self, name, command, env, log):
        self.name = name
        self.log = open(log, "w")
        self.process = subprocess.Popen(command, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.logfile = log

    def wait_ready(self, marker):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                sys.exit(f"page_open: {self.name} ended early; see {self.logfile}")
            if marker is None or marker in Path(self.logfile).read_text(errors="replace"):
                return
            time.sleep(0.05)
        sys.exit(f"page_open: {self.name} did not reach its first screen; see {self.logfile}")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


def wait_window(title):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title],
                               capture_output=True, text=True)
        if found.returncode == 0 and found.stdout.strip():
            return
        time.sleep(0.05)
    sys.exit(f"page_open: no window named {title}")


class Bench:
    def __init__(self, work):
        self.work = work
        self.screen = Screen()
        self.points = []
        self.reference = []
        self.prepare()

    # --- the account, the packs and the server ---

    def prepare(self):
        sample = self.work / "sample"
        key = self.work / "publisher.pem"
        packs = str(BIN / "brimble-packs")
        subprocess.run([packs, "--porcelain", "keygen", str(key)], check=True, capture_output=True)
        subprocess.run([packs, "build", "--sign", str(key), str(ROOT / "server_assets/source"),
                        str(sample / "upload")], check=True, capture_output=True)
        public = subprocess.run([packs, "--porcelain", "public-key", str(key)], check=True,
                                capture_output=True, text=True).stdout.split("\t")[1].strip()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.server = subprocess.Popen(
            [str(BIN / "brimble-content-server"), "--host", "127.0.0.1", "--port", str(port),
             "--root", str(sample / "upload"), "--app-version", "1",
             "--tokens", str(sample / "tokens.jsonl")],
            stdout=subprocess.DEVNULL, stderr=open(self.work / "server.log", "w"))
        self.env = dict(os.environ)
        self.env.update({
            "XDG_DATA_HOME": str(self.work / "data"), "XDG_CONFIG_HOME": str(self.work / "config"),
            "XDG_CACHE_HOME": str(self.work / "cache"),
            "BRIMBLE_CONTENT_SERVER": f"http://127.0.0.1:{port}", "BRIMBLE_PUBLISHER_KEYS": public,
            "BRIMBLE_TRACE_ROUTES": "1", "QTWEBENGINE_DISABLE_SANDBOX": "1",
            "QTWEBENGINE_CHROMIUM_FLAGS": os.environ.get("QTWEBENGINE_CHROMIUM_FLAGS",
                                                         "--disable-gpu --disable-dev-shm-usage"),
        })
        for _ in range(100):
            ensure = subprocess.run([packs, "--porcelain", "ensure", "shared_assets", PACK],
                                    env=self.env, capture_output=True, text=True)
            if ensure.returncode == 0:
                break
            time.sleep(0.1)
        else:
            sys.exit("page_open: cannot install the packs: " + ensure.stderr)
        ready = [l.split("\t") for l in ensure.stdout.splitlines() if l.startswith("ready\t")]
        self.entry = next(fields[2] for fields in ready if fields[1] == PACK)

    def start(self, which, round_no):
        log = self.work / f"{which}-{round_no}.log"
        if which == "baseline":
            program = Program(which, [str(BIN / "bench_minimal_webview"), self.entry], self.env, log)
            wait_window("bench-minimal-webview")
        else:
            program = Program(which, [str(BIN / "brimble_education"), "--fullscreen"], self.env, log)
            program.wait_ready("Route: replace HomePage.qml")
        time.sleep(2.5)  # the home screen settles (pictures, music, caches)
        # The pointer rests on the first card (the baseline ignores it); keys go to the
        # window under it.
        xdotool("mousemove", str(CARD[0]), str(CARD[1]))
        return program

    def open_page(self, which):
        if which == "baseline":
            self.screen.key(0x20)  # space
        else:
            self.screen.click()

    # --- the page's own pixels ---

    def calibrate(self):
        grid = [(int((i + 0.5) * WIDTH / 24), int((j + 0.5) * HEIGHT / 14))
                for i in range(24) for j in range(14)]
        shots = {}
        for which in ("baseline", "app"):
            program = self.start(which, "calibration")
            before = [self.screen.pixels(grid) for _ in range(10) if time.sleep(0.1) is None]
            self.open_page(which)
            time.sleep(6)
            after = [self.screen.pixels(grid) for _ in range(5) if time.sleep(0.2) is None]
            program.stop()
            shots[which] = (before, after)
        chosen = []
        for k, point in enumerate(grid):
            settled = [shot[k] for which in shots for shot in shots[which][1]]
            first = settled[0]
            if not all(close(first, c, 2) for c in settled):
                continue  # moving, or not the same in both
            if any(close(first, shot[k], 24) for which in shots for shot in shots[which][0]):
                continue  # shown before the tap too
            if close(first, 0xFFFFFF, 4) or close(first, 0, 4) or close(first, PAGE_BACKGROUND, 4):
                continue
            chosen.append((point, first))
        if len(chosen) < 6:
            sys.exit(f"page_open: only {len(chosen)} screen points show the same settled page in "
                     "both programs; see the logs in " + str(self.work))
        step = max(1, len(chosen) // 24)
        chosen = chosen[::step][:24]
        self.points = [p for p, _ in chosen]
        self.reference = [c for _, c in chosen]

    def shows_page(self, colours):
        return all(close(c, r) for c, r in zip(colours, self.reference))

    def measure_open(self, which):
        """Seconds from the tap to the page; the page background's time; white frames."""
        background_at, white = None, 0
        start = time.perf_counter()
        self.open_page(which)
        while True:
            colours = self.screen.pixels(self.points)
            now = time.perf_counter() - start
            if self.shows_page(colours):
                return now, background_at, white
            if background_at is None and sum(close(c, PAGE_BACKGROUND) for c in colours) * 4 >= len(colours) * 3:
                background_at = now
            if all(close(c, 0xFFFFFF, 4) for c in colours):
                white += 1
            if now > TIMEOUT:
                sys.exit(f"page_open: {which} never showed the page")
            time.sleep(0.002)

    def go_back(self):
        self.screen.key(0xFF1B)  # Escape
        deadline = time.monotonic() + TIMEOUT
        while self.shows_page(self.screen.pixels(self.points)):
            if time.monotonic() > deadline:
                sys.exit("page_open: the page did not close")
            time.sleep(0.02)
        time.sleep(2.0)  # back home, transitions over, the music back

    def round(self, which, round_no):
        program = self.start(which, round_no)
        pid = program.process.pid
        home = pss_tree(pid)
        cold, cold_background, cold_white = self.measure_open(which)
        time.sleep(2.0)
        page = pss_tree(pid)
        self.go_back()
        warm, warm_background, warm_white = self.measure_open(which)
        program.stop()
        return {"cold": cold, "warm": warm, "home": home / 1024, "page": page / 1024,
                "background": [t for t in (cold_background, warm_background) if t is not None],
                "white": cold_white + warm_white}


def main():
    if not os.environ.get("DISPLAY"):
        command = ["xvfb-run", "-a", "-s", f"-screen 0 {WIDTH}x{HEIGHT}x24",
                   "dbus-run-session", "--", sys.executable, __file__, *sys.argv[1:]]
        sys.exit(subprocess.run(command).returncode)
    for tool in ("xdotool",):
        if not shutil.which(tool):
            sys.exit(f"page_open: {tool} is missing (apt-get install {tool})")
    work = Path(tempfile.mkdtemp(prefix="page-open-"))
    bench = Bench(work)
    try:
        bench.calibrate()
        print(f"page points: {len(bench.points)} (page {bench.entry})")
        results = {"baseline": [], "app": []}
        for round_no in range(RUNS):
            for which in ("baseline", "app"):
                results[which].append(bench.round(which, round_no))
                r = results[which][-1]
                print(f"  round {round_no + 1} {which:8}: cold {r['cold'] * 1000:5.0f} ms, warm "
                      f"{r['warm'] * 1000:5.0f} ms, home {r['home']:5.0f} MiB, page {r['page']:5.0f} MiB",
                      flush=True)
    finally:
        bench.server.terminate()
        bench.server.wait()
    med = {w: {k: statistics.median(r[k] for r in rs) for k in ("cold", "warm", "home", "page")}
           for w, rs in results.items()}
    b, a = med["baseline"], med["app"]
    for w in ("baseline", "app"):
        m = med[w]
        print(f"{w:8}: cold {m['cold'] * 1000:.0f} ms, warm {m['warm'] * 1000:.0f} ms, "
              f"PSS home {m['home']:.0f} MiB, with the page {m['page']:.0f} MiB (medians of {RUNS})")
    backgrounds = [t for r in results["app"] for t in r["background"]]
    white = sum(r["white"] for r in results["app"])

    def verdict(ok):
        return "met" if ok else "NOT met"

    print(f"cold ratio: {a['cold'] / b['cold']:.2f}x (goal: at most 1.0x, {verdict(a['cold'] <= b['cold'])})")
    print(f"warm ratio: {a['warm'] / b['warm']:.2f}x (goal: at most 0.7x, "
          f"{verdict(a['warm'] <= 0.7 * b['warm'])})")
    print(f"memory ratio with the page open: {a['page'] / b['page']:.2f}x (goal: at most 1.3x, "
          f"{verdict(a['page'] <= 1.3 * b['page'])})")
    print(f"app at home: {a['home']:.0f} MiB (goal: under 200 MiB, {verdict(a['home'] < 200)}); "
          f"baseline before its page: {b['home']:.0f} MiB")
    if backgrounds:
        print(f"page background shown after: {statistics.median(backgrounds) * 1000:.0f} ms median, "
              f"{max(backgrounds) * 1000:.0f} ms at most, in {len(backgrounds)} of {2 * RUNS} opens "
              f"(goal: within 100 ms, {verdict(max(backgrounds) <= 0.1 and len(backgrounds) == 2 * RUNS)})")
    else:
        print(f"page background never seen before the page (goal: within 100 ms, NOT met)")
    print(f"white frames before the page: {white} (goal: none, {verdict(white == 0)})")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
