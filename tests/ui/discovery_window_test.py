"""The first start with no device saved: the discovery window opens by itself, lists the
responders of the test network with the recorder first and preselected, and "Add…" opens the
editor filled in with the chosen device's address.

    discovery-window.sh <kestrin>   (never run it outside the namespace that script makes)"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
KESTRIN = sys.argv.pop(1) if len(sys.argv) > 1 else None
sys.path.insert(0, HERE)
import windowtest as w  # noqa: E402

RECORDER = "198.51.100.10"


class DiscoveryWindowTest(unittest.TestCase):
    def test_first_start_finds_and_adds(self):
        program, app = w.launch([KESTRIN], "Kestrin")
        self.addCleanup(w.stop, program)

        w.wait_for(lambda: w.find(app, lambda a: a.name == "Cameras and Recorders on This Network"),
                   30, "the discovery window")
        status = w.wait_for(lambda: w.find(app, lambda a: (a.name or "").startswith("Found ") and
                                           a.name.endswith(" device(s).")), 30, "the results")
        self.assertGreaterEqual(int(status.name.split()[1]), 3)
        table = w.find(app, lambda a: a.name == "Devices found")
        cells = [c for c in w.descendants(table) if c.getRoleName() == "table cell"]
        addresses = [c.name for c in cells if c.name.startswith("198.51.100.")]
        # The recorder comes first and is the preselected row.
        self.assertEqual(addresses[0], RECORDER)
        self.assertIn("198.51.100.11", addresses)
        first = next(c for c in cells if c.name == RECORDER)
        self.assertTrue(first.getState().contains(w.pyatspi.STATE_SELECTED))

        w.click(w.button(app, "Add\u2026"))
        field = w.wait_for(lambda: w.find(app, lambda a: a.name == "Address" and
                                          a.getRoleName() == "text"), 30, "the editor")
        self.assertEqual(w.text_of(field), RECORDER)


if __name__ == "__main__":
    unittest.main(verbosity=2)
