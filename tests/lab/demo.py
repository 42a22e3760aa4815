"""The demo: three devices and a separate Kestrin profile that has them saved.

    tests/lab/lab.py demo [--profile DIR]

Starts a 4-channel Dahua recorder, a Hikvision camera and a Dahua door station on their
own loopback addresses, then prepares DIR (default /tmp/kestrin-demo-$USER) as a
profile of its own: XDG folders with devices.json and a Pictures folder, and a private
D-Bus session with an unlocked gnome-keyring holding the device passwords. Nothing of
the user's own profile or keyring is read or changed. `DIR/env.sh` sets the variables
that point Kestrin at this profile. Ctrl-C stops the devices, the keyring and the bus.
"""

import json
import os
import shutil
import subprocess
import time
import uuid

DEMO_DEVICES = [
    # name, kind, options, Device record fields
    ("recorder", "dahua-nvr", "channels=4,host=127.0.0.11,audio=pcma,tone=600", {"name": "Demo recorder", "isDoorStation": False}),
    ("camera", "hikvision-camera", "host=127.0.0.12,audio=aac,tone=1000", {"name": "Demo camera", "isDoorStation": False}),
    ("door", "dahua-vto", "host=127.0.0.13", {"name": "Demo door station", "isDoorStation": True}),
]
KEYRING_PASSWORD = "demo"


def device_list():
    return [(name, kind, dict(o.split("=", 1) for o in opts.split(","))) for name, kind, opts, _ in DEMO_DEVICES]


def device_records(summary, old_ids):
    """devices.json entries in the form the program reads (all fourteen keys)."""
    records = []
    for name, _kind, _opts, extra in DEMO_DEVICES:
        dev = summary["devices"][name]
        records.append(
            {
                "id": old_ids.get(name) or str(uuid.uuid4()).upper(),
                "name": extra["name"],
                "brand": dev["brand"],
                "host": dev["host"],
                "rtspPort": dev["rtspPort"],
                "httpPort": dev["httpPort"],
                "username": dev["username"],
                "channelCount": dev["channelCount"],
                "customPath": "",
                "onvifMain": [],
                "onvifSub": [],
                "serial": dev["serial"],
                "channelNames": [],
                "isDoorStation": extra["isDoorStation"],
            }
        )
    return records


class Profile:
    """The demo's own XDG folders, D-Bus session and keyring; children stopped by `stop`."""

    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.data = os.path.join(self.root, "data")
        self.config = os.path.join(self.root, "config")
        self.cache = os.path.join(self.root, "cache")
        self.runtime = os.path.join(self.root, "run")
        self.pictures = os.path.join(self.root, "Pictures")
        self.bus = None
        self.keyring = None
        self.bus_address = f"unix:path={os.path.join(self.runtime, 'bus')}"

    def env(self):
        return {
            "HOME": os.environ.get("HOME", self.root),
            "XDG_DATA_HOME": self.data,
            "XDG_CONFIG_HOME": self.config,
            "XDG_CACHE_HOME": self.cache,
            "XDG_RUNTIME_DIR": self.runtime,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
        }

    def prepare(self):
        for folder in (self.data, self.config, self.cache, self.pictures, os.path.join(self.data, "Kestrin")):
            os.makedirs(folder, exist_ok=True)
        # The keyring of an earlier run would hold a stale password map; start afresh.
        shutil.rmtree(os.path.join(self.data, "keyrings"), ignore_errors=True)
        if os.path.isdir(self.runtime):
            shutil.rmtree(self.runtime)
        os.makedirs(self.runtime, mode=0o700)
        with open(os.path.join(self.config, "user-dirs.dirs"), "w", encoding="utf-8") as f:
            f.write(f'XDG_PICTURES_DIR="{self.pictures}"\n')

    def old_ids(self):
        """Keeps device ids across runs so that saved tiles and views still match."""
        try:
            with open(os.path.join(self.data, "Kestrin", "devices.json"), encoding="utf-8") as f:
                old = json.load(f)
        except (OSError, ValueError):
            return {}
        by_name = {extra["name"]: name for name, _k, _o, extra in DEMO_DEVICES}
        return {by_name[d["name"]]: d["id"] for d in old if isinstance(d, dict) and d.get("name") in by_name}

    def start_keyring(self, secrets):
        env = dict(os.environ, **self.env())
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address={self.bus_address}"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        for _ in range(100):
            if os.path.exists(os.path.join(self.runtime, "bus")):
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("the demo's D-Bus session did not start")
        # --unlock creates the login keyring with this password and makes it the default.
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        self.keyring.stdin.write(KEYRING_PASSWORD.encode())
        self.keyring.stdin.close()
        # Storing before the daemon owns its name would make the bus start a second,
        # untracked keyring daemon.
        for _ in range(100):
            r = subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
                env=env, capture_output=True, text=True, timeout=10,
            )
            if "boolean true" in r.stdout:
                break
            time.sleep(0.05)
        value = json.dumps(secrets, separators=(",", ":"))
        for _ in range(50):
            r = subprocess.run(
                ["secret-tool", "store", "--label=Kestrin device passwords", "service", "Kestrin",
                 "account", "device-passwords"],
                input=value.encode(), env=env, capture_output=True, timeout=10,
            )
            if r.returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError("could not store the passwords in the demo keyring: " + r.stderr.decode().strip())

    def write(self, records, summary):
        path = os.path.join(self.data, "Kestrin", "devices.json")
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(records, f, indent=2)
        os.replace(tmp, path)
        with open(os.path.join(self.root, "env.sh"), "w", encoding="utf-8") as f:
            f.write("# Kestrin demo profile: source this file, then run kestrin.\n")
            for key, value in self.env().items():
                if key != "HOME":
                    f.write(f"export {key}='{value}'\n")
        with open(os.path.join(self.root, "lab.json"), "w", encoding="utf-8") as f:
            json.dump(summary, f, indent=2)

    def stop(self):
        for child in (self.keyring, self.bus):
            if child is not None and child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait(timeout=5)


def instructions(profile, summary):
    rec = summary["devices"]["recorder"]
    cam = summary["devices"]["camera"]
    door = summary["devices"]["door"]
    pw = rec["password"]

    def with_login(url):
        return url.replace("rtsp://", f"rtsp://{rec['username']}:{pw}@", 1)

    lines = [
        "Kestrin demo is running (Ctrl-C stops it).",
        "",
        f"  recorder  Dahua, 4 channels   {rec['host']}  RTSP {rec['rtspPort']}  web {rec['httpPort']}",
        f"  camera    Hikvision, H.264    {cam['host']}  RTSP {cam['rtspPort']}  web {cam['httpPort']}",
        f"  door      Dahua door station  {door['host']}  RTSP {door['rtspPort']}  web {door['httpPort']}",
        f"  user {rec['username']}, password {pw} on all three",
        "",
        f"Profile: {profile.root} (devices.json, Pictures, a private keyring with the passwords)",
        "In another terminal:",
        f"  . {profile.root}/env.sh",
        f"  kestrin --probe '{with_login(rec['streams']['1']['sub'])}' 5",
        f"  kestrin --recordings {rec['host']} 1",
        f"  kestrin --http {rec['host']} '/cgi-bin/magicBox.cgi?action=getDeviceType'",
        f"  kestrin --intercom {door['host']} 20     # ring with: curl -X POST {summary['control']}/devices/door/ring",
        "  kestrin                                   # the window, with these three devices",
        "",
        f"Control endpoint: {summary['control']} (see tests/lab/README.md)",
    ]
    return "\n".join(lines)
