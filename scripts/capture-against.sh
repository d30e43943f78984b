#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two builds' captures side by side: the wall time of an mp4 and of a PNG-folder capture at
# 640x480 (20 s), 1920x1080 (10 s) and 3840x2160 (5 s) on each number of cores asked (taskset
# onto the first N), the older build first each time. Prints Markdown rows:
#   | size, span | cores | mp4, OLD | mp4, NEW | folder, OLD | folder, NEW |
# Usage: scripts/capture-against.sh OLD_PLOVIKA NEW_PLOVIKA DATA_DIR   (CORES="1 2 8 16" default)
set -euo pipefail
old=$(realpath "$1")
new=$(realpath "$2")
data=$(realpath "$3")
tmp=$(mktemp -d /tmp/plovika-capture-against-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
# shellcheck source=scripts/seconds.sh
. "$(dirname "$0")/seconds.sh"
all=$(nproc)
for cores in ${CORES:-1 2 8 $all}; do
    [ "$cores" -le "$all" ] || continue
    on=(taskset -c "0-$((cores - 1))")
    for case in "640x480 20" "1920x1080 10" "3840x2160 5"; do
        read -r size span <<<"$case"
        # 4K on one core takes minutes and says nothing the other rows do not.
        [ "$cores" = 1 ] && [ "$size" = 3840x2160 ] && continue
        row=("$size, $span s" "$cores")
        for out in out.mp4 frames/; do
            for exe in "$old" "$new"; do
                rm -rf "$tmp/frames" "$tmp/out.mp4"
                row+=("$(printf '%.1f s' "$(seconds "${on[@]}" "$exe" --data "$data" --capture "$tmp/$out" --size "$size" --to "$span")")")
            done
        done
        printf '| %s | %s | %s | %s | %s | %s |\n' "${row[@]}"
    done
done
