#!/usr/bin/python3
"""Soak bench: the real program for an hour (or --minutes) against the device lab while the
devices misbehave on a schedule, with its memory, descriptors, threads and playing tiles
recorded every ten seconds.

    sudo /usr/bin/python3 bench/soak.py [--minutes 60] [--csv FILE] [--plot FILE.png]
    sudo /usr/bin/python3 bench/soak.py --program build-asan-ui/src/kestrin --plot asan.png

A private profile (folders, D-Bus session with an unlocked keyring, X server, sound server)
holds a 16-channel Dahua recorder and a Dahua door station, the recorder's channels in the 16
tiles of page 1. Then, on a schedule (options below): every stream server of the lab restarts,
the recorder's network is cut, the door station rings and the bench answers and hangs up
through the call banner, a channel is renamed on the recorder, and the Recordings window is
open for a while. After every restart and cut the bench measures how long until every tile
shows video again, against the program's retry delay plus one key frame. At the end the
program is asked to quit (SIGTERM, which it handles like Quit), so that a sanitizer build
reports leaks, and a summary is printed.

Written next to the --csv file (one line every --sample-every seconds: elapsed_s, rss_kib,
fds, threads, tiles_playing, activity): FILE.events.jsonl, one JSON line per event (for a
tile that came back late: its status lines and the recorder's requests for its channel,
timed from the event), and FILE.log, the program's output, where a sanitizer reports. An
AddressSanitizer build of the window (not a preset, which leaves the window out):

    cmake -S . -B build-asan-ui -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DKESTRIN_SANITIZE=address -DKESTRIN_BUILD_TESTS=OFF
    cmake --build build-asan-ui --target kestrin

As root the bench runs in a network namespace of its own: the cuts are nftables rules there,
and whatever happens to the bench, nothing outlives it on the machine's own network. Without
root there are no cuts. Not in the test suite: a run takes its --minutes."""

import argparse
import ctypes
import datetime
import heapq
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "lab"))
import demo  # noqa: E402  (the demo's profile: folders, bus, keyring)

RECORDER_HOST = "127.0.0.21"
DOOR_HOST = "127.0.0.22"
CHANNELS = 16
RECORDER_NAME = "Soak recorder"
DOOR_NAME = "Soak door station"
KEY_FRAME_SECONDS = 1  # the lab's encoders make one key frame a second
NFT_TABLE = "kestrin_soak"
RING = "\U0001F514"
TALKING = "\U0001F399"

w = None  # tests/ui/windowtest, imported once the bench's display and bus exist


# Set-up --------------------------------------------------------------------------------------

def options(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    p.add_argument("--program", default=os.path.join(SOURCE, "build/src/kestrin"))
    p.add_argument("--minutes", type=float, default=60)
    p.add_argument("--csv", default=f"/tmp/kestrin-soak-{stamp}.csv",
                   help="samples; the events (.events.jsonl) and the program's output (.log) "
                        "are written next to it")
    p.add_argument("--plot", help="draws the samples into this PNG")
    p.add_argument("--sample-every", type=float, default=10, metavar="SECONDS")
    p.add_argument("--restart-every", type=float, default=300, metavar="SECONDS",
                   help="restarts every RTSP server of the lab; 0: never")
    p.add_argument("--restart-down", type=float, default=3, metavar="SECONDS",
                   help="how long a restarting server refuses connections")
    p.add_argument("--cut-every", type=float, default=600, metavar="SECONDS",
                   help="cuts the recorder's network; 0: never")
    p.add_argument("--cut-for", type=float, default=30, metavar="SECONDS")
    p.add_argument("--ring-every", type=float, default=180, metavar="SECONDS",
                   help="rings the door station; 0: never")
    p.add_argument("--talk-for", type=float, default=5, metavar="SECONDS",
                   help="how long an answered ring talks before the bench hangs up")
    p.add_argument("--rename-every", type=float, default=1200, metavar="SECONDS",
                   help="renames a channel on the recorder; 0: never")
    p.add_argument("--recordings-at", type=float, default=120, metavar="SECONDS",
                   help="opens the Recordings window at this time; 0: never")
    p.add_argument("--recordings-for", type=float, default=60, metavar="SECONDS")
    p.add_argument("--recovery-limit", type=float, default=90, metavar="SECONDS",
                   help="gives up waiting for the tiles after a restart or cut after this long")
    p.add_argument("--settle", type=float, default=600, metavar="SECONDS",
                   help="samples before this time are left out of the memory slope and the "
                        "descriptor and thread ranges")
    p.add_argument("--quit-limit", type=float, default=120, metavar="SECONDS",
                   help="time the program has to quit (a sanitizer build checks for leaks then)")
    p.add_argument("--keep", action="store_true", help="keeps the private profile folder")
    args = p.parse_args(argv)
    args.program = os.path.abspath(args.program)
    if not os.access(args.program, os.X_OK):
        p.error(f"no program at {args.program}")
    return args


def own_network_namespace():
    """Moves the bench (and everything it starts later) into a network namespace of its own
    with only a loopback. Needs root; returns False without."""
    if os.geteuid() != 0:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET) failed")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    return True


def end(process, grace=10):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=10)


