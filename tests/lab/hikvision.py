"""Hikvision ISAPI of the simulated recorders and cameras.

Recorders list their IP-camera inputs under ContentMgmt/InputProxy and refuse the
camera resource System/Video/inputs with 403; cameras do the opposite, as the devices
in tests/lab/templates/hikvision do.
"""

import datetime
import os
import queue
import re
import time
import uuid
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

import dahua
import labhttp
from labhttp import Response

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates", "hikvision")
NS = "http://www.isapi.org/ver20/XMLSchema"
XML = "application/xml; charset=\"UTF-8\""
HIK_TIME = "%Y-%m-%dT%H:%M:%SZ"
PLAYBACK_TIME = "%Y%m%dT%H%M%SZ"
MAX_RESULTS = 200
ALERT_TYPES = ("VMD", "linedetection", "fielddetection", "videoloss", "tamperdetection", "shelteralarm")
ALERT_BOUNDARY = "boundary"
DEFAULT_MODELS = {"hikvision-nvr": "DS-7608NXI-I2/8P/S", "hikvision-camera": "DS-2CD2346G2-ISU/SL"}


def _local(tag):
    return tag.rsplit("}", 1)[-1]


def _find(element, name):
    """First descendant (or self) whose local name is `name`, namespaces ignored."""
    for node in element.iter():
        if _local(node.tag) == name:
            return node
    return None


def _template(name):
    with open(os.path.join(TEMPLATES, name), encoding="utf-8") as f:
        return f.read()


def _set_element(text, name, value):
    """Replaces the text of the first <name>...</name> (or <name/>) of a template."""
    pattern = re.compile(rf"<{name}>[^<]*</{name}>|<{name}/>")
    return pattern.sub(lambda m: f"<{name}>{escape(value)}</{name}>", text, count=1)


def _split_blocks(text, element):
    """Splits a list reply into (head, first item, tail); the item is the template."""
    # "<InputProxyChannel" is also the start of "<InputProxyChannelList": match the whole name.
    match = re.search(rf"<{element}[\s>]", text)
    if match is None:
        raise ValueError(f"no <{element}> in the template")
    start = match.start()
    first_end = text.index(f"</{element}>", start) + len(f"</{element}>\n")
    last_end = text.rindex(f"</{element}>") + len(f"</{element}>\n")
    return text[:start], text[start:first_end], text[last_end:]


def response_status(url, code, text, sub, status=200):
    body = (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<ResponseStatus version="2.0" xmlns="{NS}">\n'
        f"<requestURL>{escape(url)}</requestURL>\n"
        f"<statusCode>{code}</statusCode>\n"
        f"<statusString>{text}</statusString>\n"
        f"<subStatusCode>{sub}</subStatusCode>\n"
        "</ResponseStatus>\n"
    )
    return Response(status, body, XML)


