"""ONVIF device and media services of the simulated cameras and recorders.

Every call but GetSystemDateAndTime needs a WS-Security UsernameToken with a password
digest, Base64(SHA-1(nonce + created + password)), whose Created time lies within a
window of the device's own clock (which may be set off from the real one), and whose
nonce has not been seen before. Failures answer a SOAP fault with ter:NotAuthorized.
"""

import base64
import binascii
import datetime
import hashlib
import itertools
import os
import queue
import re
import threading
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

import labhttp
from labhttp import Response

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates", "onvif")
SOAP = "application/soap+xml; charset=utf-8"
ENV_NS = "http://www.w3.org/2003/05/soap-envelope"
WSSE_NS = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU_NS = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
DIGEST_TYPE = (
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest"
)
MAX_NONCES = 10000
PUBLIC_OPERATIONS = {"GetSystemDateAndTime"}
EVENTS_NS = "http://www.onvif.org/ver10/events/wsdl"
WSNT_NS = "http://docs.oasis-open.org/wsn/b-2"
MAX_SUBSCRIPTIONS = 16
MAX_PULL_SECONDS = 10
TOPICS = {
    "alarm": ("tns1:VideoSource/MotionAlarm", "Source", "State"),
    "cell": ("tns1:RuleEngine/CellMotionDetector/Motion", "VideoSourceConfigurationToken", "IsMotion"),
}
SOURCE_NAMES = ["Front door", "Garden", "Street", "Garage", "Yard", "Hall", "Office", "Back door"]


def _template(name):
    with open(os.path.join(TEMPLATES, name), encoding="utf-8") as f:
        return f.read()


def _local(tag):
    return tag.rsplit("}", 1)[-1]


def envelope(body):
    return (
        '<?xml version="1.0" encoding="utf-8" standalone="yes" ?>'
        '<s:Envelope xmlns:sc="http://www.w3.org/2003/05/soap-encoding" '
        'xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
        'xmlns:tt="http://www.onvif.org/ver10/schema" '
        'xmlns:tds="http://www.onvif.org/ver10/device/wsdl" '
        'xmlns:trt="http://www.onvif.org/ver10/media/wsdl" '
        'xmlns:ter="http://www.onvif.org/ver10/error">'
        f"<s:Header/><s:Body>{body}</s:Body></s:Envelope>"
    )


def _seconds(text, default):
    """The seconds of an xs:duration "PT60S" / "PT1M"; `default` when it is not one."""
    match = re.fullmatch(r"\s*PT(?:(\d+)M)?(?:(\d+)S)?\s*", text or "")
    if match is None or not any(match.groups()):
        return default
    return int(match.group(1) or 0) * 60 + int(match.group(2) or 0)


class Subscription:
    """One pull point: the notifications waiting for a pull, and when it ends."""

    def __init__(self, index, expires):
        self.index = index
        self.expires = expires  # monotonic seconds
        self.queue = queue.Queue(maxsize=1000)


def fault(code, subcodes, reason, status=400):
    nested = ""
    for sub in reversed(subcodes):
        nested = f"<s:Subcode><s:Value>{sub}</s:Value>{nested}</s:Subcode>"
    body = (
        f"<s:Fault><s:Code><s:Value>{code}</s:Value>{nested}</s:Code>"
        f'<s:Reason><s:Text xml:lang="en">{escape(reason)}</s:Text></s:Reason></s:Fault>'
    )
    return Response(status, envelope(body), SOAP)


def parse_created(text):
    m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)", text.strip())
    if not m:
        return None
    value = datetime.datetime(*(int(g) for g in m.groups()[:6]), tzinfo=datetime.timezone.utc)
    zone = m.group(8)
    if zone != "Z":
        sign = 1 if zone[0] == "+" else -1
        value -= sign * datetime.timedelta(hours=int(zone[1:3]), minutes=int(zone[4:6]))
    return value