class Desk:
    """The private desktop: profile folders, X server, session bus with a keyring, sound
    server. Everything it starts, `stop` ends."""

    def __init__(self, root):
        self.root = root
        self.profile = demo.Profile(root)
        self.xvfb = None
        self.sound = None
        os.environ.update(HOME=root, GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="0")
        os.environ.update({k: v for k, v in self.profile.env().items() if k != "HOME"})
        os.environ.pop("SESSION_MANAGER", None)
        self.profile.prepare()

    def start_display(self):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(
            # Only the abstract socket, which lives in the bench's own network namespace: benches
            # run side by side can take the same display number there, and the one socket file
            # in /tmp/.X11-unix they would then share led python-xlib to another bench's server.
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x900x24", "-nolisten", "tcp",
             "-nolisten", "unix"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        # The server writes its display number once it takes clients.
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            if not select.select([read], [], [], max(0.0, deadline - time.monotonic()))[0]:
                break
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip().isdigit():
            raise RuntimeError("Xvfb did not start")
        os.environ["DISPLAY"] = ":" + number.decode().strip()

    def start_sound(self):
        # As tests/ui/with-sound-server.sh: a silent speaker and a microphone that plays a tone,
        # so that an answered ring talks as on a desktop.
        folder = os.path.join(self.root, "pulse")
        os.makedirs(folder, mode=0o700)
        env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder)
        self.sound = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "-L", f"module-native-protocol-unix socket={folder}/native auth-anonymous=1",
             "-L", "module-null-sink sink_name=speaker", "-L", "module-null-sink sink_name=tone",
             "-L", "module-sine sink=tone frequency=440",
             "-L", "module-remap-source master=tone.monitor source_name=mic"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.environ["PULSE_SERVER"] = f"unix:{folder}/native"
        for _ in range(100):
            if subprocess.run(["pactl", "info"], capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("the sound server did not start")
        subprocess.run(["pactl", "set-default-source", "mic"], check=True, capture_output=True)
        subprocess.run(["pactl", "set-default-sink", "speaker"], check=True, capture_output=True)

    def stop(self):
        end(self.sound)
        self.profile.stop()
        end(self.xvfb)


def save_profile(desk, lab):
    """The recorder and the door station saved as the program saves them, the recorder's
    channels in the 16 tiles of page 1 and the door station in the first tile of page 2."""
    recorder_id, door_id = str(uuid.uuid4()).upper(), str(uuid.uuid4()).upper()
    records = []
    for name, device_id, label in (("recorder", recorder_id, RECORDER_NAME),
                                   ("door", door_id, DOOR_NAME)):
        d = lab.device(name)
        records.append({"id": device_id, "name": label, "brand": d["brand"], "host": d["host"],
                        "rtspPort": d["rtspPort"], "httpPort": d["httpPort"],
                        "username": d["username"], "channelCount": d["channelCount"],
                        "customPath": "", "onvifMain": [], "onvifSub": [], "serial": d["serial"],
                        "channelNames": [], "isDoorStation": d["isDoorStation"]})
    desk.profile.start_keyring({recorder_id: lab.device("recorder")["password"],
                                door_id: lab.device("door")["password"]})
    desk.profile.write(records, lab.info)
    slots = [{"deviceID": recorder_id, "channel": c} for c in range(1, CHANNELS + 1)]
    slots.append({"deviceID": door_id, "channel": 1})
    text = json.dumps(slots, separators=(",", ":"))
    folder = os.path.join(desk.profile.config, "Kestrin")
    os.makedirs(folder, exist_ok=True)
    # Qt's INI format: a string with commas is quoted, or it reads back as a list. The one-time
    # notices are marked as given; a dialog would sit in front of the tiles.
    with open(os.path.join(folder, "Kestrin.conf"), "w", encoding="utf-8") as f:
        f.write("[General]\n")
        f.write('slots="' + text.replace("\\", "\\\\").replace('"', '\\"') + '"\n')
        f.write("layout=16\npage=0\nhdInGrid=false\nofferedLogin=true\ntoldAboutMenuBar=true\n")


class Cut:
    """The recorder's network cut as a pulled cable: its packets dropped on arrival, both
    ways, by an nftables table of the bench's own namespace."""

    def __init__(self, host):
        self.host = host

    def start(self):
        rules = (f"table ip {NFT_TABLE} {{\n chain input {{\n"
                 "  type filter hook input priority 0; policy accept;\n"
                 f"  ip saddr {self.host} drop\n  ip daddr {self.host} drop\n }}\n}}\n")
        subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True)

    def stop(self):
        if subprocess.run(["nft", "list", "table", "ip", NFT_TABLE], capture_output=True).returncode == 0:
            subprocess.run(["nft", "delete", "table", "ip", NFT_TABLE], check=True)


def retry_delay():
    """The tiles' retry delay as the program defines it (src/window/TileStream.h)."""
    path = os.path.join(SOURCE, "src/window/TileStream.h")
    try:
        with open(path, encoding="utf-8") as f:
            found = re.search(r"kRetryDelay\{(\d+)\}", f.read())
    except OSError:
        found = None
    return int(found.group(1)) if found else 5


def is_asan(program):
    libraries = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    return "libasan" in libraries or subprocess.run(
        ["grep", "-q", "-a", "__asan_init", program]).returncode == 0


def top_level_windows():
    """What the X server shows, for an event that went wrong: each top-level window's title,
    whether it is mapped and whether a window manager would frame it."""
    try:
        from Xlib import X, display
        screen = display.Display()
        try:
            found = []
            for window in screen.screen().root.query_tree().children:
                attributes = window.get_attributes()
                found.append({"title": w.window_title(screen, window),
                              "viewable": attributes.map_state == X.IsViewable,
                              "popup": bool(attributes.override_redirect)})
            return found
        finally:
            screen.close()
    except Exception as error:
        return repr(error)


