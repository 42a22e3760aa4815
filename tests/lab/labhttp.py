"""Web side of the simulated devices: an HTTP server with Digest and Basic authentication.

Authentication is as strict as on real devices: nonces are the server's own, expire,
and a nonce count may not repeat; the digest must cover the exact request target. What
each device received is logged for the control endpoint.
"""

import base64
import hashlib
import http.server
import os
import re
import threading
import time
import urllib.parse

MAX_BODY = 1 << 20
MAX_LOG = 100000
MAX_NONCES = 4096

_PARAM = re.compile(r'(\w+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^,\s]*))')


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def parse_auth_params(text):
    params = {}
    for m in _PARAM.finditer(text):
        value = m.group(2) if m.group(2) is not None else m.group(3)
        params[m.group(1).lower()] = value.replace('\\"', '"') if m.group(2) is not None else value
    return params


class Request:
    """One received request as the device code sees it."""

    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target  # the request target exactly as sent (path and query)
        self.headers = headers
        self.body = body
        split = urllib.parse.urlsplit(target)
        self.path = split.path
        self.raw_query = split.query
        self.query = {}
        for key, value in urllib.parse.parse_qsl(split.query, keep_blank_values=True):
            self.query.setdefault(key, value)
        self.user = None

    def text(self):
        return self.body.decode("utf-8", "replace")


class Response:
    def __init__(self, status=200, body=b"", content_type="text/plain;charset=utf-8", headers=None):
        self.status = status
        self.body = body.encode("utf-8") if isinstance(body, str) else body
        self.content_type = content_type
        self.headers = headers or []
        self.stream = None  # callable(write, stop_event) for endless bodies


