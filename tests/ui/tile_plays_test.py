"""A tile in a real window against the device lab's RTSP server: it plays H.264 and H.265 with
true colours, reports a wrong password, and recovers by itself when the camera comes back.

    run-window-test.sh tile_plays_test.py <kestrin_tilewall>"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import windowtest as w  # noqa: E402

TILEWALL = sys.argv.pop(1) if len(sys.argv) > 1 else None

# The lab's SMPTE bars, left to right, at full intensity. A red/blue swap in the conversion
# would swap yellow and cyan, red and blue.
BARS = [("white", (255, 255, 255)), ("yellow", (255, 255, 0)), ("cyan", (0, 255, 255)),
        ("green", (0, 255, 0)), ("magenta", (255, 0, 255)), ("red", (255, 0, 0)),
        ("blue", (0, 0, 255))]


def picture_box(tile_box, width=640, height=360):
    """The fitted picture inside a tile: aspect kept, centred with black bars."""
    x, y, tw, th = tile_box
    scale = min(tw / width, th / height)
    pw, ph = width * scale, height * scale
    left, top = x + (tw - pw) / 2, y + (th - ph) / 2
    return (round(left), round(top), round(left + pw), round(top + ph))


class TilePlaysTest(unittest.TestCase):
    def setUp(self):
        self.lab = w.Lab("h264=dahua-camera", "h265=dahua-camera,codec=h265")
        self.programs = []

    def tearDown(self):
        for program in self.programs:
            program.terminate()
            try:
                program.wait(timeout=10)
            except Exception:
                program.kill()
        self.lab.stop()

    def open_tiles(self, *urls, size="1282x360"):
        program, app = w.launch([TILEWALL, "--size", size, *urls], os.path.basename(TILEWALL))
        self.programs.append(program)
        return program, app

    def test_plays_both_codecs_with_true_colours(self):
        _, app = self.open_tiles(self.lab.stream("h264"), self.lab.stream("h265"))
        for n in (1, 2):
            tile = w.named(app, f"Tile {n}")
            self.assertEqual(tile.description, f"Camera {n}")
            w.wait_for(lambda: w.status_text(tile) == "", 20, f"tile {n} to show video")
        time.sleep(1.5)  # the first pictures after the key frame

        for n in (1, 2):
            with self.subTest(tile=n):
                box = picture_box(w.extents(w.named(app, f"Tile {n}")))
                shot = w.screenshot(box)
                width, height = shot.size
                for i, (name, expected) in enumerate(BARS):
                    pixel = shot.getpixel((int((i + 0.5) * width / 7), int(height * 0.4)))[:3]
                    for got, want in zip(pixel, expected):
                        self.assertLess(abs(got - want), 40, f"{name} bar is {pixel}")
                # The black of the bottom band stays black: a range mistake lifts it to ~16.
                black = shot.getpixel((int(width * 0.62), int(height * 0.85)))[:3]
                self.assertLess(max(black), 10, f"black reads {black}")
                # The clock drawn into the picture moves: the tile is live.
                first = shot.tobytes()
                time.sleep(1)
                self.assertNotEqual(first, w.screenshot(box).tobytes())
                self.assertTitleDrawn(app, n, n)

    def assertTitleDrawn(self, app, tile, camera):
        """The tile's title tag carries its text (white letters), not only its darkened
        background."""
        tag = w.find(w.named(app, f"Tile {tile}"), lambda a: a.getRoleName() == "label"
                     and w.text_of(a).strip() == f"Camera {camera}")
        self.assertIsNotNone(tag, f"no title tag Camera {camera}")
        x, y, tw, th = w.extents(tag)
        pixels = w.screenshot((x, y, x + tw, y + th)).convert("RGB").getdata()
        self.assertGreater(max(min(p) for p in pixels), 200, f"the title tag Camera {camera} has no text")

    def test_a_title_that_changes_while_shown_is_drawn(self):
        # One tile paging from the first stream to the second, as the wall's pages do.
        log = os.path.join(os.environ.get("HOME", "/tmp"), "program.log")
        start = os.path.getsize(log) if os.path.exists(log) else 0
        _, app = self.open_tiles("--page-size", "1", "--page-changes", "1", "--dwell", "8000",
                                 self.lab.stream("h264"), self.lab.stream("h265"), size="640x360")
        tile = w.named(app, "Tile 1")
        w.wait_for(lambda: w.find(tile, lambda a: w.text_of(a).strip() == "Camera 2") is not None,
                   20, "the page with the second stream")
        w.wait_for(lambda: w.status_text(tile) == "", 20, "the second stream to show video")
        time.sleep(0.5)
        self.assertTitleDrawn(app, 1, 2)
        # Redrawing the tag is no repaint within a paint, which Qt refuses with a warning a
        # time: a flood of those blocked a window whose output nobody read.
        with open(log, encoding="utf-8", errors="replace") as f:
            f.seek(start)
            self.assertNotIn("Recursive repaint", f.read())

    def test_wrong_password_stays_and_a_lost_camera_comes_back(self):
        proxy = w.Proxy(self.lab.device("h264")["rtspPort"])
        proxy.start()
        good = self.lab.stream("h264").replace(f":{proxy.target_port}/", f":{proxy.port}/")
        wrong = self.lab.stream("h265", password="not-the-password")
        _, app = self.open_tiles(good, wrong)
        tile1, tile2 = w.named(app, "Tile 1"), w.named(app, "Tile 2")

        w.wait_for(lambda: w.status_text(tile2) == "Wrong username or password", 20,
                   "the wrong password's message")
        w.wait_for(lambda: w.status_text(tile1) == "", 20, "tile 1 to show video")

        proxy.stop()
        message = w.wait_for(lambda: w.status_text(tile1), 20, "tile 1 to notice the loss")
        self.assertTrue(message.endswith("\nRetrying…"), message)
        # Nothing retries a wrong password.
        self.assertEqual(w.status_text(tile2), "Wrong username or password")

        proxy.start()
        back = time.time()
        w.wait_for(lambda: w.status_text(tile1) == "", 15, "tile 1 to play again")
        # One retry period plus a key frame (one a second) and the set-up.
        self.assertLess(time.time() - back, 5 + 1 + 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
