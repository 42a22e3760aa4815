"""Device kinds of the lab and the `Device` that ties a kind's servers together."""

import hashlib
import threading

import labrtsp

KINDS = {
    "dahua-nvr": dict(
        about="Dahua recorder: RTSP live and playback, CGI (channels, recordings, PTZ, events)",
        vendor="dahua", channels=4, recorder=True, http="dahua",
    ),
    "dahua-camera": dict(
        about="Dahua camera: RTSP, CGI (one channel, PTZ, recordings on its card, events)",
        vendor="dahua", channels=1, recorder=True, http="dahua",
    ),
    "dahua-vto": dict(
        about="Dahua door station: RTSP with audio back channel, CGI, door opening, call events",
        vendor="dahua", channels=1, door=True, http="dahua",
    ),
    "hikvision-nvr": dict(
        about="Hikvision recorder: RTSP live and playback, ISAPI (channels, search, PTZ)",
        vendor="hikvision", channels=4, recorder=True, http="hikvision",
    ),
    "hikvision-camera": dict(
        about="Hikvision camera: RTSP, ISAPI (video inputs, PTZ, search)",
        vendor="hikvision", channels=1, recorder=True, http="hikvision",
    ),
    "uniview-camera": dict(about="Uniview camera: RTSP only", vendor="uniview", channels=1),
    "reolink-camera": dict(about="Reolink camera: RTSP only", vendor="reolink", channels=1),
    "onvif-camera": dict(
        about="ONVIF camera: device and media services with WS-Security, RTSP",
        vendor="onvif", channels=1, http="onvif",
    ),
    "onvif-nvr": dict(
        about="ONVIF recorder: several video sources, WS-Security, RTSP",
        vendor="onvif", channels=4, http="onvif",
    ),
}

BRANDS = {"dahua": "dahua", "hikvision": "hikvision", "uniview": "uniview", "reolink": "reolink", "onvif": "onvif"}

CHOICES = {
    # RTSP offers one scheme at a time: GStreamer's bindings cannot pass the combined flags.
    "auth": ("digest", "basic", "none"),
    "httpAuth": ("digest", "basic", "both", "none"),
    "codec": ("h264", "h265"),
    "audio": ("none", "pcma", "pcmu", "aac"),
    "backchannel": ("none", "pcma", "pcmu"),
    "rtsp": ("on", "off"),
    "shared": ("on", "off"),
    "http": ("on", "off"),
    # Playback at the Scale a PLAY asks for, or at normal speed whatever it asks, as some
    # firmware does.
    "scale": ("honour", "ignore"),
}


def _options(kind, traits, given):
    opts = {
        "user": "admin",
        "password": "lab-pass-1",
        "auth": "digest",
        "httpAuth": "digest",
        "codec": "h264",
        "fps": 15,
        "mainSize": "1920x1080",
        "channels": traits["channels"],
        "audio": "pcma" if traits.get("door") else "none",
        "backchannel": "pcma" if traits.get("door") else "none",
        "tone": 440,
        "rtsp": "on",
        "http": "on",
        "shared": "on",
        "scale": "honour",
        "model": "",
        "host": "",
    }
    if traits.get("http") == "onvif":
        # ONVIF devices check WS-Security in the message; HTTP authentication on top is
        # something some firmware adds, so it is an option here.
        opts["httpAuth"] = "none"
    for key, value in given.items():
        if key not in opts:
            raise SystemExit(f"lab: unknown option {key!r} for {kind} (known: {', '.join(sorted(opts))})")
        if key in CHOICES and value not in CHOICES[key]:
            raise SystemExit(f"lab: {key} must be one of {', '.join(CHOICES[key])}, not {value!r}")
        if key in ("fps", "channels", "tone"):
            try:
                value = int(value)
            except ValueError:
                raise SystemExit(f"lab: {key} must be a whole number, not {value!r}") from None
            low, high = {"fps": (1, 60), "channels": (1, 64), "tone": (100, 3000)}[key]
            if not low <= value <= high:
                raise SystemExit(f"lab: {key} {value} is out of range")
        if key == "mainSize":
            width, _, height = value.partition("x")
            if not (width.isdigit() and height.isdigit() and 16 <= int(width) <= 3840
                    and 16 <= int(height) <= 2160 and int(width) % 2 == 0 and int(height) % 2 == 0):
                raise SystemExit(f"lab: mainSize must be WIDTHxHEIGHT, even, up to 3840x2160, not {value!r}")
        opts[key] = value
    if opts["host"]:
        import ipaddress

        try:
            address = ipaddress.ip_address(opts["host"])
            loopback = address.version == 4 and address.is_loopback
        except ValueError:
            loopback = False
        if not loopback:
            raise SystemExit(f"lab: host must be an IPv4 loopback address (127.x.y.z), not {opts['host']!r}")
    if traits.get("door") and opts["audio"] == "none":
        raise SystemExit("lab: a door station needs audio=pcma, audio=pcmu or audio=aac")
    if traits.get("door") and opts["backchannel"] == "none":
        raise SystemExit("lab: a door station needs backchannel=pcma or backchannel=pcmu")
    return opts


