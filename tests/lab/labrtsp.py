"""RTSP side of the simulated devices: GStreamer's RTSP server with vendor paths.

The streams come from GStreamer's own RTSP server so that the program meets real RTSP
code, not ours. What the lab adds is the vendor address scheme: several vendors put the
channel into the query (Dahua), and the stock mount table only looks at the path, so
`VendorMounts` folds the query into a canonical mount path before the lookup.
"""

import collections
import ctypes
import re
import sys
import threading
import time
import urllib.parse

import gi
import gi._gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

MAIN_SIZE = (1920, 1080)
SUB_SIZE = (640, 360)

# One look per channel so that a viewer can tell the channels apart at a glance.
PATTERNS = ["smpte", "ball", "checkers-8", "pinwheel", "spokes", "bar", "colors", "gradient"]

DAHUA_TIME = re.compile(r"^\d{4}_\d{2}_\d{2}_\d{2}_\d{2}_\d{2}$")
HIK_TIME = re.compile(r"^\d{8}T\d{6}Z$")

_HAVE_OVERLAY = None


def have_overlay():
    global _HAVE_OVERLAY
    if _HAVE_OVERLAY is None:
        _HAVE_OVERLAY = Gst.ElementFactory.find("textoverlay") is not None
    return _HAVE_OVERLAY


def split_query(query):
    """Returns (parameters, control suffix).

    Clients append the track control to the Content-Base, and for an address with a query
    that lands behind the query ("...&subtype=0/stream=0"), exactly as with real Dahua
    devices; everything from the first "/" of the query on is that suffix.
    """
    if not query:
        return {}, ""
    slash = query.find("/")
    suffix = ""
    if slash >= 0:
        query, suffix = query[:slash], query[slash:]
    params = {}
    for piece in query.split("&"):
        if not piece:
            continue
        key, _, value = piece.partition("=")
        params[urllib.parse.unquote(key)] = urllib.parse.unquote(value)
    return params, suffix


