"""Dahua CGI of the simulated recorders, cameras and door stations.

Replies follow what Dahua devices send (see tests/lab/templates/dahua): plain text,
key=value per line with CRLF, "OK" for commands, "Error" answers with a 400 status.
"""

import datetime
import itertools
import json
import os
import queue
import time

import labhttp
from labhttp import Response

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates", "dahua")

DEFAULT_MODELS = {
    "dahua-nvr": "DHI-NVR4108HS-4KS2",
    "dahua-camera": "IPC-HDW2431T-AS-S2",
    "dahua-vto": "VTO2202F-P-S2",
}
PTZ_CODES = {
    "Up", "Down", "Left", "Right", "LeftUp", "RightUp", "LeftDown", "RightDown",
    "ZoomTele", "ZoomWide", "FocusNear", "FocusFar", "IrisLarge", "IrisSmall",
    "GotoPreset", "SetPreset", "ClearPreset", "StartTour", "StopTour",
}
BAD_REQUEST = "Error\r\nBad Request!\r\n"
INVALID_OBJECT = "Error\r\nErrorID=2, Detail=Invalid Request!\r\n"
TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
# Longest an event stream stays open; real devices end it after a long while too.
MAX_STREAM_SECONDS = 6 * 3600
MAX_FINDERS = 64


def _item_fields():
    """The fields of one file entry, in the order a device lists them (from a real reply)."""
    fields = []
    with open(os.path.join(TEMPLATES, "findNextFile_page.txt"), encoding="utf-8") as f:
        for line in f.read().splitlines():
            key, sep, value = line.partition("=")
            if sep and key.startswith("items[0].") and not key.startswith("items[0].Summary"):
                fields.append((key[len("items[0].") :], value))
    return fields


ITEM_FIELDS = _item_fields()


def default_recordings(channels, now=None):
    """A day with a few recordings per channel, in local time as the device keeps it.

    Two spans of the morning lie 2 s apart (a client merges them); the last span ends a
    minute ago so that playing "the end of today" has something to play.
    """
    now = now or datetime.datetime.now().replace(microsecond=0)
    day = now.replace(hour=0, minute=0, second=0)
    spans = [
        (day + datetime.timedelta(hours=1), day + datetime.timedelta(hours=1, minutes=30)),
        (day + datetime.timedelta(hours=1, minutes=30, seconds=2), day + datetime.timedelta(hours=2)),
        (day + datetime.timedelta(hours=3), day + datetime.timedelta(hours=3, minutes=5)),
    ]
    recent_end = now - datetime.timedelta(minutes=1)
    recent_start = max(day + datetime.timedelta(hours=3, minutes=10), now - datetime.timedelta(minutes=31))
    if recent_end > recent_start:
        spans.append((recent_start, recent_end))
    spans = [(s, e) for s, e in spans if e <= now]
    result = []
    for ch in range(1, channels + 1):
        for start, end in spans:
            result.append({"channel": ch, "start": start.strftime(TIME_FORMAT), "end": end.strftime(TIME_FORMAT)})
    return result


def parse_time(text):
    return datetime.datetime.strptime(text, TIME_FORMAT)


def check_recordings(value):
    if not isinstance(value, list):
        raise ValueError("recordings is a list of {channel, start, end}")
    for item in value:
        if not isinstance(item, dict) or not isinstance(item.get("channel"), int):
            raise ValueError("each recording needs an integer channel")
        try:
            if parse_time(item["start"]) > parse_time(item["end"]):
                raise ValueError(f"recording ends before it starts: {item}")
        except (KeyError, TypeError):
            raise ValueError("each recording needs start and end as 'YYYY-MM-DD hh:mm:ss'") from None
    return value


class EventStream:
    """One open eventManager attach: the request thread waits on its queue."""

    def __init__(self, codes):
        self.codes = codes  # None for [All]
        self.queue = queue.Queue(maxsize=1000)

    def wants(self, code):
        return self.codes is None or code in self.codes

    def push(self, text):
        try:
            self.queue.put_nowait(text)
            return True
        except queue.Full:
            return False