class Device:
    """One simulated device: its options and the servers that make it up.

    Servers are created and stopped on the main loop thread. `state_lock` guards the
    fields that the control endpoint may change while HTTP threads read them (`opts`
    entries "password", behaviour switches of the HTTP side).
    """

    def __init__(self, name, kind, options, bind_address):
        if kind not in KINDS:
            raise SystemExit(f"lab: unknown device kind {kind!r} (known: {', '.join(sorted(KINDS))})")
        traits = KINDS[kind]
        self.name = name
        self.kind = kind
        self.traits = traits
        self.opts = _options(kind, traits, options)
        # Devices may each take their own loopback address, so that a program that finds
        # saved devices by host can tell them apart.
        self.bind_address = self.opts["host"] or bind_address
        self.state_lock = threading.Lock()
        self.run_on_loop = lambda fn: fn()  # replaced by the lab with a main-loop hop
        self.vendor = traits["vendor"]
        self.rtsp_vendor = traits["vendor"]
        self.brand = BRANDS[self.vendor]
        self.channels = self.opts["channels"]
        self.door_station = bool(traits.get("door"))
        # Door stations, and cameras given one, take the client's audio on an ONVIF back
        # channel; every other device answers the back-channel Require header with 551.
        self.back_channel = self.opts["backchannel"] != "none"
        self.recorder_like = bool(traits.get("recorder"))
        digest = hashlib.sha1(name.encode()).hexdigest()
        self.serial = digest[:15].upper()
        self.mac = ":".join(digest[i : i + 2] for i in range(16, 28, 2))
        self.realm = {
            "dahua": f"Login to {self.serial}",
            "hikvision": digest[16:28],
            "onvif": "onvif",
        }.get(self.vendor, "IP Camera")
        self.rtsp = labrtsp.RTSPDevice(self) if self.opts["rtsp"] == "on" else None
        self.http = None
        if traits.get("http") and self.opts["http"] == "on":
            import labhttp

            self.http = labhttp.create(self)

    def describe(self):
        host = self.bind_address
        data = {
            "kind": self.kind,
            "brand": self.brand,
            "host": host,
            "rtspPort": self.rtsp.port if self.rtsp else 0,
            "httpPort": self.http.port if self.http else 0,
            "username": self.opts["user"],
            "password": self.opts["password"],
            "channelCount": self.channels,
            "codec": "H.265" if self.opts["codec"] == "h265" else "H.264",
            "isDoorStation": self.door_station,
            "serial": self.serial,
        }
        if self.rtsp:
            data["streams"] = self.rtsp.describe(host)
        if self.http:
            data.update(self.http.describe_extra())
        return data

    def control(self, method, action, rest, query, body):
        """One request of the control endpoint (a control thread)."""
        from control import ControlError

        since = int(query.get("since", "0") or 0)
        if method == "GET" and action == "":
            return 200, self.describe()
        if method == "GET" and action == "rtsp":
            return 200, {"requests": self.rtsp.requests()[since:] if self.rtsp else []}
        if method == "GET" and action == "connections":
            return 200, {"rtsp": self.rtsp.open_connections() if self.rtsp else 0}
        if method == "GET" and action == "backchannel":
            return 200, {"packets": self.rtsp.backchannel_packets()[since:] if self.rtsp else []}
        if method == "POST" and action == "clear":
            if self.rtsp:
                self.rtsp.clear()
            if self.http:
                self.http.clear()
            return 200, {"cleared": True}
        if method == "POST" and action == "config":
            return 200, self.configure(body)
        if method == "POST" and action == "restart-rtsp":
            if self.rtsp is None:
                raise ControlError(404, f"{self.name} has no RTSP server")
            seconds = body.get("seconds", 3)
            if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or not 0 < seconds <= 600:
                raise ControlError(400, "seconds must be a number of seconds, more than 0 and at most 600")
            dropped = self.run_on_loop(lambda: self.rtsp.restart(seconds))
            return 200, {"dropped": dropped, "seconds": seconds, "port": self.rtsp.port}
        if self.http is not None:
            return self.http.control(method, action, rest, query, body)
        raise ControlError(404, f"{self.kind} has no control action {action!r}")

    def configure(self, changes):
        """Applies behaviour changes given as JSON; returns the settings now in force."""
        from control import ControlError

        unknown = sorted(set(changes) - set(self.settable()))
        if unknown:
            raise ControlError(400, f"cannot set {', '.join(unknown)} (settable: {', '.join(sorted(self.settable()))})")
        if "playbackSeconds" in changes:
            seconds = changes["playbackSeconds"]
            if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or not 0 <= seconds <= 86400:
                raise ControlError(400, "playbackSeconds must be a number of seconds, 0 to play on")
            self.run_on_loop(lambda: self.rtsp.set_playback_seconds(seconds))
        if "password" in changes:
            password = changes["password"]
            if not isinstance(password, str):
                raise ControlError(400, "password must be a string")
            with self.state_lock:
                self.opts["password"] = password
            if self.rtsp:
                self.run_on_loop(lambda: self.rtsp.set_password(password))
        if self.http:
            self.http.configure({k: v for k, v in changes.items() if k not in ("password", "playbackSeconds")})
        return self.settings()

    def settable(self):
        names = {"password"}
        if self.rtsp and self.recorder_like:
            names.add("playbackSeconds")
        if self.http:
            names |= set(self.http.settings())
        return names

    def settings(self):
        with self.state_lock:
            data = {"password": self.opts["password"]}
        if self.rtsp and self.recorder_like:
            data["playbackSeconds"] = self.rtsp.playback_seconds
        if self.http:
            data.update(self.http.settings())
        return data

    def stop(self):
        if self.http:
            self.http.stop()
        if self.rtsp:
            self.rtsp.stop()


def create(name, kind, options, bind_address):
    return Device(name, kind, options, bind_address)