def video_launch(codec, size, fps, pattern, label, bitrate_kbit, paced=False):
    width, height = size
    # A paced stream (playback) comes from a source that runs as fast as it is let: the
    # "pace" element's probe holds each picture until its time at the asked-for Scale.
    parts = [
        f"videotestsrc is-live={'false' if paced else 'true'} pattern={pattern}",
        f"video/x-raw,format=I420,width={width},height={height},framerate={fps}/1",
    ]
    if paced:
        parts.append("identity name=pace")
    # Past 1080p no one thread draws and encodes a picture in a frame's time (3840×2160: the
    # overlays and the encoder manage about 40 pictures a second each, 16 in a row): a queue
    # before each stage gives it a thread of its own.
    stage = " ! queue max-size-buffers=2 max-size-bytes=0 max-size-time=0" if width * height > 1920 * 1080 else ""
    if label and have_overlay():
        font = max(10, height // 30)
        safe = label.replace('"', "'")
        parts[-1] += stage
        parts.append(f'textoverlay text="{safe}" valignment=top halignment=left font-desc="Sans {font}"{stage}')
        parts.append("timeoverlay valignment=bottom halignment=right " f'font-desc="Sans {font}"')
    parts[-1] += stage
    # A key frame every second, as cameras do by default, and no B-frames or lookahead so
    # that a frame leaves the encoder as soon as it is made.
    if codec == "h265":
        parts.append(
            f"x265enc tune=zerolatency speed-preset=ultrafast key-int-max={fps} bitrate={bitrate_kbit}"
        )
        parts.append("video/x-h265,profile=main")
        parts.append("rtph265pay name=pay0 pt=96 config-interval=-1")
    else:
        parts.append(
            f"x264enc tune=zerolatency speed-preset=ultrafast key-int-max={fps} "
            f"bitrate={bitrate_kbit} threads=1"
        )
        parts.append("video/x-h264,profile=main")
        parts.append("rtph264pay name=pay0 pt=96 config-interval=-1")
    return " ! ".join(parts)


def audio_launch(encoding, name, tone=440):
    # A quiet sine, one frequency per device ("tone"), so that a test listening to a stream can
    # tell which camera it hears; the talk diagnostics print the level, and a sine keeps it
    # non-zero.
    source = f"audiotestsrc is-live=true wave=sine freq={tone} volume=0.3"
    if encoding == "aac":
        # AAC-LC at 16 kHz in RFC 3640's AAC-hbr mode (mpeg4-generic), as cameras send it.
        return (
            f"{source} samplesperbuffer=1024 ! audio/x-raw,format=S16LE,rate=16000,channels=1 ! "
            f"voaacenc bitrate=32000 ! rtpmp4gpay name={name} pt=97"
        )
    enc, pay, pt = {
        "pcma": ("alawenc", "rtppcmapay", 8),
        "pcmu": ("mulawenc", "rtppcmupay", 0),
    }[encoding]
    return (
        f"{source} samplesperbuffer=160 ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! "
        f"{enc} ! {pay} name={name} pt={pt}"
    )


def backchannel_launch(encoding):
    pt, name = {"pcma": (8, "PCMA"), "pcmu": (0, "PCMU")}[encoding]
    # The sink takes the RTP packets as they came from the client, so that the lab can
    # report payload type, sequence numbers and timestamps exactly as sent.
    return (
        f'( capsfilter caps="application/x-rtp, media=audio, payload={pt}, clock-rate=8000, '
        f'encoding-name={name}" name=depay_backchannel ! '
        "appsink name=backchannel_sink emit-signals=true sync=false async=false )"
    )


def _not_seekable(pad, info):
    """Answers seeking queries as a live camera would: not seekable.

    A live audiotestsrc says it can seek, and then a PLAY with "Range: npt=0.000-" whose
    media has a track the client did not set up (a talk session takes only the audio)
    becomes a flushing seek that fails, and the server answers 503.
    """
    query = info.get_query()
    if query is not None and query.type == Gst.QueryType.SEEKING:
        # A fresh seeking query already says "not seekable"; handling it is enough.
        return Gst.PadProbeReturn.HANDLED
    return Gst.PadProbeReturn.OK


def _each(iterator):
    """The items of a Gst.Iterator (which PyGObject does not make iterable)."""
    for _ in range(10000):
        result, item = iterator.next()
        if result == Gst.IteratorResult.OK:
            yield item
        elif result == Gst.IteratorResult.RESYNC:
            iterator.resync()
        else:
            return


def _drop_when_unlinked(pad, info):
    if not pad.is_linked():
        return Gst.PadProbeReturn.DROP
    return Gst.PadProbeReturn.OK


def _guard_unset_tracks(media):
    """Lets tracks that no client set up run dry instead of failing.

    A talk session sets up the audio tracks only. The server leaves the video track's
    output without a sink but keeps the track running; its next packet would end in
    "not-linked" and take the whole media, back channel included, down. Packets that
    reach an output without a sink are dropped instead.
    """
    element = media.get_element()
    pipeline = element.get_parent() if element is not None else None
    if pipeline is None:
        return
    for child in _each(pipeline.iterate_elements()):
        factory = child.get_factory()
        if factory is None or factory.get_name() != "rtpbin":
            continue
        for pad in _each(child.iterate_src_pads()):
            if pad.get_name().startswith("send_rtp_src"):
                pad.add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, _drop_when_unlinked)


class Pace:
    """Holds the pictures of a playback stream to its Scale (streaming thread and main loop)."""

    # Later than this, a picture restarts the pacing rather than let a burst catch up (the
    # picture made while the client was still between DESCRIBE and PLAY).
    LATE = 0.5

    def __init__(self):
        self.lock = threading.Lock()  # guards rate, anchor
        self.rate = 1.0
        self.anchor = None  # (monotonic seconds, stream seconds)

    def set_rate(self, rate):
        with self.lock:
            self.rate = rate
            self.anchor = None

    def probe(self, _pad, info):
        buffer = info.get_buffer()
        if buffer is None or buffer.pts == Gst.CLOCK_TIME_NONE:
            return Gst.PadProbeReturn.OK
        position = buffer.pts / Gst.SECOND
        with self.lock:
            now = time.monotonic()
            if self.anchor is None:
                self.anchor = (now, position)
            due = self.anchor[0] + (position - self.anchor[1]) / self.rate
            if now - due > self.LATE:
                self.anchor = (now, position)
                due = now
        if due > now:
            time.sleep(min(due - now, 2.0))
        return Gst.PadProbeReturn.OK


