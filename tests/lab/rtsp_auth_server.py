#!/usr/bin/python3
"""GStreamer's own RTSP server with Basic or Digest authentication, on loopback.

Integration tests run the RTSP client against it so that authentication, DESCRIBE, SETUP
and PLAY meet a real third-party implementation. Prints "PORT <n>" once it listens and
runs until its standard input closes (the test that started it ended).

    rtsp_auth_server.py --auth digest --user admin --password secret [--codec h265]
"""

import argparse
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def launch_line(codec):
    source = ("videotestsrc is-live=true pattern=ball "
              "! video/x-raw,format=I420,width=320,height=240,framerate=10/1")
    if codec == "h265":
        encoder = ("x265enc tune=zerolatency speed-preset=ultrafast key-int-max=10 "
                   "! rtph265pay name=pay0 pt=96 config-interval=1")
    else:
        encoder = ("x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 "
                   "! rtph264pay name=pay0 pt=96 config-interval=1")
    return f"( {source} ! {encoder} )"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--auth", choices=["basic", "digest", "none"], default="digest")
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--path", default="/live")
    parser.add_argument("--codec", choices=["h264", "h265"], default="h264")
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch_line(args.codec))
    factory.set_shared(True)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)

    if args.auth != "none":
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "viewer")
        if args.auth == "basic":
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            auth.add_digest(args.user, args.password, token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_permission_for_role("viewer", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_ACCESS, True)
        permissions.add_permission_for_role("viewer", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, True)
        factory.set_permissions(permissions)

    server.get_mount_points().add_factory(args.path, factory)
    if server.attach(None) == 0:
        print("FAILED to listen", flush=True)
        return 1

    loop = GLib.MainLoop()

    def watch_stdin():
        sys.stdin.read()
        GLib.idle_add(loop.quit)

    threading.Thread(target=watch_stdin, daemon=True).start()
    print(f"PORT {server.get_bound_port()}", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
