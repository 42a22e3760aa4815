"""Control endpoint of the lab: a small JSON interface on loopback.

Tests use it to change a device's behaviour while it runs and to read back what each
device received. Every answer is JSON; errors are {"error": text} with a 4xx status.
"""

import http.server
import json
import threading
import urllib.parse

MAX_BODY = 1 << 20


class ControlError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KestrinLab/1"

    def log_message(self, fmt, *args):  # noqa: D401 - quiet: tests read the JSON instead
        pass

    def _reply(self, status, data):
        body = json.dumps(data, indent=None, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            raise ControlError(413, "body too large")
        raw = self.rfile.read(length) if length else b""
        if not raw.strip():
            return {}
        try:
            data = json.loads(raw)
        except ValueError as error:
            raise ControlError(400, f"body is not JSON: {error}") from None
        if not isinstance(data, dict):
            raise ControlError(400, "body must be a JSON object")
        return data

    def _dispatch(self, method):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        parts = [urllib.parse.unquote(p) for p in url.path.split("/") if p]
        body = self._body() if method == "POST" else {}
        try:
            status, data = self.server.control.route(method, parts, query, body)
        except ControlError as error:
            status, data = error.status, {"error": str(error)}
        except Exception as error:  # noqa: BLE001 - reported to the test, lab keeps running
            status, data = 500, {"error": f"{type(error).__name__}: {error}"}
        self._reply(status, data)

    def do_GET(self):  # noqa: N802 - http.server naming
        self._dispatch("GET")

    def do_POST(self):  # noqa: N802
        try:
            self._dispatch("POST")
        except ControlError as error:
            self._reply(error.status, {"error": str(error)})


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False


class ControlServer:
    """Serves the control endpoint on its own thread; routes run on request threads."""

    def __init__(self, lab, bind_address):
        self.lab = lab
        self.httpd = _Server((bind_address, 0), _Handler)
        self.httpd.control = self
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, name="control", daemon=True)
        self.thread.start()

    def stop(self):
        # shutdown() waits for serve_forever, which runs on another thread: safe here.
        self.httpd.shutdown()
        self.httpd.server_close()

    def _device(self, name):
        dev = self.lab.devices.get(name)
        if dev is None:
            raise ControlError(404, f"no device named {name!r}")
        return dev

    def route(self, method, parts, query, body):
        if parts == ["devices"] and method == "GET":
            return 200, self.lab.summary()
        if parts == ["stop"] and method == "POST":
            self.lab.stop()
            return 200, {"stopping": True}
        if len(parts) >= 2 and parts[0] == "devices":
            dev = self._device(parts[1])
            action = parts[2] if len(parts) > 2 else ""
            return dev.control(method, action, parts[3:], query, body)
        raise ControlError(404, f"unknown control path /{'/'.join(parts)}")