# Reading the window --------------------------------------------------------------------------

TILE = re.compile(r"Tile (\d+)")


class Wall:
    """The tiles of the window as a screen reader finds them. The tile objects are kept
    between readings: a walk of the whole tree for each reading would load the program."""

    def __init__(self, app):
        self.app = app
        self.tiles = {}

    def _find(self):
        found = {}
        for node in w.descendants(self.app):
            try:
                m = TILE.fullmatch(node.name or "")
            except Exception:
                continue
            if m and 1 <= int(m.group(1)) <= CHANNELS:
                found[int(m.group(1))] = (node, w.find(node, lambda a: a.description == "Status"))
        self.tiles = found

    def states(self):
        """{tile number: (title, status line)} of the tiles on the screen."""
        for _ in range(2):
            try:
                if len(self.tiles) < CHANNELS:
                    self._find()
                shown = {}
                for n, (node, status) in self.tiles.items():
                    if node.name != f"Tile {n}":
                        raise LookupError("the tiles were rebuilt")
                    if not w.showing(node):
                        continue
                    text = w.text_of(status) if status is not None and w.showing(status) else ""
                    shown[n] = (node.description or "", text)
                return shown
            except Exception:
                self.tiles = {}
        return {}

    def playing_set(self):
        return {n for n, (title, status) in self.states().items() if title and not status}

    def playing(self):
        return len(self.playing_set())


def banner(app, prefix):
    """The call banner's text when it starts with `prefix` and is in view."""
    return w.find(app, lambda a: a.getRoleName() == "label" and
                  (a.name or "").startswith(prefix) and w.showing(a))


def press(app, name):
    """Clicks a button of the call banner, as tests/ui/main_window_test.py does."""
    call = w.find(app, lambda a: a.name == "Call" and w.showing(a))
    if call is None:
        raise LookupError("no call banner")
    w.click(w.button(call, name))


# The bench -----------------------------------------------------------------------------------

def drive(task):
    """Runs a task of the bench to its end on its own; returns what it returns."""
    try:
        while True:
            time.sleep(max(0.0, next(task) or 0.0))
    except StopIteration as done:
        return done.value


def poll_until(condition, limit, step=0.3):
    """Yields until `condition()` is true or `limit` seconds passed; returns the seconds it
    took, or None."""
    start = time.monotonic()
    while True:
        try:
            if condition():
                return time.monotonic() - start
        except Exception:
            pass
        if time.monotonic() - start >= limit:
            return None
        yield step


