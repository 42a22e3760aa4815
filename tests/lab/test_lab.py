#!/usr/bin/python3
"""Tests of the device lab against independent clients.

    /usr/bin/python3 -m unittest discover -s tests/lab -p 'test_*.py' -v

Each simulated interface must answer a real client (ffprobe, GStreamer's rtspsrc, curl
with --digest, a WS-Security digest computed here) and refuse wrong credentials.
"""

import base64
import datetime
import hashlib
import http.client
import json
import os
import re
import select
import socket
import subprocess
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
LAB = os.path.join(HERE, "lab.py")
PYTHON = "/usr/bin/python3"


class Lab:
    """A lab process for one test class; stopping closes its stdin and waits."""

    def __init__(self, *devices, timeout=30):
        args = [PYTHON, LAB]
        for d in devices:
            args += ["--device", d]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True)
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                self.stop()
                raise RuntimeError("lab did not start in time")
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                self.stop()
                raise RuntimeError("lab exited before it was ready")
            line += chunk
        self.info = json.loads(line)

    def dev(self, name):
        return self.info["devices"][name]

    def control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.info["control"] + path, data=data, method=method)
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait(timeout=5)
        self.proc.stdout.close()


def with_credentials(url, user="admin", password="lab-pass-1"):
    return url.replace("rtsp://", f"rtsp://{user}:{password}@", 1)


def ffprobe(url, timeout=30):
    """(width, height, codec) of the first video stream, or None when ffprobe fails."""
    r = subprocess.run(
        ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
         "-show_entries", "stream=codec_name,width,height", "-of", "json", url],
        capture_output=True, timeout=timeout, text=True,
    )
    if r.returncode != 0:
        return None
    s = json.loads(r.stdout)["streams"][0]
    return s["width"], s["height"], s["codec_name"]


def curl(url, *extra, user="admin", password="lab-pass-1", auth="--digest"):
    r = subprocess.run(
        ["curl", "-s", "--max-time", "10", auth, "-u", f"{user}:{password}", "-w", "\n%{http_code}", *extra, url],
        capture_output=True, timeout=20,
    )
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code or 0), body.decode("utf-8", "replace")


class RTSPTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(
            "nvr=dahua-nvr,channels=2,fps=10",
            "hik=hikvision-camera,codec=h265,fps=10",
            "unv=uniview-camera,fps=10",
            "reo=reolink-camera,fps=10,auth=basic",
        )

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop()

    def test_vendor_paths_play_in_ffprobe_with_sizes_and_codecs(self):
        cases = [
            ("nvr", "2", "sub", (640, 360, "h264")),
            ("nvr", "1", "main", (1920, 1080, "h264")),
            ("hik", "1", "sub", (640, 360, "hevc")),
            ("unv", "1", "sub", (640, 360, "h264")),
            ("reo", "1", "sub", (640, 360, "h264")),
        ]
        for name, ch, quality, expected in cases:
            with self.subTest(device=name, quality=quality):
                url = self.lab.dev(name)["streams"][ch][quality]
                self.assertEqual(ffprobe(with_credentials(url)), expected)

    def test_dahua_control_lands_behind_the_query(self):
        self.lab.control("POST", "/devices/nvr/clear")
        url = self.lab.dev("nvr")["streams"]["2"]["sub"]
        self.assertIsNotNone(ffprobe(with_credentials(url)))
        log = self.lab.control("GET", "/devices/nvr/rtsp")["requests"]
        setup = [r for r in log if r["method"] == "SETUP"]
        play = [r for r in log if r["method"] == "PLAY"]
        self.assertEqual(setup[0]["uri"], url + "/stream=0")
        self.assertEqual(play[0]["uri"], url + "/")
        self.assertEqual(play[0]["status"], 200)

    def test_playback_addresses_and_refusals(self):
        port = self.lab.dev("nvr")["rtspPort"]
        hik = self.lab.dev("hik")["rtspPort"]
        base = "rtsp://admin:lab-pass-1@127.0.0.1"
        good = f"{base}:{port}/cam/playback?channel=1&starttime=2024_01_05_08_05_09&endtime=2024_01_05_23_59_59"
        self.assertEqual(ffprobe(good), (1920, 1080, "h264"))
        hik_good = f"{base}:{hik}/Streaming/tracks/101/?starttime=20240105T080509Z&endtime=20240105T235959Z"
        self.assertEqual(ffprobe(hik_good), (1920, 1080, "hevc"))
        refused = [
            f"{base}:{port}/cam/playback?channel=1&starttime=yesterday&endtime=2024_01_05_23_59_59",
            f"{base}:{port}/cam/realmonitor?channel=3&subtype=0",
            f"rtsp://admin:wrong@127.0.0.1:{port}/cam/realmonitor?channel=1&subtype=1",
            with_credentials(self.lab.dev("reo")["streams"]["1"]["sub"], password="wrong"),
        ]
        for url in refused:
            with self.subTest(url=url):
                self.assertIsNone(ffprobe(url))
        statuses = {r["status"] for r in self.lab.control("GET", "/devices/nvr/rtsp")["requests"]}
        self.assertTrue({401, 404} <= statuses)

    def test_changed_password_applies_to_rtsp(self):
        url = self.lab.dev("unv")["streams"]["1"]["sub"]
        self.lab.control("POST", "/devices/unv/config", {"password": "other"})
        try:
            self.assertIsNone(ffprobe(with_credentials(url)))
            self.assertIsNotNone(ffprobe(with_credentials(url, password="other")))
        finally:
            self.lab.control("POST", "/devices/unv/config", {"password": "lab-pass-1"})

    def test_restart_drops_connections_refuses_then_listens_on_the_same_port(self):
        dev = self.lab.dev("unv")
        client = socket.create_connection((dev["host"], dev["rtspPort"]), timeout=10)
        with client:
            client.sendall(f"OPTIONS rtsp://{dev['host']}:{dev['rtspPort']}/ RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode())
            self.assertTrue(client.recv(4096).startswith(b"RTSP/1.0 "))
            answer = self.lab.control("POST", "/devices/unv/restart-rtsp", {"seconds": 2})
            self.assertGreaterEqual(answer["dropped"], 1)
            self.assertEqual(answer["port"], dev["rtspPort"])
            client.settimeout(5)
            self.assertEqual(client.recv(4096), b"")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection((dev["host"], dev["rtspPort"]), timeout=5).close()
        self.assertEqual(self.lab.control("GET", "/devices/unv/connections")["rtsp"], 0)
        url = with_credentials(dev["streams"]["1"]["sub"])
        deadline = time.monotonic() + 15
        while ffprobe(url) is None:
            self.assertLess(time.monotonic(), deadline, "the server did not listen again")
            time.sleep(0.5)


class DahuaHTTPTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab("nvr=dahua-nvr,rtsp=off", "vto=dahua-vto,rtsp=off")
        cls.base = f"http://127.0.0.1:{cls.lab.dev('nvr')['httpPort']}/cgi-bin/"

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop()

    def test_channel_list_and_wrong_password(self):
        code, body = curl(self.base + "magicBox.cgi?action=getDeviceType")
        self.assertEqual((code, body), (200, "type=DHI-NVR4108HS-4KS2\r\n"))
        code, body = curl(self.base + "configManager.cgi?action=getConfig&name=ChannelTitle")
        self.assertIn("table.ChannelTitle[7].Name=Channel8\r\n", body)
        code, body = curl(self.base + "LogicDeviceManager.cgi?action=getCameraState&uniqueChannels%5B0%5D=-1")
        self.assertIn("states[3].connectionState=Connected", body)
        self.assertIn("states[4].connectionState=Unconnect", body)
        self.assertEqual(curl(self.base + "magicBox.cgi?action=getDeviceType", password="wrong")[0], 401)
        self.assertEqual(curl(self.base + "magicBox.cgi?action=getDeviceType", auth="--basic")[0], 401)

    def test_digest_nonce_count_may_not_repeat(self):
        port = self.lab.dev("nvr")["httpPort"]
        target = "/cgi-bin/magicBox.cgi?action=getDeviceType"
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", target)
        r = conn.getresponse()
        r.read()
        challenge = dict(re.findall(r'(\w+)="?([^",]*)"?', r.getheader("WWW-Authenticate")))

        def md5(s):
            return hashlib.md5(s.encode()).hexdigest()

        def attempt(nc):
            ha1 = md5(f"admin:{challenge['realm']}:lab-pass-1")
            ha2 = md5(f"GET:{target}")
            resp = md5(f"{ha1}:{challenge['nonce']}:{nc}:0a1b2c3d:auth:{ha2}")
            header = (
                f'Digest username="admin", realm="{challenge["realm"]}", nonce="{challenge["nonce"]}", '
                f'uri="{target}", qop=auth, nc={nc}, cnonce="0a1b2c3d", response="{resp}", '
                f'opaque="{challenge["opaque"]}"'
            )
            conn.request("GET", target, headers={"Authorization": header})
            reply = conn.getresponse()
            reply.read()
            return reply.status

        self.assertEqual([attempt("00000001"), attempt("00000002"), attempt("00000002")], [200, 200, 401])
        conn.close()

    def test_always_401(self):
        self.lab.control("POST", "/devices/nvr/config", {"always401": True})
        try:
            self.assertEqual(curl(self.base + "magicBox.cgi?action=getDeviceType")[0], 401)
        finally:
            self.lab.control("POST", "/devices/nvr/config", {"always401": False})

    def test_recording_finder_pages_and_records_calls(self):
        day = datetime.date.today().isoformat()
        recordings = [
            {"channel": 2, "start": f"{day} {h:02d}:{m:02d}:00", "end": f"{day} {h:02d}:{m:02d}:30"}
            for h in range(10, 13) for m in range(0, 60)
        ][:150]
        self.lab.control("POST", "/devices/nvr/config", {"recordings": recordings})
        handle = curl(self.base + "mediaFileFind.cgi?action=factory.create")[1].strip().split("=")[1]
        cond = (
            f"&condition.Channel=2&condition.StartTime={day}%2000:00:00"
            f"&condition.EndTime={day}%2023:59:59&condition.Types%5B0%5D=dav"
        )
        self.assertEqual(curl(f"{self.base}mediaFileFind.cgi?action=findFile&object={handle}{cond}")[1], "OK\r\n")
        founds = []
        for _ in range(4):
            body = curl(f"{self.base}mediaFileFind.cgi?action=findNextFile&object={handle}&count=100")[1]
            founds.append(int(re.search(r"^found=(\d+)", body, re.M).group(1)))
            if founds[-1] < 100:
                break
        self.assertEqual(founds, [100, 50])
        self.assertIn("items[49].EndTime=" + recordings[-1]["end"], body)
        for action in ("close", "destroy"):
            self.assertEqual(curl(f"{self.base}mediaFileFind.cgi?action={action}&object={handle}")[1], "OK\r\n")
        code, _ = curl(f"{self.base}mediaFileFind.cgi?action=findNextFile&object={handle}&count=100")
        self.assertEqual(code, 400)
        curl(self.base + "ptz.cgi?action=start&channel=1&code=ZoomTele&arg1=0&arg2=4&arg3=0")
        log = self.lab.control("GET", "/devices/nvr/http")["requests"]
        ptz = [r["query"] for r in log if r["path"] == "/cgi-bin/ptz.cgi" and r["authorized"]]
        self.assertEqual(ptz[-1], {"action": "start", "channel": "1", "code": "ZoomTele", "arg1": "0", "arg2": "4", "arg3": "0"})

    def test_door_station_opens_and_rings_on_the_event_stream(self):
        port = self.lab.dev("vto")["httpPort"]
        code, body = curl(f"http://127.0.0.1:{port}/cgi-bin/accessControl.cgi?action=openDoor&channel=1&UserID=101&Type=Remote")
        self.assertEqual((code, body), (200, "OK\r\n"))
        stream = subprocess.Popen(
            ["curl", "-s", "-N", "--max-time", "6", "--digest", "-u", "admin:lab-pass-1",
             f"http://127.0.0.1:{port}/cgi-bin/eventManager.cgi?action=attach&codes=%5BAll%5D&heartbeat=1"],
            stdout=subprocess.PIPE,
        )
        try:
            for _ in range(50):
                if self.lab.control("GET", "/devices/vto/streams")["eventStreams"] == 1:
                    break
                time.sleep(0.1)
            self.assertEqual(self.lab.control("POST", "/devices/vto/ring")["delivered"], 1)
            out = stream.communicate(timeout=15)[0].decode()
        finally:
            if stream.poll() is None:
                stream.kill()
        self.assertIn("Code=Invite;action=Start;index=0;data={", out)
        self.assertIn("Content-Length: 9\r\n\r\nHeartbeat\r\n", out)

    def test_door_station_opens_through_json_rpc(self):
        port = self.lab.dev("vto")["httpPort"]

        def rpc(path, request):
            r = subprocess.run(
                ["curl", "-s", "--max-time", "10", "-H", "Content-Type: application/json",
                 "--data-binary", json.dumps(request), f"http://127.0.0.1:{port}{path}"],
                capture_output=True, timeout=20,
            )
            return json.loads(r.stdout)

        def md5(text):
            return hashlib.md5(text.encode()).hexdigest().upper()

        params = {"userName": "admin", "password": "", "clientType": "Web3.0", "loginType": "Direct"}
        challenge = rpc("/RPC2_Login", {"method": "global.login", "params": params, "id": 1})
        self.assertFalse(challenge["result"])
        session, random, realm = challenge["session"], challenge["params"]["random"], challenge["params"]["realm"]
        for password, expected in (("wrong", False), ("lab-pass-1", True)):
            login = dict(params, password=md5(f"admin:{random}:{md5(f'admin:{realm}:{password}')}"))
            reply = rpc("/RPC2_Login", {"method": "global.login", "params": login, "id": 2, "session": session})
            self.assertEqual(reply["result"], expected)
        instance = rpc("/RPC2", {"method": "accessControl.factory.instance", "params": {"channel": 0},
                                 "id": 3, "session": session})["result"]
        self.assertIsInstance(instance, int)
        opened = rpc("/RPC2", {"method": "accessControl.openDoor", "params": {"DoorIndex": 0, "Type": "Remote"},
                               "object": instance, "id": 4, "session": session})
        self.assertTrue(opened["result"])
        self.assertTrue(rpc("/RPC2", {"method": "accessControl.destroy", "params": None,
                                      "object": instance, "id": 5, "session": session})["result"])
        stranger = rpc("/RPC2", {"method": "accessControl.factory.instance", "params": {"channel": 0},
                                 "id": 6, "session": "not-a-session"})
        self.assertFalse(stranger["result"])


class HikvisionHTTPTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab("nvr=hikvision-nvr,rtsp=off", "cam=hikvision-camera,rtsp=off")

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop()

    def url(self, name, path):
        return f"http://127.0.0.1:{self.lab.dev(name)['httpPort']}/ISAPI/{path}"

    def test_channel_resources_per_device_kind(self):
        code, body = curl(self.url("nvr", "ContentMgmt/InputProxy/channels"))
        self.assertEqual(code, 200)
        self.assertEqual(re.findall(r"<name>([^<]*)</name>", body), ["garden", "home", "road", "gate"])
        self.assertEqual(curl(self.url("nvr", "ContentMgmt/InputProxy/channels/status"))[1].count("<online>true</online>"), 4)
        self.assertEqual(curl(self.url("nvr", "System/Video/inputs/channels"))[0], 403)
        self.assertEqual(curl(self.url("cam", "ContentMgmt/InputProxy/channels"))[0], 403)
        self.assertIn("<name>Atelier</name>", curl(self.url("cam", "System/Video/inputs/channels"))[1])
        self.assertEqual(curl(self.url("cam", "System/Video/inputs/channels"), password="wrong")[0], 401)

    def test_search_pages_with_more_and_ptz_bodies_are_kept(self):
        day = datetime.date.today().isoformat()
        recs = [{"channel": 1, "start": f"{day} 10:{m:02d}:00", "end": f"{day} 10:{m:02d}:30"} for m in range(5)]
        self.lab.control("POST", "/devices/nvr/config", {"recordings": recs})

        def page(position):
            body = (
                '<?xml version="1.0" encoding="UTF-8"?><CMSearchDescription><searchID>X</searchID>'
                "<trackIDList><trackID>101</trackID></trackIDList><timeSpanList><timeSpan>"
                f"<startTime>{day}T00:00:00Z</startTime><endTime>{day}T23:59:59Z</endTime></timeSpan>"
                f"</timeSpanList><maxResults>3</maxResults><searchResultPostion>{position}</searchResultPostion>"
                "<metadataList><metadataDescriptor>//recordType.meta.std-cgi.com</metadataDescriptor>"
                "</metadataList></CMSearchDescription>"
            )
            return curl(self.url("nvr", "ContentMgmt/search"), "-X", "POST", "-H", "Content-Type: application/xml", "-d", body)[1]

        first, second = page(0), page(3)
        self.assertIn("<responseStatusStrg>MORE</responseStatusStrg>", first)
        self.assertEqual(first.count("<searchMatchItem>"), 3)
        self.assertIn("<responseStatusStrg>OK</responseStatusStrg>", second)
        self.assertEqual(re.findall(r"<startTime>([^<]*)", second), [f"{day}T10:03:00Z", f"{day}T10:04:00Z"])
        ptz = "<PTZData><pan>-60</pan><tilt>0</tilt><zoom>0</zoom></PTZData>"
        code, body = curl(self.url("cam", "PTZCtrl/channels/1/continuous"), "-X", "PUT", "-H", "Content-Type: application/xml", "-d", ptz)
        self.assertEqual(code, 200)
        log = self.lab.control("GET", "/devices/cam/http")["requests"]
        self.assertEqual([r["body"] for r in log if r["method"] == "PUT" and r["authorized"]], [ptz])


def security_header(user, password, created, nonce):
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode()).digest()).decode()
    return (
        '<Security s:mustUnderstand="1" xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd">'
        f"<UsernameToken><Username>{user}</Username>"
        '<Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">'
        f"{digest}</Password>"
        '<Nonce EncodingType="http://docs.oasis-open.org/wss/2004/01/oasis-200401-soap-message-security-1.0#Base64Binary">'
        f"{base64.b64encode(nonce).decode()}</Nonce>"
        '<Created xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">'
        f"{created}</Created></UsernameToken></Security>"
    )


class OnvifTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab("cam=onvif-camera,rtsp=off", "nvr=onvif-nvr,rtsp=off")

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop()

    def soap(self, name, service, body, password="lab-pass-1", offset=0, nonce=None, secure=True):
        created = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset)).strftime("%Y-%m-%dT%H:%M:%SZ")
        header = security_header("admin", password, created, nonce or os.urandom(16)) if secure else ""
        envelope = (
            '<?xml version="1.0" encoding="UTF-8"?>\n<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:trt="http://www.onvif.org/ver10/media/wsdl" '
            f'xmlns:tt="http://www.onvif.org/ver10/schema"><s:Header>{header}</s:Header><s:Body>{body}</s:Body></s:Envelope>'
        )
        url = f"http://127.0.0.1:{self.lab.dev(name)['httpPort']}/onvif/{service}"
        req = urllib.request.Request(url, data=envelope.encode(), headers={"Content-Type": "application/soap+xml; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def test_username_token_is_checked(self):
        status, body = self.soap("cam", "device_service", "<tds:GetCapabilities/>")
        self.assertEqual(status, 200)
        self.assertIn("<tt:Media><tt:XAddr>http://192.168.1.108/onvif/media_service", body)
        nonce = os.urandom(16)
        self.assertEqual(self.soap("cam", "media_service", "<trt:GetProfiles/>", nonce=nonce)[0], 200)
        refused = {
            "wrong password": self.soap("cam", "media_service", "<trt:GetProfiles/>", password="wrong"),
            "nonce reused": self.soap("cam", "media_service", "<trt:GetProfiles/>", nonce=nonce),
            "no token": self.soap("cam", "media_service", "<trt:GetProfiles/>", secure=False),
            "an hour late": self.soap("cam", "media_service", "<trt:GetProfiles/>", offset=-3600),
        }
        for why, (status, body) in refused.items():
            with self.subTest(why=why):
                self.assertEqual(status, 400)
                self.assertIn("<s:Value>ter:NotAuthorized</s:Value>", body)

    def test_device_clock_skew_decides_the_window(self):
        self.lab.control("POST", "/devices/cam/config", {"clockSkew": 3600})
        try:
            status, body = self.soap("cam", "device_service", "<tds:GetSystemDateAndTime/>", secure=False)
            hour = int(re.search(r"<tt:UTCDateTime>.*?<tt:Hour>(\d+)", body, re.S).group(1))
            self.assertEqual(hour, (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)).hour)
            self.assertEqual(self.soap("cam", "media_service", "<trt:GetProfiles/>")[0], 400)
            self.assertEqual(self.soap("cam", "media_service", "<trt:GetProfiles/>", offset=3600)[0], 200)
        finally:
            self.lab.control("POST", "/devices/cam/config", {"clockSkew": 0})

    def test_recorder_profiles_and_internal_stream_address(self):
        status, body = self.soap("nvr", "media_service", "<trt:GetProfiles/>")
        self.assertEqual(status, 200)
        sources = re.findall(r"<tt:SourceToken>([^<]*)", body)
        self.assertEqual(sources, [f"VideoSource_{i}" for i in (1, 2, 3, 4)] * 2)
        request = (
            "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport>"
            "<tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup>"
            "<trt:ProfileToken>Profile_3_sub</trt:ProfileToken></trt:GetStreamUri>"
        )
        status, body = self.soap("nvr", "media_service", request)
        self.assertIn(
            "<tt:Uri>rtsp://192.168.1.108:554/cam/realmonitor?channel=3&amp;subtype=1&amp;unicast=true&amp;proto=Onvif</tt:Uri>",
            body,
        )


BACKCHANNEL_CLIENT = r"""
import ctypes, sys, gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst, GLib
Gst.init(None)
gst = ctypes.CDLL("libgstreamer-1.0.so.0")
gst.gst_mini_object_ref.argtypes = [ctypes.c_void_p]
gst.gst_mini_object_ref.restype = ctypes.c_void_p
pipe = Gst.Pipeline()
src = Gst.ElementFactory.make("rtspsrc")
src.set_property("location", sys.argv[1])
src.set_property("protocols", "tcp")
src.set_property("user-id", "admin")
src.set_property("user-pw", sys.argv[2])
Gst.util_set_object_arg(src, "backchannel", "onvif")
pipe.add(src)
state = {"back": None, "audio": 0, "pushed": 0}

def select(src, idx, caps):
    s = caps.get_structure(0)
    if s.has_field("a-sendonly"):
        state["back"] = idx
    return s.get_string("media") == "audio"

def pad_added(src, pad):
    # Talk starts once the device's audio arrives, i.e. after PLAY.
    GLib.idle_add(lambda: gen.set_state(Gst.State.PLAYING) and False)
    sink = Gst.ElementFactory.make("fakesink")
    sink.set_property("signal-handoffs", True)
    sink.connect("handoff", lambda *a: state.__setitem__("audio", state["audio"] + 1))
    pipe.add(sink)
    sink.sync_state_with_parent()
    pad.link(sink.get_static_pad("sink"))

src.connect("select-stream", select)
src.connect("pad-added", pad_added)
gen = Gst.parse_launch("audiotestsrc is-live=true samplesperbuffer=160 num-buffers=50 ! audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay pt=8 ! appsink name=out emit-signals=true")

def new_sample(sink):
    sample = sink.emit("pull-sample")
    if state["back"] is not None:
        # The signal takes the sample over while PyGObject keeps its own reference.
        gst.gst_mini_object_ref(ctypes.c_void_p.from_address(id(sample) + 16).value)
        src.emit("push-backchannel-buffer", state["back"], sample)
        state["pushed"] += 1
    return Gst.FlowReturn.OK

gen.get_by_name("out").connect("new-sample", new_sample)
loop = GLib.MainLoop()

def on_message(bus, message):
    if message.type == Gst.MessageType.EOS:
        GLib.timeout_add(1000, loop.quit)
    elif message.type == Gst.MessageType.ERROR:
        loop.quit()

for element in (gen, pipe):
    bus = element.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
pipe.set_state(Gst.State.PLAYING)
GLib.timeout_add(20000, loop.quit)
loop.run()
print(state["audio"], state["pushed"])
gen.set_state(Gst.State.NULL)
pipe.set_state(Gst.State.NULL)
"""


class DoorStationRTSPTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab("vto=dahua-vto,http=off,fps=10,audio=pcmu,backchannel=pcma")

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop()

    def run_client(self, password):
        url = self.lab.dev("vto")["streams"]["1"]["sub"] + "&unicast=true&proto=Onvif"
        r = subprocess.run([PYTHON, "-c", BACKCHANNEL_CLIENT, url, password], capture_output=True, text=True, timeout=60)
        return [int(x) for x in r.stdout.split()] if r.stdout.strip() else None

    def test_back_channel_with_gstreamer_client(self):
        self.lab.control("POST", "/devices/vto/clear")
        audio, pushed = self.run_client("lab-pass-1")
        self.assertGreater(audio, 20)
        self.assertEqual(pushed, 50)
        # The device logs a packet once its jitter buffer lets it through.
        for _ in range(50):
            packets = self.lab.control("GET", "/devices/vto/backchannel")["packets"]
            if len(packets) >= 50:
                break
            time.sleep(0.1)
        self.assertEqual(len(packets), 50)
        self.assertEqual({p["payloadType"] for p in packets}, {8})
        seqs = [p["sequence"] for p in packets]
        self.assertEqual(seqs, [(seqs[0] + i) % 65536 for i in range(50)])
        self.assertEqual({p["payloadBytes"] for p in packets}, {160})
        log = self.lab.control("GET", "/devices/vto/rtsp")["requests"]
        describe = [r for r in log if r["method"] == "DESCRIBE" and r["status"] == 200]
        self.assertEqual(describe[0]["require"], "www.onvif.org/ver20/backchannel")
        self.assertEqual([r["transport"].split(";")[2] for r in log if r["method"] == "SETUP"], ["interleaved=0-1", "interleaved=2-3"])

    def test_wrong_password_gets_nothing(self):
        self.lab.control("POST", "/devices/vto/clear")
        result = self.run_client("wrong")
        self.assertIn(result, (None, [0, 0]))
        self.assertEqual(self.lab.control("GET", "/devices/vto/backchannel")["packets"], [])


def describe(url, require=None):
    """The status line, headers and body of one DESCRIBE, asked with `require` as Require."""
    host, _, rest = url[len("rtsp://"):].partition("/")
    address, _, port = host.rpartition(":")
    extra = f"Require: {require}\r\n" if require else ""
    with socket.create_connection((address, int(port)), timeout=10) as s:
        s.sendall(f"DESCRIBE {url} RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n{extra}\r\n".encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        head, _, body = reply.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
    return lines[0], headers, body.decode()


class CameraBackChannelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(
            "talk=onvif-camera,backchannel=pcmu,auth=none,http=off,fps=5",
            "plain=hikvision-camera,auth=none,http=off,fps=5",
        )

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop()

    def test_only_a_camera_given_a_back_channel_offers_one(self):
        tag = "www.onvif.org/ver20/backchannel"
        status, headers, _ = describe(self.lab.dev("plain")["streams"]["1"]["sub"], tag)
        self.assertEqual(status, "RTSP/1.0 551 Option not supported")
        self.assertEqual(headers["unsupported"], tag)
        url = self.lab.dev("talk")["streams"]["1"]["sub"]
        status, _, sdp = describe(url, tag)
        self.assertEqual(status, "RTSP/1.0 200 OK")
        audio = sdp[sdp.index("m=audio"):]
        self.assertIn("a=rtpmap:0 PCMU/8000", audio)
        self.assertIn("a=sendonly", audio)
        # Asked without the header, the same camera describes its video only.
        status, _, sdp = describe(url)
        self.assertEqual(status, "RTSP/1.0 200 OK")
        self.assertNotIn("sendonly", sdp)

    def test_a_door_station_cannot_do_without_one(self):
        r = subprocess.run([PYTHON, LAB, "--device", "v=dahua-vto,backchannel=none"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("a door station needs backchannel=pcma or backchannel=pcmu", r.stderr)


PROBE_CLIENT = r"""
import json, select, socket, struct, sys, time, uuid
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("198.51.100.1"))
s.bind(("198.51.100.1", 0))
wsd = ('<?xml version="1.0" encoding="UTF-8"?>\n<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" '
       'xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
       'xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><e:Header><w:MessageID>uuid:%s</w:MessageID>'
       '<w:To e:mustUnderstand="true">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>'
       '<w:Action e:mustUnderstand="true">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action></e:Header>'
       '<e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body></e:Envelope>') % uuid.uuid4()
body = b'{"method":"DHDiscover.search","params":{"mac":"","uni":1}}\n'
dhip = struct.pack("<I4sIIIIII", 32, b"DHIP", 0, 0, len(body), 0, len(body), 0) + body
sadp = ('<?xml version="1.0" encoding="utf-8"?><Probe><Uuid>%s</Uuid><Types>inquiry</Types></Probe>' % str(uuid.uuid4()).upper())
s.sendto(wsd.encode(), ("239.255.255.250", 3702))
s.sendto(dhip, ("239.255.255.251", 37810))
s.sendto(sadp.encode(), ("239.255.255.250", 37020))
s.sendto(wsd.encode(), ("198.51.100.12", 3702))
replies = []
end = time.time() + 2
while time.time() < end:
    if select.select([s], [], [], 0.2)[0]:
        data, source = s.recvfrom(65536)
        kind = "dhip" if data[4:8] == b"DHIP" else ("sadp" if b"<ProbeMatch>" in data[:200] else "wsd")
        replies.append([source[0], kind, data[32:].decode() if kind == "dhip" else data.decode()])
print(json.dumps({"replies": replies, "uuid": sadp.split("<Uuid>")[1].split("<")[0]}))
"""


@unittest.skipUnless(os.geteuid() == 0, "network namespaces need root")
class DiscoveryTest(unittest.TestCase):
    def setUp(self):
        self.name = f"t{os.getpid() % 100000}"
        netns = os.path.join(HERE, "netns.py")
        subprocess.run([PYTHON, netns, "create", "--name", self.name], check=True, capture_output=True, timeout=30)
        self.addCleanup(subprocess.run, [PYTHON, netns, "delete", self.name], capture_output=True, timeout=30)
        self.serve = subprocess.Popen([PYTHON, netns, "serve", self.name, "--max-seconds", "60"], stdout=subprocess.PIPE)
        self.addCleanup(self.serve.stdout.close)
        self.addCleanup(self.serve.wait, 10)
        self.addCleanup(self.serve.terminate)
        self.ready = json.loads(self.serve.stdout.readline())

    def test_replies_come_from_real_templates_inside_the_namespace(self):
        netns = os.path.join(HERE, "netns.py")
        r = subprocess.run([PYTHON, netns, "run", self.name, "--", PYTHON, "-c", PROBE_CLIENT],
                           capture_output=True, text=True, timeout=30)
        result = json.loads(r.stdout)
        got = sorted((address, kind) for address, kind, _ in result["replies"])
        self.assertEqual(got, sorted([
            ("198.51.100.10", "dhip"), ("198.51.100.13", "dhip"),
            ("198.51.100.10", "wsd"), ("198.51.100.11", "wsd"), ("198.51.100.12", "wsd"),
            ("198.51.100.12", "wsd"), ("198.51.100.11", "sadp"),
        ]))
        texts = {(a, k): t for a, k, t in result["replies"]}
        nvr = json.loads(texts[("198.51.100.10", "dhip")])["params"]["deviceInfo"]
        self.assertEqual((nvr["DeviceClass"], nvr["RemoteVideoInputChannels"], nvr["IPv4Address"]["IPAddress"]),
                         ("NVR", 8, "198.51.100.10"))
        self.assertIn(f"<Uuid>{result['uuid']}</Uuid>", texts[("198.51.100.11", "sadp")])
        self.assertIn("<wsdd:XAddrs>http://198.51.100.12:80/onvif/device_service</wsdd:XAddrs>",
                      texts[("198.51.100.12", "wsd")])

    def test_responders_refuse_outside_the_namespace(self):
        r = subprocess.run([PYTHON, os.path.join(HERE, "discovery.py"), "--netns", self.name],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn("refusing to run", r.stderr)


def stream_audio(url, seconds=2, timeout=30):
    """(codec, sample rate, tone in Hz) of a stream's first audio track, or None.

    The tone is counted from rising zero crossings of the last second only: an AAC encoder's
    first frames are priming silence.
    """
    r = subprocess.run(
        ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "a:0",
         "-show_entries", "stream=codec_name,sample_rate", "-of", "json", url],
        capture_output=True, timeout=timeout, text=True,
    )
    if r.returncode != 0 or not json.loads(r.stdout).get("streams"):
        return None
    s = json.loads(r.stdout)["streams"][0]
    rate = 8000
    pcm = subprocess.run(
        ["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-map", "0:a:0",
         "-t", str(seconds), "-f", "s16le", "-ac", "1", "-ar", str(rate), "-"],
        capture_output=True, timeout=timeout,
    ).stdout
    samples = [int.from_bytes(pcm[i:i + 2], "little", signed=True) for i in range(0, len(pcm) - 1, 2)]
    last = samples[-rate:]
    if len(last) < rate:
        return None
    crossings = sum(1 for a, b in zip(last, last[1:]) if a < 0 <= b)
    return s["codec_name"], int(s["sample_rate"]), crossings


class CameraAudioTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(
            "aac=hikvision-camera,audio=aac,tone=1000,fps=5,http=off",
            "alaw=dahua-camera,audio=pcma,tone=600,fps=5,http=off",
            "mute=reolink-camera,fps=5,http=off",
        )

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop()

    def test_each_camera_sends_its_own_tone_in_its_format(self):
        for name, codec, rate, tone in (("aac", "aac", 16000, 1000), ("alaw", "pcm_alaw", 8000, 600)):
            with self.subTest(name):
                got = stream_audio(with_credentials(self.lab.dev(name)["streams"]["1"]["sub"]))
                self.assertIsNotNone(got)
                self.assertEqual(got[:2], (codec, rate))
                self.assertAlmostEqual(got[2], tone, delta=tone * 0.03)

    def test_cameras_have_no_audio_unless_asked(self):
        self.assertIsNone(stream_audio(with_credentials(self.lab.dev("mute")["streams"]["1"]["sub"])))

    def test_tone_out_of_range_is_refused(self):
        r = subprocess.run([PYTHON, LAB, "--device", "c=reolink-camera,audio=pcma,tone=20"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("tone 20 is out of range", r.stderr)


class LifecycleTest(unittest.TestCase):
    def test_lab_ends_when_its_stdin_closes(self):
        lab = Lab("cam=reolink-camera,http=off")
        pid = lab.info["pid"]
        lab.proc.stdin.close()
        lab.proc.wait(timeout=10)
        lab.proc.stdout.close()
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
