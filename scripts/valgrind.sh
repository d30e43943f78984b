#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A valgrind memcheck run of the real program (both processes) on a private Xvfb: it plays for
# SECONDS (default 20), then Escape ends it. Prints each process's error and leak summary, and
# every error or definite leak whose stack passes through the project's own sources.
# Usage: scripts/valgrind.sh [BUILD_DIR] [SECONDS]   (after scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
seconds=${2:-20}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
tmp=$(mktemp -d)
xvfb=
cleanup() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$tmp/display")"
cd "$build/demo"
setsid valgrind --leak-check=full --show-leak-kinds=definite --num-callers=40 \
    --log-file="$tmp/vg.%p.log" ../plovika --mute >"$tmp/out" 2>"$tmp/err" &
demo=$!
sleep "$seconds"
xdotool key Escape
wait "$demo" || true
status=0
for log in "$tmp"/vg.*.log; do
    pid=${log##*/vg.}
    pid=${pid%.log}
    echo "process $pid:"
    grep -E "ERROR SUMMARY|definitely lost:" "$log" | sed 's/^==[0-9]*== */  /'
    # An error record runs to the next blank line. It is the project's when the first frame
    # outside valgrind's own allocator (where the bad access happened, or who allocated the lost
    # block) is in the project's sources; the GL driver's and the libraries' own are not.
    own=$(awk '
        /^==[0-9]+== $/ { if (mine) print rec; rec = ""; first = ""; mine = 0; next }
        { rec = rec "\n" $0 }
        first == "" && /(at|by) 0x/ && !/vgpreload/ {
            first = $0
            if ((/Invalid|uninitialised|definitely lost|Mismatched|overlap/ || rec ~ /Invalid|uninitialised|definitely lost|Mismatched|overlap/) && $0 ~ /\((main|xlib|vorbis|png_load|loleffekter|objectslol|options|datadir|capture|mode_restore|resample|sound[a-z_]*)\.cpp:/)
                mine = 1
        }' "$log")
    if [ -n "$own" ]; then
        echo "  in the project's code:$own"
        status=1
    else
        echo "  no error or definite leak in the project's code"
    fi
done
exit $status
