#!/usr/bin/python3
"""Whole-window video figures: 16 sub streams (640×360@15) and 1 main stream (1080p25) from the
device lab in one window of tiles under Xvfb, against FFmpeg decoding the same streams with one
thread each and discarding the pictures.

    /usr/bin/python3 bench/tile-wall.py build/tests/kestrin_tilewall [seconds] [--load]

Prints the window's CPU time and FFmpeg's summed CPU time over the same period, their ratio,
the latency from a sample's arrival to its picture being painted, and memory per tile. With
--load, two busy loops saturate both cores while the window runs, to show that the delay stays
bounded when decoding cannot keep up."""

import json
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "ui"))
import windowtest as w  # noqa: E402


def child_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_window(tilewall, urls, seconds, size="1280x780"):
    out = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", tilewall, "--size",
                          size, "--seconds", str(seconds), "--report", *urls],
                         capture_output=True, text=True, timeout=seconds + 60)
    lines = [line for line in out.stdout.splitlines() if line.startswith("{")]
    if not lines:
        raise SystemExit(f"no report from the tile window:\n{out.stdout}\n{out.stderr}")
    return json.loads(lines[-1])


def run_ffmpeg(urls, seconds):
    # The same 3 seconds of start-up are left out as in the window's figure: the CPU of a run
    # of `seconds` minus that of a run of 3 seconds.
    def cpu_for(duration):
        before = child_cpu()
        procs = [subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-threads", "1",
                                   "-rtsp_transport", "tcp", "-i", url, "-t", str(duration),
                                   "-f", "null", "-"])
                 for url in urls]
        for p in procs:
            p.wait(timeout=duration + 60)
        return child_cpu() - before
    return cpu_for(seconds) - cpu_for(3)


def main():
    tilewall = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 and not sys.argv[2].startswith("--") else 20
    load = "--load" in sys.argv
    lab = w.Lab("nvr=dahua-nvr,channels=16,fps=15", "cam=dahua-camera,fps=25")
    try:
        subs = [lab.stream("nvr", "sub", str(c)) for c in range(1, 17)]
        main_stream = lab.stream("cam", "main")
        urls = subs + [main_stream]
        loaders = []
        if load:
            loaders = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                       for _ in range(2)]
        try:
            window = run_window(tilewall, urls, seconds)
        finally:
            for p in loaders:
                p.kill()
        one = run_window(tilewall, subs[:1], 8)
        many = run_window(tilewall, subs, 8)
        measured = window["seconds"]
        window_cpu = window["cpuPercent"] * measured / 100
        ffmpeg_cpu = run_ffmpeg(urls, seconds) if not load else None
        print(f"streams: 16 × 640×360@15 + 1 × 1920×1080@25, {measured:.0f} s measured"
              + (", both cores saturated by two busy loops" if load else ""))
        print(f"window CPU: {window_cpu:.2f} s ({window['cpuPercent']:.0f} % of a core)")
        if ffmpeg_cpu is not None:
            print(f"ffmpeg -threads 1, summed: {ffmpeg_cpu:.2f} s; ratio {window_cpu / ffmpeg_cpu:.2f}")
        print(f"arrival → painted: median {window['latencyMedianMs']:.1f} ms, "
              f"99th percentile {window['latency99Ms']:.1f} ms over {window['paintedPictures']} pictures")
        print(f"behind the stream's clock: at worst {window['worstLagMs']:.0f} ms; "
              f"{window['catchUps']} skips to a key frame")
        print(f"tiles playing: {sum(t['hasVideo'] for t in window['tiles'])}/{len(window['tiles'])}")
        per_tile = (many["peakMemoryMiB"] - one["peakMemoryMiB"]) / 15
        print(f"peak memory: 1 tile {one['peakMemoryMiB']:.0f} MiB, 16 tiles "
              f"{many['peakMemoryMiB']:.0f} MiB: {per_tile:.1f} MiB per sub-stream tile, decoder included")
    finally:
        lab.stop()


if __name__ == "__main__":
    main()