class Authenticator:
    """Digest (MD5, qop=auth) and Basic checks with the device's own nonces.

    Called from the HTTP request threads; `m_lock` guards the nonce table.
    """

    def __init__(self, realm, style):
        self.realm = realm
        self.style = style  # "dahua" or "hikvision": the shape of the challenge
        self.opaque = hashlib.sha1(os.urandom(16)).hexdigest()
        self.m_lock = threading.Lock()
        self.m_nonces = {}  # nonce -> [created, highest nc seen]

    def _new_nonce(self):
        if self.style == "dahua":
            nonce = str(int.from_bytes(os.urandom(4), "big"))
        else:
            nonce = os.urandom(16).hex()
        with self.m_lock:
            if len(self.m_nonces) >= MAX_NONCES:
                oldest = min(self.m_nonces, key=lambda n: self.m_nonces[n][0])
                del self.m_nonces[oldest]
            self.m_nonces[nonce] = [time.monotonic(), 0]
        return nonce

    def challenges(self, mode, stale=False):
        result = []
        if mode in ("digest", "both"):
            nonce = self._new_nonce()
            if self.style == "hikvision":
                value = (
                    f'Digest qop="auth", realm="{self.realm}", nonce="{nonce}", '
                    f'stale="{"TRUE" if stale else "FALSE"}"'
                )
            else:
                value = f'Digest realm="{self.realm}",qop="auth",nonce="{nonce}",opaque="{self.opaque}"'
                if stale:
                    value += ",stale=true"
            result.append(value)
        if mode in ("basic", "both"):
            result.append(f'Basic realm="{self.realm}"')
        return result

    def check(self, request, mode, user, password, nonce_lifetime):
        """Returns (outcome, user name or None); outcome is "ok", "missing", "stale" or "denied"."""
        header = request.headers.get("Authorization")
        if not header:
            return "missing", None
        scheme, _, rest = header.strip().partition(" ")
        scheme = scheme.lower()
        if scheme == "basic" and mode in ("basic", "both"):
            try:
                decoded = base64.b64decode(rest.strip(), validate=True).decode("utf-8")
            except (ValueError, UnicodeDecodeError):
                return "denied", None
            name, sep, secret = decoded.partition(":")
            if sep and name == user and secret == password:
                return "ok", name
            return "denied", name
        if scheme == "digest" and mode in ("digest", "both"):
            return self._check_digest(request, rest, user, password, nonce_lifetime)
        return "denied", None

    def _check_digest(self, request, text, user, password, nonce_lifetime):
        p = parse_auth_params(text)
        name = p.get("username")
        nonce = p.get("nonce", "")
        if name != user or p.get("realm") != self.realm:
            return "denied", name
        # The digest covers the request target; a client that signs another address
        # (decoded query, missing query) is refused, as devices do.
        if p.get("uri") != request.target:
            return "denied", name
        if p.get("algorithm", "MD5").upper() != "MD5":
            return "denied", name
        if self.style != "hikvision" and p.get("opaque") != self.opaque:
            return "denied", name
        qop, nc, cnonce = p.get("qop"), p.get("nc", ""), p.get("cnonce")
        if qop != "auth" or not cnonce or not re.fullmatch(r"[0-9a-fA-F]{8}", nc):
            return "denied", name
        ha1 = md5(f"{user}:{self.realm}:{password}")
        ha2 = md5(f"{request.method}:{p.get('uri')}")
        expected = md5(f"{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}")
        if p.get("response", "").lower() != expected:
            return "denied", name
        count = int(nc, 16)
        with self.m_lock:
            entry = self.m_nonces.get(nonce)
            if entry is None or time.monotonic() - entry[0] > nonce_lifetime:
                self.m_nonces.pop(nonce, None)
                return "stale", name
            if count <= entry[1]:
                # A replayed nonce count: someone resent an old request.
                return "denied", name
            entry[1] = count
        return "ok", name


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def version_string(self):
        return self.server.device_http.server_header

    def _handle(self):
        dev = self.server.device_http
        length = self.headers.get("Content-Length")
        try:
            length = int(length) if length else 0
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.send_error(413 if length > 0 else 400)
            return
        body = self.rfile.read(length) if length else b""
        request = Request(self.command, self.path, self.headers, body)
        response = dev.serve(request)
        self.send_response(response.status)
        for name, value in response.headers:
            self.send_header(name, value)
        if response.stream is not None:
            self.send_header("Content-Type", response.content_type)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                response.stream(self._write_chunk)
            except (BrokenPipeError, ConnectionResetError, OSError):
                pass
            return
        self.send_header("Content-Type", response.content_type)
        self.send_header("Content-Length", str(len(response.body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(response.body)

    def _write_chunk(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _handle  # noqa: N815


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


class HTTPDevice:
    """Base of the web interfaces: authentication, logging, behaviour switches.

    `serve` runs on request threads. `m_lock` guards `m_log` and `m_settings`; vendor
    subclasses keep their own state under it too.
    """

    server_header = "Webs"
    auth_style = "dahua"

    def __init__(self, device):
        self.device = device
        self.m_lock = threading.Lock()
        self.m_log = []
        self.m_settings = {
            "httpAuth": device.opts["httpAuth"],
            "always401": False,
            "nonceLifetime": 300,
        }
        self.m_settings.update(self.default_settings())
        self.auth = Authenticator(device.realm, self.auth_style)
        self.stopping = threading.Event()
        self.httpd = _Server((device.bind_address, 0), _Handler)
        self.httpd.device_http = self
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(
            target=self.httpd.serve_forever, name=f"http {device.name}", daemon=True
        )
        self.thread.start()

    # To be provided by the vendors --------------------------------------------------------

    def default_settings(self):
        return {}

    def check_setting(self, key, value):
        """Raises ValueError when `value` does not fit `key`; returns the value to keep."""
        return value

    def route(self, request):
        raise NotImplementedError

    def public(self, request):
        """Requests a device answers without credentials (ONVIF clock, for example)."""
        return False

    def vendor_control(self, method, action, rest, query, body):
        from control import ControlError

        raise ControlError(404, f"{self.device.kind} has no control action {action!r}")

    def describe_extra(self):
        return {}

    # Common -------------------------------------------------------------------------------

    def setting(self, key):
        with self.m_lock:
            return self.m_settings[key]

    def settings(self):
        with self.m_lock:
            return dict(self.m_settings)

    def configure(self, changes):
        from control import ControlError

        checked = {}
        for key, value in changes.items():
            if key not in self.m_settings:
                raise ControlError(400, f"unknown setting {key!r}")
            try:
                if key == "httpAuth":
                    if value not in ("digest", "basic", "both", "none"):
                        raise ValueError("httpAuth is digest, basic, both or none")
                elif key == "always401":
                    if not isinstance(value, bool):
                        raise ValueError("always401 is true or false")
                elif key == "nonceLifetime":
                    if not isinstance(value, (int, float)) or value <= 0:
                        raise ValueError("nonceLifetime is a positive number of seconds")
                else:
                    value = self.check_setting(key, value)
            except ValueError as error:
                raise ControlError(400, str(error)) from None
            checked[key] = value
        with self.m_lock:
            self.m_settings.update(checked)

    def log(self, request, status, authorized):
        entry = {
            "time": time.time(),
            "method": request.method,
            "target": request.target,
            "path": request.path,
            "query": request.query,
            "body": request.text(),
            "contentType": request.headers.get("Content-Type"),
            "authorization": request.headers.get("Authorization"),
            "user": request.user,
            "authorized": authorized,
            "status": status,
        }
        with self.m_lock:
            if len(self.m_log) < MAX_LOG:
                self.m_log.append(entry)
        return entry

    def requests(self):
        with self.m_lock:
            return list(self.m_log)

    def clear(self):
        with self.m_lock:
            self.m_log.clear()

    def unauthorized(self, stale=False):
        mode = self.setting("httpAuth")
        headers = [("WWW-Authenticate", c) for c in self.auth.challenges(mode, stale)]
        return Response(401, self.unauthorized_body(), "text/html", headers)

    def unauthorized_body(self):
        return "<html><head><title>401 Unauthorized</title></head><body>401 Unauthorized</body></html>"

    def serve(self, request):
        settings = self.settings()
        authorized = False
        if not self.public(request) and settings["httpAuth"] != "none":
            with self.device.state_lock:
                user, password = self.device.opts["user"], self.device.opts["password"]
            outcome, name = self.auth.check(
                request, settings["httpAuth"], user, password, settings["nonceLifetime"]
            )
            request.user = name
            if settings["always401"] or outcome != "ok":
                response = self.unauthorized(stale=(outcome == "stale" and not settings["always401"]))
                self.log(request, response.status, False)
                return response
            authorized = True
        try:
            response = self.route(request)
        except Exception as error:  # noqa: BLE001 - a lab bug must show, not kill the thread
            response = Response(500, f"lab error: {type(error).__name__}: {error}\n")
        self.log(request, response.status, authorized)
        return response

    def control(self, method, action, rest, query, body):
        since = int(query.get("since", "0") or 0)
        if method == "GET" and action == "http":
            return 200, {"requests": self.requests()[since:]}
        return self.vendor_control(method, action, rest, query, body)

    def stop(self):
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def create(device):
    kind = device.traits["http"]
    if kind == "dahua":
        import dahua

        return dahua.DahuaHTTP(device)
    if kind == "hikvision":
        import hikvision

        return hikvision.HikvisionHTTP(device)
    if kind == "onvif":
        import onvif

        return onvif.OnvifHTTP(device)
    raise ValueError(kind)