def _unsync(element):
    factory = element.get_factory()
    if factory is not None and "Sink" in (factory.get_metadata("klass") or ""):
        if element.find_property("sync") is not None:
            element.set_property("sync", False)
            # The server turns it on again when a client's transport starts.
            element.connect("notify::sync", _keep_unsynced)


def _keep_unsynced(element, _spec):
    if element.get_property("sync"):
        element.set_property("sync", False)


def _pace_alone(media):
    """The server's sinks would hold each picture to its running time, which a stream paced
    faster than that would never outrun: the pace probe alone decides. The sinks of a client's
    transport come later than the media, so those added later are caught too."""
    try:
        pipeline = media.get_element().get_parent()
        if pipeline is None:
            return
        for element in _each(pipeline.iterate_recurse()):
            _unsync(element)
        pipeline.connect("deep-element-added", lambda _bin, _sub, element: _unsync(element))
    except Exception as error:  # noqa: BLE001 - never let an exception reach C
        print(f"lab: pacing setup failed: {error!r}", file=sys.stderr)


def parse_scale(text):
    """A forward Scale (RFC 2326 §12.34), or None."""
    try:
        value = float((text or "").strip())
    except ValueError:
        return None
    return value if 0 < value <= 64 else None


def is_playback(uri):
    path = urllib.parse.urlsplit(uri).path
    return path.startswith(("/cam/playback", "/Streaming/tracks/"))


class Stream:
    """What one mount plays."""

    def __init__(self, channel, quality, size, label=""):
        self.channel = channel
        self.quality = quality  # "main", "sub" or "playback"
        self.size = size
        self.label = label


def _path_hook(device, url):
    try:
        return device.lookup_path(url.abspath, url.query)
    except Exception as error:  # noqa: BLE001 - never let an exception reach C
        device.log_note(f"path lookup failed: {error!r}")
        return "/invalid"


class VendorMounts(GstRtspServer.RTSPMountPoints):
    """Mount table that understands the vendor addresses with a query."""

    def __init__(self, device):
        super().__init__()
        self.device = device

    def do_make_path(self, url):
        return _path_hook(self.device, url)


class _RTSPUrl(ctypes.Structure):
    _fields_ = [
        ("transports", ctypes.c_int),
        ("family", ctypes.c_int),
        ("user", ctypes.c_char_p),
        ("passwd", ctypes.c_char_p),
        ("host", ctypes.c_char_p),
        ("port", ctypes.c_uint16),
        ("abspath", ctypes.c_char_p),
        ("query", ctypes.c_char_p),
    ]


_MAKE_PATH = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(_RTSPUrl))


