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
#   KINDS="mp4 png pieces" chooses the tables (default mp4 and png); BENCH names
#   bench_capture_parts (default: beside PLOVIKA in bench/).
# The pieces table is a capture in pieces side by side (as many as the program chooses) against
# its CPU-sum floor, at 1920x1080 (10 s) and 3840x2160 (5 s) on 2, 8 and all cores (CORES sets
# them here too), with the goals beside each figure:
#   capture, one pipeline (PLOVIKA_CAPTURE_PIECES=1), encoder alone, drawing alone, both alone
#   side by side, the CPU-sum floor (the encoder's CPU time alone plus the drawing's alone, over
#   the cores: no capture can take less on them), capture / floor (goal 1.25), the host's steal
#   during the capture (on a virtual machine, the share of those cores' time that the host gave
#   to other machines, from /proc/stat: the floor counts only the time it gave this one) and the
#   ratio again with the capture's wall time cut to the share given, the peak of the
#   resident memory of the capture and everything it starts together (goal 4 GB at 4K on all
#   cores), then 4K on all cores over 4K on 8 (goal 0.6) and the capture on 2 cores over one
#   pipeline there. WHOLE=1 adds the whole default span at 3840x2160 and 60 fps on all cores,
#   one run, against its own CPU time over the cores (goal 1.15; its parts alone would take
#   50 GB of frames on disk).
set -euo pipefail
plovika=$(realpath "$1")
data=$(realpath "$2")
rounds=${3:-3}
parts=${BENCH:-$(dirname "$plovika")/bench/bench_capture_parts}
all=$(nproc)
CORES_GIVEN=${CORES:-}
if [ -z "${CORES:-}" ]; then
    CORES=""
    for n in 2 4 8; do [ "$n" -lt "$all" ] && CORES="$CORES $n"; done
    CORES="$CORES $all"
fi
kinds=${KINDS:-mp4 png}
pieces_cores=$CORES
if [ -z "${CORES_GIVEN:-}" ] && [[ " $kinds " == *" pieces "* ]]; then
    pieces_cores="2 8 $all"
    [ "$all" -gt 8 ] || pieces_cores="2 $all"
fi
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
# Runs a command in a session of its own (the capture's pieces and encoders are in process groups
# of their own, but not sessions), its standard output into $tmp/said; the peak of the session's
# summed resident memory, in KiB, sampled every 0.2 s, into $tmp/peak.
session_peak() {
    setsid "$@" >"$tmp/said" 2>/dev/null &
    local pid=$! peak=0 kib
    while kill -0 "$pid" 2>/dev/null; do
        kib=$(ps -o rss= -s "$pid" 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')
        [ "$kib" -gt "$peak" ] && peak=$kib
        sleep 0.2
    done
    wait "$pid" || true
    echo "$peak" >"$tmp/peak"
}
# The time of the first N cores so far, from /proc/stat: all of it, then what the host took from
# this machine (steal: a virtual machine's cores waiting for the real ones under them).
core_time() {
    awk -v n="$1" '$1 ~ /^cpu[0-9]+$/ && substr($1, 4) + 0 < n {
        for (i = 2; i <= 9; i++) all += $i; steal += $9 } END { print all, steal }' /proc/stat
}
measured() { # cores command...: wall seconds, user and system seconds over the cores, peak MiB,
    # and the share of the cores' time that the host took during the run
    local cores=$1 times before after
    shift
    before=$(core_time "$cores")
    times=$({
        TIMEFORMAT='%R %U %S'
        time session_peak "$@"
    } 2>&1)
    after=$(core_time "$cores")
    awk -v n="$cores" -v p="$(cat "$tmp/peak")" -v b="$before" -v a="$after" '{
        split(b, x, " "); split(a, y, " "); all = y[1] - x[1]
        printf "%.3f %.3f %.0f %.3f\n", $1, ($2 + $3) / n, p / 1024, (all > 0 ? (y[2] - x[2]) / all : 0)
    }' <<<"$times"
}
# The goal beside a figure: "ratio (≤ goal)" and whether it is met.
against() { awk -v r="$1" -v g="$2" 'BEGIN { printf "%.2f (goal ≤ %s: %s)", r, g, r <= g ? "met" : "not met" }'; }

