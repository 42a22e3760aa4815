#!/usr/bin/python3
"""Whole-window video figures: 16 sub streams (640×360@15) and 1 main stream (1080p25) from the
device lab in one window of tiles under Xvfb, beside the same streams decoded bare by FFmpeg
(one process and one thread per stream, pictures discarded) and played by mpv and ffplay (one
process per stream, a window of the tile's size, software decoding with one thread, x11
output).

    bash scripts/install-deps.sh bench      # its own packages: Xvfb, taskset, ffmpeg, mpv
    /usr/bin/python3 bench/tile-wall.py build/tests/kestrin_tilewall [--seconds S] [--cpus 0,1]
        [--rounds N] [--no-peers] [--no-load] [--paging] [--uhd]

The players and the X server run pinned to two CPUs (--cpus, the two-core machines that
count), the lab and this script on the others. Every figure is steady-state CPU read from
/proc: each process's CPU time between the end of a 5-second warm-up and the end of the run,
the X server's beside it, as ratios to the summed bare decode. The window runs twice, with the
main stream in a big tile and in a small one, right after the bare decode; --rounds (3) repeats
the three and prints the median round's ratios. Then: the window again with two busy loops
saturating both CPUs (worst lag behind the stream, skips to a key frame), and memory per tile
(one tile against sixteen). --paging pages a 64-channel recorder through four pages of 16
tiles 25 times; --uhd plays one 3840×2160 H.265 main stream in a single tile."""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "ui"))
import windowtest as w  # noqa: E402

WARMUP = 5
TICKS = os.sysconf("SC_CLK_TCK")
WINDOW = (1280, 720)
COLUMNS, ROWS, SPACING = 5, 4, 2