class Bench:
    def __init__(self, args, lab, program, app, started, log_path):
        self.args = args
        self.lab = lab
        self.program = program
        self.app = app
        self.log_path = log_path
        self.wall = Wall(app)
        self.cut = Cut(RECORDER_HOST)
        self.start = started  # the program's start, monotonic
        self.total = args.minutes * 60
        self.activity = "start"
        self.recordings_open = False
        self.timeline_done = False
        self.samples = []
        self.events = []
        self.target = retry_delay() + KEY_FRAME_SECONDS
        self.rtsp_seen = 0  # requests in the recorder's RTSP log counted so far
        self.backchannel = 0  # packets of the door station's back channel counted so far
        self.crashed_at = None
        self.stopped_early = None
        self.pending = []
        self.csv = open(args.csv, "w", encoding="utf-8")
        self.csv.write("elapsed_s,rss_kib,fds,threads,tiles_playing,activity\n")
        self.csv.flush()
        base = os.path.splitext(args.csv)[0]
        self.events_path = base + ".events.jsonl"
        self.events_file = open(self.events_path, "w", encoding="utf-8")

    def elapsed(self):
        return time.monotonic() - self.start

    def record(self, kind, **details):
        event = {"kind": kind, "at": round(details.pop("at", self.elapsed()), 1), **details}
        self.events.append(event)
        self.events_file.write(json.dumps(event) + "\n")
        self.events_file.flush()
        return event

    def control(self, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.lab.info["control"] + path, data=data,
                                         method="POST" if body is not None else "GET",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=20) as reply:
            return json.load(reply)

    # Sampling --------------------------------------------------------------------------------

    def process_figures(self):
        pid = self.program.pid
        rss = threads = None
        with open(f"/proc/{pid}/status", encoding="utf-8") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        return rss, len(os.listdir(f"/proc/{pid}/fd")), threads

    def sampler(self):
        next_at = self.elapsed()
        while True:
            last = self.timeline_done and self.elapsed() >= self.total
            if self.program.poll() is not None:
                self.crashed_at = self.elapsed()
                self.record("program-ended", status=self.program.returncode)
                return
            try:
                rss, fds, threads = self.process_figures()
            except (OSError, ValueError):
                yield 0.5
                continue
            playing = self.wall.playing()
            activity = self.activity + ("+recordings" if self.recordings_open else "")
            row = (round(self.elapsed(), 1), rss, fds, threads, playing, activity)
            self.samples.append(row)
            self.csv.write(",".join(str(v) for v in row) + "\n")
            self.csv.flush()
            if last:
                return
            self.dismiss_alerts()
            # A reading that took long skips the samples it overran instead of bunching them.
            next_at = max(next_at + self.args.sample_every, self.elapsed())
            yield next_at - self.elapsed()

    def dismiss_alerts(self):
        """An alert left open would sit in front of the window for the rest of the run: it is
        recorded, then closed."""
        try:
            alert = w.find(self.app, lambda a: a.getRoleName() == "alert" and w.showing(a))
            if alert is None:
                return
            text = " / ".join(a.name for a in w.descendants(alert)
                              if a.getRoleName() == "label" and a.name)
            for name in ("OK", "&OK", "Close", "Cancel"):
                button = w.find(alert, lambda a, n=name: a.name == n and
                                a.getRoleName() == "push button")
                if button is not None:
                    w.click(button)
                    break
            self.record("alert", text=text)
        except Exception as error:
            self.record("alert", text=f"(could not read or close it: {error!r})")

    # Recovery --------------------------------------------------------------------------------

    def follow_tiles(self, down, back, lines, reference=None):
        """One reading: notes the tiles that stopped showing video, every change of their
        status lines, and, after `reference` (a monotonic time), the tiles that show video
        again."""
        states = self.wall.states()
        playing = {n for n, (title, status) in states.items() if title and not status}
        now = time.monotonic()
        for n in range(1, CHANNELS + 1):
            line = "video" if n in playing else \
                states.get(n, ("", "not on the screen"))[1].replace("\n", " ") or "no camera"
            if not lines.get(n) or lines[n][-1][1] != line:
                lines.setdefault(n, []).append((now, line))
            if n not in playing:
                down.setdefault(n, now)
                back.pop(n, None)
            elif n in down and n not in back and (reference is None or now >= reference):
                back[n] = now
        return playing

    def rtsp_mark(self):
        """The length of the recorder's RTSP request log now."""
        self.rtsp_seen += len(self.control(f"/devices/recorder/rtsp?since={self.rtsp_seen}")["requests"])
        return self.rtsp_seen

    def slow_tiles(self, back, lines, reference, mark):
        """The tiles that came back later than the target: when, the status lines each showed,
        and the requests the recorder received for its channel from `mark` on, timed
        from `reference`. Together they tell which side of the reconnection took the time."""
        slow = {n: t - reference for n, t in back.items() if t - reference > self.target}
        if not slow:
            return {}
        requests = self.control(f"/devices/recorder/rtsp?since={mark}")["requests"]
        epoch = time.time() - (time.monotonic() - reference)
        found = {}
        for n, seconds in sorted(slow.items()):
            asked = [f"{r['method']} {r['status']} at {r['time'] - epoch:.1f}" for r in requests
                     if re.search(rf"[?&]channel={n}&", r.get("uri") or "") and
                     r["method"] in ("OPTIONS", "DESCRIBE", "SETUP", "PLAY")]
            shown = [f"{line} at {t - reference:.1f}" for t, line in lines.get(n, [])[-8:]]
            found[n] = {"back": round(seconds, 1), "tile": shown, "recorder": asked}
        return found

    def recovered(self, down, back, playing):
        return len(playing) == CHANNELS and all(n in back for n in down)

    def restart(self):
        self.activity = "restart"
        before = self.wall.playing()
        mark = self.rtsp_mark()
        reference = time.monotonic()
        answers = {}
        for name in ("recorder", "door"):
            answers[name] = self.control(f"/devices/{name}/restart-rtsp",
                                         {"seconds": self.args.restart_down})["dropped"]
        at = reference - self.start
        down, back, lines = {}, {}, {}
        limit = reference + self.args.restart_down + self.args.recovery_limit
        recovered = None
        while time.monotonic() < limit:
            playing = self.follow_tiles(down, back, lines)
            if down and self.recovered(down, back, playing):
                recovered = max(back.values()) - reference
                break
            yield 0.25
        self.record("restart", at=at, playingBefore=before, dropped=answers,
                    downSeconds=self.args.restart_down, tilesDown=len(down),
                    recovery=None if recovered is None else round(recovered, 1),
                    slow=self.slow_tiles(back, lines, reference, mark),
                    missing=sorted(set(range(1, CHANNELS + 1)) - self.wall.playing_set()))

    def network_cut(self):
        self.activity = "cut"
        before = self.wall.playing()
        mark = self.rtsp_mark()
        began = time.monotonic()
        self.cut.start()
        down, back, lines = {}, {}, {}
        try:
            while time.monotonic() < began + self.args.cut_for:
                self.follow_tiles(down, back, lines)
                yield 0.5
        finally:
            self.cut.stop()
        restored = time.monotonic()
        early = sorted(back)  # back while the cable was still out: should not happen
        back.clear()
        recovered = None
        while time.monotonic() < restored + self.args.recovery_limit:
            playing = self.follow_tiles(down, back, lines, restored)
            if self.recovered(down, back, playing):
                recovered = (max(back.values()) if back else time.monotonic()) - restored
                break
            yield 0.25
        self.record("cut", at=began - self.start, playingBefore=before,
                    cutSeconds=self.args.cut_for, tilesDown=len(down),
                    firstDown=round(min(down.values()) - began, 1) if down else None,
                    backDuringCut=early,
                    recovery=None if recovered is None else round(recovered, 1),
                    slow=self.slow_tiles(back, lines, restored, mark),
                    missing=sorted(set(range(1, CHANNELS + 1)) - self.wall.playing_set()))

    def wall_back(self, limit):
        """Seconds until all 16 tiles show video, or None."""
        return (yield from poll_until(lambda: self.wall.playing() == CHANNELS, limit, 0.3))

    # Rings -----------------------------------------------------------------------------------

    def count_backchannel(self):
        packets = self.control(f"/devices/door/backchannel?since={self.backchannel}")["packets"]
        self.backchannel += len(packets)
        return self.backchannel

    def ring(self):
        self.activity = "ring"
        at = self.elapsed()
        ring = {"seen": None, "answered": None, "hungUp": False, "talkPackets": 0}
        try:
            ring["delivered"] = self.control("/devices/door/ring", {"action": "Start"})["delivered"]
            ringing = f"{RING}  {DOOR_NAME} is ringing"
            ring["seen"] = yield from poll_until(lambda: banner(self.app, ringing), 15)
            if ring["seen"] is not None:
                # A banner's buttons take clicks only once it has been in view for a moment.
                yield 0.6
                press(self.app, "Answer")
                ring["answered"] = yield from poll_until(
                    lambda: banner(self.app, f"{TALKING}  Talking with {DOOR_NAME}"), 30)
                if ring["answered"] is not None:
                    mark = self.count_backchannel()
                    yield self.args.talk_for
                    ring["talkPackets"] = self.count_backchannel() - mark
                    press(self.app, "Hang Up")
                    ring["hungUp"] = (yield from poll_until(
                        lambda: banner(self.app, TALKING) is None, 10)) is not None
                elif banner(self.app, ringing):
                    press(self.app, "Ignore")
        except Exception as error:
            ring["error"] = repr(error)
        # The ring showed the door station enlarged on page 2; back to the recorder's page,
        # timed from the click to every tile playing.
        ring["wallBack"] = None
        try:
            page = w.find(self.app, lambda a: a.description == "Page")
            clicked = time.monotonic()
            for _ in range(3):
                if page is None or w.text_of(page).startswith("1/"):
                    break
                clicked = time.monotonic()
                w.click(w.button(self.app, "Previous page"))
                yield 0.5
            if (yield from self.wall_back(60)) is not None:
                ring["wallBack"] = time.monotonic() - clicked
        except Exception as error:
            ring.setdefault("error", repr(error))
        for key in ("seen", "answered", "wallBack"):
            if ring[key] is not None:
                ring[key] = round(ring[key], 1)
        self.record("ring", at=at, **ring)

    # Renames, recordings ---------------------------------------------------------------------

    def rename(self, number):
        self.activity = "rename"
        titles = self.control("/devices/recorder/config", {})["titles"]
        channel = (number - 1) % CHANNELS + 1
        new = f"Renamed {number}"
        titles[channel - 1] = new
        self.control("/devices/recorder/config", {"titles": titles})
        at = self.elapsed()
        self.spawn(self.watch_name(at, channel, new))
        yield 0

    def watch_name(self, at, channel, new):
        """Whether the program shows a name given on the device within a minute (a tile's
        title or the sidebar)."""
        def shown():
            return any(new in title for title, _ in self.wall.states().values()) or \
                w.find(self.app, lambda a: a.name == new) is not None
        seen = yield from poll_until(shown, 60, 5)
        self.record("rename", at=at, channel=channel, name=new,
                    shown=None if seen is None else round(seen, 1))

    def open_recordings(self):
        self.activity = "recordings"
        at = self.elapsed()
        result = {"opened": None, "played": None}
        try:
            w.click(w.named(self.app, "Tile 1"))
            w.key("ctrl+r")
            result["opened"] = yield from poll_until(
                lambda: w.find(self.app, lambda a: a.name.startswith("Recordings \u2013")), 20)
            if result["opened"] is not None:
                self.recordings_open = True
                result["played"] = yield from poll_until(
                    lambda: w.find(self.app, lambda a: a.name == "Pause" and w.showing(a)), 30)
        except Exception as error:
            result["error"] = repr(error)
        self.record("recordings-open", at=at,
                    **{k: (round(v, 1) if isinstance(v, float) else v) for k, v in result.items()})

    def close_recordings(self):
        self.activity = "recordings"
        closed = 0.0  # a window that is not there any more counts as closed
        try:
            window = w.find(self.app, lambda a: a.name.startswith("Recordings \u2013"))
            if window is not None:
                # As a window manager's close button: a ring may have raised the main window
                # over this one, and a key pressed there would close the main window instead.
                w.close_window(window.name)
                closed = yield from poll_until(
                    lambda: w.find(self.app, lambda a: a.name.startswith("Recordings \u2013")) is None, 20)
        except Exception as error:
            self.record("recordings-close", error=repr(error), windows=top_level_windows())
            return
        self.recordings_open = closed is None
        self.record("recordings-close", closed=closed is not None)

    # Schedule --------------------------------------------------------------------------------

    def plan(self):
        a = self.args
        plan = []

        def every(interval, kind, order):
            t = interval
            while interval > 0 and t < self.total:
                plan.append((t, order, kind))
                t += interval

        # At the same moment, the quick ones first; each waits for the one before to end.
        if a.recordings_at > 0:
            plan.append((a.recordings_at, 0, "recordings-open"))
            plan.append((a.recordings_at + a.recordings_for, 0, "recordings-close"))
        every(a.rename_every, "rename", 1)
        every(a.ring_every, "ring", 2)
        every(a.restart_every, "restart", 3)
        every(a.cut_every, "cut", 4)
        return sorted(plan)

    def timeline(self):
        renames = 0
        for at, _order, kind in self.plan():
            self.activity = "idle"
            if at > self.elapsed():
                yield at - self.elapsed()
            # Events pushed past the end by a long one before them are left out.
            if self.crashed_at is not None or self.elapsed() >= self.total:
                break
            try:
                if kind == "rename":
                    renames += 1
                    yield from self.rename(renames)
                elif kind == "ring":
                    yield from self.ring()
                elif kind == "restart":
                    yield from self.restart()
                elif kind == "cut":
                    yield from self.network_cut()
                elif kind == "recordings-open":
                    yield from self.open_recordings()
                elif kind == "recordings-close":
                    yield from self.close_recordings()
            except Exception as error:
                self.record("bench-error", during=kind, error=repr(error))
        self.activity = "idle"
        if self.crashed_at is None and self.recordings_open:
            yield from self.close_recordings()
        if self.elapsed() < self.total:
            yield self.total - self.elapsed()
        self.timeline_done = True

    def spawn(self, task):
        self.pending.append(task)

    def run(self):
        """Runs the tasks by turns on this thread (the accessibility calls are not made from
        two threads); each yields the seconds until it wants to go on."""
        self.pending += [self.sampler(), self.timeline()]
        queue, order = [], 0
        while True:
            while self.pending:
                heapq.heappush(queue, (time.monotonic(), order, self.pending.pop()))
                order += 1
            if not queue:
                break
            wake, _, task = heapq.heappop(queue)
            delay = wake - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            try:
                pause = next(task)
            except StopIteration:
                if self.crashed_at is not None:
                    # The program is gone: nothing left to watch. Closing a task runs its
                    # clean-up (a cut in progress is undone).
                    for _, _, other in queue:
                        other.close()
                    queue.clear()
                continue
            heapq.heappush(queue, (time.monotonic() + max(0.0, pause or 0.0), order, task))
            order += 1

    def close(self):
        self.csv.close()
        self.events_file.close()


