#!/usr/bin/env bash
# Renders the README's gallery: frames of each part of the timeline, as a 60 fps run shows them,
# into docs/gallery/ through the program's own offline capture (no display needed); then the
# tune's picture into docs/tune.png when tools/tune-picture.sh is there.
# Usage: scripts/gallery.sh [BUILD_DIR]   (default build/, after ./play.sh or scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
plovika=$build/plovika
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

if [ ! -x "$plovika" ]; then
    echo "no program at $plovika: build first (./play.sh or scripts/build.sh)" >&2
    exit 1
fi
if [ ! -d "$demo/pictures" ]; then
    echo "no pictures in $demo/pictures: build first (./play.sh or scripts/build.sh)" >&2
    exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir -p "$out"
for f in "${frames[@]}"; do
    name=${f% *}
    ms=${f#* }
    # Each time is a frame time at 60 fps; the span up to one millisecond later holds that frame
    # alone, drawn after every frame before it.
    from=$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))
    to=$(printf '%d.%03d' $(((ms + 1) / 1000)) $(((ms + 1) % 1000)))
    "$plovika" --data "$demo" --capture "$tmp/$name" --fps 60 --from "$from" --to "$to" \
        >/dev/null 2>"$tmp/log" || {
        cat "$tmp/log" >&2
        exit 1
    }
    mv "$tmp/$name/frame_000000.png" "$out/$name.png"
    echo "$out/$name.png"
done

if [ -f tools/tune-picture.sh ]; then
    sh tools/tune-picture.sh "$demo/yo.ogg" "$root/docs/tune.png"
    echo "$root/docs/tune.png"
fi
