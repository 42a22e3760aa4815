#!/usr/bin/python3
"""Discovery responders for the scan tests: simulated Dahua (DHIP), Hikvision (SADP) and ONVIF
(WS-Discovery) devices that answer probes with replies built from real captured fixtures.

    responders.py CONFIG.json

Meant to run inside a network namespace created by the test, on the far end of a veth pair
from the scanning namespace. It only ever answers the sender of a probe; it sends no
multicast or broadcast of its own.

CONFIG:
    {"interface": "198.51.100.2",          # address on the veth, used to join the groups
     "broadcast": "198.51.100.255",
     "fixtures": "/path/to/tests/fixtures",
     "log": "/path/to/log.jsonl",           # one JSON line per datagram received
     "devices": [{"address": "198.51.100.10",
                  "dhip": {"fixture": "dahua/...json", "set": {"DeviceClass": "NVR"}},
                  "sadp": {"fixture": "hikvision/...xml"},
                  "wsd": {"fixture": "onvif/...xml", "xaddrs": "http://.../", "scopes": "..."}}]}

Prints "ready" once every socket listens and stops when its standard input closes.
"""

import base64
import ipaddress
import json
import os
import re
import select
import socket
import struct
import sys

WSD_PORT = 3702
DHIP_PORT = 37810
SADP_PORT = 37020
GROUP = "239.255.255.250"
DHIP_GROUP = "239.255.255.251"
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


def listener(port, group, interface):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # The sweep arrives as a burst of several hundred datagrams; keep them all.
    try:
        sock.setsockopt(socket.SOL_SOCKET, 33, 4 * 1024 * 1024)  # SO_RCVBUFFORCE
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * 1024 * 1024)
    sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    sock.bind(("", port))
    membership = socket.inet_aton(group) + socket.inet_aton(interface)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    return sock


def destination(ancillary):
    for level, kind, data in ancillary:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(data) >= 12:
            _index, _local, header_destination = struct.unpack("=I4s4s", data[:12])
            return socket.inet_ntoa(header_destination)
    return ""


class Device:
    def __init__(self, setup, fixtures):
        self.address = setup["address"]
        self.setup = setup
        self.fixtures = fixtures
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sender.bind((self.address, 0))

    def read(self, relative):
        with open(os.path.join(self.fixtures, relative), "rb") as handle:
            return handle.read()

    def dhip_reply(self):
        setup = self.setup["dhip"]
        document = json.loads(self.read(setup["fixture"]))
        info = document["params"]["deviceInfo"]
        info["IPv4Address"]["IPAddress"] = setup.get("reported", self.address)
        info.update(setup.get("set", {}))
        body = json.dumps(document).encode() + b"\n"
        header = struct.pack("<I4sIIIIII", 32, b"DHIP", 0, 0, len(body), 0, len(body), 0)
        return header + body

    def sadp_reply(self, probe):
        setup = self.setup["sadp"]
        text = self.read(setup["fixture"])
        match = re.search(rb"<Uuid>([^<]*)</Uuid>", probe)
        if match:
            text = re.sub(rb"<Uuid>[^<]*</Uuid>", b"<Uuid>" + match.group(1) + b"</Uuid>", text, 1)
        reported = setup.get("reported", self.address).encode()
        return re.sub(rb"<IPv4Address>[^<]*</IPv4Address>",
                      b"<IPv4Address>" + reported + b"</IPv4Address>", text, 1)

    def wsd_reply(self, probe):
        setup = self.setup["wsd"]
        text = self.read(setup["fixture"])
        match = re.search(rb"<[\w]*:?MessageID>([^<]*)</[\w]*:?MessageID>", probe)
        if match:
            text = re.sub(rb"(<wsa:RelatesTo>)[^<]*", rb"\g<1>" + match.group(1), text, 1)
        xaddrs = setup.get("xaddrs", f"http://{self.address}/onvif/device_service").encode()
        text = re.sub(rb"(<wsdd:XAddrs>)[^<]*", rb"\g<1>" + xaddrs, text, 1)
        if "scopes" in setup:
            text = re.sub(rb"(<wsdd:Scopes>)[^<]*", rb"\g<1>" + setup["scopes"].encode(), text, 1)
        return text


def main():
    with open(sys.argv[1]) as handle:
        config = json.load(handle)
    interface = config["interface"]
    broadcast = config["broadcast"]
    devices = [Device(setup, config["fixtures"]) for setup in config["devices"]]
    sockets = {
        WSD_PORT: listener(WSD_PORT, GROUP, interface),
        SADP_PORT: listener(SADP_PORT, GROUP, interface),
        DHIP_PORT: listener(DHIP_PORT, DHIP_GROUP, interface),
    }
    log = open(config["log"], "w")
    print("ready", flush=True)
    watched = list(sockets.values()) + [sys.stdin]
    while True:
        readable, _, _ = select.select(watched, [], [], 1.0)
        if sys.stdin in readable and not sys.stdin.buffer.read1(4096):
            break
        for port, sock in sockets.items():
            if sock not in readable:
                continue
            data, ancillary, _flags, sender = sock.recvmsg(65536, 256)
            to = destination(ancillary)
            log.write(json.dumps({"port": port, "to": to, "from": sender[0],
                                  "data": base64.b64encode(data).decode()}) + "\n")
            log.flush()
            for device in devices:
                shared = ipaddress.IPv4Address(to).is_multicast or to == broadcast
                if not (shared or to == device.address):
                    continue
                reply = None
                if port == DHIP_PORT and "dhip" in device.setup and data[4:8] == b"DHIP":
                    reply = device.dhip_reply()
                elif port == SADP_PORT and "sadp" in device.setup and b"inquiry" in data:
                    reply = device.sadp_reply(data)
                elif port == WSD_PORT and "wsd" in device.setup and b"Probe" in data:
                    reply = device.wsd_reply(data)
                if reply is not None:
                    device.sender.sendto(reply, sender)
    log.close()


if __name__ == "__main__":
    main()
