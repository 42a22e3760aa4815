#!/usr/bin/python3
"""Kestrin device lab: simulated cameras, recorders and door stations on 127.0.0.1.

    tests/lab/lab.py --device nvr=dahua-nvr,channels=4 --device cam=hikvision-camera,codec=h265

prints one line of JSON with every device's addresses once all are listening, and stops
everything on SIGTERM, SIGINT or when its standard input (a pipe) closes. See README.md.
"""

import os
import sys

try:
    import gi  # noqa: F401
except ImportError:
    # The GStreamer bindings live in Debian's own Python; a user-level interpreter
    # earlier on PATH (pyenv, venv) does not have them.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists(
        "/usr/bin/python3"
    ):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

import argparse
import json
import signal
import stat
import threading
import warnings

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

import devices  # noqa: E402

# PyGObject cannot marshal the first argument of the RTSP client's "send-message"
# signal and says so on every response; the lab does not use that argument.
warnings.filterwarnings("ignore", message=".*G_VALUE_HOLDS_OBJECT.*")


def parse_device(text):
    """"name=kind,key=value,..." -> (name, kind, {key: value})."""
    head, *rest = text.split(",")
    name, sep, kind = head.partition("=")
    if not sep:
        name, kind = head, head
    options = {}
    for item in rest:
        key, sep, value = item.partition("=")
        if not sep:
            raise argparse.ArgumentTypeError(f"option without value: {item!r}")
        options[key.strip()] = value
    return name.strip(), kind.strip(), options


class Lab:
    """Owns every device, the control endpoint and the main loop (main thread)."""

    def __init__(self, device_list, bind_address="127.0.0.1", control=True):
        self.loop = GLib.MainLoop()
        self.devices = {}
        self.bind_address = bind_address
        for name, kind, options in device_list:
            if name in self.devices:
                raise SystemExit(f"lab: two devices are named {name!r}")
            self.devices[name] = devices.create(name, kind, options, bind_address)
            self.devices[name].run_on_loop = self.call_on_loop
        self.control = None
        if control:
            import control as control_module

            self.control = control_module.ControlServer(self, bind_address)
        self.stopping = False

    def summary(self):
        data = {
            "pid": os.getpid(),
            "host": self.bind_address,
            "devices": {name: dev.describe() for name, dev in self.devices.items()},
        }
        if self.control is not None:
            data["control"] = f"http://{self.bind_address}:{self.control.port}"
        return data

    def call_on_loop(self, fn, timeout=10.0):
        """Runs fn on the main loop thread and returns its result (from other threads)."""
        done = threading.Event()
        box = {}

        def run():
            try:
                box["value"] = fn()
            except Exception as error:  # noqa: BLE001 - handed back to the caller
                box["error"] = error
            done.set()
            return False

        GLib.idle_add(run)
        if not done.wait(timeout):
            raise TimeoutError("main loop did not answer")
        if "error" in box:
            raise box["error"]
        return box.get("value")

    def stop(self, *_args):
        if self.stopping:
            return False
        self.stopping = True
        GLib.idle_add(self._stop_on_loop)
        return False

    def _stop_on_loop(self):
        for dev in self.devices.values():
            try:
                dev.stop()
            except Exception as error:  # noqa: BLE001 - keep stopping the others
                print(f"lab: stopping {dev.name}: {error!r}", file=sys.stderr)
        if self.control is not None:
            self.control.stop()
        self.loop.quit()
        return False


def watch_stdin(lab):
    """Stops the lab when stdin is a pipe or socket and its writer goes away.

    A terminal or /dev/null (a job started with "&" in a script) is not watched: the lab
    then stops on signals only.
    """
    try:
        mode = os.fstat(0).st_mode
    except OSError:
        return
    if not (stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)):
        return

    def reader():
        while True:
            try:
                chunk = os.read(0, 4096)
            except OSError:
                break
            if not chunk:
                break
        GLib.idle_add(lab.stop)

    threading.Thread(target=reader, name="stdin-watch", daemon=True).start()


def run_demo(argv):
    import demo

    parser = argparse.ArgumentParser(prog="lab.py demo", description=demo.__doc__.split("\n\n")[1])
    parser.add_argument("--profile", default=f"/tmp/kestrin-demo-{os.environ.get('USER', 'user')}")
    args = parser.parse_args(argv)
    Gst.init(None)
    lab = Lab(demo.device_list())
    profile = demo.Profile(args.profile)
    try:
        profile.prepare()
        summary = lab.summary()
        records = demo.device_records(summary, profile.old_ids())
        profile.start_keyring({r["id"]: summary["devices"][n]["password"] for r, (n, *_rest) in zip(records, demo.DEMO_DEVICES)})
        profile.write(records, summary)
        print(demo.instructions(profile, summary), flush=True)
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, lab.stop)
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGINT, lab.stop)
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGHUP, lab.stop)
        watch_stdin(lab)
        lab.loop.run()
    finally:
        profile.stop()
        if not lab.stopping:
            lab._stop_on_loop()
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["demo"]:
        return run_demo(argv[1:])
    parser = argparse.ArgumentParser(
        prog="lab.py",
        description="Simulated cameras, recorders and door stations for Kestrin's tests.",
    )
    parser.add_argument(
        "--device",
        action="append",
        default=[],
        type=parse_device,
        metavar="NAME=KIND[,KEY=VALUE...]",
        help="a device to start; kinds: " + ", ".join(sorted(devices.KINDS)),
    )
    parser.add_argument("--json-file", help="also write the JSON line to this file once ready")
    parser.add_argument("--no-control", action="store_true", help="do not start the control endpoint")
    parser.add_argument("--list-kinds", action="store_true", help="print the device kinds and exit")
    args = parser.parse_args(argv)

    if args.list_kinds:
        for kind, traits in sorted(devices.KINDS.items()):
            print(f"{kind:18} {traits['about']}")
        return 0
    if not args.device:
        parser.error("no --device given")

    Gst.init(None)

    lab = Lab(args.device, control=not args.no_control)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, lab.stop)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGINT, lab.stop)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGHUP, lab.stop)
    watch_stdin(lab)

    line = json.dumps(lab.summary(), separators=(",", ":"))
    if args.json_file:
        tmp = args.json_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(line + "\n")
        os.replace(tmp, args.json_file)
    sys.stdout.write(line + "\n")
    sys.stdout.flush()

    lab.loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