class _ClientPaths:
    """Routes the stock RTSP client's request paths through the lab's lookup.

    The client derives the path of SETUP, PLAY and TEARDOWN itself (path plus query,
    verbatim), which breaks the aggregate address of a Dahua stream: its Content-Base
    "...&subtype=0/" ends in "/" behind the query, and PLAY to it fails with 460. Python
    cannot subclass the server's clients (their factory function is not introspectable),
    so the class's path function is replaced once for the whole process; clients of no
    lab device keep the stock behaviour.
    """

    def __init__(self):
        self.lock = threading.Lock()  # guards clients
        self.clients = {}  # client address -> RTSPDevice
        self.glib = ctypes.CDLL("libglib-2.0.so.0")
        self.glib.g_strdup.restype = ctypes.c_void_p
        self.glib.g_strdup.argtypes = [ctypes.c_char_p]
        gobject = ctypes.CDLL("libgobject-2.0.so.0")
        gobject.g_type_from_name.restype = ctypes.c_size_t
        gobject.g_type_from_name.argtypes = [ctypes.c_char_p]
        gobject.g_type_class_ref.restype = ctypes.c_void_p
        gobject.g_type_class_ref.argtypes = [ctypes.c_size_t]
        repo = gi._gi.Repository.get_default()
        field = repo.find_by_name("GstRtspServer", "RTSPClientClass").find_field("make_path_from_uri")
        url_info = repo.find_by_name("GstRtsp", "RTSPUrl")
        if field is None or url_info.get_size() != ctypes.sizeof(_RTSPUrl):
            raise RuntimeError("unexpected GStreamer RTSP server layout")
        offset = field.get_offset()
        self.callback = _MAKE_PATH(self._make_path)
        address = ctypes.cast(self.callback, ctypes.c_void_p).value
        # Touch both types so that their class structures exist, the subclass having
        # copied the parent's function already; patch each one.
        GstRtspServer.RTSPClient()
        GstRtspServer.RTSPOnvifClient()
        for name in (b"GstRTSPClient", b"GstRTSPOnvifClient"):
            klass = gobject.g_type_class_ref(gobject.g_type_from_name(name))
            ctypes.c_void_p.from_address(klass + offset).value = address

    def _make_path(self, client, url):
        try:
            abspath = (url.contents.abspath or b"").decode("utf-8", "replace")
            query = url.contents.query
            query = query.decode("utf-8", "replace") if query is not None else None
            with self.lock:
                device = self.clients.get(client)
            if device is not None:
                path = device.lookup_path(abspath, query)
            else:
                path = abspath + ("?" + query if query is not None else "")
        except Exception:  # noqa: BLE001 - never let an exception reach C
            path = "/invalid"
        return self.glib.g_strdup(path.encode("utf-8"))

    def add(self, client, device):
        address = ctypes.pythonapi.PyCapsule_GetPointer(client.__gpointer__, None)
        with self.lock:
            self.clients[address] = device
        return address

    def remove(self, address):
        with self.lock:
            self.clients.pop(address, None)

    def count(self, device):
        with self.lock:
            return sum(1 for owner in self.clients.values() if owner is device)


ctypes.pythonapi.PyCapsule_GetPointer.restype = ctypes.c_void_p
ctypes.pythonapi.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_client_paths = None


def client_paths():
    global _client_paths
    if _client_paths is None:
        _client_paths = _ClientPaths()
    return _client_paths


PRE_SIGNALS = (
    "pre-options-request", "pre-describe-request", "pre-setup-request", "pre-play-request",
    "pre-pause-request", "pre-teardown-request", "pre-set-parameter-request",
    "pre-get-parameter-request", "pre-announce-request", "pre-record-request",
)
# Entries kept per log; a test that streams for hours must not grow the lab without end.
MAX_LOG = 100000

# Mounts made on demand for addresses with a query; the oldest go first beyond this.
MAX_QUERY_MOUNTS = 64