# Summary -------------------------------------------------------------------------------------

def least_squares_slope(points):
    n = len(points)
    if n < 2:
        return None
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    if sxx == 0:
        return None
    return sum((x - mx) * (y - my) for x, y in points) / sxx


def clock(seconds):
    return f"{int(seconds // 60)}:{int(seconds % 60):02d}"


def sanitizer_findings(log_path):
    try:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return []
    found = re.findall(r"^.*(?:ERROR: (?:AddressSanitizer|LeakSanitizer)|runtime error:|"
                       r"SUMMARY: (?:AddressSanitizer|UndefinedBehaviorSanitizer)).*$",
                       text, re.MULTILINE)
    return found


def summary(bench, quit_status, asan, log_path, plot_path):
    a = bench.args
    out = []
    ran = bench.samples[-1][0] if bench.samples else 0
    out.append(f"Kestrin soak: {ran / 60:.1f} of {a.minutes:g} min, {a.program}")
    if bench.crashed_at is not None:
        status = next((e["status"] for e in bench.events if e["kind"] == "program-ended"), None)
        out.append(f"Program: ENDED BY ITSELF at {clock(bench.crashed_at)} (status {status}): "
                   f"crashed or quit; see {log_path}")
    elif bench.stopped_early:
        out.append(f"Bench stopped early ({bench.stopped_early}); program asked to quit (SIGTERM): "
                   f"{quit_status}")
    else:
        out.append(f"Program: ran to the end; asked to quit (SIGTERM): {quit_status}")
    out.append(f"Tiles at the last sample: {bench.samples[-1][4] if bench.samples else '?'}/{CHANNELS} playing")

    out.append(f"Recovery, target {bench.target} s (the tiles' retry delay {bench.target - KEY_FRAME_SECONDS} s "
               f"+ one key-frame interval {KEY_FRAME_SECONDS} s):")
    recoveries = [e for e in bench.events if e["kind"] in ("restart", "cut")]
    for e in recoveries:
        if e["tilesDown"] == 0:
            verdict = "no tile stopped showing video"
        elif e["recovery"] is None:
            verdict = f"NOT BACK within {a.recovery_limit:g} s; not playing: {e['missing']}"
        else:
            verdict = f"{e['recovery']:5.1f} s  " + ("ok" if e["recovery"] <= bench.target else "OVER")
        if e["kind"] == "restart":
            what = f"restart (servers down {e['downSeconds']:g} s, from the restart)"
        else:
            what = f"cut {e['cutSeconds']:g} s (from the reconnection; first tile down after {e['firstDown']} s)"
        extra = "" if e["tilesDown"] in (0, CHANNELS) else f"; only {e['tilesDown']} tiles went down"
        if e.get("playingBefore", CHANNELS) != CHANNELS:
            extra += f"; {e['playingBefore']} playing before"
        out.append(f"  {e['kind']:7} at {clock(e['at'])}  {verdict}   {what}{extra}")
    if not recoveries:
        out.append("  (none in this run)")

    rings = [e for e in bench.events if e["kind"] == "ring"]
    seen = sum(1 for r in rings if r["seen"] is not None)
    answered = sum(1 for r in rings if r["answered"] is not None)
    hung = sum(1 for r in rings if r["hungUp"])
    out.append(f"Rings: {len(rings)} made, {seen} seen, {answered} answered, {hung} hung up")
    for r in rings:
        wall = "never" if r["wallBack"] is None else f"{r['wallBack']} s"
        out.append(f"  at {clock(r['at'])}: banner after {r['seen']} s, talking after {r['answered']} s, "
                   f"{r['talkPackets']} talk packets, 16 tiles back after {wall}"
                   + (f"; {r['error']}" if "error" in r else ""))
    renames = [e for e in bench.events if e["kind"] == "rename"]
    for e in renames:
        out.append(f"Rename of channel {e['channel']} at {clock(e['at'])} to {e['name']!r}: "
                   + ("shown after " + str(e["shown"]) + " s" if e["shown"] is not None
                      else "not shown by the program within 60 s"))
    for e in bench.events:
        if e["kind"] == "recordings-open":
            out.append(f"Recordings window at {clock(e['at'])}: "
                       f"opened {'yes' if e['opened'] is not None else 'NO'}, "
                       f"played {'yes' if e['played'] is not None else 'NO'}"
                       + (f"; {e['error']}" if "error" in e else ""))
        elif e["kind"] == "recordings-close":
            out.append(f"Recordings window closed at {clock(e['at'])}: {e.get('closed', e.get('error'))}")
        elif e["kind"] in ("alert", "bench-error"):
            out.append(f"{e['kind']} at {clock(e['at'])}: {e.get('text') or e.get('error')}"
                       + (f" (during {e['during']})" if "during" in e else ""))

    late = [s for s in bench.samples if s[0] >= a.settle and s[1] is not None]
    slope = least_squares_slope([(s[0], s[1] / 1024) for s in late])
    if slope is not None:
        out.append(f"After the first {a.settle / 60:g} min ({len(late)} samples): "
                   f"RSS {late[0][1] / 1024:.0f} → {late[-1][1] / 1024:.0f} MiB, slope {slope * 600:+.2f} MiB per 10 min; "
                   f"descriptors {min(s[2] for s in late)}–{max(s[2] for s in late)}; "
                   f"threads {min(s[3] for s in late)}–{max(s[3] for s in late)}")
        # Rings and cuts change how many streams run; growth shows best between them.
        calm = [s for s in late if s[4] == CHANNELS and s[5] == "idle"]
        if calm:
            out.append(f"  of which {len(calm)} with 16 tiles playing and nothing going on: "
                       f"descriptors {calm[0][2]} first, {calm[-1][2]} last ({min(s[2] for s in calm)}–"
                       f"{max(s[2] for s in calm)}); threads {calm[0][3]} first, {calm[-1][3]} last "
                       f"({min(s[3] for s in calm)}–{max(s[3] for s in calm)})")
    else:
        out.append(f"After the first {a.settle / 60:g} min: too few samples for a slope (--settle)")
    if bench.samples:
        out.append(f"Whole run: RSS {min(s[1] for s in bench.samples) / 1024:.0f}–"
                   f"{max(s[1] for s in bench.samples) / 1024:.0f} MiB, descriptors "
                   f"{min(s[2] for s in bench.samples)}–{max(s[2] for s in bench.samples)}, threads "
                   f"{min(s[3] for s in bench.samples)}–{max(s[3] for s in bench.samples)}")

    findings = sanitizer_findings(log_path)
    if asan:
        out.append("AddressSanitizer build: " + ("REPORTED:\n  " + "\n  ".join(findings[:10])
                                                 if findings else "no error or leak reported"))
    elif findings:
        out.append("Sanitizer lines in the output:\n  " + "\n  ".join(findings[:10]))
    else:
        out.append("Not a sanitizer build (no leak check)")
    out.append(f"Samples: {a.csv}; events: {bench.events_path}; program output: {log_path}"
               + (f"; plot: {plot_path}" if plot_path else ""))
    return "\n".join(out)


