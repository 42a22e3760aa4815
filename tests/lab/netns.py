#!/usr/bin/python3
"""Network namespaces for discovery tests: a client side and a device side joined by veth.

    tests/lab/netns.py create [--name N] [--devices 4]   # prints JSON, needs root
    tests/lab/netns.py run N -- kestrin --discover          # runs in the client namespace
    tests/lab/netns.py serve N [--log FILE]                 # discovery responders (device side)
    tests/lab/netns.py delete N
    tests/lab/netns.py list

Discovery sends multicast and broadcast on every interface it finds, so it may only run
where the only interface besides loopback is ours: the client namespace. Both ends of
the veth pair are created directly inside the namespaces; this machine's own
interfaces are never touched. Addresses come from 198.51.100.0/24 (TEST-NET-2).
"""

import argparse
import json
import os
import re
import subprocess
import sys

PREFIX = "kstlab-"
MARKERS = "/run/kestrin-lab/netns"
SUBNET = "198.51.100"
CLIENT_ADDRESS = f"{SUBNET}.1"
FIRST_DEVICE = 10
HERE = os.path.dirname(os.path.abspath(__file__))


def sh(*args, check=True):
    r = subprocess.run(args, capture_output=True, text=True, timeout=20)
    if check and r.returncode != 0:
        raise SystemExit(f"netns: {' '.join(args)} failed: {r.stderr.strip()}")
    return r


def marker_path(name):
    return os.path.join(MARKERS, name + ".json")


def load(name):
    if not re.fullmatch(r"[a-z0-9]{1,8}", name or ""):
        raise SystemExit("netns: a name is 1-8 lower-case letters or digits")
    try:
        with open(marker_path(name), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        raise SystemExit(f"netns: no lab namespace {name!r} (create it first)") from None


def create(name, devices):
    if not re.fullmatch(r"[a-z0-9]{1,8}", name):
        raise SystemExit("netns: a name is 1-8 lower-case letters or digits")
    if not 1 <= devices <= 100:
        raise SystemExit("netns: 1 to 100 device addresses")
    if os.path.exists(marker_path(name)):
        raise SystemExit(f"netns: {name!r} exists already (delete it first)")
    client_ns, device_ns = f"{PREFIX}{name}-c", f"{PREFIX}{name}-d"
    client_if, device_if = f"kst{name}c", f"kst{name}d"
    os.makedirs(MARKERS, exist_ok=True)
    done = []
    try:
        for ns in (client_ns, device_ns):
            sh("ip", "netns", "add", ns)
            done.append(ns)
        # Both ends are born inside the namespaces: nothing appears in the host's one.
        sh("ip", "link", "add", client_if, "netns", client_ns, "type", "veth",
           "peer", "name", device_if, "netns", device_ns)
        addresses = [f"{SUBNET}.{FIRST_DEVICE + i}" for i in range(devices)]
        sh("ip", "-n", client_ns, "addr", "add", f"{CLIENT_ADDRESS}/24", "dev", client_if)
        sh("ip", "-n", device_ns, "addr", "add", f"{SUBNET}.2/24", "dev", device_if)
        for addr in addresses:
            sh("ip", "-n", device_ns, "addr", "add", f"{addr}/24", "dev", device_if)
        for ns, ifname in ((client_ns, client_if), (device_ns, device_if)):
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            sh("ip", "-n", ns, "link", "set", ifname, "up")
            # Multicast leaves through the veth, the only way out of either side.
            sh("ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", ifname)
        info = {
            "name": name,
            "clientNamespace": client_ns,
            "deviceNamespace": device_ns,
            "clientInterface": client_if,
            "deviceInterface": device_if,
            "clientAddress": CLIENT_ADDRESS,
            "deviceAddresses": addresses,
            "subnet": f"{SUBNET}.0/24",
            "deviceNamespaceInode": os.stat(f"/run/netns/{device_ns}").st_ino,
            "clientNamespaceInode": os.stat(f"/run/netns/{client_ns}").st_ino,
        }
        tmp = marker_path(name) + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(info, f)
        os.replace(tmp, marker_path(name))
        return info
    except BaseException:
        for ns in done:
            sh("ip", "netns", "del", ns, check=False)
        raise


def delete(name):
    info = load(name)
    for ns in (info["clientNamespace"], info["deviceNamespace"]):
        sh("ip", "netns", "del", ns, check=False)
    os.remove(marker_path(name))


def listing():
    if not os.path.isdir(MARKERS):
        return []
    return sorted(f[:-5] for f in os.listdir(MARKERS) if f.endswith(".json"))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="netns.py", description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("create")
    p.add_argument("--name", default=f"{os.getpid() % 100000}")
    p.add_argument("--devices", type=int, default=4)
    p = sub.add_parser("delete")
    p.add_argument("name")
    p = sub.add_parser("run")
    p.add_argument("name")
    p.add_argument("argv", nargs=argparse.REMAINDER)
    p = sub.add_parser("serve")
    p.add_argument("name")
    p.add_argument("--log", help="append one JSON line per received datagram to this file")
    p.add_argument("--max-seconds", type=float, default=3600)
    sub.add_parser("list")
    args = parser.parse_args(argv)

    if os.geteuid() != 0:
        raise SystemExit("netns: network namespaces need root")
    if args.command == "create":
        print(json.dumps(create(args.name, args.devices), separators=(",", ":")), flush=True)
    elif args.command == "delete":
        delete(args.name)
    elif args.command == "list":
        print(json.dumps(listing()))
    elif args.command == "run":
        info = load(args.name)
        command = args.argv[1:] if args.argv[:1] == ["--"] else args.argv
        if not command:
            raise SystemExit("netns: run NAME -- COMMAND...")
        os.execvp("ip", ["ip", "netns", "exec", info["clientNamespace"], *command])
    elif args.command == "serve":
        info = load(args.name)
        command = [sys.executable if os.path.exists(sys.executable) else "/usr/bin/python3",
                   os.path.join(HERE, "discovery.py"), "--netns", args.name,
                   "--max-seconds", str(args.max_seconds)]
        if args.log:
            command += ["--log", args.log]
        os.execvp("ip", ["ip", "netns", "exec", info["deviceNamespace"], *command])
    return 0


if __name__ == "__main__":
    sys.exit(main())
