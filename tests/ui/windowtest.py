"""Helpers for real-window tests: the device lab, the program under test, and reading its
window through the accessibility tree the way a screen reader does.

Run inside a private D-Bus session and an X server (see run-window-test.sh)."""

import json
import os
import socket
import subprocess
import sys
import threading
import time

import pyatspi
from PIL import ImageGrab

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Lab:
    """tests/lab/lab.py for one test: started with devices, stopped with the test."""

    def __init__(self, *devices):
        args = [sys.executable, os.path.join(SOURCE, "tests/lab/lab.py")]
        for device in devices:
            args += ["--device", device]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, start_new_session=True)
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the device lab did not start")
        self.info = json.loads(line)

    def device(self, name):
        return self.info["devices"][name]

    def stream(self, name, quality="sub", channel="1", password=None):
        d = self.device(name)
        url = d["streams"][channel][quality]
        return url.replace("rtsp://", f"rtsp://{d['username']}:{password or d['password']}@", 1)

    def stop(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=10)
        except Exception:
            self.process.kill()


class Proxy:
    """A TCP relay in front of a server that the test can take down and bring back on the same
    port, as a camera that reboots."""

    def __init__(self, target_port):
        self.target_port = target_port
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self.connections = []
        self.listener = None
        self.lock = threading.Lock()

    def start(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(8)
        self.listener = listener
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def stop(self):
        with self.lock:
            if self.listener:
                # A close alone does not wake the thread blocked in accept(), which keeps the
                # port listening.
                try:
                    self.listener.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                self.listener.close()
                self.listener = None
            for c in self.connections:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()
            self.connections = []

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.connections += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(source, destination):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                destination.sendall(data)
        except OSError:
            pass
        for s in (source, destination):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def start_program(args):
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", GSETTINGS_BACKEND="memory")
    log = open(os.path.join(os.environ.get("HOME", "/tmp"), "program.log"), "a")
    return subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)


def launch(args, name):
    """Starts a program and returns it with its accessible application. Now and then a fresh
    Xvfb turns its first client away ("could not connect to display"); that is the test
    machine's doing, not the program's, so such a start is tried once more."""
    log = os.path.join(os.environ.get("HOME", "/tmp"), "program.log")
    for attempt in range(2):
        start = os.path.getsize(log) if os.path.exists(log) else 0
        program = start_program(args)
        try:
            return program, application(name, process=program)
        except AssertionError:
            with open(log, encoding="utf-8", errors="replace") as f:
                f.seek(start)
                output = f.read()
            if attempt == 0 and program.poll() is not None and \
                    "could not connect to display" in output:
                continue
            if program.poll() is None:
                program.kill()
            print(f"{name} did not appear; its output:\n{output[-3000:]}", file=sys.stderr)
            raise


def stop(program):
    """Ends a started program: politely first, then for good."""
    if program.poll() is None:
        program.terminate()
        try:
            program.wait(timeout=15)
        except subprocess.TimeoutExpired:
            program.kill()


def application(name, timeout=60, process=None):
    """The accessible application called `name` once it is on the bus; gives up at once when
    `process` ended."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if process is not None and process.poll() is not None:
            raise AssertionError(f"{name} ended with status {process.returncode}")
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    raise AssertionError(f"no accessible application {name} appeared")


def descendants(node, depth=0):
    if node is None or depth > 30:
        return
    yield node
    for i in range(node.childCount):
        yield from descendants(node.getChildAtIndex(i), depth + 1)


def find(node, predicate):
    for candidate in descendants(node):
        try:
            if predicate(candidate):
                return candidate
        except Exception:
            continue
    return None


def named(node, name):
    found = find(node, lambda a: a.name == name)
    if found is None:
        raise AssertionError(f"nothing named {name!r} in the window")
    return found


def button(node, name):
    """The button called `name`: menu items of the same name are not on the screen."""
    found = find(node, lambda a: a.name == name and a.getRoleName() in
                 ("push button", "toggle button", "check box"))
    if found is None:
        raise AssertionError(f"no button named {name!r} in the window")
    return found


def showing(node):
    return node is not None and node.getState().contains(pyatspi.STATE_SHOWING)


def text_of(node):
    try:
        t = node.queryText()
        return t.getText(0, t.characterCount)
    except NotImplementedError:
        return node.name


def status_text(tile):
    """The tile's status line as a user sees it: '' when it shows none."""
    label = find(tile, lambda a: a.description == "Status")
    return text_of(label) if showing(label) else ""