def plot(bench, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = bench.samples
    minutes = [r[0] / 60 for r in rows]
    series = [("RSS (MiB)", [r[1] / 1024 for r in rows]), ("descriptors", [r[2] for r in rows]),
              ("threads", [r[3] for r in rows]), ("tiles playing", [r[4] for r in rows])]
    figure, axes = plt.subplots(len(series), 1, sharex=True, figsize=(11, 9))
    for axis, (label, values) in zip(axes, series):
        axis.plot(minutes, values, lw=1.2)
        axis.set_ylabel(label)
        axis.grid(alpha=0.3)
        for e in bench.events:
            start = e["at"] / 60
            if e["kind"] == "restart":
                axis.axvline(start, color="orange", lw=0.8, ls="--")
            elif e["kind"] == "cut":
                axis.axvspan(start, start + e["cutSeconds"] / 60, color="red", alpha=0.15)
            elif e["kind"] == "ring":
                axis.axvline(start, color="green", lw=0.8, ls=":")
            elif e["kind"] == "recordings-open":
                axis.axvline(start, color="blue", lw=0.8, ls="-.")
    axes[-1].set_ylim(-0.5, CHANNELS + 0.5)
    axes[-1].set_xlabel("minutes (orange: server restarts, red: network cuts, green: rings, "
                        "blue: Recordings window opened)")
    axes[0].set_title(f"Kestrin soak: {os.path.basename(bench.args.program)}")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


# Main ----------------------------------------------------------------------------------------

class Stop(Exception):
    pass


def stop_on_signal(number, _frame):
    raise Stop(signal.Signals(number).name)


def start_program(program, log_path):
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="print_stacktrace=1",
               LSAN_OPTIONS=f"suppressions={os.path.join(SOURCE, 'tests/lsan.supp')}")
    for attempt in range(2):
        start = os.path.getsize(log_path) if os.path.exists(log_path) else 0
        with open(log_path, "a", encoding="utf-8") as log:
            process = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            return process, w.application("Kestrin", process=process)
        except AssertionError:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                f.seek(start)
                output = f.read()
            # A fresh Xvfb now and then turns its first client away (see windowtest.launch).
            if attempt == 0 and process.poll() is not None and "could not connect to display" in output:
                continue
            end(process)
            raise


