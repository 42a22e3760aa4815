"""The program's window against the demo devices: the sidebar lists the saved recorder and
camera, double-clicking the recorder fills four tiles with its channels' video, and the
arrangement comes back when the program starts again.

    run-window-test.sh main_window_test.py <kestrin>"""

import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
KESTRIN = sys.argv.pop(1) if len(sys.argv) > 1 else None
SOURCE = os.path.dirname(os.path.dirname(HERE))


def start_demo(profile):
    demo = subprocess.Popen([sys.executable, os.path.join(SOURCE, "tests/lab/lab.py"), "demo",
                             "--profile", profile], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    env_file = os.path.join(profile, "env.sh")
    deadline = time.time() + 60
    while not os.path.exists(env_file):
        if time.time() > deadline or demo.poll() is not None:
            raise RuntimeError("the demo devices did not start")
        time.sleep(0.2)
    # The program and this test share the demo's session bus, hence its accessibility bus.
    for line in open(env_file, encoding="utf-8"):
        if line.startswith("export "):
            key, _, value = line[len("export "):].strip().partition("=")
            os.environ[key] = value.strip("'")
    return demo


PROFILE = tempfile.mkdtemp(prefix="kestrin-window-")
DEMO = start_demo(PROFILE)
sys.path.insert(0, HERE)
import windowtest as w  # noqa: E402


class MainWindowTest(unittest.TestCase):
    @classmethod
    def tearDownClass(cls):
        DEMO.terminate()
        DEMO.wait(timeout=20)

    def run_program(self):
        program = w.start_program([KESTRIN])
        self.addCleanup(self.stop, program)
        return program, w.application("Kestrin")

    @staticmethod
    def stop(program):
        if program.poll() is None:
            program.terminate()
            try:
                program.wait(timeout=15)
            except subprocess.TimeoutExpired:
                program.kill()

    def playing_tiles(self, app):
        tiles = [w.named(app, f"Tile {n}") for n in range(1, 5)]
        return all(t.description and w.status_text(t) == "" for t in tiles)

    def test_recorder_fills_four_tiles_and_comes_back(self):
        program, app = self.run_program()
        recorder = w.wait_for(lambda: w.find(app, lambda a: a.name == "Demo recorder"), 20,
                              "the recorder in the sidebar")
        self.assertIsNotNone(w.find(app, lambda a: a.name == "Demo camera"))
        x, y, width, height = w.extents(recorder)
        subprocess.run(["xdotool", "mousemove", str(x + width // 2), str(y + height // 2),
                        "click", "--repeat", "2", "--delay", "80", "1"], check=True)
        w.wait_for(lambda: self.playing_tiles(app), 30, "four tiles to play")
        titles = {w.named(app, f"Tile {n}").description for n in range(1, 5)}
        self.assertEqual(len(titles), 4, titles)
        time.sleep(1)
        for n in range(1, 5):
            shot = w.screenshot(self.box(w.named(app, f"Tile {n}")))
            colours = shot.convert("RGB").getcolors(maxcolors=1 << 16)
            self.assertTrue(colours is None or len(colours) > 20, f"tile {n} shows no picture")

        # The arrangement is stored and restored with the next start.
        self.stop(program)
        program, app = self.run_program()
        w.wait_for(lambda: self.playing_tiles(app), 30, "the restored tiles to play")
        self.assertEqual({w.named(app, f"Tile {n}").description for n in range(1, 5)}, titles)

    @staticmethod
    def box(node):
        x, y, width, height = w.extents(node)
        return (x, y, x + width, y + height)


if __name__ == "__main__":
    unittest.main(verbosity=2)
