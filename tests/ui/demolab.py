"""The demo devices of tests/lab for a real-window test: started with a profile of their own
(saved devices, a keyring with their passwords, a session bus), and their control endpoint.

Start the demo before importing windowtest: the program and the test must share the demo's
session bus, hence its accessibility bus."""

import json
import os
import subprocess
import sys
import time
import urllib.request

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Demo:
    def __init__(self, profile):
        self.profile = profile
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "tests/lab/lab.py"), "demo", "--profile", profile],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        env_file = os.path.join(profile, "env.sh")
        deadline = time.time() + 60
        while not os.path.exists(env_file):
            if time.time() > deadline or self.process.poll() is not None:
                raise RuntimeError("the demo devices did not start")
            time.sleep(0.2)
        for line in open(env_file, encoding="utf-8"):
            if line.startswith("export "):
                key, _, value = line[len("export "):].strip().partition("=")
                os.environ[key] = value.strip("'")
        with open(os.path.join(profile, "lab.json"), encoding="utf-8") as f:
            self.info = json.load(f)

    def device(self, name):
        return self.info["devices"][name]

    def get(self, path):
        with urllib.request.urlopen(self.info["control"] + path, timeout=10) as reply:
            return json.load(reply)

    def post(self, path, body):
        request = urllib.request.Request(self.info["control"] + path, data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.load(reply)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
