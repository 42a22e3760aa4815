"""The recordings window against the demo devices, read and driven through the accessibility
tree: the day's recordings of a recorder channel are listed on the timeline and the latest one
plays from a minute before its end; Back 30 seconds, a click into a gap (the next recording's
start), a recording that runs out (the next one, then "End of recordings for this day."), a
click after the last recording (nothing is asked), a day without recordings, Today, an export
of half a minute with its progress, closing (the stream ends), and a Hikvision camera's
playback address.

    run-window-test.sh recordings_window_test.py <kestrin>"""

import datetime
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
KESTRIN = sys.argv.pop(1) if len(sys.argv) > 1 else None
sys.path.insert(0, HERE)
import demolab  # noqa: E402

DEMO = demolab.Demo(tempfile.mkdtemp(prefix="kestrin-recordings-"))
import windowtest as w  # noqa: E402

TODAY = datetime.date.today()
# Channel 1 of the recorder recorded three times today; 1.8 hours in all.
SPANS = [("02:00:00", "03:00:00"), ("06:00:00", "06:20:00"), ("12:00:00", "12:30:00")]


def moment(clock):
    return datetime.datetime.combine(TODAY, datetime.time.fromisoformat(clock))


def recordings(channel, spans):
    return [{"channel": channel, "start": moment(a).strftime("%Y-%m-%d %H:%M:%S"),
             "end": moment(b).strftime("%Y-%m-%d %H:%M:%S")} for a, b in spans]


def played(device, since):
    """Start times ("HH:MM:SS" today) of the playback streams the device served after `since`."""
    starts = []
    for request in DEMO.get(f"/devices/{device}/rtsp?since={since}")["requests"]:
        uri = request.get("uri", "")
        path = urllib.parse.urlsplit(uri).path
        if request.get("method") != "DESCRIBE" or request.get("status") != 200 or \
                not path.startswith(("/cam/playback", "/Streaming/tracks/")):
            continue
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(uri).query)
        start = query["starttime"][0]
        for pattern in ("%Y_%m_%d_%H_%M_%S", "%Y%m%dT%H%M%SZ"):
            try:
                parsed = datetime.datetime.strptime(start, pattern)
                break
            except ValueError:
                continue
        else:
            raise AssertionError(f"unreadable start time in {uri}")
        assert parsed.date() == TODAY, uri
        starts.append(parsed.strftime("%H:%M:%S"))
    return starts


def log_length(device):
    return len(DEMO.get(f"/devices/{device}/rtsp")["requests"])


def connections():
    return DEMO.get("/devices/recorder/connections")["rtsp"]


