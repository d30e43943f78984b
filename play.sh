#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up everything and plays the demo: fullscreen on your X display (F12 for a window, Escape
# to quit). Arguments go on to the program: ./play.sh --no-flash, ./play.sh --windowed.
# Without any display it records the demo into build/plovika.mp4 instead.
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
if [ -n "${DISPLAY:-}" ]; then
    # A display that is named but does not answer is a mistake to report, not a reason to record.
    if command -v xdpyinfo >/dev/null 2>&1 && ! xdpyinfo >/dev/null 2>&1; then
        echo "play.sh: the X display $DISPLAY does not answer (unset DISPLAY to record instead)" >&2
        exit 1
    fi
    exec ../plovika "$@"
fi
# Asked for something other than the demo on the screen: no recording is made of it.
for arg in "$@"; do
    case "$arg" in
    --help | --version | --capture | --capture=*) exec ../plovika "$@" ;;
    esac
done
# No display at all: the demo is recorded instead, offline and faster than it plays.
echo "No X display: recording the demo to build/plovika.mp4 instead."
../plovika --capture ../plovika.mp4 "$@" >/dev/null
echo "The demo is in $(cd .. && pwd)/plovika.mp4."