class DahuaHTTP(labhttp.HTTPDevice):
    server_header = "Webs"
    auth_style = "dahua"

    def __init__(self, device):
        self.m_finders = {}  # handle -> {"items": [...], "pos": int}; guarded by m_lock
        self.m_streams = set()  # open EventStream objects; guarded by m_lock
        self.handles = itertools.count(int.from_bytes(os.urandom(2), "big") * 1000 + 1)
        self.call_ids = itertools.count(1)
        self.m_rpc = {}  # JSON-RPC session -> {"random", "loggedIn", "objects"}; guarded by m_lock
        self.rpc_objects = itertools.count(int.from_bytes(os.urandom(2), "big") * 100 + 1)
        super().__init__(device)

    # Settings ------------------------------------------------------------------------------

    def default_settings(self):
        dev = self.device
        channels = dev.channels
        if dev.kind == "dahua-nvr":
            # A recorder names every channel it could ever hold; only the first few are
            # cameras the user named and connected.
            total = max(8, channels)
            names = ["Front door", "Garage", "Garden", "Street", "Yard", "Hall", "Office", "Back door"]
            titles = [names[i] if i < min(channels, len(names)) else f"Channel{i + 1}" for i in range(total)]
        elif dev.kind == "dahua-vto":
            titles = ["Door"]
        else:
            titles = ["IPC"]
        return {
            "model": dev.opts["model"] or DEFAULT_MODELS.get(dev.kind, "IPC-HDW2431T-AS-S2"),
            "titles": titles,
            "connected": list(range(1, channels + 1)) if dev.kind == "dahua-nvr" else [],
            "recordings": default_recordings(channels) if dev.recorder_like else [],
            "ptzReply": "OK",
            "openDoorReply": "OK",
            # HTTP status of the CGI door call: 404 as on firmware that opens through JSON-RPC
            # only, 400 as on firmware that answers so after releasing the lock.
            "openDoorStatus": 200,
        }

    def check_setting(self, key, value):
        if key in ("model", "ptzReply", "openDoorReply"):
            if not isinstance(value, str):
                raise ValueError(f"{key} is a string")
        elif key == "titles":
            if not isinstance(value, list) or not all(isinstance(t, str) for t in value) or not value:
                raise ValueError("titles is a non-empty list of strings")
        elif key == "connected":
            if not isinstance(value, list) or not all(isinstance(c, int) and c >= 1 for c in value):
                raise ValueError("connected is a list of 1-based channel numbers")
        elif key == "recordings":
            check_recordings(value)
        elif key == "openDoorStatus":
            if value not in (200, 400, 404):
                raise ValueError("openDoorStatus is 200, 400 or 404")
        return value

    def describe_extra(self):
        return {"model": self.setting("model")}

    # Routing -------------------------------------------------------------------------------

    def public(self, request):
        # JSON-RPC has its own login.
        return request.path in ("/RPC2_Login", "/RPC2")

    def route(self, request):
        path = request.path
        q = request.query
        action = q.get("action", "")
        if request.method == "POST" and path in ("/RPC2_Login", "/RPC2") and self.device.door_station:
            return self.rpc(path, request)
        if request.method != "GET":
            return Response(400, BAD_REQUEST)
        if path == "/cgi-bin/magicBox.cgi":
            return self.magic_box(action)
        if path == "/cgi-bin/configManager.cgi" and action == "getConfig":
            if q.get("name") == "ChannelTitle":
                return self.channel_titles()
            return Response(400, BAD_REQUEST)
        if path == "/cgi-bin/LogicDeviceManager.cgi" and action == "getCameraState":
            return self.camera_state()
        if path == "/cgi-bin/mediaFileFind.cgi":
            return self.media_file_find(action, q)
        if path == "/cgi-bin/ptz.cgi":
            return self.ptz(action, q)
        if path == "/cgi-bin/accessControl.cgi" and action == "openDoor" and self.device.door_station:
            return self.open_door(q)
        if path == "/cgi-bin/eventManager.cgi" and action == "attach":
            return self.attach(q)
        return Response(404, "Error\r\nNot Found!\r\n")

    def magic_box(self, action):
        model = self.setting("model")
        dev = self.device
        if action == "getDeviceType":
            return Response(200, f"type={model}\r\n")
        if action == "getSystemInfo":
            return Response(
                200,
                f"deviceType={model}\r\nprocessor=SSC337\r\nserialNumber={dev.serial}\r\nupdateSerial={model}\r\n",
            )
        if action == "getMachineName":
            return Response(200, f"name={dev.name}\r\n")
        if action == "getSerialNo":
            return Response(200, f"sn={dev.serial}\r\n")
        if action == "getVendor":
            return Response(200, "vendor=Dahua\r\n")
        if action == "getSoftwareVersion":
            return Response(200, "version=4.001.0000005.0,build:2023-11-17\r\n")
        return Response(400, BAD_REQUEST)

    def channel_titles(self):
        titles = self.setting("titles")
        lines = [f"table.ChannelTitle[{i}].Name={t}" for i, t in enumerate(titles)]
        return Response(200, "\r\n".join(lines) + "\r\n")

    def camera_state(self):
        if self.device.kind != "dahua-nvr":
            return Response(400, BAD_REQUEST)
        titles = self.setting("titles")
        connected = set(self.setting("connected"))
        lines = []
        for i in range(len(titles)):
            lines.append(f"states[{i}].channel={i}")
            lines.append(f"states[{i}].connectionState={'Connected' if i + 1 in connected else 'Unconnect'}")
            lines.append(f"states[{i}].uniqueChannel={i}")
        return Response(200, "\r\n".join(lines) + "\r\n")

    # Recording finder ---------------------------------------------------------------------

    def media_file_find(self, action, q):
        if not self.device.recorder_like:
            return Response(400, BAD_REQUEST)
        if action == "factory.create":
            handle = str(next(self.handles))
            with self.m_lock:
                if len(self.m_finders) >= MAX_FINDERS:
                    # A recorder has a few finders; a client that never destroys its
                    # own runs out of them like on the device.
                    return Response(400, BAD_REQUEST)
                self.m_finders[handle] = {"items": None, "pos": 0, "closed": False}
            return Response(200, f"result={handle}\r\n")
        handle = q.get("object", "")
        with self.m_lock:
            finder = self.m_finders.get(handle)
        if finder is None:
            return Response(400, INVALID_OBJECT)
        if action == "findFile":
            return self.find_file(finder, q)
        if action == "findNextFile":
            return self.find_next(finder, q)
        if action == "close":
            with self.m_lock:
                finder["closed"] = True
                finder["items"] = None
            return Response(200, "OK\r\n")
        if action == "destroy":
            with self.m_lock:
                self.m_finders.pop(handle, None)
            return Response(200, "OK\r\n")
        return Response(400, BAD_REQUEST)

    def find_file(self, finder, q):
        try:
            channel = int(q["condition.Channel"])
            start = parse_time(q["condition.StartTime"])
            end = parse_time(q["condition.EndTime"])
        except (KeyError, ValueError):
            return Response(400, BAD_REQUEST)
        if not 1 <= channel <= self.device.channels or start > end:
            return Response(400, BAD_REQUEST)
        items = []
        for rec in self.setting("recordings"):
            rs, re_ = parse_time(rec["start"]), parse_time(rec["end"])
            if rec["channel"] == channel and rs <= end and re_ >= start:
                items.append((rs, re_, channel))
        items.sort()
        with self.m_lock:
            finder["items"] = items
            finder["pos"] = 0
        if not items:
            # Nothing recorded in the span: the device answers the condition with an error.
            return Response(200, "Error\r\nErrorID=0, Detail=No file found!\r\n")
        return Response(200, "OK\r\n")

    def find_next(self, finder, q):
        try:
            count = int(q.get("count", "1"))
        except ValueError:
            return Response(400, BAD_REQUEST)
        count = max(1, min(count, 100))
        with self.m_lock:
            items = finder["items"]
            if items is None:
                return Response(400, BAD_REQUEST)
            page = items[finder["pos"] : finder["pos"] + count]
            finder["pos"] += len(page)
        lines = [f"found={len(page)}"]
        for i, (start, end, channel) in enumerate(page):
            duration = int((end - start).total_seconds())
            values = {
                "Channel": str(channel - 1),
                "Duration": str(duration),
                "EndTime": end.strftime(TIME_FORMAT),
                "FilePath": f"/mnt/sd/{start:%Y-%m-%d}/001/dav/{start:%H}/"
                f"{start:%H.%M.%S}-{end:%H.%M.%S}[R][0@0][0].dav",
                "Length": str(duration * 250000),
                "StartTime": start.strftime(TIME_FORMAT),
                "Type": "dav",
                "Events[0]": "Timing",
                "Flags[0]": "Timing",
            }
            for key, value in ITEM_FIELDS:
                lines.append(f"items[{i}].{key}={values.get(key, value)}")
        return Response(200, "\r\n".join(lines) + "\r\n")

    # Commands -------------------------------------------------------------------------------

    def ptz(self, action, q):
        if action not in ("start", "stop"):
            return Response(400, BAD_REQUEST)
        try:
            channel = int(q.get("channel", ""))
        except ValueError:
            return Response(400, BAD_REQUEST)
        if not 1 <= channel <= self.device.channels or q.get("code") not in PTZ_CODES:
            return Response(400, BAD_REQUEST)
        for arg in ("arg1", "arg2", "arg3"):
            if arg not in q:
                return Response(400, BAD_REQUEST)
        return Response(200, self.setting("ptzReply") + "\r\n")

    def open_door(self, q):
        status = self.setting("openDoorStatus")
        if status == 404:
            return Response(404, "Error\r\nNot Found!\r\n")
        if status == 400 or q.get("channel", "") not in ("1", "2"):
            return Response(400, BAD_REQUEST)
        return Response(200, self.setting("openDoorReply") + "\r\n")

    # JSON-RPC (door opening on firmware without the CGI call) ---------------------------------

    def rpc(self, path, request):
        try:
            call = json.loads(request.text())
        except ValueError:
            return Response(400, BAD_REQUEST)
        if not isinstance(call, dict) or not isinstance(call.get("method"), str):
            return Response(400, BAD_REQUEST)
        method, params = call["method"], call.get("params") or {}
        reply = {"id": call.get("id")}
        if path == "/RPC2_Login":
            reply.update(self._rpc_login(call, method, params))
        else:
            reply.update(self._rpc_call(call, method, params))
        return Response(200, json.dumps(reply), "application/json")

    def _rpc_login(self, call, method, params):
        if method != "global.login":
            return {"result": False, "error": {"code": 268894209, "message": "Unknown method"}}
        session = call.get("session")
        with self.m_lock:
            state = self.m_rpc.get(session)
        if state is None:
            session = os.urandom(16).hex()
            random = str(int.from_bytes(os.urandom(4), "big"))
            with self.m_lock:
                self.m_rpc[session] = {"random": random, "loggedIn": False, "objects": set()}
            return {
                "result": False,
                "session": session,
                "error": {"code": 268632079, "message": "Component error: login challenge!"},
                "params": {"encryption": "Default", "random": random, "realm": self.device.realm},
            }
        with self.device.state_lock:
            user, password = self.device.opts["user"], self.device.opts["password"]
        secret = labhttp.md5(f"{user}:{self.device.realm}:{password}").upper()
        expected = labhttp.md5(f"{user}:{state['random']}:{secret}").upper()
        ok = params.get("userName") == user and params.get("password") == expected
        with self.m_lock:
            state["loggedIn"] = ok
        if not ok:
            return {"result": False, "session": session,
                    "error": {"code": 268632085, "message": "Invalid password"}}
        return {"result": True, "session": session}

    def _rpc_call(self, call, method, params):
        session = call.get("session")
        with self.m_lock:
            state = self.m_rpc.get(session)
        if state is None or not state["loggedIn"]:
            return {"result": False, "error": {"code": 287637505, "message": "Invalid session in request data!"}}
        reply = {"session": session}
        if method == "accessControl.factory.instance":
            handle = next(self.rpc_objects)
            with self.m_lock:
                state["objects"].add(handle)
            reply["result"] = handle
        elif method == "accessControl.openDoor":
            with self.m_lock:
                known = call.get("object") in state["objects"]
            reply["result"] = known and params.get("DoorIndex") in (0, 1)
        elif method == "accessControl.destroy":
            with self.m_lock:
                known = call.get("object") in state["objects"]
                state["objects"].discard(call.get("object"))
            reply["result"] = known
        elif method == "global.logout":
            with self.m_lock:
                self.m_rpc.pop(session, None)
            reply["result"] = True
        else:
            reply["result"] = False
            reply["error"] = {"code": 268894209, "message": "Unknown method"}
        return reply

    # Event stream ---------------------------------------------------------------------------

    def attach(self, q):
        codes_text = q.get("codes", "")
        if not (codes_text.startswith("[") and codes_text.endswith("]")):
            return Response(400, BAD_REQUEST)
        codes = [c.strip() for c in codes_text[1:-1].split(",") if c.strip()]
        if not codes:
            return Response(400, BAD_REQUEST)
        try:
            heartbeat = int(q.get("heartbeat", "0"))
        except ValueError:
            return Response(400, BAD_REQUEST)
        stream = EventStream(None if "All" in codes else set(codes))
        response = Response(200, content_type="multipart/x-mixed-replace; boundary=myboundary")
        response.stream = lambda write: self._run_stream(stream, heartbeat, write)
        return response

    @staticmethod
    def _part(text):
        body = text.encode("utf-8")
        return (
            b"--myboundary\r\nContent-Type: text/plain\r\nContent-Length: "
            + str(len(body)).encode()
            + b"\r\n\r\n"
            + body
            + b"\r\n\r\n"
        )

    def _run_stream(self, stream, heartbeat, write):
        with self.m_lock:
            self.m_streams.add(stream)
        try:
            deadline = time.monotonic() + MAX_STREAM_SECONDS
            next_beat = time.monotonic() + heartbeat if heartbeat > 0 else None
            while not self.stopping.is_set() and time.monotonic() < deadline:
                wait = 0.5 if next_beat is None else max(0.0, min(0.5, next_beat - time.monotonic()))
                try:
                    text = stream.queue.get(timeout=wait)
                    write(self._part(text))
                except queue.Empty:
                    pass
                if next_beat is not None and time.monotonic() >= next_beat:
                    write(self._part("Heartbeat"))
                    next_beat += heartbeat
        finally:
            with self.m_lock:
                self.m_streams.discard(stream)

    def send_event(self, code, action, index=0, data=None, text=None):
        """Puts one event on every open stream that asked for its code; returns how many."""
        if text is None:
            text = f"Code={code};action={action};index={index}"
            if data is not None:
                # Devices indent the data as below and end every line with CRLF.
                text += ";data=" + json.dumps(data, indent=3).replace('": ', '" : ').replace("\n", "\r\n")
        with self.m_lock:
            streams = list(self.m_streams)
        return sum(1 for s in streams if s.wants(code) and s.push(text))

    def ring(self, action="Start"):
        data = {
            "CallID": str(next(self.call_ids)),
            "IsEncryptedStream": False,
            "LockNum": 2,
            "SupportPaas": False,
            "TCPPort": 37777,
            "UserID": "9901",
        }
        return self.send_event("Invite", action, 0, data)

    def vendor_control(self, method, action, rest, query, body):
        from control import ControlError

        if method == "GET" and action == "streams":
            with self.m_lock:
                return 200, {"eventStreams": len(self.m_streams)}
        if method == "POST" and action == "ring":
            if not self.device.door_station:
                raise ControlError(400, f"{self.device.name} is not a door station")
            ring_action = body.get("action", "Start")
            if ring_action not in ("Start", "Stop"):
                raise ControlError(400, "action is Start or Stop")
            return 200, {"delivered": self.ring(ring_action)}
        if method == "POST" and action == "event":
            if "text" in body:
                if not isinstance(body["text"], str):
                    raise ControlError(400, "text is a string")
                code = body["text"].partition("Code=")[2].partition(";")[0]
                return 200, {"delivered": self.send_event(code, None, text=body["text"])}
            code, ev_action = body.get("code"), body.get("action", "Start")
            if not isinstance(code, str) or not code:
                raise ControlError(400, "event needs a code (or a raw text)")
            return 200, {"delivered": self.send_event(code, ev_action, body.get("index", 0), body.get("data"))}
        raise ControlError(404, f"{self.device.kind} has no control action {action!r}")