def default_profiles(channels, codec):
    """Main, sub and a JPEG profile per source. A recorder lists all main profiles first,
    then all sub profiles, so a client must group by source, not by order."""
    encoding = "H265" if codec == "h265" else "H264"
    rows = []
    for kind, width, height, enc in (
        ("main", 1920, 1080, encoding),
        ("sub", 640, 360, encoding),
        ("jpeg", 1280, 720, "JPEG"),
    ):
        for ch in range(1, channels + 1):
            if kind == "jpeg" and channels > 1:
                continue
            rows.append(
                {
                    "token": f"Profile_{ch}_{kind}",
                    "source": f"VideoSource_{ch}",
                    "sourceName": SOURCE_NAMES[(ch - 1) % len(SOURCE_NAMES)] if channels > 1 else "VideoSourceConfig_Channel1",
                    "channel": ch,
                    "stream": kind,
                    "encoding": enc,
                    "width": width,
                    "height": height,
                }
            )
    return rows


class OnvifHTTP(labhttp.HTTPDevice):
    server_header = "gSOAP/2.8"

    def __init__(self, device):
        self.nonce_lock = threading.Lock()  # guards m_seen_nonces
        self.m_seen_nonces = {}  # nonce (base64 text) -> monotonic time seen
        self.m_subscriptions = {}  # index -> Subscription; guarded by m_lock
        self.subscription_ids = itertools.count(1)
        super().__init__(device)

    def default_settings(self):
        dev = self.device
        return {
            "clockSkew": 0,
            "wsseWindow": 120,
            "faultStatus": 400,
            "internalHost": "192.168.1.108",
            "internalHttpPort": 80,
            "internalRtspPort": 554,
            "profiles": default_profiles(dev.channels, dev.opts["codec"]),
            "model": dev.opts["model"] or ("NVR4104-4KS2" if dev.channels > 1 else "IPC-HFW2431S-S-S2"),
            # Seconds a pull point lives when it is not renewed; 0 grants what the client asks.
            "pullPointSeconds": 0,
        }

    def check_setting(self, key, value):
        if key in ("clockSkew", "wsseWindow"):
            if not isinstance(value, (int, float)) or (key == "wsseWindow" and value <= 0):
                raise ValueError(f"{key} is a number of seconds")
        elif key in ("faultStatus", "internalHttpPort", "internalRtspPort"):
            if not isinstance(value, int) or not 1 <= value <= 65535:
                raise ValueError(f"{key} is a whole number")
        elif key == "pullPointSeconds":
            if not isinstance(value, int) or isinstance(value, bool) or value < 0:
                raise ValueError("pullPointSeconds is a whole number of seconds, 0 or more")
        elif key in ("internalHost", "model"):
            if not isinstance(value, str) or not value:
                raise ValueError(f"{key} is a string")
        elif key == "profiles":
            if not isinstance(value, list):
                raise ValueError("profiles is a list")
            for p in value:
                if not isinstance(p, dict) or not isinstance(p.get("token"), str):
                    raise ValueError("each profile needs a token")
                if p.get("stream", "main") not in ("main", "sub", "jpeg"):
                    raise ValueError("stream is main, sub or jpeg")
        return value

    def describe_extra(self):
        return {"onvif": f"http://{self.device.bind_address}:{self.port}/onvif/device_service"}

    # Time ------------------------------------------------------------------------------

    def device_now(self):
        skew = self.setting("clockSkew")
        return datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=skew)

    # Requests ----------------------------------------------------------------------------

    def public(self, request):
        # HTTP authentication, when switched on, leaves the clock call open like the
        # WS-Security check does, so that a client can learn the device's time first.
        operation = self._operation(request)[1]
        return operation in PUBLIC_OPERATIONS

    @staticmethod
    def _operation(request):
        if getattr(request, "_soap", None) is not None:
            return request._soap
        result = (None, None, None)
        try:
            root = ET.fromstring(request.body)
            header = body = None
            for child in root:
                if _local(child.tag) == "Header":
                    header = child
                elif _local(child.tag) == "Body":
                    body = child
            if _local(root.tag) == "Envelope" and body is not None and len(body):
                result = (root, _local(body[0].tag), header)
        except ET.ParseError:
            pass
        request._soap = result
        return result

    def route(self, request):
        if request.path not in (
            "/onvif/device_service",
            "/onvif/media_service",
            "/onvif/event_service",
            "/onvif/Subscription",
        ):
            return Response(404, "Not Found\n")
        if request.method != "POST":
            return Response(405, "Method Not Allowed\n")
        root, operation, header = self._operation(request)
        if root is None:
            return fault("s:Sender", ["ter:WellFormed"], "The message is not well formed")
        if operation not in PUBLIC_OPERATIONS:
            problem = self.check_security(header)
            if problem is not None:
                request.wsse_problem = problem
                return self.not_authorized(problem)
        service = request.path.rsplit("/", 1)[1]
        handler = {
            ("device_service", "GetSystemDateAndTime"): self.get_date_and_time,
            ("device_service", "GetCapabilities"): self.get_capabilities,
            ("device_service", "GetDeviceInformation"): self.get_device_information,
            ("media_service", "GetProfiles"): self.get_profiles,
            ("media_service", "GetStreamUri"): self.get_stream_uri,
            ("event_service", "CreatePullPointSubscription"): self.create_pull_point,
        }.get((service, operation))
        if service == "Subscription":
            return self.subscription_call(operation, root, request.query.get("Idx", ""))
        if handler is None:
            return fault("s:Sender", ["ter:ActionNotSupported", "ter:NotImplemented"], "Optional Action Not Implemented")
        return handler(root)

    def log(self, request, status, authorized):
        entry = super().log(request, status, authorized)
        entry["operation"] = self._operation(request)[1]
        entry["wsseProblem"] = getattr(request, "wsse_problem", None)
        return entry

    # WS-Security ---------------------------------------------------------------------------

    def check_security(self, header):
        """None when the UsernameToken is good, else a short reason (kept in the log)."""
        if header is None:
            return "no Security header"
        token = None
        for node in header.iter():
            if node.tag == f"{{{WSSE_NS}}}UsernameToken":
                token = node
                break
        if token is None:
            return "no UsernameToken"
        username = token.find(f"{{{WSSE_NS}}}Username")
        password = token.find(f"{{{WSSE_NS}}}Password")
        nonce = token.find(f"{{{WSSE_NS}}}Nonce")
        created = token.find(f"{{{WSU_NS}}}Created")
        if None in (username, password, nonce, created):
            return "incomplete UsernameToken"
        if password.get("Type") != DIGEST_TYPE:
            return "password is not a digest"
        with self.device.state_lock:
            user, secret = self.device.opts["user"], self.device.opts["password"]
        if (username.text or "") != user:
            return "unknown user"
        try:
            nonce_bytes = base64.b64decode((nonce.text or "").strip(), validate=True)
        except (binascii.Error, ValueError):
            return "nonce is not Base64"
        created_text = (created.text or "").strip()
        expected = base64.b64encode(
            hashlib.sha1(nonce_bytes + created_text.encode("utf-8") + secret.encode("utf-8")).digest()
        ).decode()
        if (password.text or "").strip() != expected:
            return "wrong digest"
        when = parse_created(created_text)
        if when is None:
            return "unreadable Created"
        window = self.setting("wsseWindow")
        if abs((when - self.device_now()).total_seconds()) > window:
            return "Created outside the device's time window"
        key = base64.b64encode(nonce_bytes).decode()
        now = time.monotonic()
        with self.nonce_lock:
            if key in self.m_seen_nonces:
                return "nonce used before"
            if len(self.m_seen_nonces) >= MAX_NONCES:
                horizon = now - 2 * window
                self.m_seen_nonces = {k: t for k, t in self.m_seen_nonces.items() if t > horizon}
                if len(self.m_seen_nonces) >= MAX_NONCES:
                    self.m_seen_nonces.clear()
            self.m_seen_nonces[key] = now
        return None

    def not_authorized(self, problem):
        # The device's own fault text, as a Dahua-style device words it.
        body = _template("fault_NotAuthorized.xml")
        body = re.sub(r" You still have \d+ attempt\(s\)\.", "", body)
        return Response(self.setting("faultStatus"), body, SOAP)

    # Operations ---------------------------------------------------------------------------

    def get_date_and_time(self, root):
        now = self.device_now()
        text = _template("GetSystemDateAndTime.xml")

        def fill(block, match):
            inner = match.group(0)
            for name, value in (
                ("Hour", now.hour), ("Minute", now.minute), ("Second", now.second),
                ("Year", now.year), ("Month", now.month), ("Day", now.day),
            ):
                inner = re.sub(rf"<tt:{name}>\d+</tt:{name}>", f"<tt:{name}>{value}</tt:{name}>", inner)
            return inner

        text = re.sub(r"<tt:UTCDateTime>.*?</tt:UTCDateTime>", lambda m: fill("UTC", m), text, flags=re.S)
        text = re.sub(r"<tt:LocalDateTime>.*?</tt:LocalDateTime>", lambda m: fill("Local", m), text, flags=re.S)
        text = text.replace("<tt:TZ>BRT3</tt:TZ>", "<tt:TZ>UTC0</tt:TZ>")
        text = text.replace("<tt:DaylightSavings>true</tt:DaylightSavings>", "<tt:DaylightSavings>false</tt:DaylightSavings>")
        return Response(200, text, SOAP)

    def _internal_http(self):
        host, port = self.setting("internalHost"), self.setting("internalHttpPort")
        return f"http://{host}" + ("" if port == 80 else f":{port}")

    def get_capabilities(self, root):
        # A device behind port forwarding names its own internal address in XAddr.
        text = _template("GetCapabilities.xml").replace("http://192.168.1.123", self._internal_http())
        sources = len({p.get("source", "default") for p in self.setting("profiles")})
        text = text.replace("<tt:VideoSources>1</tt:VideoSources>", f"<tt:VideoSources>{sources}</tt:VideoSources>")
        return Response(200, text, SOAP)

    def get_device_information(self, root):
        dev = self.device
        body = (
            "<tds:GetDeviceInformationResponse><tds:Manufacturer>Lab</tds:Manufacturer>"
            f"<tds:Model>{escape(self.setting('model'))}</tds:Model>"
            "<tds:FirmwareVersion>2.840.0000000.18.R</tds:FirmwareVersion>"
            f"<tds:SerialNumber>{dev.serial}</tds:SerialNumber>"
            "<tds:HardwareId>1.00</tds:HardwareId></tds:GetDeviceInformationResponse>"
        )
        return Response(200, envelope(body), SOAP)

    def get_profiles(self, root):
        parts = ["<trt:GetProfilesResponse>"]
        for p in self.setting("profiles"):
            width, height = int(p.get("width", 0)), int(p.get("height", 0))
            encoding = p.get("encoding", "H264")
            source = p.get("source", "VideoSource_1")
            codec_block = ""
            if encoding in ("H264", "H265"):
                tag = "H264" if encoding == "H264" else "H265"
                codec_block = (
                    f"<tt:{tag}><tt:GovLength>{self.device.opts['fps']}</tt:GovLength>"
                    f"<tt:{tag}Profile>Main</tt:{tag}Profile></tt:{tag}>"
                )
            parts.append(
                f'<trt:Profiles token="{escape(p["token"])}" fixed="true">'
                f"<tt:Name>{escape(p['token'])}</tt:Name>"
                f'<tt:VideoSourceConfiguration token="VSC_{escape(source)}">'
                f"<tt:Name>{escape(p.get('sourceName', source))}</tt:Name><tt:UseCount>3</tt:UseCount>"
                f"<tt:SourceToken>{escape(source)}</tt:SourceToken>"
                '<tt:Bounds x="0" y="0" width="1920" height="1080"/></tt:VideoSourceConfiguration>'
                f'<tt:VideoEncoderConfiguration token="VEC_{escape(p["token"])}">'
                f"<tt:Name>VideoEncoder_{escape(p['token'])}</tt:Name><tt:UseCount>1</tt:UseCount>"
                f"<tt:Encoding>{escape(encoding)}</tt:Encoding>"
                f"<tt:Resolution><tt:Width>{width}</tt:Width><tt:Height>{height}</tt:Height></tt:Resolution>"
                "<tt:Quality>4</tt:Quality><tt:RateControl>"
                f"<tt:FrameRateLimit>{self.device.opts['fps']}</tt:FrameRateLimit>"
                "<tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>2048</tt:BitrateLimit>"
                f"</tt:RateControl>{codec_block}<tt:SessionTimeout>PT60S</tt:SessionTimeout>"
                "</tt:VideoEncoderConfiguration></trt:Profiles>"
            )
        parts.append("</trt:GetProfilesResponse>")
        return Response(200, envelope("".join(parts)), SOAP)

    def get_stream_uri(self, root):
        token = None
        for node in root.iter():
            if _local(node.tag) == "ProfileToken":
                token = (node.text or "").strip()
                break
        profile = next((p for p in self.setting("profiles") if p.get("token") == token), None)
        if profile is None:
            return fault("s:Sender", ["ter:InvalidArgVal", "ter:NoProfile"], "The requested profile token does not exist")
        channel = int(profile.get("channel", 1))
        subtype = 0 if profile.get("stream", "main") == "main" else 1
        host, port = self.setting("internalHost"), self.setting("internalRtspPort")
        uri = (
            f"rtsp://{host}:{port}/cam/realmonitor?channel={channel}&subtype={subtype}"
            "&unicast=true&proto=Onvif"
        )
        text = _template("GetStreamUri.xml")
        text = re.sub(r"<tt:Uri>[^<]*</tt:Uri>", lambda m: f"<tt:Uri>{escape(uri)}</tt:Uri>", text)
        return Response(200, text, SOAP)

    # Events: pull points --------------------------------------------------------------------

    def _times(self, seconds):
        now = self.device_now()
        stamp = lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ")  # noqa: E731
        return (
            f"<wsnt:CurrentTime>{stamp(now)}</wsnt:CurrentTime>"
            f"<wsnt:TerminationTime>{stamp(now + datetime.timedelta(seconds=seconds))}</wsnt:TerminationTime>"
        )

    @staticmethod
    def _events_envelope(body):
        return envelope(body).replace(
            'xmlns:ter="http://www.onvif.org/ver10/error">',
            f'xmlns:ter="http://www.onvif.org/ver10/error" xmlns:tev="{EVENTS_NS}" xmlns:wsnt="{WSNT_NS}" '
            'xmlns:wsa="http://www.w3.org/2005/08/addressing" xmlns:tns1="http://www.onvif.org/ver10/topics">',
            1,
        )

    def _granted(self, root, element, default):
        asked = default
        for node in root.iter():
            if _local(node.tag) == element:
                asked = _seconds(node.text, default)
                break
        fixed = self.setting("pullPointSeconds")
        return fixed if fixed > 0 else max(1, min(asked, 3600))

    def create_pull_point(self, root):
        seconds = self._granted(root, "InitialTerminationTime", 60)
        with self.m_lock:
            if len(self.m_subscriptions) >= MAX_SUBSCRIPTIONS:
                return fault("s:Receiver", ["ter:Action", "ter:MaxSubscriptions"], "Too many subscriptions")
            index = next(self.subscription_ids)
            self.m_subscriptions[index] = Subscription(index, time.monotonic() + seconds)
        address = f"{self._internal_http()}/onvif/Subscription?Idx={index}"
        body = (
            "<tev:CreatePullPointSubscriptionResponse><tev:SubscriptionReference>"
            f"<wsa:Address>{escape(address)}</wsa:Address></tev:SubscriptionReference>"
            f"{self._times(seconds)}</tev:CreatePullPointSubscriptionResponse>"
        )
        return Response(200, self._events_envelope(body), SOAP)

    def _live(self, index_text):
        """The subscription named by ?Idx=, if it has not ended; expired ones are dropped."""
        with self.m_lock:
            for index, sub in list(self.m_subscriptions.items()):
                if time.monotonic() >= sub.expires:
                    del self.m_subscriptions[index]
            try:
                return self.m_subscriptions.get(int(index_text))
            except ValueError:
                return None

    def subscription_call(self, operation, root, index_text):
        sub = self._live(index_text)
        if sub is None:
            # As devices answer for a pull point that expired or was never made.
            return fault("s:Sender", ["ter:InvalidArgVal", "ter:ResourceUnknown"], "No such subscription")
        if operation == "PullMessages":
            return self.pull(sub, root)
        if operation == "Renew":
            seconds = self._granted(root, "TerminationTime", 60)
            with self.m_lock:
                sub.expires = time.monotonic() + seconds
            return Response(200, self._events_envelope(f"<wsnt:RenewResponse>{self._times(seconds)}</wsnt:RenewResponse>"), SOAP)
        if operation == "Unsubscribe":
            with self.m_lock:
                self.m_subscriptions.pop(sub.index, None)
            return Response(200, self._events_envelope("<wsnt:UnsubscribeResponse/>"), SOAP)
        return fault("s:Sender", ["ter:ActionNotSupported", "ter:NotImplemented"], "Optional Action Not Implemented")

    def pull(self, sub, root):
        timeout, limit = 10, 100
        for node in root.iter():
            if _local(node.tag) == "Timeout":
                timeout = _seconds(node.text, 10)
            elif _local(node.tag) == "MessageLimit":
                try:
                    limit = max(1, int((node.text or "").strip()))
                except ValueError:
                    pass
        deadline = time.monotonic() + min(timeout, MAX_PULL_SECONDS)
        messages = []
        while len(messages) < limit and not self.stopping.is_set():
            wait = deadline - time.monotonic()
            try:
                messages.append(sub.queue.get(timeout=max(0.0, min(wait, 0.5))) if wait > 0 else sub.queue.get_nowait())
            except queue.Empty:
                if messages or time.monotonic() >= deadline:
                    break
        with self.m_lock:
            remaining = max(0, int(sub.expires - time.monotonic()))
        body = f"<tev:PullMessagesResponse>{self._times(remaining)}{''.join(messages)}</tev:PullMessagesResponse>"
        return Response(200, self._events_envelope(body), SOAP)

    def motion_message(self, channel, active, topic):
        name, key, state_key = TOPICS[topic]
        sources = []
        for p in self.setting("profiles"):
            source = p.get("source", "VideoSource_1")
            if source not in sources:
                sources.append(source)
        source = sources[min(channel, len(sources)) - 1] if sources else "VideoSource_1"
        token = source if key == "Source" else f"VSC_{source}"
        stamp = self.device_now().strftime("%Y-%m-%dT%H:%M:%SZ")
        return (
            "<wsnt:NotificationMessage>"
            f'<wsnt:Topic Dialect="http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet">{name}</wsnt:Topic>'
            f'<wsnt:Message><tt:Message UtcTime="{stamp}" PropertyOperation="Changed">'
            f'<tt:Source><tt:SimpleItem Name="{key}" Value="{escape(token)}"/></tt:Source>'
            f'<tt:Data><tt:SimpleItem Name="{state_key}" Value="{"true" if active else "false"}"/></tt:Data>'
            "</tt:Message></wsnt:Message></wsnt:NotificationMessage>"
        )

    def vendor_control(self, method, action, rest, query, body):
        from control import ControlError

        if method == "GET" and action == "subscriptions":
            self._live("")
            with self.m_lock:
                return 200, {"subscriptions": len(self.m_subscriptions)}
        if method == "POST" and action == "motion":
            channel = body.get("channel", 1)
            active = body.get("active", True)
            topic = body.get("topic", "alarm")
            if not isinstance(channel, int) or not 1 <= channel <= self.device.channels:
                raise ControlError(400, f"channel is 1 to {self.device.channels}")
            if not isinstance(active, bool):
                raise ControlError(400, "active is true or false")
            if topic not in TOPICS:
                raise ControlError(400, "topic is alarm or cell")
            message = self.motion_message(channel, active, topic)
            self._live("")
            with self.m_lock:
                subs = list(self.m_subscriptions.values())
            delivered = 0
            for sub in subs:
                try:
                    sub.queue.put_nowait(message)
                    delivered += 1
                except queue.Full:
                    pass
            return 200, {"delivered": delivered}
        raise ControlError(404, f"{self.device.kind} has no control action {action!r}")