def quit_program(program, limit):
    """Asks the program to quit as logging out does; (quit cleanly, what happened)."""
    if program.poll() is not None:
        return False, f"had already ended with status {program.returncode}"
    program.send_signal(signal.SIGTERM)
    try:
        status = program.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait(timeout=10)
        return False, f"DID NOT QUIT within {limit:g} s; killed"
    if status < 0:
        return False, f"ENDED BY SIGNAL {signal.Signals(-status).name} while quitting"
    return status == 0, f"quit with status {status}" + ("" if status == 0 else " (NOT 0)")


def attempt(step, default=None):
    """One clean-up step: a failure is reported and does not keep the others from running."""
    try:
        return step()
    except Exception as error:
        print(f"soak: clean-up: {error!r}", file=sys.stderr)
        return default


def supervise(argv):
    """Runs the bench in a session of its own and hands it a Ctrl+C. From the terminal, a
    Ctrl+C would reach every helper in the foreground group at once (the accessibility bus
    among them) and pull the ground from under the program before it is asked to quit."""
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), *argv],
                             env=dict(os.environ, KESTRIN_SOAK_INNER="1"), start_new_session=True)

    def forward(number, _frame):
        if child.poll() is None:
            child.send_signal(signal.SIGINT if number == signal.SIGINT else signal.SIGTERM)

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, forward)
    return child.wait()


