#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The capture against its limits, at three sizes, on each number of cores asked (taskset onto the
# first N). Prints a Markdown table for each kind of capture:
#   mp4:  size and span, cores, capture, encoder alone, renderer alone, pipeline alone, the
#         capture's CPU time over the cores, both alone side by side, ratio, ratio to side by side;
#   PNG:  size and span, cores, capture, writers alone, renderer alone, CPU over cores, side by
#         side, ratio, ratio to side by side.
# - encoder alone: the same ffmpeg arguments on the very frames and samples the capture piped,
#   kept in files (its mp4 is the capture's, byte for byte);
# - renderer alone: the same frames drawn, each finished, with no read-back (bench_capture_parts);
# - pipeline alone: drawing, read-back and conversion into an "ffmpeg" that only takes the bytes;
# - writers alone: the PNG frames the capture wrote, decoded beforehand and written again from
#   memory by as many threads;
# - CPU over cores: the capture's user and system time (its children's too) over the cores, the
#   least it could take on them doing the work it does, however well its parts overlapped;
# - side by side: the encoder (or writers) alone and the renderer alone started together, each
#   on its own, nothing handed from one to the other: what a capture whose parts overlapped
#   perfectly would take on these cores, where the parts still slow each other by sharing them
#   (the writers at nice 10 there, as in the capture);
# - ratio: the capture over the slower of the encoder (or writers) and the renderer alone, then
#   the capture over the two side by side.
# Each part alone runs under the same cores and takes the same share of them as in the capture.
# Usage: scripts/capture-table.sh PLOVIKA DATA_DIR [ROUNDS]
#   CORES="2 4 8 16" chooses the core counts (default: 2, 4, 8 and all, those the machine has);
#   KINDS="mp4 png" chooses the tables (default both); BENCH names bench_capture_parts (default:
#   beside PLOVIKA in bench/).
set -euo pipefail
plovika=$(realpath "$1")
data=$(realpath "$2")
rounds=${3:-3}
parts=${BENCH:-$(dirname "$plovika")/bench/bench_capture_parts}
all=$(nproc)
if [ -z "${CORES:-}" ]; then
    CORES=""
    for n in 2 4 8; do [ "$n" -lt "$all" ] && CORES="$CORES $n"; done
    CORES="$CORES $all"
fi
kinds=${KINDS:-mp4 png}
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

# shellcheck source=scripts/seconds.sh
. "$(dirname "$0")/seconds.sh"
cpu_over() { # cores command...: wall seconds, then user and system seconds over the cores
    local cores=$1 times
    shift
    times=$({
        TIMEFORMAT='%R %U %S'
        time "$@" >/dev/null 2>&1
    } 2>&1)
    awk -v n="$cores" '{ printf "%.3f %.3f\n", $1, ($2 + $3) / n }' <<<"$times"
}
row() { # label cores capture limit1 limit2 [more...] side: the ratios over the slower limit and side by side
    local label=$1 cores=$2 c=$3 l1=$4 l2=$5 side=${!#}
    shift 5
    printf '| %s | %s | %.1f s | %.1f s | %.1f s |' "$label" "$cores" "$c" "$l1" "$l2"
    for extra in "$@"; do printf ' %.1f s |' "$extra"; done
    awk -v c="$c" -v a="$l1" -v b="$l2" -v s="$side" \
        'BEGIN { printf " %.2f | %.2f |\n", c / (a > b ? a : b), c / s }'
}
both() { # two commands, each one word: both at once, until both have ended
    "$1" &
    "$2"
    wait
}
together() { seconds both "$@"; } # wall seconds of both

for kind in $kinds; do
    if [ "$kind" = png ]; then
        echo "| size, span | cores | capture to a PNG folder | writers alone | renderer alone | capture's CPU ÷ cores | side by side | capture ÷ slower limit | capture ÷ side by side |"
        echo "|---|---|---|---|---|---|---|---|---|"
    else
        echo "| size, span | cores | capture mp4 | encoder alone | renderer alone | pipeline alone | capture's CPU ÷ cores | side by side | capture ÷ slower limit | capture ÷ side by side |"
        echo "|---|---|---|---|---|---|---|---|---|---|"
    fi
    for cores in $CORES; do
        on=(taskset -c "0-$((cores - 1))")
        for case in "640x480 20" "1920x1080 10" "3840x2160 5"; do
            read -r size span <<<"$case"
            w=${size%x*} h=${size#*x}
            capture=() alone=() renderer=() pipeline=() work=() side=()
            share=()
            [ "$kind" = png ] && share=(--folder)
            render() { "${on[@]}" "$parts" render --size "$size" --to "$span" "${share[@]}" "$data"; }
            for _ in $(seq "$rounds"); do
                renderer+=("$(render)")
                if [ "$kind" = png ]; then
                    rm -rf "$tmp/frames.d"
                    read -r wall cpu < <(cpu_over "$cores" "${on[@]}" "$plovika" --data "$data" --capture "$tmp/frames.d/" --size "$size" --to "$span")
                    capture+=("$wall") work+=("$cpu")
                    "$parts" unpack "$tmp/frames.d" "$tmp/frames.raw"
                    write() { "${on[@]}" "$parts" writers "$tmp/frames.raw"; }
                    alone+=("$(write)")
                    # Beside the drawing, at the capture's nice 10 for its writers.
                    write_aside() { nice -n 10 "${on[@]}" "$parts" writers "$tmp/frames.raw"; }
                    side+=("$(together write_aside render)")
                    rm -f "$tmp/frames.raw"
                    continue
                fi
                read -r wall cpu < <(cpu_over "$cores" "${on[@]}" "$plovika" --data "$data" --capture "$tmp/c.mp4" --size "$size" --to "$span")
                capture+=("$wall") work+=("$cpu")
                # Under the same cores: the share of them sets the encoder's threads, and x264's
                # bytes depend on its thread count.
                PATH="$tmp/tee:$PATH" "${on[@]}" "$plovika" --data "$data" --capture "$tmp/t.mp4" --size "$size" --to "$span" >/dev/null 2>&1
                mapfile -t args <"$tmp/args"
                args=("${args[@]/pipe:5/$tmp/progress}")
                encode() { "${on[@]}" bash -c 'exec 3<"$1" 4<"$2"; shift 2; exec ffmpeg "$@"' _ "$tmp/frames" "$tmp/sound" "${args[@]}"; }
                alone+=("$(seconds encode)")
                cmp -s "$tmp/c.mp4" "$tmp/t.mp4" || echo "note: the encoder alone made other bytes at $size" >&2
                side+=("$(together encode render)")
                rm -f "$tmp/frames" "$tmp/sound"
                pipeline+=("$(BYTES=$((w * h * 3 / 2)) PATH="$tmp/null:$PATH" seconds "${on[@]}" "$plovika" --data "$data" --capture "$tmp/n.mp4" --size "$size" --to "$span")")
            done
            c=$(printf '%s\n' "${capture[@]}" | median)
            a=$(printf '%s\n' "${alone[@]}" | median)
            r=$(printf '%s\n' "${renderer[@]}" | median)
            u=$(printf '%s\n' "${work[@]}" | median)
            b=$(printf '%s\n' "${side[@]}" | median)
            if [ "$kind" = png ]; then
                row "$size, $span s" "$cores" "$c" "$a" "$r" "$u" "$b"
            else
                row "$size, $span s" "$cores" "$c" "$a" "$r" "$(printf '%s\n' "${pipeline[@]}" | median)" "$u" "$b"
            fi
        done
    done
    rm -rf "$tmp/frames.d"
    echo
done
