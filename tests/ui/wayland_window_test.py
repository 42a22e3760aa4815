"""The program's window natively under a headless Wayland compositor, against the demo devices:
Qt drives it through its Wayland plugin (no X server exists), the recorder's channels saved in
the tiles play, a ring of the door station shows the call banner and its button takes a press,
full screen fills the output and comes back, the saved frame's size is restored (its position
cannot be under Wayland), and the tray's menu quits.

    run-window-test.sh --wayland wayland_window_test.py <kestrin>"""

import json
import os
import re
import struct
import sys
import tempfile
import time
import unittest
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
KESTRIN = sys.argv.pop(1) if len(sys.argv) > 1 else None

sys.path.insert(0, HERE)
from demolab import Demo  # noqa: E402
from desktop_host import DesktopHost  # noqa: E402
PROFILE = tempfile.mkdtemp(prefix="kestrin-wayland-")
DEMO = Demo(PROFILE)
import windowtest as w  # noqa: E402

OUTPUT = (1600, 900)  # the headless compositor's output, as run-window-test.sh starts it
SAVED = (130, 70, 1100, 700)  # the frame of an earlier session: x, y, width, height
RINGING = "\U0001F514  Demo door station is ringing"


def geometry_bytes(x, y, width, height):
    """QWidget::saveGeometry's bytes (format 3.0) for a window with no frame around it."""
    rect = struct.pack(">4i", x, y, x + width - 1, y + height - 1)
    return (struct.pack(">IHH", 0x1D9D0CB, 3, 0) + rect + rect +
            struct.pack(">iBBi", 0, 0, 0, OUTPUT[0]) + rect)


def read_geometry(data):
    """(x, y, width, height) of the client area in saveGeometry's bytes."""
    left, top, right, bottom = struct.unpack(">4i", data[-16:])
    return left, top, right - left + 1, bottom - top + 1


def settings_path():
    return os.path.join(os.environ["XDG_CONFIG_HOME"], "Kestrin", "Kestrin.conf")


def save_profile():
    """The recorder's four channels in the four tiles and the frame of an earlier session, as
    the program writes them (Qt's INI format: a string with commas is quoted, bytes are
    @ByteArray with escapes). The one-time notices count as given: a dialog would sit in front
    of the tiles."""
    with open(os.path.join(os.environ["XDG_DATA_HOME"], "Kestrin", "devices.json"),
              encoding="utf-8") as f:
        recorder = next(d["id"] for d in json.load(f) if d["name"] == "Demo recorder")
    slots = json.dumps([{"deviceID": recorder, "channel": c} for c in range(1, 5)],
                       separators=(",", ":"))
    frame = "".join(f"\\x{b:02x}" for b in geometry_bytes(*SAVED))
    os.makedirs(os.path.dirname(settings_path()), exist_ok=True)
    with open(settings_path(), "w", encoding="utf-8") as f:
        f.write("[General]\n")
        f.write('slots="' + slots.replace("\\", "\\\\").replace('"', '\\"') + '"\n')
        f.write(f"MainWindow=@ByteArray({frame})\n")
        f.write("layout=4\npage=0\nhdInGrid=false\nofferedLogin=true\ntoldAboutMenuBar=true\n")


def saved_frame():
    """The client area of the frame the program saved last, from its settings file."""
    with open(settings_path(), encoding="utf-8") as f:
        found = re.search(r"^MainWindow=@ByteArray\((.*)\)$", f.read(), re.MULTILINE)
    if not found:
        return None
    text = found.group(1)
    # Qt's escapes: \xHH… (as many hex digits as follow), \0 and the usual C ones.
    data, i = bytearray(), 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            if text[i + 1] == "x":
                j = i + 2
                while j < len(text) and text[j] in "0123456789abcdefABCDEF":
                    j += 1
                data.append(int(text[i + 2:j], 16) & 0xFF)
                i = j
                continue
            data += {"0": b"\0", "a": b"\a", "b": b"\b", "f": b"\f", "n": b"\n", "r": b"\r",
                     "t": b"\t", "v": b"\v"}.get(text[i + 1], text[i + 1].encode("latin-1"))
            i += 2
            continue
        data += text[i].encode("latin-1")
        i += 1
    return read_geometry(bytes(data))


def log_since(start):
    with open(os.path.join(os.environ["HOME"], "program.log"), encoding="utf-8",
              errors="replace") as f:
        f.seek(start)
        return f.read()