def extents(node):
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def click(node, repeat=1):
    """Clicks the middle of `node` with the real pointer, as a user would."""
    x, y, width, height = extents(node)
    subprocess.run(["xdotool", "mousemove", str(x + width // 2), str(y + height // 2),
                    "click", "--repeat", str(repeat), "--delay", "80", "1"], check=True)


def press(node):
    """Presses `node` through its accessible action, as a screen reader does: unlike a click,
    this needs no X server."""
    actions = node.queryAction()
    for i in range(actions.nActions):
        if actions.getName(i).lower() == "press":
            actions.doAction(i)
            return
    raise AssertionError(f"{node.name!r} has no Press action")


def mapped_libraries(program):
    """The file names of the shared libraries loaded into the running `program`."""
    with open(f"/proc/{program.pid}/maps", encoding="utf-8", errors="replace") as maps:
        return {os.path.basename(line.split()[-1]) for line in maps
                if len(line.split()) >= 6 and ".so" in line}


def key(*keys):
    subprocess.run(["xdotool", "key", *keys], check=True)


def window_title(screen, window):
    """An X window's UTF-8 title (_NET_WM_NAME); the older WM_NAME cannot hold a title such as
    "Recordings – …"."""
    value = window.get_full_property(screen.intern_atom("_NET_WM_NAME"),
                                     screen.intern_atom("UTF8_STRING"))
    if value is None:
        return window.get_wm_name()
    text = value.value
    return text.decode("utf-8", "replace") if isinstance(text, bytes) else str(text)


def close_window(title, timeout=10):
    """Asks the normal window called `title` that is on the screen to close, as a window
    manager's close button does (WM_DELETE_WINDOW); there is no window manager under the test's
    X server. Qt names untitled windows (tool tips, menus) after the application, hence the
    window type. Waits for such a window first: the accessibility tree may report a window
    before the X server shows it."""
    from Xlib import X, Xatom, display, protocol
    screen = display.Display()
    window_type = screen.intern_atom("_NET_WM_WINDOW_TYPE")
    normal = screen.intern_atom("_NET_WM_WINDOW_TYPE_NORMAL")
    try:
        def shown(window):
            found = []
            types = window.get_full_property(window_type, Xatom.ATOM)
            if window_title(screen, window) == title and types and normal in types.value and \
                    window.get_attributes().map_state == X.IsViewable:
                found.append(window)
            for child in window.query_tree().children:
                found += shown(child)
            return found
        windows = wait_for(lambda: shown(screen.screen().root), timeout, f"a window {title!r}")
        protocols = screen.intern_atom("WM_PROTOCOLS")
        delete = screen.intern_atom("WM_DELETE_WINDOW")
        for window in windows:
            message = protocol.event.ClientMessage(window=window, client_type=protocols,
                                                   data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            window.send_event(message, event_mask=X.NoEventMask)
        # A round trip, not a flush: a request only flushed before the connection closes is
        # now and then lost, and the window never hears of it.
        screen.sync()
    finally:
        screen.close()


def window_id(title):
    """The X window of the normal window called `title` on the screen (None before it is)."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           capture_output=True, text=True).stdout.split()
    return found[0] if found else None


def frame(title):
    """(x, y, width, height) of the window called `title`, as the X server places it; None
    while it is not on the screen."""
    window = window_id(title)
    if window is None:
        return None
    shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                           capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in shell.split() if "=" in line)
    try:
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    except (KeyError, ValueError):
        return None


def set_frame(title, x, y, width, height):
    """Moves and resizes the window as a user would with a window manager (there is none)."""
    window = wait_for(lambda: window_id(title), 10, f"a window {title!r}")
    subprocess.run(["xdotool", "windowsize", window, str(width), str(height),
                    "windowmove", window, str(x), str(y)], check=True)


def popups():
    """(width, height) of every pop-up on the screen (menus, tool tips): the windows the X
    server shows that no window manager would frame. A menu built as it opens is not always in
    the accessibility tree, but it is always one of these."""
    from Xlib import X, display
    screen = display.Display()
    try:
        found = []
        for window in screen.screen().root.query_tree().children:
            attributes = window.get_attributes()
            if attributes.override_redirect and attributes.map_state == X.IsViewable:
                geometry = window.get_geometry()
                found.append((geometry.width, geometry.height))
        return found
    finally:
        screen.close()


def wait_for(condition, timeout, what):
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        last = condition()
        if last:
            return last
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def screenshot(box=None):
    if "DISPLAY" in os.environ:
        image = ImageGrab.grab(xdisplay=os.environ["DISPLAY"])
    else:
        image = wayland_screenshot()
    return image.crop(box) if box else image


def wayland_screenshot():
    """The compositor's output, through weston's own screenshot client (the compositor must
    run with --debug, which lets a client read the screen)."""
    import tempfile
    from PIL import Image
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["weston-screenshooter"], cwd=folder, check=True, timeout=20)
        shots = [name for name in os.listdir(folder) if name.endswith(".png")]
        if len(shots) != 1:
            raise AssertionError(f"weston-screenshooter wrote {shots}")
        with Image.open(os.path.join(folder, shots[0])) as image:
            return image.convert("RGB")