class HikvisionHTTP(labhttp.HTTPDevice):
    server_header = "webserver"
    auth_style = "hikvision"

    def __init__(self, device):
        self.m_alert_streams = set()  # open alert streams; guarded by m_lock
        super().__init__(device)

    def default_settings(self):
        dev = self.device
        names = ["garden", "home", "road", "gate", "yard", "hall", "office", "parking"]
        channel_names = [names[i] if i < len(names) else f"Camera {i + 1:02d}" for i in range(dev.channels)]
        if dev.kind == "hikvision-camera":
            channel_names = ["Atelier"]
        return {
            "model": dev.opts["model"] or DEFAULT_MODELS.get(dev.kind, "DS-2CD2346G2-ISU/SL"),
            "channelNames": channel_names,
            "online": list(range(1, dev.channels + 1)),
            "recordings": dahua.default_recordings(dev.channels),
            # Seconds between the video-loss heartbeats of an alert stream; 0 sends none.
            "alertHeartbeat": 10,
            # Seconds after which the device ends an alert stream by itself; 0 keeps it open.
            "alertStreamSeconds": 0,
        }

    def check_setting(self, key, value):
        if key == "model" and not isinstance(value, str):
            raise ValueError("model is a string")
        if key == "channelNames" and (
            not isinstance(value, list) or not all(isinstance(n, str) for n in value) or not value
        ):
            raise ValueError("channelNames is a non-empty list of strings")
        if key == "online" and (not isinstance(value, list) or not all(isinstance(c, int) for c in value)):
            raise ValueError("online is a list of channel numbers")
        if key == "recordings":
            dahua.check_recordings(value)
        if key in ("alertHeartbeat", "alertStreamSeconds") and (
            not isinstance(value, (int, float)) or isinstance(value, bool) or value < 0
        ):
            raise ValueError(f"{key} is a number of seconds, 0 or more")
        return value

    def describe_extra(self):
        return {"model": self.setting("model")}

    def unauthorized_body(self):
        return (
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<userCheck version="2.0" xmlns="{NS}">\n<statusValue>401</statusValue>\n'
            "<statusString>Unauthorized</statusString>\n</userCheck>\n"
        )

    # Alert stream -------------------------------------------------------------------------

    def alert_document(self, event_type, channel, state):
        channel_field = (
            f"<channelID>{channel}</channelID>\r\n<dynChannelID>{channel}</dynChannelID>"
            if self.is_recorder()
            else f"<channelID>{channel}</channelID>"
        )
        return (
            '<?xml version="1.0" encoding="UTF-8"?>\r\n'
            '<EventNotificationAlert version="2.0" xmlns="http://www.hikvision.com/ver20/XMLSchema">\r\n'
            f"<ipAddress>{self.device.bind_address}</ipAddress>\r\n<portNo>80</portNo>\r\n"
            "<protocol>HTTP</protocol>\r\n<macAddress>00:00:00:00:00:00</macAddress>\r\n"
            f"{channel_field}\r\n"
            f"<dateTime>{datetime.datetime.now().astimezone().isoformat(timespec='seconds')}</dateTime>\r\n"
            f"<activePostCount>{1 if state == 'active' else 0}</activePostCount>\r\n"
            f"<eventType>{event_type}</eventType>\r\n<eventState>{state}</eventState>\r\n"
            f"<eventDescription>{event_type} alarm</eventDescription>\r\n"
            "</EventNotificationAlert>\r\n"
        ).encode("utf-8")

    @staticmethod
    def alert_part(document):
        return (
            f"--{ALERT_BOUNDARY}\r\nContent-Type: application/xml; charset=\"UTF-8\"\r\n"
            f"Content-Length: {len(document)}\r\n\r\n"
        ).encode() + document + b"\r\n"

    def alert_stream(self):
        stream = dahua.EventStream(None)
        response = Response(200, content_type=f"multipart/mixed; boundary={ALERT_BOUNDARY}")
        response.stream = lambda write: self._run_alerts(stream, write)
        return response

    def _run_alerts(self, stream, write):
        with self.m_lock:
            self.m_alert_streams.add(stream)
        try:
            started = time.monotonic()
            lifetime = self.setting("alertStreamSeconds")
            beat = self.setting("alertHeartbeat")
            next_beat = started + beat if beat > 0 else None
            while not self.stopping.is_set():
                now = time.monotonic()
                if lifetime > 0 and now >= started + lifetime:
                    return  # the device ends the stream, as real ones do after a while
                wait = 0.5 if next_beat is None else max(0.0, min(0.5, next_beat - now))
                try:
                    write(self.alert_part(stream.queue.get(timeout=wait)))
                except queue.Empty:
                    pass
                if next_beat is not None and time.monotonic() >= next_beat:
                    write(self.alert_part(self.alert_document("videoloss", 1, "inactive")))
                    next_beat += beat
        finally:
            with self.m_lock:
                self.m_alert_streams.discard(stream)

    def send_alert(self, event_type, channel, state):
        """Puts one alert on every open alert stream; returns how many took it."""
        document = self.alert_document(event_type, channel, state)
        with self.m_lock:
            streams = list(self.m_alert_streams)
        return sum(1 for s in streams if s.push(document))

    def vendor_control(self, method, action, rest, query, body):
        from control import ControlError

        if method == "GET" and action == "streams":
            with self.m_lock:
                return 200, {"alertStreams": len(self.m_alert_streams)}
        if method == "POST" and action == "alert":
            event_type = body.get("type", "VMD")
            channel = body.get("channel", 1)
            state = body.get("state", "active")
            if event_type not in ALERT_TYPES:
                raise ControlError(400, f"type is one of {', '.join(ALERT_TYPES)}")
            if not isinstance(channel, int) or not 1 <= channel <= self.device.channels:
                raise ControlError(400, f"channel is 1 to {self.device.channels}")
            if state not in ("active", "inactive"):
                raise ControlError(400, "state is active or inactive")
            return 200, {"delivered": self.send_alert(event_type, channel, state)}
        raise ControlError(404, f"{self.device.kind} has no control action {action!r}")

    def is_recorder(self):
        return self.device.kind == "hikvision-nvr"

    def route(self, request):
        path = request.path
        method = request.method
        if method == "GET" and path == "/ISAPI/System/deviceInfo":
            return self.device_info()
        if method == "GET" and path == "/ISAPI/ContentMgmt/InputProxy/channels":
            if not self.is_recorder():
                return response_status(path, 4, "Invalid Operation", "notSupport", 403)
            return self.input_proxy_channels()
        if method == "GET" and path == "/ISAPI/ContentMgmt/InputProxy/channels/status":
            if not self.is_recorder():
                return response_status(path, 4, "Invalid Operation", "notSupport", 403)
            return self.input_proxy_status()
        if method == "GET" and path == "/ISAPI/System/Video/inputs/channels":
            if self.is_recorder():
                return response_status(path, 4, "Invalid Operation", "notSupport", 403)
            return self.video_inputs()
        if path.startswith("/ISAPI/PTZCtrl/channels/") and path.endswith("/continuous"):
            if method != "PUT":
                return response_status(path, 4, "Invalid Operation", "methodNotAllowed", 405)
            return self.ptz(request)
        if method == "GET" and path == "/ISAPI/Event/notification/alertStream":
            return self.alert_stream()
        if path == "/ISAPI/ContentMgmt/search":
            if method != "POST":
                return response_status(path, 4, "Invalid Operation", "methodNotAllowed", 405)
            return self.search(request)
        return response_status(path, 4, "Invalid Operation", "notSupport", 404)

    def device_info(self):
        dev = self.device
        model = self.setting("model")
        name = "nvr_deviceInfo.xml" if self.is_recorder() else "camera_deviceInfo.xml"
        body = _template(name)
        body = _set_element(body, "deviceName", dev.name)
        body = _set_element(body, "deviceID", str(uuid.uuid5(uuid.NAMESPACE_OID, dev.serial)))
        body = _set_element(body, "model", model)
        body = _set_element(body, "serialNumber", model + dev.serial)
        body = _set_element(body, "macAddress", dev.mac)
        return Response(200, body, XML)

    def input_proxy_channels(self):
        names = self.setting("channelNames")
        text = _template("nvr_InputProxy_channels.xml")
        head, block, tail = _split_blocks(text, "InputProxyChannel")
        head = re.sub(r'size="\d+"', f'size="{len(names)}"', head)
        parts = [head]
        for i, name in enumerate(names, start=1):
            item = _set_element(block, "id", str(i))
            item = _set_element(item, "name", name)
            item = _set_element(item, "ipAddress", f"192.168.254.{i + 1}")
            parts.append(item)
        parts.append(tail)
        return Response(200, "".join(parts), XML)

    def input_proxy_status(self):
        names = self.setting("channelNames")
        online = set(self.setting("online"))
        parts = ['<?xml version="1.0" encoding="UTF-8"?>\n', f'<InputProxyChannelStatusList version="2.0" xmlns="{NS}">\n']
        for i in range(1, len(names) + 1):
            state = "true" if i in online else "false"
            parts.append(
                "<InputProxyChannelStatus>\n"
                f"<id>{i}</id>\n<sourceInputPortDescriptor>\n<proxyProtocol>HIKVISION</proxyProtocol>\n"
                f"<addressingFormatType>ipaddress</addressingFormatType>\n<ipAddress>192.168.254.{i + 1}</ipAddress>\n"
                "<managePortNo>8000</managePortNo>\n<srcInputPort>1</srcInputPort>\n</sourceInputPortDescriptor>\n"
                f"<online>{state}</online>\n"
                f"<chanDetectResult>{'connect' if state == 'true' else 'notExist'}</chanDetectResult>\n"
                "</InputProxyChannelStatus>\n"
            )
        parts.append("</InputProxyChannelStatusList>\n")
        return Response(200, "".join(parts), XML)

    def video_inputs(self):
        names = self.setting("channelNames")
        head, block, tail = _split_blocks(_template("camera_Video_inputs_channels.xml"), "VideoInputChannel")
        parts = [head]
        for i, name in enumerate(names, start=1):
            item = _set_element(block, "id", str(i))
            item = _set_element(item, "inputPort", str(i))
            parts.append(_set_element(item, "name", name))
        parts.append(tail)
        return Response(200, "".join(parts), XML)

    def ptz(self, request):
        path = request.path
        middle = path[len("/ISAPI/PTZCtrl/channels/") : -len("/continuous")]
        if not middle.isdigit() or not 1 <= int(middle) <= self.device.channels:
            return response_status(path, 4, "Invalid Operation", "invalidID", 400)
        try:
            root = ET.fromstring(request.body)
        except ET.ParseError:
            return response_status(path, 5, "Invalid XML Format", "badXmlFormat", 400)
        if _local(root.tag) != "PTZData":
            return response_status(path, 6, "Invalid XML Content", "badXmlContent", 400)
        for axis in ("pan", "tilt", "zoom"):
            node = _find(root, axis)
            if node is not None:
                try:
                    if not -100 <= int((node.text or "").strip()) <= 100:
                        raise ValueError
                except ValueError:
                    return response_status(path, 6, "Invalid XML Content", "badParameters", 400)
        return response_status(path, 1, "OK", "ok")

    def search(self, request):
        path = request.path
        try:
            root = ET.fromstring(request.body)
        except ET.ParseError:
            return response_status(path, 5, "Invalid XML Format", "badXmlFormat", 400)
        fields = {}
        for name in ("searchID", "trackID", "startTime", "endTime", "maxResults", "searchResultPostion"):
            node = _find(root, name)
            fields[name] = (node.text or "").strip() if node is not None else None
        if _local(root.tag) != "CMSearchDescription" or None in (
            fields["searchID"], fields["trackID"], fields["startTime"], fields["endTime"]
        ):
            return response_status(path, 6, "Invalid XML Content", "badXmlContent", 400)
        try:
            track = int(fields["trackID"])
            start = datetime.datetime.strptime(fields["startTime"], HIK_TIME)
            end = datetime.datetime.strptime(fields["endTime"], HIK_TIME)
            position = int(fields["searchResultPostion"] or "0")
            limit = min(int(fields["maxResults"] or "40"), MAX_RESULTS)
        except ValueError:
            return response_status(path, 6, "Invalid XML Content", "badParameters", 400)
        channel, stream = divmod(track, 100)
        if not 1 <= channel <= self.device.channels or stream not in (1, 2) or position < 0 or limit < 1:
            return response_status(path, 6, "Invalid XML Content", "badParameters", 400)
        matches = []
        for rec in self.setting("recordings"):
            rs, re_ = dahua.parse_time(rec["start"]), dahua.parse_time(rec["end"])
            if rec["channel"] == channel and rs <= end and re_ >= start:
                matches.append((rs, re_))
        matches.sort()
        page = matches[position : position + limit]
        more = position + len(page) < len(matches)
        status = "MORE" if more else ("OK" if matches else "NO MATCHES")
        rtsp = self.device.rtsp.port if self.device.rtsp else 554
        host = self.device.bind_address
        items = []
        for rs, re_ in page:
            uri = (
                f"rtsp://{host}:{rtsp}/Streaming/tracks/{track}/?starttime={rs.strftime(PLAYBACK_TIME)}"
                f"&endtime={re_.strftime(PLAYBACK_TIME)}&name=ch{channel:02d}_{rs:%Y%m%d%H%M%S}&size=0"
            )
            items.append(
                "<searchMatchItem>\n"
                f"<sourceID>{{{uuid.uuid5(uuid.NAMESPACE_OID, self.device.serial)}}}</sourceID>\n"
                f"<trackID>{track}</trackID>\n"
                f"<timeSpan>\n<startTime>{rs.strftime(HIK_TIME)}</startTime>\n"
                f"<endTime>{re_.strftime(HIK_TIME)}</endTime>\n</timeSpan>\n"
                "<mediaSegmentDescriptor>\n<contentType>video</contentType>\n"
                f"<codecType>{'H.265' if self.device.opts['codec'] == 'h265' else 'H.264-BP'}</codecType>\n"
                f"<playbackURI>{escape(uri)}</playbackURI>\n</mediaSegmentDescriptor>\n"
                "<metadataMatches>\n<metadataDescriptor>recordType.meta.hikvision.com/timing</metadataDescriptor>\n"
                "</metadataMatches>\n</searchMatchItem>\n"
            )
        body = (
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<CMSearchResult version="2.0" xmlns="{NS}">\n'
            f"<searchID>{escape(fields['searchID'])}</searchID>\n"
            "<responseStatus>true</responseStatus>\n"
            f"<responseStatusStrg>{status}</responseStatusStrg>\n"
            f"<numOfMatches>{len(page)}</numOfMatches>\n"
            + ("<matchList>\n" + "".join(items) + "</matchList>\n" if items else "")
            + "</CMSearchResult>\n"
        )
        return Response(200, body, XML)
