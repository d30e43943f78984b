#!/usr/bin/env bash
# Sets up everything and plays the demo: fullscreen on your X display (F12 for a window, Escape
# to quit). Without a display it plays on a virtual screen and saves the last frame.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh play
# Only what playing needs, without the tests (so GoogleTest is not needed), and quietly: the
# build's output is shown only when it fails.
log=$(mktemp)
echo "Building the demo in build/ ..."
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF &&
    cmake --build build -j"$(nproc)" --target plovika demo_assets; } >"$log" 2>&1; then
    grep -v -E '^\[ *[0-9]+%\] (Built target|Building|Linking)' "$log" >&2
    rm -f "$log"
    echo "The build failed." >&2
    exit 1
fi
rm -f "$log"
cd build/demo
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    exec ../plovika
fi
if ! command -v xdpyinfo >/dev/null 2>&1 && [ -n "${DISPLAY:-}" ]; then
    exec ../plovika
fi
echo "No X display: playing on a virtual screen for 70 seconds."
exec 3>&1
fd=$(mktemp)
Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp 4>"$fd" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -f "$fd"' EXIT
for _ in $(seq 100); do [ -s "$fd" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$fd")"
# The demo ends by signalling its whole process group, so it gets a group of its own.
setsid ../plovika &
demo=$!
sleep 70
xwd -root -silent | convert xwd:- ../last-frame.png
xdotool key Escape
wait "$demo" || true
echo "The last frame is in build/last-frame.png."