def main(argv=None):
    global w
    argv = sys.argv[1:] if argv is None else argv
    if os.environ.get("KESTRIN_SOAK_INNER") != "1":
        options(argv)  # a mistake in the options is told here, before anything starts
        return supervise(argv)
    args = options(argv)
    for option, value in (("--minutes", args.minutes), ("--sample-every", args.sample_every)):
        if value <= 0:
            raise SystemExit(f"soak: {option} must be more than 0")
    namespace = own_network_namespace()
    if not namespace and args.cut_every > 0:
        print("soak: not root: no network namespace of its own, hence no network cuts", file=sys.stderr)
        args.cut_every = 0
    args.csv = os.path.abspath(args.csv)
    os.makedirs(os.path.dirname(args.csv), exist_ok=True)
    log_path = os.path.splitext(args.csv)[0] + ".log"
    open(log_path, "w").close()
    asan = is_asan(args.program)

    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGHUP, stop_on_signal)
    root = tempfile.mkdtemp(prefix="kestrin-soak-")
    desk = lab = program = bench = None
    quit_ok, quit_status = False, "not started"
    try:
        desk = Desk(root)
        desk.start_display()
        desk.start_sound()
        sys.path.insert(0, os.path.join(SOURCE, "tests", "ui"))
        import windowtest
        w = windowtest
        # An encoder per client: the lab's shared streams can stall after a network cut
        # (tests/lab/README.md), which would be measured as the program's slowness.
        lab = w.Lab(f"recorder=dahua-nvr,channels={CHANNELS},host={RECORDER_HOST},shared=off",
                    f"door=dahua-vto,host={DOOR_HOST}")
        save_profile(desk, lab)
        print(f"soak: {args.minutes:g} min of {args.program}"
              + (" (AddressSanitizer build)" if asan else "") + f"; samples to {args.csv}", flush=True)
        started = time.monotonic()
        program, app = start_program(args.program, log_path)
        bench = Bench(args, lab, program, app, started, log_path)
        took = drive(bench.wall_back(120))
        bench.record("start", playing=bench.wall.playing(),
                     wallUp=None if took is None else round(bench.elapsed(), 1))
        print(f"soak: {bench.wall.playing()}/{CHANNELS} tiles playing {bench.elapsed():.0f} s "
              "after the start", flush=True)
        bench.run()
    except (KeyboardInterrupt, Stop) as why:
        print(f"\nsoak: stopped early ({str(why) or 'Ctrl+C'})", file=sys.stderr)
        if bench is not None:
            bench.stopped_early = str(why) or "Ctrl+C"
            bench.record("stopped-early", why=bench.stopped_early)
    except Exception:
        # The bench's own failure: what was measured so far is still summed up below.
        traceback.print_exc()
        if bench is not None:
            bench.stopped_early = "the bench failed, see above"
    finally:
        # A second Ctrl+C must not cut the clean-up short.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        if namespace:
            attempt(Cut(RECORDER_HOST).stop)
        if program is not None:
            quit_ok, quit_status = attempt(lambda: quit_program(program, args.quit_limit),
                                           (False, "could not be asked to quit"))
        if lab is not None:
            attempt(lab.stop)
        if desk is not None:
            attempt(desk.stop)
        if bench is not None:
            attempt(bench.close)
    try:
        if bench is None:
            print(f"soak: the program did not come up; its output is in {log_path}", file=sys.stderr)
            return 1
        if args.plot and bench.samples:
            plot(bench, args.plot)
        print(summary(bench, quit_status, asan, log_path, args.plot), flush=True)
        findings = sanitizer_findings(log_path)
        return 0 if bench.crashed_at is None and quit_ok and not findings else 1
    finally:
        # Last: matplotlib keeps its cache in the profile's folders.
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
