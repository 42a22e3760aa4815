"""A stand-in for the parts of a desktop the program talks to over the session bus: a tray host
(org.kde.StatusNotifierWatcher, with a host registered) and a notification server
(org.freedesktop.Notifications). It runs as a process of its own, started by `DesktopHost`,
and writes one JSON line per registered tray item and per notification.

    python3 desktop_host.py <log file>"""

import json
import os
import subprocess
import sys
import time

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""

NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>"""


def serve(log_path):
    from gi.repository import Gio, GLib

    log = open(log_path, "a", buffering=1)
    items = []

    def write(entry):
        log.write(json.dumps(entry) + "\n")

    def watcher_call(connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = parameters.unpack()
            # An item names either its bus name or its object path; the sender completes it.
            item = sender + service if service.startswith("/") else service
            items.append(item)
            write({"item": item, "sender": sender})
            connection.emit_signal(None, path, interface, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (item,)))
        invocation.return_value(None)

    def watcher_property(connection, sender, path, interface, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]

    counter = [0]

    def notifications_call(connection, sender, path, interface, method, parameters, invocation):
        if method == "Notify":
            app, _replaces, _icon, summary, body, _actions, _hints, timeout = parameters.unpack()
            counter[0] += 1
            write({"notification": {"app": app, "summary": summary, "body": body,
                                    "timeout": timeout}})
            invocation.return_value(GLib.Variant("(u)", (counter[0],)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("host", "test", "1", "1.2")))
        else:
            invocation.return_value(None)

    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    watcher = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    notifications = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
    bus.register_object("/StatusNotifierWatcher", watcher, watcher_call, watcher_property, None)
    bus.register_object("/org/freedesktop/Notifications", notifications, notifications_call,
                        None, None)
    names = ("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications")
    owned = []

    def acquired(_connection, name):
        # Ready once both names are held, so that a program started afterwards finds them.
        owned.append(name)
        if len(owned) == len(names):
            write({"ready": True})

    for name in names:
        Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, acquired, None)
    GLib.MainLoop().run()


class DesktopHost:
    """The stand-in desktop as a process of its own, from start until `stop`."""

    def __init__(self, directory):
        self.log_path = os.path.join(directory, "desktop-host.log")
        open(self.log_path, "w").close()
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__),
                                         self.log_path])
        deadline = time.monotonic() + 10
        while not any("ready" in e for e in self.entries()):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("the stand-in desktop did not start")
            time.sleep(0.05)

    def entries(self):
        with open(self.log_path) as log:
            return [json.loads(line) for line in log if line.strip()]

    def items(self):
        """The tray items registered so far (bus name and object path joined)."""
        return [e["item"] for e in self.entries() if "item" in e]

    def notifications(self):
        return [e["notification"] for e in self.entries() if "notification" in e]

    @staticmethod
    def _call(name, path, interface, method, arguments, reply_type=None):
        from gi.repository import Gio, GLib
        bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        reply = bus.call_sync(name, path, interface, method, arguments,
                              GLib.VariantType(reply_type) if reply_type else None,
                              Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack() if reply is not None else None

    @staticmethod
    def _address(item):
        name, _, path = item.partition("/")
        return name, "/" + (path or "StatusNotifierItem")

    def activate(self, item):
        """Clicks a tray item, as a tray host does: StatusNotifierItem.Activate."""
        from gi.repository import GLib
        name, path = self._address(item)
        self._call(name, path, "org.kde.StatusNotifierItem", "Activate",
                   GLib.Variant("(ii)", (0, 0)))

    def _menu(self, item):
        from gi.repository import GLib
        name, path = self._address(item)
        (menu_path,) = self._call(name, path, "org.freedesktop.DBus.Properties", "Get",
                                  GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                                  "(v)")
        # Opened as a tray host opens it: the program may fill the menu just then.
        self._call(name, menu_path, "com.canonical.dbusmenu", "AboutToShow",
                   GLib.Variant("(i)", (0,)))
        _revision, (_root, _properties, children) = self._call(
            name, menu_path, "com.canonical.dbusmenu", "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        entries = [(entry_id, properties.get("label")) for entry_id, properties, _ in children
                   if properties.get("type") != "separator" and properties.get("visible", True)]
        return name, menu_path, entries

    def menu(self, item):
        """The labels of a tray item's menu (com.canonical.dbusmenu), separators left out."""
        return [label for _, label in self._menu(item)[2]]

    def choose(self, item, label):
        """Opens a tray item's menu and clicks the entry called `label`."""
        from gi.repository import GLib
        name, menu_path, entries = self._menu(item)
        entry_id = next(entry_id for entry_id, text in entries if text == label)
        self._call(name, menu_path, "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("i", 0), 0)))

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


if __name__ == "__main__":
    serve(sys.argv[1])
