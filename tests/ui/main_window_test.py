"""The program's window against the demo devices: the toolbar shows symbols that a screen
reader finds by name, the sidebar lists the saved recorder and camera with the recorder's channel
names and its hint below, double-clicking the recorder fills four tiles with its channels' video,
a tile records a clip that plays,
the layout buttons, pages and HD ask the recorder for the right streams,
the arrangement and page come back when the program starts again, minimizing ends every
stream, devices are added, edited and removed, a ring of the door station is answered with
two-way audio through a private sound server and opens the door, and on a desktop with a tray
the closed window leaves the program listening there, with a notification when it rings, and
the tray's menu opens the door and quits; a tile chosen to listen to is heard, alone, until
it is muted or paged away from.

    with-sound-server.sh run-window-test.sh main_window_test.py <kestrin> <qr picture maker>"""

import json
import math
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
KESTRIN = sys.argv.pop(1) if len(sys.argv) > 1 else None
QR_PICTURE = sys.argv.pop(1) if len(sys.argv) > 1 else None


def sound_streams(kind, heading):
    """Formats ("s16le 1ch 8000Hz") of the program's open streams of one kind on the sound
    server, as `pactl list <kind>` shows them under `heading`."""
    listing = subprocess.run(["pactl", "list", kind], capture_output=True, text=True,
                             check=True).stdout
    formats = []
    for block in listing.split(heading)[1:]:
        if 'application.process.binary = "kestrin"' not in block:
            continue
        formats += re.findall(r"^\s*\w[\w ]*:\s*(\w+ \d+ch \d+Hz)\s*$", block, re.MULTILINE)
    return formats


def capture_streams():
    """The program's open microphone streams."""
    return sound_streams("source-outputs", "Source Output #")


def playback_streams():
    """The program's open speaker streams."""
    return sound_streams("sink-inputs", "Sink Input #")


def audio_setups(since):
    """SETUPs of the recorder's audio track (its second, "stream=1") after `since`."""
    return [r for r in lab(f"/devices/recorder/rtsp?since={since}")["requests"]
            if r.get("method") == "SETUP" and r.get("uri", "").rstrip("/").endswith("stream=1")
            and r.get("status") == 200]


def heard_tone(seconds=1.5, rate=16000):
    """The loudest of the lab's tones in what the speaker plays, or None in silence: a Goertzel
    filter at each frequency over a recording of the speaker's monitor."""
    recorder = subprocess.Popen(["parec", "--device=speaker.monitor", "--raw", "--format=s16le",
                                 f"--rate={rate}", "--channels=1", "--latency-msec=20"],
                                stdout=subprocess.PIPE)
    time.sleep(seconds)
    recorder.terminate()
    data = recorder.communicate(timeout=10)[0]
    samples = [int.from_bytes(data[i:i + 2], "little", signed=True)
               for i in range(0, len(data) - 1, 2)]
    powers = {}
    for tone in (600, 1000):
        coefficient = 2 * math.cos(2 * math.pi * tone / rate)
        before = earlier = 0.0
        for sample in samples:
            before, earlier = sample + coefficient * before - earlier, before
        powers[tone] = (before * before + earlier * earlier - coefficient * before * earlier) / \
            max(len(samples), 1) ** 2
    loudest = max(powers, key=powers.get)
    return loudest if powers[loudest] > 10 and powers[loudest] > 20 * min(powers.values()) \
        else None


sys.path.insert(0, HERE)
from demolab import Demo  # noqa: E402
from desktop_host import DesktopHost  # noqa: E402
PROFILE = tempfile.mkdtemp(prefix="kestrin-window-")
DEMO = Demo(PROFILE)
import windowtest as w  # noqa: E402


SIDEBAR_HINT = ("Double-click a device to show all its cameras, or a camera to show it in the "
                "selected tile.")


def lab(path):
    """An answer of the demo lab's control endpoint."""
    return DEMO.get(path)


def post(path, body=None):
    """Sends a request to the demo lab's control endpoint and returns its answer."""
    return DEMO.post(path, body or {})


