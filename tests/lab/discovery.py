#!/usr/bin/python3
"""Discovery responders: WS-Discovery, Dahua DHIP and Hikvision SADP, from real replies.

Started by `netns.py serve NAME` inside the device namespace that `netns.py create`
made; anywhere else it refuses to run, so no discovery traffic reaches a real network.
Prints one JSON line listing the responders once they listen; stops on SIGTERM, SIGINT,
or after --max-seconds.
"""

import argparse
import json
import os
import re
import select
import signal
import socket
import struct
import sys
import time
import uuid
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATES = os.path.join(HERE, "templates")
MARKERS = "/run/kestrin-lab/netns"

WSD_PORT, DHIP_PORT, SADP_PORT = 3702, 37810, 37020
WSD_GROUP, DHIP_GROUP, SADP_GROUP = "239.255.255.250", "239.255.255.251", "239.255.255.250"
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)

# One device per address of the namespace, in this order.
ROSTER = [
    {"kind": "dahua-nvr", "protocols": ["dhip", "wsd"], "model": "DHI-NVR4108HS-4KS2",
     "deviceClass": "NVR", "remote": 8, "video": 0, "name": "Lab NVR"},
    {"kind": "hikvision-camera", "protocols": ["sadp", "wsd"], "model": "DS-2CD2346G2-ISU",
     "channels": (0, 1), "name": "HIKVISION"},
    {"kind": "onvif-camera", "protocols": ["wsd"], "model": "631GA", "name": "IPCAM"},
    {"kind": "dahua-vto", "protocols": ["dhip"], "model": "VTO2202F-P-S2", "deviceClass": "VTO",
     "remote": 0, "video": 1, "name": "Front gate"},
    {"kind": "hikvision-dvr", "protocols": ["sadp"], "model": "DS-7804HQH-K1", "channels": (4, 5)},
    {"kind": "dahua-vth", "protocols": ["dhip"], "model": "VTH5321GB-W", "deviceClass": "VTH",
     "remote": 0, "video": 0, "name": "Indoor monitor"},
]


def template(name):
    with open(os.path.join(TEMPLATES, name), encoding="utf-8") as f:
        return f.read()


def refuse(reason):
    print(f"discovery: refusing to run: {reason}", file=sys.stderr)
    sys.exit(2)


def check_namespace(name):
    """Runs only inside the device namespace of a lab namespace pair, nowhere else."""
    try:
        with open(os.path.join(MARKERS, name + ".json"), encoding="utf-8") as f:
            info = json.load(f)
    except (OSError, ValueError):
        refuse(f"no lab namespace {name!r}; create one with netns.py create")
    try:
        current = os.stat("/proc/self/ns/net").st_ino
        recorded = os.stat(f"/run/netns/{info['deviceNamespace']}").st_ino
    except OSError as error:
        refuse(f"cannot compare namespaces: {error}")
    if current != recorded or current != info["deviceNamespaceInode"]:
        refuse("this is not the lab's device namespace")
    names = {n for _, n in socket.if_nameindex()}
    if names - {"lo", info["deviceInterface"]}:
        refuse(f"unexpected interfaces {sorted(names)}")
    return info


def mac_for(address):
    last = [int(x) for x in address.split(".")]
    return "3c:ef:8c:%02x:%02x:%02x" % (last[1], last[2], last[3])


def serial_for(device, address):
    return f"LAB{address.split('.')[-1]:0>3}{device['model'].replace('-', '')[:8].upper()}"


def dhip_reply(device, address):
    payload = json.loads(template("dahua/dhip_camera.json"))
    payload["mac"] = mac_for(address)
    info = payload["params"]["deviceInfo"]
    info["DeviceClass"] = device["deviceClass"]
    info["DeviceType"] = device["model"]
    info["IPv4Address"]["IPAddress"] = address
    info["IPv4Address"]["DefaultGateway"] = address.rsplit(".", 1)[0] + ".1"
    info["HttpPort"] = 80
    info["SerialNo"] = serial_for(device, address)
    info["MachineName"] = device.get("name") or info["SerialNo"]
    info["VideoInputChannels"] = device["video"]
    if device["remote"]:
        info["RemoteVideoInputChannels"] = device["remote"]
    body = json.dumps(payload, indent=3).encode() + b"\n"
    header = struct.pack("<I4sIIIIII", 32, b"DHIP", 0, 0, len(body), 0, len(body), 0)
    return header + body


def sadp_reply(device, address, probe_uuid):
    recorder = device["kind"].endswith("dvr")
    text = template("hikvision/sadp_recorder_probematch.xml" if recorder else "hikvision/sadp_camera_probematch.xml")
    analog, digital = device["channels"]
    values = {
        "Uuid": probe_uuid,
        "DeviceDescription": device["model"],
        "DeviceSN": device["model"] + serial_for(device, address),
        "HttpPort": "80",
        "MAC": mac_for(address).replace(":", "-"),
        "IPv4Address": address,
        "IPv4Gateway": address.rsplit(".", 1)[0] + ".1",
        "AnalogChannelNum": str(analog),
        "DigitalChannelNum": str(digital),
    }
    for tag, value in values.items():
        text = re.sub(rf"<{tag}>[^<]*</{tag}>", f"<{tag}>{value}</{tag}>", text, count=1)
    return text.encode("utf-8")


