"""Takes the README's picture: the window playing the demo recorder's four channels.

    scripts/make-screenshot.sh   (runs this under a private X server)"""

import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from demolab import Demo  # noqa: E402

kestrin, target = sys.argv[1], sys.argv[2]
demo = Demo(tempfile.mkdtemp(prefix="kestrin-screenshot-"))
import windowtest as w  # noqa: E402

try:
    program, app = w.launch([kestrin], "Kestrin")
    try:
        recorder = w.wait_for(lambda: w.find(app, lambda a: a.name == "Demo recorder"), 30,
                              "the recorder in the sidebar")
        w.click(recorder, repeat=2)
        w.key("Right")
        w.wait_for(lambda: all(w.status_text(w.named(app, f"Tile {n}")) == "" and
                               w.named(app, f"Tile {n}").description for n in range(1, 5)),
                   60, "four playing tiles")
        time.sleep(2)
        frame = w.find(app, lambda a: a.getRoleName() == "frame" and w.showing(a))
        x, y, width, height = w.extents(frame)
        w.screenshot((x, y, x + width, y + height)).save(target)
        print(f"wrote {target} ({width}×{height})")
    finally:
        w.stop(program)
finally:
    demo.stop()