class RecordingsWindowTest(unittest.TestCase):
    @classmethod
    def tearDownClass(cls):
        DEMO.stop()

    def setUp(self):
        DEMO.post("/devices/recorder/config", {"recordings": recordings(1, SPANS)})
        DEMO.post("/devices/camera/config", {"recordings": recordings(1, [("09:00:00", "09:10:00")])})
        self.program, self.app = w.launch([KESTRIN], "Kestrin")
        self.addCleanup(self.stop)

    def stop(self):
        if self.program.poll() is None:
            self.program.terminate()
            try:
                self.program.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.program.kill()

    def open_recordings(self):
        w.click(w.named(self.app, "Tile 1"))
        w.key("ctrl+r")
        return w.wait_for(lambda: w.find(self.app, lambda a: a.name.startswith("Recordings \u2013")),
                          20, "the recordings window")

    def click_at(self, timeline, clock):
        """Clicks the timeline where the wall clock shows `clock` today."""
        midnight = time.mktime(TODAY.timetuple())
        length = time.mktime((TODAY + datetime.timedelta(days=1)).timetuple()) - midnight
        fraction = (time.mktime(moment(clock).timetuple()) - midnight) / length
        x, y, width, _height = w.extents(timeline)
        subprocess.run(["xdotool", "mousemove", str(round(x + 12 + (width - 24) * fraction)),
                        str(y + 19), "click", "1"], check=True)

    def test_recordings_of_a_day(self):
        recorder = w.wait_for(lambda: w.find(self.app, lambda a: a.name == "Demo recorder"), 20,
                              "the recorder in the sidebar")
        w.click(recorder, repeat=2)
        w.wait_for(lambda: all(w.named(self.app, f"Tile {n}").description for n in range(1, 5)),
                   30, "the recorder's channels in the tiles")
        w.wait_for(lambda: connections() == 4, 30, "the four live streams")
        mark = log_length("recorder")

        window = self.open_recordings()
        status = w.find(window, lambda a: a.description == "Search status")
        timeline = w.named(window, "Timeline")
        player = w.named(window, "Player")
        clock = w.find(window, lambda a: a.description == "Position")
        w.wait_for(lambda: w.text_of(status) == "1.8 h recorded. Click the timeline to jump.", 30,
                   "the day's recordings")
        self.assertTrue(timeline.description.startswith(
            "Recorded 02:00:00\u201303:00:00, 06:00:00\u201306:20:00, 12:00:00\u201312:30:00."),
            timeline.description)

        # Autoplay: a minute before the end of the last recording, and the clock runs once the
        # pictures come.
        w.wait_for(lambda: played("recorder", mark) == ["12:29:00"], 20, "the autoplay address")
        w.wait_for(lambda: w.find(window, lambda a: a.name == "Pause"), 20, "playing")
        w.wait_for(lambda: w.text_of(clock).endswith(("12:29:01", "12:29:02", "12:29:03")), 30,
                   "the clock to run")
        self.assertEqual(connections(), 5)

        # Back 30 seconds: not snapped, into the recording's earlier part.
        mark = log_length("recorder")
        w.click(w.button(window, "Back 30 seconds"))
        started = w.wait_for(lambda: played("recorder", mark), 20, "the step back")
        self.assertTrue("12:28:30" <= started[0] <= "12:28:35", started)

        # A click into the gap plays the next recording from its start; when that runs out the
        # one after it plays, and after the last one the player says so.
        DEMO.post("/devices/recorder/config", {"playbackSeconds": 3})
        mark = log_length("recorder")
        self.click_at(timeline, "04:30:00")
        w.wait_for(lambda: w.status_text(player) == "End of recordings for this day.", 40,
                   "the end of the day's recordings")
        self.assertEqual(played("recorder", mark), ["06:00:00", "12:00:00"])
        w.wait_for(lambda: w.find(window, lambda a: a.name == "Play"), 10, "the play button")

        # After the last recording there is nothing to play: nothing is asked.
        mark = log_length("recorder")
        self.click_at(timeline, "20:00:00")
        time.sleep(2)
        self.assertEqual(log_length("recorder"), mark)

        # A day without recordings: the same day a year ago (the year is the field's first
        # part).
        day = w.named(window, "Day")
        x, y, _width, height = w.extents(day)
        subprocess.run(["xdotool", "mousemove", str(x + 12), str(y + height // 2), "click", "1"],
                       check=True)
        w.key("Down")
        w.wait_for(lambda: w.text_of(status) == "No recordings on this day.", 30,
                   "the empty day")
        self.assertEqual(w.status_text(player), "No recordings on this day for this camera.")
        self.assertTrue(timeline.description.startswith("Nothing recorded."), timeline.description)
        self.assertEqual(w.text_of(day), f"{TODAY.year - 1}-{TODAY:%m-%d}")

        # Today comes back with its recordings and plays the latest again.
        DEMO.post("/devices/recorder/config", {"playbackSeconds": 0})
        mark = log_length("recorder")
        w.click(w.button(window, "Today"))
        w.wait_for(lambda: played("recorder", mark) == ["12:29:00"], 30, "today's autoplay")
        w.wait_for(lambda: connections() == 5, 20, "the playback stream")

        # Export…: the span under the marker (12:00–12:30) cut to its first half minute, into
        # the file chosen in the save dialog; the progress names the speed, then the file plays.
        w.click(w.button(window, "Export\u2026"))
        dialog = w.wait_for(lambda: w.find(self.app, lambda a: a.getRoleName() == "dialog" and
                                           w.showing(a)), 10, "the export dialog")
        self.assertEqual(w.text_of(w.named(dialog, "From")), "12:00:00")
        self.assertEqual(w.text_of(w.named(dialog, "To")), "12:30:00")
        w.click(w.named(dialog, "To"))
        w.key("ctrl+a")
        subprocess.run(["xdotool", "type", "--delay", "50", "12:00:30"], check=True)
        w.wait_for(lambda: w.text_of(w.named(dialog, "To")) == "12:00:30", 5, "the new end")
        w.key("Return")
        saved = os.path.join(os.environ["HOME"], "export.mp4")
        chooser = w.wait_for(lambda: w.find(self.app, lambda a: a.getRoleName() == "dialog" and
                                            w.showing(a)), 10, "the save dialog")
        self.assertTrue(chooser.name.startswith("Export"), chooser.name)
        time.sleep(0.5)
        w.key("ctrl+a")
        subprocess.run(["xdotool", "type", "--delay", "20", saved], check=True)
        w.key("Return")
        progress = w.wait_for(lambda: w.find(window, lambda a: a.description == "Export progress"
                                             and w.showing(a)), 10, "the export's progress")
        w.wait_for(lambda: " of 0:30 \u00B7 8\u00D7" in w.text_of(progress), 20,
                   "the progress at 8\u00D7")
        self.assertTrue(w.showing(w.button(window, "Cancel Export")))
        w.wait_for(lambda: w.text_of(progress) == "Saved \u201Cexport.mp4\u201D", 30,
                   "the export to finish")
        duration = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                                   "-of", "csv=p=0", saved], capture_output=True, text=True,
                                  check=True).stdout
        self.assertAlmostEqual(float(duration), 30, delta=1)
        self.assertEqual([f for f in os.listdir(os.environ["HOME"]) if f.endswith(".part")], [])

        # Closing the window ends its stream; the live tiles play on.
        w.click(clock)
        w.key("ctrl+w")
        w.wait_for(lambda: w.find(self.app, lambda a: a.name.startswith("Recordings")) is None, 20,
                   "the window to close")
        w.wait_for(lambda: connections() == 4, 20, "the playback stream to end")

        # A Hikvision camera: its playback address for the minute before its recording ends.
        mark = log_length("camera")
        w.click(w.find(self.app, lambda a: a.name == "Demo camera"), repeat=2)
        w.wait_for(lambda: w.named(self.app, "Tile 1").description == "Demo camera", 30,
                   "the camera in the first tile")
        self.open_recordings()
        w.wait_for(lambda: played("camera", mark) == ["09:09:00"], 30, "the camera's playback")


if __name__ == "__main__":
    unittest.main(verbosity=2)
