#!/usr/bin/env bash
# Completes command lines with the bash completion script, in a bash that has sourced it and
# has a scratch home with a device list as the program writes it: the options first, then the
# saved devices' addresses for the diagnostics that take one.
# Usage: bash-completion.sh <completion script>
set -euo pipefail
script="$(realpath "$1")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "bash-completion: $*" >&2; exit 1; }

# As DeviceStore writes it (two-space indent, one key to a line). The second device shares the
# first one's host; the third's name mimics a host line; the last holds shell syntax.
device() {
    cat <<EOF
  {
    "id": "$1",
    "name": "$2",
    "brand": "dahua",
    "host": "$3",
    "rtspPort": 554,
    "httpPort": 80,
    "username": "admin",
    "channelCount": 1,
    "customPath": "",
    "onvifMain": [],
    "onvifSub": [],
    "serial": "",
    "channelNames": [
      "Porch"
    ],
    "isDoorStation": false
  }
EOF
}
write_list() {
    mkdir -p "$1/Kestrin"
    {
        echo "["
        device d1 "Recorder" 192.168.1.108
        echo ","
        device d2 "Recorder again" 192.168.1.108
        echo ","
        device d3 'Gate \"host\": \"10.9.9.9\"' 192.168.1.64
        echo ","
        device d4 "Garage" "fe80::1"
        echo ","
        device d5 "Shed" 'cam$(touch '"$work"'/expanded)'
        echo "]"
    } >"$1/Kestrin/devices.json"
}
write_list "$work/home/.local/share"
mkdir -p "$work/other/Kestrin"
printf '[\n  {\n    "host": "10.0.0.5"\n  }\n]\n' >"$work/other/Kestrin/devices.json"

# Runs the completion of a line whose cursor is at its end, in a fresh bash, with the
# variables bash sets for a completion function, and prints the replies sorted. With "words",
# only COMP_WORDS and COMP_CWORD are set, as some callers do.
complete_line() {
    local how="$1" line="$2" data="$3"
    local environment=(HOME="$work/home" PATH="$PATH")
    [ "$data" = unset ] || environment+=(XDG_DATA_HOME="$data")
    # From the scratch folder, so that a relative XDG_DATA_HOME, if followed, would find a list.
    (cd "$work" && env -i "${environment[@]}" bash --norc --noprofile -c '
            set -u
            source "$1"
            how="$2" line="$3"
            read -ra COMP_WORDS <<<"$line"
            [[ $line == *" " ]] && COMP_WORDS+=("")
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            if [ "$how" = line ]; then COMP_LINE="$line" COMP_POINT=${#line}; fi
            _kestrin kestrin "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
            printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$script" "$how" "$line")
}

all_options="--background --discover --help --http --intercom --onvif --probe --recordings"
all_options+=" --version"
saved="192.168.1.108 192.168.1.64 cam\$(touch $work/expanded) fe80::1"
# name | line | expected replies (space-separated, sorted) | XDG_DATA_HOME ("unset" for none)
cases=(
    "every option|kestrin |$all_options|unset"
    "an option's start|kestrin --re|--recordings|unset"
    "options only first|kestrin --background --|-|unset"
    "intercom: every saved host once|kestrin --intercom |$saved|unset"
    "recordings: hosts by prefix|kestrin --recordings 192.168.1.1|192.168.1.108|unset"
    "http: the host, not the path|kestrin --http 192.168.1.108 /|-|unset"
    "onvif needs no saved device|kestrin --onvif |-|unset"
    "IPv6 host after a colon|kestrin --intercom fe80::|1|unset"
    "XDG_DATA_HOME is followed|kestrin --http |10.0.0.5|$work/other"
    "a relative XDG_DATA_HOME is not|kestrin --http |$saved|other"
    "no device list|kestrin --intercom |-|$work/nowhere"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name line expected data <<<"$row"
    [ "$expected" = - ] && expected=""
    hows=(line)
    # COMP_WORDS alone cannot carry an IPv6 address the way bash splits it.
    [[ $line == *:* ]] || hows+=(words)
    for how in "${hows[@]}"; do
        got="$(complete_line "$how" "$line" "$data" 2>"$work/stderr")" ||
            fail "$name ($how): the completion failed: $(cat "$work/stderr")"
        [ ! -s "$work/stderr" ] ||
            fail "$name ($how): it wrote to the error stream: $(cat "$work/stderr")"
        got="$(tr '\n' ' ' <<<"$got" | sed 's/ *$//')"
        [ "$got" = "$expected" ] || fail "$name ($how): “$line” completed to “$got”, not “$expected”"
    done
done
[ ! -e "$work/expanded" ] || fail "a saved host was run as shell code"
echo "bash-completion: ${#cases[@]} command lines complete as expected"