def wsd_reply(device, address, relates_to):
    text = template("onvif/wsd_probematch.xml")
    endpoint = str(uuid.uuid5(uuid.NAMESPACE_URL, address))
    text = re.sub(r"<wsa:MessageID>[^<]*</wsa:MessageID>", f"<wsa:MessageID>uuid:{uuid.uuid4()}</wsa:MessageID>", text)
    text = re.sub(r"<wsa:RelatesTo>[^<]*</wsa:RelatesTo>", f"<wsa:RelatesTo>{relates_to}</wsa:RelatesTo>", text)
    text = re.sub(r"<wsa:Address>[^<]*</wsa:Address>", f"<wsa:Address>urn:uuid:{endpoint}</wsa:Address>", text)
    name = device.get("name", "IPCAM").replace(" ", "%20")
    scopes = (
        "onvif://www.onvif.org/Profile/Streaming onvif://www.onvif.org/type/video_encoder "
        f"onvif://www.onvif.org/hardware/{device['model']} onvif://www.onvif.org/name/{name} "
        "onvif://www.onvif.org/location/country/china"
    )
    if device["kind"] == "onvif-camera":
        # The camera of the real reply: capitalised Model/Name scope paths.
        scopes = None
    if scopes:
        text = re.sub(r"<wsdd:Scopes>[^<]*</wsdd:Scopes>", f"<wsdd:Scopes>{scopes}</wsdd:Scopes>", text)
    text = re.sub(r"<wsdd:XAddrs>[^<]*</wsdd:XAddrs>",
                  f"<wsdd:XAddrs>http://{address}:80/onvif/device_service</wsdd:XAddrs>", text)
    return text.encode("utf-8")


def parse_probe(port, data):
    """(protocol, detail) of a probe this lab answers, or None."""
    if port == DHIP_PORT:
        if len(data) > 32 and data[4:8] == b"DHIP":
            try:
                body = json.loads(data[32:].decode("utf-8", "replace").strip())
            except ValueError:
                return None
            if isinstance(body, dict) and body.get("method") == "DHDiscover.search":
                return "dhip", None
        return None
    try:
        root = ET.fromstring(data)
    except ET.ParseError:
        return None
    local = {node.tag.rsplit("}", 1)[-1]: (node.text or "").strip() for node in root.iter()}
    if port == SADP_PORT and root.tag == "Probe" and local.get("Types", "").lower() == "inquiry":
        return "sadp", local.get("Uuid", "")
    if port == WSD_PORT and "Probe" in local:
        types = local.get("Types", "")
        if types and not re.search(r"NetworkVideoTransmitter|\bDevice\b|:Device", types):
            return None
        return "wsd", local.get("MessageID", "")
    return None


def listening_socket(port, groups, interface_address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.bind(("0.0.0.0", port))
    for group in groups:
        mreq = socket.inet_aton(group) + socket.inet_aton(interface_address)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    return s


def main(argv=None):
    parser = argparse.ArgumentParser(prog="discovery.py")
    parser.add_argument("--netns", required=True)
    parser.add_argument("--log")
    parser.add_argument("--max-seconds", type=float, default=3600)
    args = parser.parse_args(argv)
    info = check_namespace(args.netns)

    devices = []
    for address, device in zip(info["deviceAddresses"], ROSTER):
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.bind((address, 0))
        devices.append((address, device, sender))
    base = info["deviceAddresses"][0].rsplit(".", 1)[0] + ".2"
    listeners = {
        listening_socket(WSD_PORT, [WSD_GROUP], base): WSD_PORT,
        listening_socket(DHIP_PORT, [DHIP_GROUP], base): DHIP_PORT,
        listening_socket(SADP_PORT, [SADP_GROUP], base): SADP_PORT,
    }
    stopping = []
    signal.signal(signal.SIGTERM, lambda *a: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *a: stopping.append(1))
    log = open(args.log, "a", encoding="utf-8") if args.log else None

    ready = {
        "namespace": info["deviceNamespace"],
        "responders": [{"address": a, "kind": d["kind"], "model": d["model"], "protocols": d["protocols"]} for a, d, _ in devices],
    }
    print(json.dumps(ready, separators=(",", ":")), flush=True)

    deadline = time.monotonic() + args.max_seconds
    while not stopping and time.monotonic() < deadline:
        try:
            readable = select.select(list(listeners), [], [], 0.5)[0]
        except InterruptedError:
            continue
        for sock in readable:
            port = listeners[sock]
            data, ancillary, _flags, source = sock.recvmsg(65536, socket.CMSG_SPACE(12))
            destination = None
            for level, kind, value in ancillary:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(value) >= 12:
                    destination = socket.inet_ntoa(value[8:12])
            probe = parse_probe(port, data)
            answered = []
            if probe is not None:
                protocol, detail = probe
                for address, device, sender in devices:
                    if protocol not in device["protocols"]:
                        continue
                    # A unicast probe is for the one device at that address.
                    if destination in info["deviceAddresses"] and destination != address:
                        continue
                    if protocol == "dhip":
                        reply = dhip_reply(device, address)
                    elif protocol == "sadp":
                        reply = sadp_reply(device, address, detail)
                    else:
                        reply = wsd_reply(device, address, detail)
                    sender.sendto(reply, source)
                    answered.append(address)
            if log is not None:
                log.write(json.dumps({
                    "time": time.time(), "port": port, "from": f"{source[0]}:{source[1]}",
                    "to": destination, "protocol": probe[0] if probe else None,
                    "bytes": len(data), "answeredBy": answered,
                    "text": data[32:].decode("utf-8", "replace") if port == DHIP_PORT else data.decode("utf-8", "replace"),
                }) + "\n")
                log.flush()
    if log is not None:
        log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