def cpu_seconds(pid):
    """User and system time of a process, all its threads, so far."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except FileNotFoundError:
        return None


def resident_mib(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


class Xvfb:
    def __init__(self, cpus):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["taskset", "-c", cpus, "Xvfb", "-displayfd", str(write), "-screen", "0",
             "1920x1080x24", "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.display = ":" + f.readline().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def measure(processes, xvfb, seconds):
    """Steady-state CPU seconds of the processes and of the X server over `seconds` after the
    warm-up, and the seconds actually measured."""
    time.sleep(WARMUP)
    pids = [p.pid for p in processes]
    start = time.monotonic()
    before = [cpu_seconds(pid) for pid in pids]
    x_before = cpu_seconds(xvfb.process.pid)
    time.sleep(seconds)
    after = [cpu_seconds(pid) for pid in pids]
    x_after = cpu_seconds(xvfb.process.pid)
    elapsed = time.monotonic() - start
    lost = sum(1 for a, b in zip(before, after) if a is None or b is None)
    if lost:
        raise SystemExit(f"{lost} of {len(pids)} processes ended before the measurement did")
    return sum(b - a for a, b in zip(before, after)), x_after - x_before, elapsed


def tile_boxes(count, span):
    """The tiles' rectangles as the window's grid lays them out (the peers' windows go there)."""
    cell_w = (WINDOW[0] - (COLUMNS - 1) * SPACING) / COLUMNS
    cell_h = (WINDOW[1] - (ROWS - 1) * SPACING) / ROWS
    taken, boxes, cell = set(), [], 0
    for i in range(count):
        while cell in taken:
            cell += 1
        s = span if i == 0 else 1
        taken |= {cell + r * COLUMNS + c for r in range(s) for c in range(s)}
        col, row = cell % COLUMNS, cell // COLUMNS
        boxes.append((round(col * (cell_w + SPACING)), round(row * (cell_h + SPACING)),
                      round(s * cell_w + (s - 1) * SPACING), round(s * cell_h + (s - 1) * SPACING)))
    return boxes


def start_window(args, xvfb, urls, seconds, span=1, extra=(), size=WINDOW, columns=COLUMNS):
    env = dict(os.environ, DISPLAY=xvfb.display, QT_QPA_PLATFORM="xcb")
    # Its warnings go to a file: a pipe that nobody reads while the window runs fills up and
    # then blocks the window's thread in the middle of a paint.
    errors = tempfile.TemporaryFile(mode="w+")
    process = subprocess.Popen(
        ["taskset", "-c", args.cpus, args.tilewall, "--size", f"{size[0]}x{size[1]}",
         "--columns", str(columns), "--span", str(span), "--warmup", str(WARMUP),
         "--seconds", str(seconds), "--report", *extra, *urls],
        env=env, stdout=subprocess.PIPE, stderr=errors, text=True)
    process.errors = errors
    return process


def window_errors(process):
    process.errors.seek(0)
    return process.errors.read()[-4000:]


def window_report(process, timeout):
    out, _ = process.communicate(timeout=timeout)
    lines = [line for line in out.splitlines() if line.startswith("{")]
    if not lines:
        raise SystemExit(f"no report from the tile window:\n{out}\n{window_errors(process)}")
    return json.loads(lines[-1])


def run_window(args, xvfb, urls, span=1, size=WINDOW, columns=COLUMNS):
    process = start_window(args, xvfb, urls, WARMUP + args.seconds + 2, span, size=size,
                           columns=columns)
    cpu, x, elapsed = measure([process], xvfb, args.seconds)
    report = window_report(process, 60)
    report.update(cpu=cpu, x=x, elapsed=elapsed)
    return report


def run_processes(xvfb, commands, seconds, env=None):
    full_env = dict(os.environ, DISPLAY=xvfb.display, **(env or {}))
    processes = [subprocess.Popen(c, env=full_env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                 for c in commands]
    try:
        return measure(processes, xvfb, seconds)
    finally:
        for p in processes:
            p.terminate()
        for p in processes:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


def bare_decode(args, xvfb, urls):
    return run_processes(xvfb, [
        ["taskset", "-c", args.cpus, "ffmpeg", "-nostdin", "-loglevel", "error", "-threads", "1",
         "-rtsp_transport", "tcp", "-i", url, "-an", "-f", "null", "-"] for url in urls],
        args.seconds)


def mpv(args, xvfb, urls, boxes):
    return run_processes(xvfb, [
        ["taskset", "-c", args.cpus, "mpv", "--no-config", "--really-quiet", "--vo=x11",
         "--hwdec=no", "--vd-lavc-threads=1", "--no-audio", "--rtsp-transport=tcp",
         "--profile=low-latency", "--no-border", "--no-osc", "--no-input-default-bindings",
         f"--geometry={wd}x{ht}+{x}+{y}", url] for url, (x, y, wd, ht) in zip(urls, boxes)],
        args.seconds)


def ffplay(args, xvfb, urls, boxes):
    # SDL's software renderer: without a GPU its OpenGL renderer would be Mesa's software
    # rasteriser instead, slower still.
    return run_processes(xvfb, [
        ["taskset", "-c", args.cpus, "ffplay", "-loglevel", "error", "-threads", "1",
         "-rtsp_transport", "tcp", "-an", "-noborder", "-x", str(wd), "-y", str(ht),
         "-left", str(x), "-top", str(y), url] for url, (x, y, wd, ht) in zip(urls, boxes)],
        args.seconds, env={"SDL_VIDEODRIVER": "x11", "SDL_RENDER_DRIVER": "software"})


def ratio_line(name, cpu, x, elapsed, decode):
    return (f"{name:<34} {cpu:6.2f} s ({cpu / elapsed * 100:3.0f} % of a core)  "
            f"ratio {cpu / decode:4.2f}  X server {x / decode:4.2f}  together {(cpu + x) / decode:4.2f}")


def window_details(report):
    decoded = report["decodedPictures"]
    print(f"    arrival → painted: median {report['latencyMedianMs']:.2f} ms, 99th percentile "
          f"{report['latency99Ms']:.1f} ms, worst {report['latencyWorstMs']:.1f} ms over "
          f"{report['paintedPictures']} paints")
    print(f"    {decoded:.0f} pictures decoded, {report['convertedPictures']} converted, "
          f"{report['paints']} painted ({report['paintedPixels'] / max(report['paints'], 1):.0f} "
          f"pixels a paint); allocations per decoded picture: "
          f"{report['largeAllocationsPerPicture']:.3f} of 4 KiB or more, "
          f"{report['smallAllocationsPerPicture']:.1f} smaller")
    print(f"    behind the stream's clock: at worst {report['worstLagMs']:.0f} ms; "
          f"{report['catchUps']} skips to a key frame; tiles playing "
          f"{sum(t['hasVideo'] for t in report['tiles'])}/{len(report['tiles'])}")


def wall(args, xvfb):
    lab = w.Lab("nvr=dahua-nvr,channels=16,fps=15", "cam=dahua-camera,fps=25")
    try:
        subs = [lab.stream("nvr", "sub", str(c)) for c in range(1, 17)]
        urls = [lab.stream("cam", "main")] + subs
        print(f"streams: 16 × 640×360@15 + 1 × 1920×1080@25; CPUs {args.cpus}; "
              f"{args.seconds:.0f} s measured after {WARMUP} s of warm-up")
        # The machines here are shared: the same run's CPU varies by ±10 % from minute to
        # minute, for FFmpeg as for the window. Each round measures the decode and both windows
        # back to back, and the ratios are read within a round; the median round is the figure.
        rounds = []
        for number in range(1, args.rounds + 1):
            decode_cpu, decode_x, elapsed = bare_decode(args, xvfb, urls)
            big = run_window(args, xvfb, urls, span=2)
            small = run_window(args, xvfb, urls, span=1)
            rounds.append((decode_cpu, big, small))
            if args.rounds > 1:
                print(f"round {number}: decode {decode_cpu:.2f} s, big tile "
                      f"{big['cpu'] / decode_cpu:.2f}, small tile {small['cpu'] / decode_cpu:.2f}")
        decode_cpu = statistics.median(r[0] for r in rounds)
        big = sorted((r[1] for r in rounds), key=lambda b: b["cpu"])[len(rounds) // 2]
        small = sorted((r[2] for r in rounds), key=lambda b: b["cpu"])[len(rounds) // 2]
        big_ratio = statistics.median(r[1]["cpu"] / r[0] for r in rounds)
        small_ratio = statistics.median(r[2]["cpu"] / r[0] for r in rounds)
        print(ratio_line("ffmpeg -threads 1 -f null, summed", decode_cpu, 0, elapsed,
                         decode_cpu))
        print(ratio_line("window, main stream in a big tile", big_ratio * decode_cpu, big["x"],
                         big["elapsed"], decode_cpu))
        window_details(big)
        print(ratio_line("window, main stream in a small tile", small_ratio * decode_cpu,
                         small["x"], small["elapsed"], decode_cpu))
        window_details(small)
        if not args.no_peers:
            boxes = tile_boxes(len(urls), 2)
            cpu, x, elapsed = mpv(args, xvfb, urls, boxes)
            print(ratio_line("mpv --vo=x11, big tile", cpu, x, elapsed, decode_cpu))
            cpu, x, elapsed = ffplay(args, xvfb, urls, boxes)
            print(ratio_line("ffplay (SDL software), big tile", cpu, x, elapsed, decode_cpu))
        if not args.no_load:
            cpus = [int(c) for c in args.cpus.split(",")]
            loaders = [subprocess.Popen(["taskset", "-c", str(c), sys.executable, "-c",
                                         "while True: pass"]) for c in cpus]
            try:
                loaded = run_window(args, xvfb, urls, span=2)
            finally:
                for p in loaders:
                    p.kill()
                    p.wait()
            print(ratio_line("window, both CPUs saturated", loaded["cpu"], loaded["x"],
                             loaded["elapsed"], decode_cpu))
            window_details(loaded)
        # The single tile at the size it has among sixteen, so that both hold the same pictures.
        cell = tile_boxes(1, 1)[0]
        one = run_window(args, xvfb, subs[:1], size=(cell[2], cell[3]))
        many = run_window(args, xvfb, subs)
        per_tile = (many["peakMemoryMiB"] - one["peakMemoryMiB"]) / 15
        print(f"peak memory: 1 tile {one['peakMemoryMiB']:.0f} MiB, 16 tiles "
              f"{many['peakMemoryMiB']:.0f} MiB: {per_tile:.2f} MiB per sub-stream tile, "
              f"decoder included")
    finally:
        lab.stop()


def paging(args, xvfb):
    lab = w.Lab("nvr=dahua-nvr,channels=64,fps=15")
    control = lab.info["control"]

    def connections():
        with urllib.request.urlopen(f"{control}/devices/nvr/connections", timeout=5) as reply:
            return json.load(reply)["rtsp"]

    try:
        urls = [lab.stream("nvr", "sub", str(c)) for c in range(1, 65)]
        changes = 100
        process = start_window(args, xvfb, urls, 0, extra=(
            "--page-size", "16", "--page-changes", str(changes), "--dwell", "1000"))
        times, counts, resident = [], [], {}
        stalled = 0
        # A window that hangs is stopped after 20 s a page; its lines end there.
        watchdog = threading.Timer(changes * 20, process.kill)
        watchdog.daemon = True
        watchdog.start()
        for line in process.stdout:
            if not line.startswith("{"):
                continue
            entry = json.loads(line)
            if "pageChange" not in entry:
                continue
            if entry["allPaintedMs"] is None:
                stalled += 1
            else:
                times.append(entry["allPaintedMs"])
            resident[entry["pageChange"]] = entry["residentMiB"]
            print(f"page change {entry['pageChange']}: {entry['allPaintedMs']} ms", file=sys.stderr,
                  flush=True)
            # Half the dwell later, the previous page's connections have had time to close.
            time.sleep(0.5)
            counts.append(connections())
        watchdog.cancel()
        process.wait(timeout=30)
        times.sort()
        print(f"paging 64 channels, 16 tiles a page, {len(resident)} page changes "
              f"({stalled} pages not all painted within 15 s)")
        if times:
            p95 = times[min(len(times) - 1, int(0.95 * (len(times) - 1) + 0.5))]
            print(f"    page change → all 16 painted: median {statistics.median(times):.0f} ms, "
                  f"95th percentile {p95:.0f} ms, worst {times[-1]:.0f} ms")
        if not counts:
            raise SystemExit(f"the window reported no page change:\n{window_errors(process)}")
        print(f"    lab's open RTSP connections half a second into each page: "
              f"min {min(counts)}, max {max(counts)}")
        first, last = resident.get(1), resident.get(changes)
        if first and last:
            print(f"    resident size after page change 1: {first:.0f} MiB, after "
                  f"{changes}: {last:.0f} MiB ({(last / first - 1) * 100:+.1f} %)")
    finally:
        lab.stop()


def uhd(args, xvfb):
    lab = w.Lab("cam=dahua-camera,codec=h265,fps=25,mainSize=3840x2160")
    try:
        url = lab.stream("cam", "main")
        decode_cpu, _, elapsed = bare_decode(args, xvfb, [url])
        print(f"3840×2160@25 H.265 in one tile: ffmpeg -threads 1 {decode_cpu / elapsed * 100:.0f} "
              f"% of a core")
        # The tile fills the window, as a tile enlarged to the whole wall does.
        report = run_window(args, xvfb, [url], columns=1)
        expected = 25 * report["seconds"]
        print(ratio_line(f"window, one {WINDOW[0]}×{WINDOW[1]} tile", report["cpu"], report["x"], report["elapsed"],
                         decode_cpu))
        print(f"    decoded {report['decodedPictures']:.0f} of {expected:.0f} pictures the stream "
              f"sent in the measured time")
        window_details(report)
    finally:
        lab.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tilewall")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--cpus", default="0,1")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--no-load", action="store_true")
    parser.add_argument("--paging", action="store_true")
    parser.add_argument("--uhd", action="store_true")
    args = parser.parse_args()
    measured = {int(c) for c in args.cpus.split(",")}
    others = set(os.sched_getaffinity(0)) - measured
    if others:
        os.sched_setaffinity(0, others)  # the lab and this script stay off the measured CPUs
    xvfb = Xvfb(args.cpus)
    try:
        if args.paging:
            paging(args, xvfb)
        elif args.uhd:
            uhd(args, xvfb)
        else:
            wall(args, xvfb)
    finally:
        xvfb.stop()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
