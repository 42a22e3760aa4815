#!/usr/bin/env bash
# Writes the seed corpus of the FrameAssembler fuzz target: a few tiny real streams from
# x264/x265 through GStreamer's RTP payloaders, each turned into the target's input layout
# (flag byte, optional format parameters, RFC 4571-framed packets).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/fuzz/corpus/FrameAssembler"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

encode() { # name codec aggregate mtu frames
    local name="$1" codec="$2" aggregate="$3" mtu="$4" frames="$5" enc pay
    if [ "$codec" = h265 ]; then
        enc="x265enc speed-preset=ultrafast tune=zerolatency key-int-max=4 option-string=bframes=0:aud=1 ! video/x-h265,stream-format=byte-stream,alignment=au"
        pay="rtph265pay"
    else
        enc="x264enc speed-preset=ultrafast tune=zerolatency bframes=0 key-int-max=4 ! video/x-h264,stream-format=byte-stream,alignment=au"
        pay="rtph264pay"
    fi
    gst-launch-1.0 -q videotestsrc num-buffers="$frames" pattern=ball \
        ! video/x-raw,format=I420,width=64,height=48,framerate=25/1 ! $enc \
        ! $pay config-interval=-1 mtu="$mtu" aggregate-mode="$aggregate" seqnum-offset=65530 \
        ! rtpstreampay ! filesink location="$work/$name.rtp"
}

seed() { # source name flags [fmtp]
    python3 - "$work/$1.rtp" "$out/$2" "$3" "${4:-}" <<'PY'
import struct, sys
packets, target, flags, fmtp = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
data = bytes([flags])
if flags & 2:
    data += struct.pack('>H', len(fmtp)) + fmtp.encode()
data += open(packets, 'rb').read()
open(target, 'wb').write(data)
PY
}

encode h264_stap h264 zero-latency 120 6
encode h264_single h264 none 400 6
encode h265_ap h265 zero-latency 120 6
encode h265_single h265 none 400 6
seed h264_stap h264_stap 0
seed h264_single h264_single 0
seed h265_ap h265_ap 1
seed h265_single h265_single 1
seed h264_stap h264_stap_nodecode 4
# A camera's SDP sets (Hikvision, Anjvision fixtures) that the stream's in-band sets replace.
seed h264_single h264_single_fmtp 2 "packetization-mode=1;sprop-parameter-sets=Z00AKZpkA8ARPyzUBAQFAAADA+gAAOpgBA==,aO48gA=="
seed h265_single h265_single_fmtp 3 "sprop-vps=QAEMAf//AUAAAAMAAAMAAAMAAAMAmawJ;sprop-sps=QgEBAUAAAAMAAAMAAAMAAAMAmaACgIAsH+Wu5Gwa5VE1BQYFAIA=;sprop-pps=RAHAc8BBgwk="
ls -l "$out"
