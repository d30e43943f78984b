#!/usr/bin/env bash
# Renders the README's gallery: frames of each part of the timeline, as a 60 fps run shows them,
# into docs/gallery/ through the capture tool on a private Xvfb; then the tune's picture into
# docs/tune.png when tools/tune-picture.sh is there.
# Usage: scripts/gallery.sh [BUILD_DIR]   (default build/, after scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
capture=$build/tools/capture
demo=$build/demo
out=$root/docs/gallery

# Name and time in milliseconds of each frame of the gallery.
frames=(
    "1-grid-fading-in 3000"
    "1-grid 7000"
    "2-banner-arriving 17500"
    "2-banner 22000"
    "3a-flashing-grid 30000"
    "3b-picture 45000"
    "4-final-picture 62000"
    "4-final-banner 66000"
)

if [ ! -x "$capture" ]; then
    echo "no capture tool at $capture: build first (scripts/build.sh)" >&2
    exit 1
fi
if [ ! -d "$demo/pictures" ]; then
    echo "no pictures in $demo/pictures: build first (scripts/build.sh)" >&2
    exit 1
fi

tmp=$(mktemp -d)
xvfb_pid=
cleanup() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number once it takes connections.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$tmp/display" ] && break
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
        cat "$tmp/xvfb.log" >&2
        echo "Xvfb did not start" >&2
        exit 1
    fi
    sleep 0.1
done
if [ ! -s "$tmp/display" ]; then
    echo "Xvfb did not come up" >&2
    exit 1
fi
display=:$(head -n1 "$tmp/display")

times=()
for f in "${frames[@]}"; do
    times+=("${f#* }")
done
(cd "$demo" && DISPLAY=$display "$capture" "$tmp" "${times[@]}" >/dev/null)

mkdir -p "$out"
for f in "${frames[@]}"; do
    name=${f% *}
    ms=${f#* }
    mv "$tmp/$(printf 'frame_%06d.png' "$ms")" "$out/$name.png"
    echo "$out/$name.png"
done

if [ -f tools/tune-picture.sh ]; then
    sh tools/tune-picture.sh "$demo/yo.ogg" "$root/docs/tune.png"
    echo "$root/docs/tune.png"
fi