pieces_table() {
    echo "| size, span | cores | pieces | capture | one pipeline | encoder alone | drawing alone | both alone side by side | CPU-sum floor | capture ÷ floor | host's steal | capture ÷ floor on the cores given | peak memory |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    local cores size span w h
    declare -A at
    for cores in $pieces_cores; do
        on=(taskset -c "0-$((cores - 1))")
        for case in "1920x1080 10" "3840x2160 5"; do
            read -r size span <<<"$case"
            w=${size%x*} h=${size#*x}
            local capture=() one=() alone=() drawing=() side=() floor=() peak=() steal=() count=1
            render() { "${on[@]}" "$parts" render --size "$size" --to "$span" "$data"; }
            for _ in $(seq "$rounds"); do
                read -r draw_wall draw_cpu < <(cpu_over "$cores" "${on[@]}" "$parts" render --size "$size" --to "$span" "$data")
                drawing+=("$draw_wall")
                read -r wall _ mib stole < <(measured "$cores" "${on[@]}" "$plovika" --data "$data" --capture "$tmp/p.mp4" --size "$size" --to "$span")
                capture+=("$wall") peak+=("$mib") steal+=("$stole")
                count=$(sed -n 's/.* in \([0-9]*\) pieces: .*/\1/p' "$tmp/said")
                count=${count:-1}
                # The frames and the encoder's arguments of one pipeline on these cores.
                PATH="$tmp/tee:$PATH" PLOVIKA_CAPTURE_PIECES=1 "${on[@]}" "$plovika" --data "$data" --capture "$tmp/t.mp4" --size "$size" --to "$span" >/dev/null 2>&1
                mapfile -t args <"$tmp/args"
                args=("${args[@]/pipe:5/$tmp/progress}")
                encode() { "${on[@]}" bash -c 'exec 3<"$1" 4<"$2"; shift 2; exec ffmpeg "$@"' _ "$tmp/frames" "$tmp/sound" "${args[@]}"; }
                read -r enc_wall enc_cpu < <(cpu_over "$cores" encode)
                alone+=("$enc_wall")
                floor+=("$(awk -v a="$enc_cpu" -v b="$draw_cpu" 'BEGIN { printf "%.3f\n", a + b }')")
                side+=("$(together encode render)")
                rm -f "$tmp/frames" "$tmp/sound"
                one+=("$(PLOVIKA_CAPTURE_PIECES=1 seconds "${on[@]}" "$plovika" --data "$data" --capture "$tmp/o.mp4" --size "$size" --to "$span")")
            done
            c=$(printf '%s\n' "${capture[@]}" | median)
            f=$(printf '%s\n' "${floor[@]}" | median)
            st=$(printf '%s\n' "${steal[@]}" | median)
            o=$(printf '%s\n' "${one[@]}" | median)
            at[$size,$cores]=$c
            at[one,$size,$cores]=$o
            printf '| %s | %s | %s | %.1f s | %.1f s | %.1f s | %.1f s | %.1f s | %.1f s | %s | %.0f %% | %s | %s MiB |\n' \
                "$size, $span s" "$cores" "$count" "$c" "$o" \
                "$(printf '%s\n' "${alone[@]}" | median)" "$(printf '%s\n' "${drawing[@]}" | median)" \
                "$(printf '%s\n' "${side[@]}" | median)" "$f" \
                "$(against "$(awk -v c="$c" -v f="$f" 'BEGIN { print c / f }')" 1.25)" \
                "$(awk -v s="$st" 'BEGIN { print 100 * s }')" \
                "$(against "$(awk -v c="$c" -v f="$f" -v s="$st" 'BEGIN { print c * (1 - s) / f }')" 1.25)" \
                "$(printf '%s\n' "${peak[@]}" | sort -n | tail -n1)"
        done
    done
    echo
    if [ -n "${at[3840x2160,8]:-}" ] && [ -n "${at[3840x2160,$all]:-}" ] && [ "$all" -gt 8 ]; then
        echo "- 4K, all $all cores over 8: $(against "$(awk -v a="${at[3840x2160,$all]}" -v b="${at[3840x2160,8]}" 'BEGIN { print a / b }')" 0.6)."
    fi
    for size in 1920x1080 3840x2160; do
        [ -n "${at[$size,2]:-}" ] || continue
        echo "- $size on 2 cores, the capture over one pipeline: $(against "$(awk -v a="${at[$size,2]}" -v b="${at[one,$size,2]}" 'BEGIN { print a / b }')" 1.0) (one pipeline is what a capture did before pieces; \`--against\` compares builds)."
    done
    if [ -n "${WHOLE:-}" ]; then
        read -r wall cpu mib stole < <(measured "$all" "$plovika" --data "$data" --capture "$tmp/w.mp4" --size 3840x2160)
        count=$(sed -n 's/.* in \([0-9]*\) pieces: .*/\1/p' "$tmp/said")
        rm -f "$tmp/w.mp4"
        read -r one_wall one_cpu one_mib one_stole < <(PLOVIKA_CAPTURE_PIECES=1 measured "$all" "$plovika" --data "$data" --capture "$tmp/w.mp4" --size 3840x2160)
        rm -f "$tmp/w.mp4"
        echo "- The whole default span (0 to 70 s) at 3840x2160 and 60 fps on all $all cores, one run each: in ${count:-1} pieces $(printf '%.1f' "$wall") s against its own CPU time over the cores, $(printf '%.1f' "$cpu") s: $(against "$(awk -v a="$wall" -v b="$cpu" 'BEGIN { print a / b }')" 1.15), the host taking $(awk -v s="$stole" 'BEGIN { printf "%.0f", 100 * s }') % of the cores' time (on the cores given: $(against "$(awk -v a="$wall" -v b="$cpu" -v s="$stole" 'BEGIN { print a * (1 - s) / b }')" 1.15)); peak memory $mib MiB. One pipeline: $(printf '%.1f' "$one_wall") s against $(printf '%.1f' "$one_cpu") s, $(awk -v a="$one_wall" -v b="$one_cpu" 'BEGIN { printf "%.2f", a / b }'), steal $(awk -v s="$one_stole" 'BEGIN { printf "%.0f", 100 * s }') %; peak memory $one_mib MiB."
    fi
    echo
}

for kind in $kinds; do
    if [ "$kind" = pieces ]; then
        pieces_table
        continue
    fi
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