class RTSPDevice:
    """The RTSP server of one simulated device.

    Created, driven and stopped on the GLib main loop thread; `requests()` and
    `backchannel_packets()` may be called from any thread.
    """

    def __init__(self, device):
        self.device = device  # the owning lab device (name, vendor, options)
        self.opts = device.opts
        width, _, height = self.opts["mainSize"].partition("x")
        self.main_size = (int(width), int(height))
        self.vendor = device.rtsp_vendor
        self.lock = threading.Lock()  # guards m_requests, m_backchannel, m_notes
        self.m_requests = []
        self.m_backchannel = []
        self.m_notes = []
        self.query_mounts = collections.OrderedDict()  # main loop thread only
        # The pending return of a server taken down by `restart`; main loop thread only.
        self.restart_id = 0
        # Seconds after which the device ends a playback stream by closing the connection, as
        # a recorder does when the recording runs out; 0 plays on. Main loop thread only.
        self.playback_seconds = 0
        self.paces = {}  # playback mount key -> Pace; main loop thread only
        self.answer_scale = {}  # CSeq of a PLAY -> the Scale its answer names; main loop only
        self.port = 0

        client_paths()
        self.server = GstRtspServer.RTSPOnvifServer() if device.back_channel else GstRtspServer.RTSPServer()
        self.server.set_address(device.bind_address)
        self.server.set_service("0")
        self.mounts = VendorMounts(self)
        self.server.set_mount_points(self.mounts)
        self._setup_auth()
        if not self._query_vendor():
            for ch in range(1, device.channels + 1):
                for quality, size in (("main", self.main_size), ("sub", SUB_SIZE)):
                    self._add_mount(self.live_path(ch, quality), Stream(ch, quality, size))
        self.server.connect("client-connected", self._on_client)
        self.source_id = self.server.attach(None)
        self.port = self.server.get_bound_port()
        # Sessions whose client vanished without TEARDOWN expire as on a device.
        self.cleanup_id = GLib.timeout_add_seconds(2, self._cleanup_sessions)

    # Paths -------------------------------------------------------------------------------

    def _query_vendor(self):
        return self.vendor in ("dahua", "onvif")

    def live_path(self, ch, quality):
        """The address path (with query) that a client of this vendor asks for."""
        q = 0 if quality == "main" else 1
        if self._query_vendor():
            return f"/cam/realmonitor?channel={ch}&subtype={q}"
        if self.vendor == "hikvision":
            return f"/Streaming/Channels/{ch}0{q + 1}"
        if self.vendor == "uniview":
            return f"/unicast/c{ch}/s{q}/live"
        if self.vendor == "reolink":
            return f"/h264Preview_{ch:02d}_{quality}"
        raise ValueError(self.vendor)

    def _stream_for_query(self, abspath, params):
        """The stream a vendor address with a query names, or None when it names none."""
        channels = self.device.channels
        if self._query_vendor() and abspath in ("/cam/realmonitor", "/cam/realmonitor/"):
            ch, sub = params.get("channel", ""), params.get("subtype", "")
            if not (ch.isdigit() and 1 <= int(ch) <= channels and sub in ("0", "1")):
                return None
            if sub == "0":
                return Stream(int(ch), "main", self.main_size)
            return Stream(int(ch), "sub", SUB_SIZE)
        if self.vendor == "dahua" and self.device.recorder_like and abspath in ("/cam/playback", "/cam/playback/"):
            ch = params.get("channel", "")
            start, end = params.get("starttime", ""), params.get("endtime", "")
            if not (ch.isdigit() and 1 <= int(ch) <= channels and DAHUA_TIME.match(start) and DAHUA_TIME.match(end)):
                return None
            return Stream(int(ch), "playback", self.main_size, f"from {start}")
        if self.vendor == "hikvision" and self.device.recorder_like:
            m = re.match(r"^/Streaming/tracks/(\d+)01/?$", abspath)
            if m:
                ch = int(m.group(1))
                start, end = params.get("starttime", ""), params.get("endtime", "")
                if not (1 <= ch <= channels and HIK_TIME.match(start) and (not end or HIK_TIME.match(end))):
                    return None
                return Stream(ch, "playback", self.main_size, f"from {start}")
        return None

    def lookup_path(self, abspath, query):
        """Maps a request address to the mount table's key (main loop thread).

        The key of an address with a query is the address's own path and query, mounted
        on first use, because the server derives Content-Base from the key: a client then
        sees "...?channel=1&subtype=0/" as from a real Dahua device and has to put the
        track control after the query itself.
        """
        if not query:
            return abspath
        params, suffix = split_query(query)
        stream = self._stream_for_query(abspath, params)
        if stream is None:
            if self._query_vendor() or abspath.startswith(("/cam/", "/Streaming/tracks/")):
                return "/invalid"
            # Vendors without a query in their scheme ignore extra parameters, as
            # cameras do ("?transportmode=unicast"); the control suffix still applies.
            return abspath.rstrip("/") + suffix if suffix else abspath
        key = abspath + "?" + query[: len(query) - len(suffix)]
        if suffix == "/":
            # The aggregate address is the Content-Base itself, trailing "/" included.
            suffix = ""
        if key in self.query_mounts:
            self.query_mounts.move_to_end(key)
        else:
            self._add_mount(key, stream)
            self.query_mounts[key] = True
            while len(self.query_mounts) > MAX_QUERY_MOUNTS:
                old, _ = self.query_mounts.popitem(last=False)
                self.mounts.remove_factory(old)
        return key + suffix

    # Auth --------------------------------------------------------------------------------

    def _setup_auth(self):
        mode = self.opts["auth"]
        if mode == "none":
            self.auth = None
            return
        self.auth = GstRtspServer.RTSPAuth()
        methods = GstRtsp.RTSPAuthMethod(0)
        if mode in ("digest", "both"):
            methods |= GstRtsp.RTSPAuthMethod.DIGEST
        if mode in ("basic", "both"):
            methods |= GstRtsp.RTSPAuthMethod.BASIC
        self.auth.set_supported_methods(methods)
        self.auth.set_realm(self.device.realm)
        self._install_user(self.opts["user"], self.opts["password"])
        self.server.set_auth(self.auth)

    def _install_user(self, user, password):
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "viewer")
        mode = self.opts["auth"]
        if mode in ("digest", "both"):
            self.auth.add_digest(user, password, token)
        if mode in ("basic", "both"):
            self.auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
        self.installed_user = (user, password)

    def set_password(self, password):
        """Changes the password the device accepts (main loop thread)."""
        if self.auth is None:
            return
        user, old = self.installed_user
        self.auth.remove_digest(user)
        self.auth.remove_basic(GstRtspServer.RTSPAuth.make_basic(user, old))
        self._install_user(user, password)

    # Mounts ------------------------------------------------------------------------------

    def _add_mount(self, path, stream):
        if self.device.back_channel:
            factory = GstRtspServer.RTSPOnvifMediaFactory()
            factory.set_backchannel_launch(backchannel_launch(self.opts["backchannel"]))
            factory.set_media_gtype(GstRtspServer.RTSPOnvifMedia)
            # The back channel belongs to one client, so each client gets its own media.
            factory.set_shared(False)
            # Room for talk packets that arrive late on a busy machine: the receiving
            # jitter buffer drops what comes after this.
            factory.set_latency(1000)
        else:
            factory = GstRtspServer.RTSPMediaFactory()
            # Clients of the same stream share one encoder, which keeps a 16-tile grid
            # within what this machine can encode. A shared stream can stall, though: a
            # client that joins while another's connection is dead (a network cut) may get
            # PLAY answered and then no packet at all; "shared=off" avoids it.
            factory.set_shared(self.opts["shared"] == "on")
        fps = self.opts["fps"]
        # A main stream's rate grows with its picture, as a camera's default does.
        main_rate = max(2000, 2000 * stream.size[0] * stream.size[1] // (1920 * 1080))
        bitrate = 400 if stream.quality == "sub" else main_rate
        label = f"{self.device.name} ch{stream.channel} {stream.quality} {stream.label}".strip()
        pattern = PATTERNS[(stream.channel - 1) % len(PATTERNS)]
        paced = stream.quality == "playback"
        launch = video_launch(self.opts["codec"], stream.size, fps, pattern, label, bitrate, paced)
        if paced:
            self.paces[path] = Pace()
        if self.opts["audio"] != "none":
            launch += " " + audio_launch(self.opts["audio"], "pay1", self.opts["tone"])
        factory.set_launch(f"( {launch} )")
        if self.auth is not None:
            factory.add_role_from_structure(
                Gst.Structure.from_string(
                    "viewer, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"
                )[0]
            )
        factory.connect("media-configure", self._on_media_configure, self.paces.get(path))
        self.mounts.add_factory(path, factory)

    def _on_media_configure(self, factory, media, pace):
        element = media.get_element()
        if element is None:
            return
        if pace is not None:
            pace_element = element.get_by_name("pace")
            if pace_element is not None:
                pace_element.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, pace.probe)
                media.connect("prepared", _pace_alone)
        for name in ("pay0", "pay1"):
            pay = element.get_by_name(name)
            if pay is not None:
                pay.get_static_pad("src").add_probe(Gst.PadProbeType.QUERY_UPSTREAM, _not_seekable)
        # A talk session leaves the video unset, with or without an audio track of the device.
        if element.get_by_name("pay1") is not None or self.device.back_channel:
            media.connect("prepared", _guard_unset_tracks)
        sink = element.get_by_name("backchannel_sink")
        if sink is not None:
            sink.connect("new-sample", self._on_backchannel_sample)

    def _on_backchannel_sample(self, sink):
        sample = sink.emit("pull-sample")
        if sample is None:
            return Gst.FlowReturn.OK
        buf = sample.get_buffer()
        ok, info = buf.map(Gst.MapFlags.READ)
        if not ok:
            return Gst.FlowReturn.OK
        try:
            data = bytes(info.data)
        finally:
            buf.unmap(info)
        if len(data) >= 12:
            cc = data[0] & 0x0F
            entry = {
                "time": time.time(),
                "version": data[0] >> 6,
                "payloadType": data[1] & 0x7F,
                "marker": bool(data[1] & 0x80),
                "sequence": int.from_bytes(data[2:4], "big"),
                "timestamp": int.from_bytes(data[4:8], "big"),
                "ssrc": int.from_bytes(data[8:12], "big"),
                "payloadBytes": max(0, len(data) - 12 - 4 * cc),
                "bytes": len(data),
                # Silence is one G.711 code repeated; speech and tones use many.
                "distinctBytes": len(set(data[12 + 4 * cc:])),
            }
            with self.lock:
                if len(self.m_backchannel) < MAX_LOG:
                    self.m_backchannel.append(entry)
        return Gst.FlowReturn.OK

    # Request log -------------------------------------------------------------------------

    def _on_client(self, server, client):
        address = client_paths().add(client, self)
        pending = {}  # CSeq -> log entry awaiting its status; main loop thread only
        for name in PRE_SIGNALS:
            client.connect(name, self._on_request, pending)
        client.connect("send-message", self._on_response, pending)
        client.connect("closed", lambda c: client_paths().remove(address))

    def _on_request(self, client, ctx, pending):
        try:
            entry = self._request_entry(ctx.request)
            if entry is not None:
                pending[entry["cseq"]] = entry
                with self.lock:
                    if len(self.m_requests) < MAX_LOG:
                        self.m_requests.append(entry)
                if entry["method"] == "PLAY" and self.playback_seconds > 0 and is_playback(entry["uri"]):
                    GLib.timeout_add(int(self.playback_seconds * 1000), self._end_playback, client)
                if entry["method"] == "PLAY" and is_playback(entry["uri"]):
                    self._apply_scale(ctx.request, entry)
        except Exception as error:  # noqa: BLE001 - never let an exception reach C
            self.log_note(f"request log failed: {error!r}")
        return GstRtsp.RTSPStatusCode.OK

    def _apply_scale(self, request, entry):
        """Paces the playback at the PLAY's Scale, or ignores it (scale=ignore)."""
        # The server itself would try a seek at that rate, which these live sources refuse.
        request.remove_header(GstRtsp.RTSPHeaderField.SCALE, -1)
        split = urllib.parse.urlsplit(entry["uri"])
        address = split.path + ("?" + split.query if split.query else "")
        pace = next((p for key, p in self.paces.items() if address.startswith(key)), None)
        rate = parse_scale(entry["scale"]) if self.opts["scale"] == "honour" else None
        if pace is not None:
            pace.set_rate(rate or 1.0)
        if entry["scale"] is not None:
            self.answer_scale[entry["cseq"]] = f"{rate:.3f}" if rate is not None else ""
        if entry["scale"] is not None:
            self.log_note(f"PLAY Scale {entry['scale'].strip()}: " + (f"plays at {rate:g}x" if rate else "ignored"))

    @staticmethod
    def _end_playback(client):
        client.close()
        return False

    def set_playback_seconds(self, seconds):
        """Ends playback streams that many seconds after their PLAY from now on (main loop thread)."""
        self.playback_seconds = seconds

    def _on_response(self, client, _session, message, pending):
        # The signal's first argument is annotated as a session, so PyGObject hands over
        # None there; the response itself arrives intact.
        try:
            res, code, _reason, _v = message.parse_response()
            r, cseq = message.get_header(GstRtsp.RTSPHeaderField.CSEQ, 0)
            if r == GstRtsp.RTSPResult.OK:
                scale = self.answer_scale.pop(cseq.strip(), None)
                if scale is not None and res == GstRtsp.RTSPResult.OK:
                    # The server names Scale 1 itself; the answer says what the pictures do.
                    message.remove_header(GstRtsp.RTSPHeaderField.SCALE, -1)
                    if scale:
                        message.add_header(GstRtsp.RTSPHeaderField.SCALE, scale)
            if res == GstRtsp.RTSPResult.OK and r == GstRtsp.RTSPResult.OK:
                entry = pending.pop(cseq.strip(), None)
                if entry is not None:
                    with self.lock:
                        entry["status"] = int(code)
        except Exception as error:  # noqa: BLE001 - never let an exception reach C
            self.log_note(f"response log failed: {error!r}")

    @staticmethod
    def _request_entry(request):
        res, method, uri, _version = request.parse_request()
        if res != GstRtsp.RTSPResult.OK:
            return None

        def header(field):
            r, value = request.get_header(field, 0)
            return value if r == GstRtsp.RTSPResult.OK else None

        return {
            "time": time.time(),
            "method": GstRtsp.rtsp_method_as_text(method),
            "uri": uri,
            "status": None,
            "cseq": (header(GstRtsp.RTSPHeaderField.CSEQ) or "").strip(),
            "require": header(GstRtsp.RTSPHeaderField.REQUIRE),
            "transport": header(GstRtsp.RTSPHeaderField.TRANSPORT),
            "range": header(GstRtsp.RTSPHeaderField.RANGE),
            "session": header(GstRtsp.RTSPHeaderField.SESSION),
            "userAgent": header(GstRtsp.RTSPHeaderField.USER_AGENT),
            "authorization": header(GstRtsp.RTSPHeaderField.AUTHORIZATION),
            "scale": header(GstRtsp.RTSPHeaderField.SCALE),
        }

    def _cleanup_sessions(self):
        self.server.get_session_pool().cleanup()
        return True

    def log_note(self, text):
        print(f"lab: {self.device.name}: {text}", file=sys.stderr)
        with self.lock:
            self.m_notes.append(text)

    def requests(self):
        with self.lock:
            return list(self.m_requests)

    def open_connections(self):
        """RTSP connections of clients that have not closed them yet."""
        return client_paths().count(self)

    def backchannel_packets(self):
        with self.lock:
            return list(self.m_backchannel)

    def clear(self):
        with self.lock:
            self.m_requests.clear()
            self.m_backchannel.clear()

    def describe(self, host):
        urls = {}
        for ch in range(1, self.device.channels + 1):
            urls[str(ch)] = {q: f"rtsp://{host}:{self.port}{self.live_path(ch, q)}" for q in ("main", "sub")}
        return urls

    # Restart ----------------------------------------------------------------------------

    def restart(self, seconds):
        """Goes away as a rebooting device does: every RTSP connection is closed, the port
        refuses connections for `seconds`, then the server listens on the same port again.
        Returns the number of connections dropped (main loop thread)."""
        dropped = self.open_connections()
        if self.restart_id:
            GLib.source_remove(self.restart_id)
            self.restart_id = 0
        if self.source_id:
            # The server's listening socket lives as long as this source: the port refuses
            # connections from now on (test_lab checks it).
            GLib.source_remove(self.source_id)
            self.source_id = 0
        self._drop_clients()
        self.restart_id = GLib.timeout_add(max(1, int(seconds * 1000)), self._listen_again, 10)
        return dropped

    def _listen_again(self, attempts_left):
        self.restart_id = 0
        self.server.set_service(str(self.port))
        self.source_id = self.server.attach(None)
        if not self.source_id:
            if attempts_left > 1:
                self.log_note(f"restart: port {self.port} not yet free, trying again")
                self.restart_id = GLib.timeout_add(1000, self._listen_again, attempts_left - 1)
            else:
                self.log_note(f"restart: could not listen on port {self.port} again")
        return False

    def _drop_clients(self):
        self.server.client_filter(lambda s, c, *a: GstRtspServer.RTSPFilterResult.REMOVE, None)
        pool = self.server.get_session_pool()
        pool.filter(lambda p, s, *a: GstRtspServer.RTSPFilterResult.REMOVE, None)

    def stop(self):
        if self.restart_id:
            GLib.source_remove(self.restart_id)
            self.restart_id = 0
        if self.source_id:
            GLib.source_remove(self.source_id)
            self.source_id = 0
        if self.cleanup_id:
            GLib.source_remove(self.cleanup_id)
            self.cleanup_id = 0
        self._drop_clients()