def vault():
    """The device passwords as the desktop's keyring holds them (device id → password)."""
    found = subprocess.run(["secret-tool", "lookup", "service", "Kestrin",
                            "account", "device-passwords"], capture_output=True, text=True)
    return json.loads(found.stdout) if found.returncode == 0 and found.stdout else {}


def described_streams(since):
    """(channel, subtype) of each stream the recorder was asked to describe after `since`."""
    asked = []
    for request in lab(f"/devices/recorder/rtsp?since={since}")["requests"]:
        uri = request.get("uri", "")
        if request.get("method") == "DESCRIBE" and "channel=" in uri:
            query = dict(p.split("=", 1) for p in uri.split("?", 1)[1].split("&") if "=" in p)
            asked.append((int(query["channel"]), int(query.get("subtype", "0").rstrip("/"))))
    return asked


def door_openings():
    """The door station's door-release calls so far that it accepted (each login challenge
    is logged too)."""
    return [r for r in lab("/devices/door/http")["requests"]
            if r["path"] == "/cgi-bin/accessControl.cgi" and
            r["query"].get("action") == "openDoor" and r["status"] == 200]


def banner(app, prefix):
    """The call banner's text when it starts with `prefix` and is in view."""
    return w.find(app, lambda a: a.getRoleName() == "label" and
                  (a.name or "").startswith(prefix) and w.showing(a))


def press(app, name):
    """Clicks a button of the call banner."""
    # A banner's buttons take clicks only once it has been in view for a moment.
    time.sleep(0.6)
    call = w.find(app, lambda a: a.name == "Call" and w.showing(a))
    if call is None:
        raise AssertionError("no call banner")
    w.click(w.button(call, name))


def ring_until_heard(app):
    # Streams of the earlier tests' programs may still count as open on the lab's side, so
    # the bell is pressed until this program's listener has heard it.
    ringing = "\U0001F514  Demo door station is ringing"
    for _ in range(10):
        post("/devices/door/ring", {"action": "Start"})
        try:
            w.wait_for(lambda: banner(app, ringing), 3, "")
            break
        except AssertionError:
            continue
    w.wait_for(lambda: banner(app, ringing), 1, "the ring banner")


def log_length():
    return len(lab("/devices/recorder/rtsp")["requests"])


