#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures how long a change saved in tools/make_pictures.cpp takes to show in a running
# preview (scripts/preview.sh): on a private Xvfb, paused on the closing card, the card's sky is
# changed and saved, and the window is looked at until it shows the change; then the file is put
# back (also on any exit) and the original picture awaited, RUNS times.
# Usage: scripts/preview-latency.sh [BUILD_DIR] [RUNS]   (default build/ and 5)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
runs=${2:-5}
src=tools/make_pictures.cpp
work=$(mktemp -d /tmp/plovika-latency-XXXXXX)
cp "$src" "$work/original.cpp"
display=:$((200 + RANDOM % 300))
pids=()
cleanup() {
    cmp -s "$work/original.cpp" "$src" || cp "$work/original.cpp" "$src"
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
openbox >/dev/null 2>&1 &
pids+=($!)
scripts/preview.sh "$dir" --mute >"$work/preview.log" 2>&1 &
pids+=($!)
window=
for _ in $(seq 600); do
    window=$(xdotool search --classname plovika 2>/dev/null | head -1 || true)
    [ -n "$window" ] && break
    sleep 0.2
done
[ -n "$window" ] || { cat "$work/preview.log" >&2; exit 1; }
sleep 1
xdotool windowfocus --sync "$window" key space Home Up Up Up Up Up Up Right
until xprop -id "$window" WM_NAME | grep -q '61.0 s, section .* (paused)'; do sleep 0.1; done
look() { xwd -silent -id "$window" | md5sum; }
# Waits as long as the window's look compares with $2 as $1 says (= or !=).
wait_for() {
    while [ "$(look)" "$1" "$2" ]; do sleep 0.02; done
}
original=$(look)
for run in $(seq "$runs"); do
    sed 's/return mix(c, night, smoothstep(0.55, 0.15, y) \* 0.55);/return mix(c, night, 0.9);/' \
        "$work/original.cpp" >"$work/changed.cpp"
    cmp -s "$work/original.cpp" "$work/changed.cpp" && { echo "the change no longer applies" >&2; exit 1; }
    start=$(date +%s.%N)
    cp "$work/changed.cpp" "$src"
    wait_for = "$original"
    end=$(date +%s.%N)
    echo "run $run: $(echo "$end - $start" | bc) s from the save to the look"
    cp "$work/original.cpp" "$src"
    wait_for != "$original"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