class WaylandWindowTest(unittest.TestCase):
    @classmethod
    def tearDownClass(cls):
        DEMO.stop()

    def test_window_tiles_banner_full_screen_and_tray(self):
        self.assertTrue(os.environ.get("WAYLAND_DISPLAY"))
        self.assertNotIn("DISPLAY", os.environ)
        self.assertNotIn("QT_QPA_PLATFORM", os.environ)
        save_profile()
        host = DesktopHost(PROFILE)
        self.addCleanup(host.stop)
        log = os.path.join(os.environ["HOME"], "program.log")
        log_start = os.path.getsize(log) if os.path.exists(log) else 0
        program, app = w.launch([KESTRIN], "Kestrin")
        self.addCleanup(w.stop, program)

        # Qt chose Wayland by itself.
        libraries = w.mapped_libraries(program)
        self.assertTrue(any(name.startswith("libqwayland-") for name in libraries),
                        sorted(n for n in libraries if "qt" in n.lower()))
        self.assertNotIn("libqxcb.so", libraries)

        # The tiles saved in the profile play.
        tiles = [w.named(app, f"Tile {n}") for n in range(1, 5)]
        w.wait_for(lambda: all(t.description and w.status_text(t) == "" for t in tiles), 30,
                   "four tiles to play")
        self.assertEqual(len({t.description for t in tiles}), 4)

        # The size of the saved frame comes back; where it stood is the compositor's to say.
        window = w.find(app, lambda a: a.getRoleName() == "frame" and a.name == "Kestrin")
        self.assertIsNotNone(window)
        w.wait_for(lambda: w.extents(window)[2:] == SAVED[2:], 10, "the saved size")
        print(f"window extents as Qt reports them: {w.extents(window)}", file=sys.stderr)

        # Full screen covers the output, and the window comes back to its size.
        w.press(w.named(app, "Enter Full Screen"))
        w.wait_for(lambda: w.extents(window)[2:] == OUTPUT, 10, "full screen")
        w.wait_for(lambda: all(w.status_text(t) == "" for t in tiles), 20,
                   "the tiles to play in full screen")
        time.sleep(1)
        # Full screen puts the window at the output's corner, so the window's own coordinates
        # are the screen's: the compositor shows every tile's picture moving (each has a clock).
        boxes = [(x, y, x + width, y + height) for x, y, width, height in map(w.extents, tiles)]
        first = w.screenshot()
        time.sleep(1)
        second = w.screenshot()
        for n, box in enumerate(boxes, 1):
            self.assertNotEqual(first.crop(box).tobytes(), second.crop(box).tobytes(),
                                f"tile {n} shows no live picture")
        w.press(w.named(app, "Exit Full Screen"))
        w.wait_for(lambda: w.extents(window)[2:] == SAVED[2:], 10, "the window's size again")

        # A ring shows the call banner over the tiles; its buttons answer a press.
        w.wait_for(lambda: DEMO.get("/devices/door/streams")["eventStreams"] >= 1, 30,
                   "the doorbell listener")
        DEMO.post("/devices/door/ring", {"action": "Start"})

        def banner():
            return w.find(app, lambda a: a.getRoleName() == "label" and a.name == RINGING and
                          w.showing(a))
        w.wait_for(banner, 20, "the ring banner")
        time.sleep(0.6)  # a new banner's buttons are armed after a moment
        call = w.find(app, lambda a: a.name == "Call" and w.showing(a))
        w.press(w.button(call, "Ignore"))
        w.wait_for(lambda: banner() is None, 10, "the banner to go")

        # The tray, offered by the desktop over the session bus, quits the program, which
        # saves its frame on the way out.
        items = w.wait_for(host.items, 30, "the tray item")
        host.choose(items[0], "Quit Kestrin")
        w.wait_for(lambda: program.poll() is not None, 20, "the program to quit")
        self.assertEqual(program.returncode, 0)
        frame = saved_frame()
        print(f"frame saved under Wayland: {frame}", file=sys.stderr)
        self.assertEqual(frame[2:], SAVED[2:])

        # A message now and then is fine; one printed over and over is a loop.
        output = log_since(log_start)
        repeated = [(line, n) for line, n in Counter(output.splitlines()).most_common(3) if n > 20]
        self.assertEqual(repeated, [], output[-3000:])
        print("the program's output:\n" + output, file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