class MainWindowTest(unittest.TestCase):
    @classmethod
    def tearDownClass(cls):
        DEMO.stop()

    def run_program(self, *arguments):
        program, app = w.launch([KESTRIN, *arguments], "Kestrin")
        self.addCleanup(w.stop, program)
        return program, app

    def playing_tiles(self, app):
        tiles = [w.named(app, f"Tile {n}") for n in range(1, 5)]
        return all(t.description and w.status_text(t) == "" for t in tiles)

    def test_1_recorder_fills_four_tiles_and_comes_back(self):
        program, app = self.run_program()
        recorder = w.wait_for(lambda: w.find(app, lambda a: a.name == "Demo recorder"), 20,
                              "the recorder in the sidebar")
        self.assertIsNotNone(w.find(app, lambda a: a.name == "Demo camera"))
        self.assertTrue(w.showing(w.find(app, lambda a: a.name == SIDEBAR_HINT)))

        # The toolbar's commands are symbols, found by their names: each button is as wide as
        # it is tall and as wide as the others, which the words ("Add", "QR Code") are not.
        shapes = {}
        for name in ("Add", "Find", "QR Code", "Views", "Clear", "Previous page", "Next page"):
            _, _, width, height = w.extents(w.button(app, name))
            shapes[name] = (width, height)
            self.assertLessEqual(abs(width - height), height // 5, f"{name} is not a symbol")
        self.assertLessEqual(max(s[0] for s in shapes.values()) -
                             min(s[0] for s in shapes.values()), 2, shapes)

        w.click(recorder, repeat=2)
        w.wait_for(lambda: self.playing_tiles(app), 30, "four tiles to play")
        titles = [w.named(app, f"Tile {n}").description for n in range(1, 5)]
        self.assertEqual(len(set(titles)), 4, titles)
        time.sleep(1)
        for n in range(1, 5):
            shot = w.screenshot(self.box(w.named(app, f"Tile {n}")))
            colours = shot.convert("RGB").getcolors(maxcolors=1 << 16)
            self.assertTrue(colours is None or len(colours) > 20, f"tile {n} shows no picture")

        # The recorder's channels, named as the recorder names them, below it.
        w.key("Right")
        for name in ("Front door", "Garage", "Garden", "Street"):
            w.wait_for(lambda: w.find(app, lambda a, n=name: a.name == n), 30, name)

        # Motion on the recorder's third channel: its tile says so, and the Events window,
        # opened from the keyboard, lists it.
        post("/devices/recorder/event", {"code": "VideoMotion", "action": "Start", "index": 2})
        w.wait_for(lambda: "Motion" in (w.named(app, "Tile 3").description or ""), 10,
                   "the motion badge on tile 3")
        self.assertNotIn("Motion", w.named(app, "Tile 2").description or "")
        w.key("ctrl+shift+e")
        table = w.wait_for(lambda: w.find(app, lambda a: a.name == "Events" and
                                          a.getRoleName() == "table" and w.showing(a)), 10,
                           "the Events window")
        w.wait_for(lambda: w.find(table, lambda a: "Motion" in (a.name or "")), 10,
                   "the motion in the Events window")
        # Without a window manager only a real click gives the new window the keyboard.
        w.click(table)
        w.key("ctrl+w")
        w.wait_for(lambda: not w.showing(table), 10, "the Events window to close")
        post("/devices/recorder/event", {"code": "VideoMotion", "action": "Stop", "index": 2})

        # A grid of four plays sub streams; HD asks for the main streams of the same channels.
        page = w.find(app, lambda a: a.description == "Page")
        self.assertEqual(w.text_of(page), "1/1")
        self.assertEqual(sorted(set(described_streams(0))), [(c, 1) for c in range(1, 5)])
        mark = log_length()
        w.click(w.button(app, "HD"))
        w.wait_for(lambda: sorted(set(described_streams(mark))) == [(c, 0) for c in range(1, 5)],
                   20, "the four main streams")
        w.wait_for(lambda: self.playing_tiles(app), 30, "four tiles in HD")

        # One tile a page: four pages; the second shows the second channel.
        w.click(w.button(app, "1"))
        w.wait_for(lambda: w.text_of(page) == "1/4", 30, "four pages")
        w.click(w.button(app, "Next page"))
        w.wait_for(lambda: w.text_of(page) == "2/4", 30, "the second page")
        self.assertEqual(w.named(app, "Tile 1").description, titles[1])
        w.wait_for(lambda: w.status_text(w.named(app, "Tile 1")) == "", 20, "the tile to play")

        # The arrangement and the page are stored and restored with the next start.
        w.stop(program)
        program, app = self.run_program()
        page = w.wait_for(lambda: w.find(app, lambda a: a.description == "Page"), 20,
                          "the page label")
        w.wait_for(lambda: w.text_of(page) == "2/4", 20, "the restored page")
        tile = w.named(app, "Tile 1")
        self.assertEqual(tile.description, titles[1])
        w.wait_for(lambda: tile.description and w.status_text(tile) == "", 30,
                   "the restored tile to play")

        # Record Clip (the Edit menu's key, on the selected tile): the tile shows the red dot
        # and the time recorded; Stop Recording leaves an MP4 in Videos/Kestrin that plays.
        w.click(tile)
        w.key("ctrl+shift+r")
        mark = w.wait_for(lambda: w.find(tile, lambda a: (a.name or "").startswith("Recording ")
                                         and w.showing(a)), 10, "the recording mark")
        w.wait_for(lambda: mark.name == "Recording 0:04", 15, "four seconds recorded")
        w.key("ctrl+shift+r")
        w.wait_for(lambda: not w.showing(mark), 10, "the recording mark to go")
        clips = os.path.join(os.environ["HOME"], "Videos", "Kestrin")
        files = w.wait_for(lambda: [f for f in os.listdir(clips) if f.endswith(".mp4")]
                           if os.path.isdir(clips) else [], 10, "the clip")
        self.assertEqual(len(files), 1, files)
        self.assertTrue(files[0].startswith(titles[1].replace("/", "-") + " "), files)
        probed = json.loads(subprocess.run(
            ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
             "stream=codec_name,nb_read_frames:format=duration", "-of", "json",
             os.path.join(clips, files[0])], capture_output=True, text=True, check=True).stdout)
        self.assertEqual(probed["streams"][0]["codec_name"], "h264")
        self.assertGreaterEqual(float(probed["format"]["duration"]), 3, probed)
        self.assertGreaterEqual(int(probed["streams"][0]["nb_read_frames"]), 30, probed)

        # A view saved now answers its key at once, also after its menu has been opened (the
        # menu's items and the window's keys must not both own Ctrl+Alt+1).
        w.click(tile)
        w.key("ctrl+shift+s")
        dialog = w.wait_for(lambda: w.find(app, lambda a: a.getRoleName() == "dialog" and
                                           w.showing(a)), 10, "the save-view dialog")
        w.click(w.find(dialog, lambda a: a.getRoleName() == "text"))
        subprocess.run(["xdotool", "type", "--delay", "20", "One by one"], check=True)
        w.key("Return")
        w.wait_for(lambda: w.find(app, lambda a: a.getRoleName() == "dialog" and
                                  w.showing(a)) is None, 10, "the dialog to close")
        w.click(w.button(app, "4"))
        w.wait_for(lambda: w.text_of(page) == "1/1", 20, "one page of four tiles")
        def views_menu_shown():  # taller than a tool tip: the view, a line, two commands
            return any(height > 50 for _, height in w.popups())
        self.assertFalse(views_menu_shown())
        w.click(w.button(app, "Views"))
        w.wait_for(views_menu_shown, 10, "the Views menu")
        w.key("Escape")
        w.wait_for(lambda: not views_menu_shown(), 10, "the Views menu to close")
        w.click(w.named(app, "Tile 1"))
        w.key("ctrl+alt+1")
        w.wait_for(lambda: w.text_of(page).endswith("/4"), 10, "the view brought back by its key")

        # The frame comes back after Quit and after SIGTERM (logging out), which close no
        # window on their way out.
        for way, frame in (("Ctrl+Q", (130, 70, 1100, 700)), ("SIGTERM", (60, 110, 1000, 640))):
            w.set_frame("Kestrin", *frame)
            w.wait_for(lambda f=frame: w.frame("Kestrin") == f, 10, "the moved window")
            if way == "Ctrl+Q":
                w.click(w.named(app, "Tile 1"))
                w.key("ctrl+q")
                program.wait(timeout=30)
            else:
                w.stop(program)
            program, app = self.run_program()
            w.wait_for(lambda f=frame: w.frame("Kestrin") == f, 20, f"the frame after {way}")
        page = w.wait_for(lambda: w.find(app, lambda a: a.description == "Page"), 20,
                          "the page label")
        tile = w.named(app, "Tile 1")

        # Minimizing ends every stream of the window.
        w.wait_for(lambda: lab("/devices/recorder/connections")["rtsp"] >= 1, 30,
                   "the recorder's stream")
        w.click(tile)
        w.key("ctrl+m")
        w.wait_for(lambda: lab("/devices/recorder/connections")["rtsp"] == 0, 15,
                   "the streams to end")

    def fill(self, app, entries):
        """Types each entry into the field of that name, as a user would."""
        for name, value in entries.items():
            field = w.wait_for(lambda n=name: w.find(app, lambda a: a.name == n and
                                                     a.getRoleName() in ("text", "password text")),
                               30, name)
            w.click(field)
            w.key("ctrl+a", "BackSpace")
            if value:
                subprocess.run(["xdotool", "type", "--delay", "20", value], check=True)

    def field_text(self, app, name):
        field = w.find(app, lambda a: a.name == name and a.getRoleName() == "text")
        return w.text_of(field) if field is not None else None

    def test_2_device_is_added_tested_edited_and_removed(self):
        program, app = self.run_program()
        with open(os.path.join(PROFILE, "lab.json"), encoding="utf-8") as f:
            recorder = json.load(f)["devices"]["recorder"]
        w.click(w.wait_for(lambda: w.find(app, lambda a: a.name == "Add" and
                                          a.getRoleName() == "push button"), 20, "Add"))
        self.fill(app, {"Name": "Lab recorder", "Address": recorder["host"],
                        "RTSP port": str(recorder["rtspPort"]), "Web port": str(recorder["httpPort"]),
                        "Username": recorder["username"], "Password": "not-the-password"})
        w.click(w.button(app, "Test Connection"))
        result = w.find(app, lambda a: a.description == "Result")
        w.wait_for(lambda: w.text_of(result) == "\u2717 Wrong username or password", 30,
                   "the wrong password to be refused")
        self.fill(app, {"Password": recorder["password"]})
        w.click(w.button(app, "Test Connection"))
        w.wait_for(lambda: w.text_of(result).startswith("\u2713 It works! Channel 1: H.264"), 30,
                   "the test to succeed")
        self.assertIn("showing 4 of", w.text_of(result))
        w.click(w.button(app, "Save"))
        w.wait_for(lambda: w.find(app, lambda a: a.name == "Lab recorder"), 30,
                   "the new device in the sidebar")
        stored = os.path.join(os.environ["XDG_DATA_HOME"], "Kestrin", "devices.json")
        with open(stored, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("Lab recorder", text)
        self.assertNotIn(recorder["password"], text)
        added = next(d["id"] for d in json.loads(text) if d["name"] == "Lab recorder")
        self.assertEqual(vault().get(added), recorder["password"])

        # A new name alone asks the device nothing; a new password reads its camera list again.
        def web_requests():
            return len(lab("/devices/recorder/http")["requests"])
        for name, value, asks in (("Name", "Lab recorder 2", False),
                                  ("Password", "changed-password", True)):
            w.click(w.find(app, lambda a: a.name.startswith("Lab recorder")))
            before = web_requests()
            w.key("ctrl+e")
            self.fill(app, {name: value})
            w.click(w.button(app, "Save"))
            w.wait_for(lambda: w.find(app, lambda a: a.name == "Edit Device") is None, 30,
                       "the editor to close")
            if asks:
                w.wait_for(lambda: web_requests() > before, 30, "the camera list to be read")
            else:
                time.sleep(1)
                self.assertEqual(web_requests(), before)
        w.wait_for(lambda: w.find(app, lambda a: a.name == "Lab recorder 2"), 30, "the new name")

        # Removing asks first, then the device and its row are gone.
        w.click(w.find(app, lambda a: a.name == "Lab recorder 2"))
        w.key("ctrl+BackSpace")
        w.click(w.wait_for(lambda: w.find(app, lambda a: a.name == "Remove" and
                                          a.getRoleName() == "push button"), 30, "Remove"))
        w.wait_for(lambda: w.find(app, lambda a: a.name == "Lab recorder 2") is None, 30,
                   "the device to go")
        with open(stored, encoding="utf-8") as f:
            self.assertNotIn("Lab recorder", f.read())
        self.assertNotIn(added, vault())

    def test_3_qr_picture_prefills_the_editor(self):
        program, app = self.run_program()
        camera = w.wait_for(lambda: w.find(app, lambda a: a.name == "Demo camera"), 20,
                            "the window")
        folder = tempfile.mkdtemp(prefix="kestrin-qr-")
        code = os.path.join(folder, "label.png")
        blank = os.path.join(folder, "blank.png")
        subprocess.run([QR_PICTURE, code,
                        "rtsp://viewer:pw%21@10.9.8.7:8554/Streaming/Channels/101"], check=True)
        subprocess.run([QR_PICTURE, blank], check=True)

        def choose(picture):
            # With no window manager to hand the focus back, the user clicks into the window.
            w.click(camera)
            w.key("ctrl+o")
            w.wait_for(lambda: w.find(app, lambda a: a.name.startswith("Choose a picture")), 30,
                       "the file chooser")
            time.sleep(0.5)
            subprocess.run(["xdotool", "type", "--delay", "10", picture], check=True)
            w.key("Return")

        choose(code)
        w.wait_for(lambda: self.field_text(app, "Address") == "10.9.8.7", 30, "the prefilled editor")
        self.assertEqual(self.field_text(app, "RTSP port"), "8554")
        self.assertEqual(self.field_text(app, "Username"), "viewer")
        w.click(w.button(app, "Cancel"))
        w.wait_for(lambda: w.find(app, lambda a: a.name == "Add Device") is None, 30,
                   "the editor to close")

        choose(blank)
        w.wait_for(lambda: w.find(app, lambda a: a.name == "No QR code found"), 30,
                   "the no-code alert")

    def test_4_door_station_rings_talks_and_opens(self):
        # Started as at login: no window, only the doorbell listener.
        program, app = self.run_program("--background")
        time.sleep(1)
        self.assertIsNone(w.find(app, lambda a: a.getRoleName() == "frame" and w.showing(a)))
        w.wait_for(lambda: lab("/devices/door/streams")["eventStreams"] >= 1, 30,
                   "the doorbell listener")
        post("/devices/door/clear")

        ring_until_heard(app)
        # The bell before the words is drawn, not the box of a missing glyph: without a colour
        # emoji font the banner's first symbol is a white outline on the dark banner.
        label = banner(app, "\U0001F514")
        x, y, width, height = w.extents(label)
        bell = w.screenshot((x, y, x + min(width, 2 * height), y + height)).convert("RGB")
        coloured = [p for p in bell.getdata() if max(p) - min(p) > 80]
        self.assertGreater(len(coloured), 10, "the bell is not drawn in colour")
        press(app, "Answer")
        w.wait_for(lambda: banner(app, "\U0001F399  Talking with Demo door station"), 30,
                   "the talking banner")

        # The back channel carries 20 ms of G.711 at 8 kHz per packet, at that pace, from an
        # 8 kHz mono capture of the sound server's microphone.
        # The lab's door station reads nothing until its media pipeline runs, then takes the
        # backlog at once; the pace is measured after that.
        w.wait_for(lambda: len(lab("/devices/door/backchannel")["packets"]) >= 1, 30,
                   "the first packet")
        time.sleep(1)
        mark = len(lab("/devices/door/backchannel")["packets"])
        w.wait_for(lambda: len(lab("/devices/door/backchannel")["packets"]) >= mark + 100, 30,
                   "two seconds of talk")
        packets = lab("/devices/door/backchannel")["packets"][mark:mark + 100]
        self.assertEqual({p["payloadBytes"] for p in packets}, {160})
        self.assertEqual({p["payloadType"] for p in packets}, {8})
        pace = (packets[-1]["time"] - packets[0]["time"]) / (len(packets) - 1)
        self.assertAlmostEqual(pace, 0.020, delta=0.004)
        self.assertGreater(min(p["distinctBytes"] for p in packets[-20:]), 8)
        self.assertIn("s16le 1ch 8000Hz", capture_streams())

        # Muted, the door station still receives the pace, in silence.
        press(app, "Mute")
        w.wait_for(lambda: w.find(app, lambda a: a.name == "Unmute"), 10, "Unmute")
        mark = len(lab("/devices/door/backchannel")["packets"])
        w.wait_for(lambda: len(lab("/devices/door/backchannel")["packets"]) >= mark + 50, 10,
                   "packets while muted")
        quiet = lab("/devices/door/backchannel")["packets"][mark + 25:]
        self.assertEqual({p["distinctBytes"] for p in quiet}, {1})

        press(app, "Open Door")
        w.wait_for(lambda: banner(app, "\U0001F513  Door opened"), 20, "the door to open")
        self.assertTrue(door_openings())
        w.wait_for(lambda: banner(app, "\U0001F399  Talking with"), 10, "the talking banner again")

        press(app, "Hang Up")
        w.wait_for(lambda: banner(app, "\U0001F399") is None, 10, "the banner to go")
        w.wait_for(lambda: capture_streams() == [], 10, "the microphone to close")
        time.sleep(0.5)
        count = len(lab("/devices/door/backchannel")["packets"])
        time.sleep(1)
        self.assertEqual(len(lab("/devices/door/backchannel")["packets"]), count)

        # A refused door is an alert; a talk channel that refuses us leaves no call behind.
        post("/devices/door/config", {"openDoorReply": "Error"})
        post("/devices/door/ring", {"action": "Start"})
        w.wait_for(lambda: banner(app, "\U0001F514"), 20, "the second ring")
        press(app, "Open Door")
        w.wait_for(lambda: w.find(app, lambda a: a.name == "The door didn't open"), 20,
                   "the refused door")
        w.click(w.find(app, lambda a: a.getRoleName() == "push button" and
                       a.name in ("OK", "&OK") and w.showing(a)))
        post("/devices/door/config", {"password": "changed-on-the-device"})
        press(app, "Answer")
        alert = w.wait_for(lambda: w.find(app, lambda a: a.name.startswith("Can't talk with")),
                           30, "the talk failure")
        self.assertEqual(alert.name, "Can't talk with Demo door station")
        self.assertEqual(capture_streams(), [])

    def test_5_closed_to_the_tray_the_door_station_still_reaches_the_user(self):
        # A desktop with a tray and notifications: closing the window leaves the program in the
        # tray, listening for the doorbell.
        post("/devices/door/config", {"password": DEMO.device("door")["password"],
                                      "openDoorReply": "ok"})
        host = DesktopHost(PROFILE)
        self.addCleanup(host.stop)
        program, app = self.run_program()
        items = w.wait_for(host.items, 30, "the tray item")

        def window_showing():
            return w.find(app, lambda a: a.getRoleName() == "frame" and a.name == "Kestrin" and
                          w.showing(a))

        w.wait_for(window_showing, 30, "the window")
        w.close_window("Kestrin")
        notice = w.wait_for(lambda: w.find(app, lambda a: a.name ==
                                           "Kestrin is still running in the system tray"), 20,
                            "the notice about the tray")
        self.assertIsNotNone(notice)
        w.click(w.find(app, lambda a: a.getRoleName() == "push button" and
                       a.name in ("OK", "&OK") and w.showing(a)))
        w.wait_for(lambda: not window_showing(), 10, "the window to hide")
        self.assertIsNone(program.poll())

        ring_until_heard(app)
        self.assertIsNotNone(window_showing())
        self.assertIn({"app": "Kestrin", "summary": "Demo door station is ringing",
                       "body": "Someone is at the door.", "timeout": 40000},
                      host.notifications())
        press(app, "Ignore")

        # Told once: the second close hides the window without a word, and the tray brings it
        # back.
        w.close_window("Kestrin")
        w.wait_for(lambda: not window_showing(), 10,
                   f"the window to hide again (notifications: {host.notifications()})")
        time.sleep(1)
        self.assertIsNone(w.find(app, lambda a: a.name ==
                                 "Kestrin is still running in the system tray" and w.showing(a)))
        host.activate(items[0])
        w.wait_for(window_showing, 10, "the window back from the tray")

        # The tray's menu opens the door (after a question, in the window) and quits.
        self.assertEqual(host.menu(items[0]), [
            "Open Kestrin", "Open Door \u2013 Demo door station\u2026", "Start at Login",
            "Quit Kestrin"])
        w.close_window("Kestrin")
        w.wait_for(lambda: not window_showing(), 10, "the window to hide once more")
        host.choose(items[0], "Open Door \u2013 Demo door station\u2026")
        question = w.wait_for(lambda: w.find(app, lambda a: a.getRoleName() == "alert" and any(
            d.name == "Open the door at \u201cDemo door station\u201d?"
            for d in w.descendants(a)) and w.showing(a)), 10, "the question")
        self.assertIsNotNone(window_showing())
        opened = len(door_openings())
        w.click(w.button(question, "Open Door"))
        w.wait_for(lambda: len(door_openings()) == opened + 1, 20, "the door to open")
        host.choose(items[0], "Quit Kestrin")
        w.wait_for(lambda: program.poll() is not None, 20, "the program to quit")
        self.assertEqual(program.returncode, 0)

    def test_6_the_chosen_tile_is_heard_and_only_it(self):
        # The recorder's channels sound at 600 Hz (G.711), the camera at 1000 Hz (AAC).
        program, app = self.run_program()
        recorder = w.wait_for(lambda: w.find(app, lambda a: a.name == "Demo recorder"), 20,
                              "the recorder in the sidebar")
        w.click(w.button(app, "Clear"))
        mark = log_length()
        tiles = [w.named(app, f"Tile {n}") for n in range(1, 6)]
        w.click(recorder, repeat=2)
        w.wait_for(lambda: tiles[3].description, 10, "the recorder's channels")
        # Nine tiles a page, so that the camera comes beside the channels.
        w.click(w.button(app, "9"))
        w.wait_for(lambda: w.showing(tiles[4]), 10, "nine tiles")
        w.click(w.find(app, lambda a: a.name == "Demo camera"), repeat=2)
        w.wait_for(lambda: all(t.description and w.status_text(t) == "" for t in tiles), 30,
                   "five tiles to play")
        time.sleep(1)
        self.assertEqual(playback_streams(), [], "a tile is heard before anyone listens")
        self.assertIsNone(heard_tone())
        # Four of the recorder's streams play, and none has its audio set up.
        self.assertEqual(audio_setups(mark), [])

        def listen(tile, action):
            x, y, width, height = w.extents(tile)
            subprocess.run(["xdotool", "mousemove", str(x + width // 2), str(y + height // 2)],
                           check=True)
            button = w.wait_for(lambda: w.find(tile, lambda a: a.name == action and
                                               w.showing(a)), 10, f"{action} on the tile")
            w.press(button)

        listen(tiles[0], "Listen")
        w.wait_for(lambda: heard_tone() == 600, 20, "the recorder's tone")
        self.assertEqual(len(playback_streams()), 1)
        self.assertEqual(len(audio_setups(mark)), 1)
        # Another tile: only its camera is heard, the first tile's button says Listen again.
        listen(tiles[4], "Listen")
        try:
            w.wait_for(lambda: heard_tone() == 1000, 20, "the camera's tone")
        except AssertionError as error:
            # What the next reader needs to tell a silent speaker from a refused track.
            setups = [r.get("uri") for r in lab("/devices/camera/rtsp")["requests"]
                      if r.get("method") == "SETUP"]
            named = [a.name for a in w.descendants(tiles[4]) if a.name]
            raise AssertionError(f"{error}; speaker streams {playback_streams()}, the camera's "
                                 f"SETUPs {setups}, tile 5 shows {named}") from None
        self.assertEqual(len(playback_streams()), 1)
        self.assertIsNotNone(w.find(tiles[4], lambda a: a.name == "Mute"))
        self.assertIsNone(w.find(tiles[0], lambda a: a.name == "Mute"))
        listen(tiles[4], "Mute")
        w.wait_for(lambda: playback_streams() == [], 5, "the speaker's stream to close")
        self.assertIsNone(heard_tone())

        # Heard again, then paged away from: silent, and the stream is gone.
        listen(tiles[0], "Listen")
        w.wait_for(lambda: heard_tone() == 600, 20, "the recorder's tone again")
        # Four tiles a page: the recorder's page, then the camera's.
        page = w.find(app, lambda a: a.description == "Page")
        w.click(w.button(app, "4"))
        w.wait_for(lambda: w.text_of(page).endswith("/2"), 10, "two pages of four")
        if w.text_of(page) == "1/2":
            w.click(w.button(app, "Next page"))
        w.wait_for(lambda: w.text_of(page) == "2/2", 10, "the camera's page")
        w.wait_for(lambda: playback_streams() == [], 5, "silence on the next page")

        # Closing the window lets the sound server's stream go too.
        camera = w.named(app, "Tile 1")
        w.wait_for(lambda: camera.description == "Demo camera" and w.status_text(camera) == "", 30,
                   "the camera on the second page")
        listen(camera, "Listen")
        w.wait_for(lambda: heard_tone() == 1000, 20, "the camera's tone once more")
        w.close_window("Kestrin")
        w.wait_for(lambda: playback_streams() == [], 5, "silence after closing")

    @staticmethod
    def box(node):
        x, y, width, height = w.extents(node)
        return (x, y, x + width, y + height)


if __name__ == "__main__":
    unittest.main(verbosity=2)
