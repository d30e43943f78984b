#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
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

# Each frame of the gallery: its name, the timeline section it shows (by its key in the program's
# own table) and how far into that section, in milliseconds. The file is LABEL-NAME.png, the
# label being the section's number ("1", "2", "3a", ...), so a moved cut moves the frames with it.
frames=(
    "grid-fading-in fade-in 3000"
    "grid fade-in 7000"
    "banner-arriving banner 9000"
    "banner banner 13500"
    "flashing-grid flash-grid 2000"
    "picture flash-picture 13000"
    "final-picture final 2000"
    "final-banner final-banner 2000"
)
table=$build/tools/timeline_table

if [ ! -x "$plovika" ]; then
    echo "no program at $plovika: build first (./play.sh or scripts/build.sh)" >&2
    exit 1
fi
if [ ! -x "$table" ]; then
    echo "no timeline table at $table: build first (./play.sh or scripts/build.sh)" >&2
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
    read -r shot key offset <<<"$f"
    row=$("$table" | awk -v k="$key" '$1 == "section" && $2 == k')
    if [ -z "$row" ]; then
        echo "gallery: the timeline has no section $key (frame $shot)" >&2
        exit 1
    fi
    read -r _ _ label after until <<<"$row"
    ms=$((after + offset))
    if [ "$until" -ge 0 ] && [ "$ms" -gt "$until" ]; then
        echo "gallery: $shot at $offset ms into $key falls after its end at $until ms" >&2
        exit 1
    fi
    name=$label-$shot
    # The span up to one millisecond later holds that frame alone.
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
