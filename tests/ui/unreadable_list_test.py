"""A device list that cannot be read is said so at start and kept under a second name, and the
empty window it leaves is not taken for a first start (no discovery window).

    run-window-test.sh unreadable_list_test.py <kestrin>   (inside a network namespace of its own)"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import windowtest as w  # noqa: E402

kestrin = sys.argv[1]
folder = os.path.join(os.environ["XDG_DATA_HOME"], "Kestrin")
os.makedirs(folder)
broken = '[{"id":"A","name":"Shop","host":"10.0.0.1","channelCount":4},{"id":"B","ho'
with open(os.path.join(folder, "devices.json"), "w") as f:
    f.write(broken)

program, app = w.launch([kestrin], "Kestrin")
try:
    w.wait_for(lambda: w.find(app, lambda a: a.name == "Kestrin couldn't read your device list."),
               30, "the notice about the unreadable list")
    kept = [name for name in os.listdir(folder) if name.startswith("devices.json.unreadable-")]
    assert len(kept) == 1, os.listdir(folder)
    with open(os.path.join(folder, kept[0])) as f:
        assert f.read() == broken
    notice = w.find(app, lambda a: kept[0] in w.text_of(a) and a.getRoleName() == "label")
    assert notice is not None, "the notice does not say where the list was kept"
    # The first-start discovery would open at once; give it time to show that it does not.
    time.sleep(3)
    assert w.find(app, lambda a: a.name == "Cameras and Recorders on This Network"
                  and w.showing(a)) is None, "the discovery window opened"
    print("notice shown, list kept aside, no discovery window")
finally:
    w.stop(program)
