"""The demo devices of tests/lab for real-window tests and the README's screenshot."""

import os
import subprocess
import sys
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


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
