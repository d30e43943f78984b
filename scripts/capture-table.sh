#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The capture against its limits: for each size, the mp4 capture's wall time, the encoder alone
# (the same ffmpeg arguments on the very frames and samples the capture piped, kept in files),
# and the pipeline without the encoder (drawing, read-back and conversion into an encoder that
# only takes the bytes), on two cores and on all of them. Prints Markdown rows.
# Usage: scripts/capture-table.sh PLOVIKA DATA_DIR [ROUNDS]   (scratch in a private folder)
set -euo pipefail
plovika=$(realpath "$1")
data=$(realpath "$2")
rounds=${3:-3}
tmp=$(mktemp -d /tmp/plovika-capture-table-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tee" "$tmp/null"
# An "ffmpeg" that keeps what it is given and its arguments, then runs the real one on the files.
real=$(command -v ffmpeg)
cat >"$tmp/tee/ffmpeg" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$@" >"$tmp/args"
cat <&3 >"$tmp/frames" & cat <&4 >"$tmp/sound"
wait
exec 3<"$tmp/frames" 4<"$tmp/sound"
exec "$real" "\$@"
SCRIPT
# An "ffmpeg" that takes every byte and says it encoded every frame.
cat >"$tmp/null/ffmpeg" <<'SCRIPT'
#!/bin/sh
cat <&4 >/dev/null &
frames=$(cat <&3 | wc -c)
wait
echo "frame=$((frames / BYTES))" >&5
echo "progress=end" >&5
SCRIPT
chmod +x "$tmp/tee/ffmpeg" "$tmp/null/ffmpeg"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
seconds() { # command...: wall seconds
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}
all=$(nproc)
for cores in 2 "$all"; do
    cpus="0-$((cores - 1))"
    for case in "640x480 20" "1920x1080 10" "3840x2160 5"; do
        read -r size span <<<"$case"
        w=${size%x*} h=${size#*x}
        capture=() encoder=() pipeline=()
        for _ in $(seq "$rounds"); do
            capture+=("$(seconds taskset -c "$cpus" "$plovika" --data "$data" --capture "$tmp/c.mp4" --size "$size" --to "$span")")
            # Under the same cores: the share of them sets the encoder's threads, and x264's
            # bytes depend on its thread count.
            PATH="$tmp/tee:$PATH" taskset -c "$cpus" "$plovika" --data "$data" --capture "$tmp/t.mp4" --size "$size" --to "$span" >/dev/null 2>&1
            mapfile -t args <"$tmp/args"
            args=("${args[@]/pipe:5/$tmp/progress}")
            encoder+=("$(seconds taskset -c "$cpus" bash -c 'exec 3<"$1" 4<"$2"; shift 2; exec ffmpeg "$@"' _ "$tmp/frames" "$tmp/sound" "${args[@]}")")
            cmp -s "$tmp/c.mp4" "$tmp/t.mp4" || echo "note: the encoder alone made other bytes at $size" >&2
            pipeline+=("$(BYTES=$((w * h * 3 / 2)) PATH="$tmp/null:$PATH" seconds taskset -c "$cpus" "$plovika" --data "$data" --capture "$tmp/n.mp4" --size "$size" --to "$span")")
        done
        c=$(printf '%s\n' "${capture[@]}" | median)
        e=$(printf '%s\n' "${encoder[@]}" | median)
        p=$(printf '%s\n' "${pipeline[@]}" | median)
        awk -v s="$size, $span s" -v n="$cores" -v c="$c" -v e="$e" -v p="$p" \
            'BEGIN { printf "| %s | %s | %.1f s | %.1f s | %.1f s | %.2f |\n", s, n, c, e, p, c / (e > p ? e : p) }'

    done
done
