#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures the demo on this machine, each figure against a reference taken in the same run, and
# prints the table (Markdown) that docs/benchmarks.md keeps.
# Usage: scripts/benchmark.sh [--against COMMIT] [BUILD_DIR]   (default build/; as root for the
# switch figures on Xorg with the dummy driver)
# --against COMMIT also builds that commit's program (in BUILD_DIR/against/) and adds its
# start-up, switch and memory rows to the table, measured the same way in the same run.
# With DISPLAY set everything runs there. Without it the script starts private servers: Xvfb at
# 640x480 for the frames, start-up and pacing, and for the switches Xorg with the dummy driver
# (a real video-mode switch) when run as root, else a second Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
command_args=${*:+ $*}
against=
if [ "${1:-}" = "--against" ]; then
    against=${2:?--against needs a commit}
    shift 2
fi
dir=${1:-build}
src=$PWD

scripts/setup.sh test >/dev/null
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
jobs=$(($(nproc) < 8 ? $(nproc) : 8))
cmake --build "$dir" -j"$jobs" >/dev/null
if [ -n "$against" ]; then
    rm -rf "$dir/against-src"
    mkdir -p "$dir/against-src"
    git archive "$against" | tar -x -C "$dir/against-src"
    cmake -S "$dir/against-src" -B "$dir/against" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$dir/against" -j"$jobs" --target plovika >/dev/null
fi

tmp=$(mktemp -d /tmp/plovika-benchmark-XXXXXX)
servers=()
cleanup() {
    for p in "${servers[@]}"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

# Starts an X server that picks its own display number and says it on -displayfd; the number
# goes into $started.
start_server() {
    local fdfile="$tmp/displayfd-${#servers[@]}"
    : >"$fdfile"
    "$@" -displayfd 3 3>"$fdfile" >>"$tmp/servers.log" 2>&1 &
    servers+=($!)
    for _ in $(seq 1000); do
        if grep -q . "$fdfile"; then
            started=":$(head -n1 "$fdfile")"
            return 0
        fi
        kill -0 "${servers[-1]}" 2>/dev/null || break
        sleep 0.01
    done
    echo "benchmark: $1 did not start; its log:" >&2
    cat "$tmp/servers.log" >&2
    exit 1
}

if [ -n "${DISPLAY:-}" ]; then
    main_display=$DISPLAY
    switch_display=$DISPLAY
    servers_used="the given display $DISPLAY"
else
    start_server Xvfb -screen 0 640x480x24 -nolisten tcp -noreset
    main_display=$started
    if [ "$(id -u)" -eq 0 ]; then
        start_server Xorg -config "$src/tests/xorg/dummy.conf" -noreset -nolisten tcp \
            -novtswitch -keeptty -logfile "$tmp/xorg.log"
        switch_display=$started
        servers_used="private Xvfb 640x480 (frames, start-up, pacing); private Xorg with the dummy driver, 1024x768 desktop switched to 640x480 (switches, memory)"
    else
        start_server Xvfb -screen 0 1024x768x24 -nolisten tcp -noreset
        switch_display=$started
        servers_used="private Xvfb 640x480 (frames, start-up, pacing); private Xvfb 1024x768 (switches, memory; not root, so no dummy Xorg)"
    fi
fi

bench=$dir/bench
notes=$tmp/notes
: >"$notes"

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)
mesa=$(dpkg-query -W -f='${Version}' libgl1-mesa-dri 2>/dev/null || echo unknown)
echo "# PLOVIKA benchmark"
echo
echo "- When: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "- Machine: $cpu, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo "- Mesa (libgl1-mesa-dri) $mesa; X: $servers_used"
echo "- Command: \`scripts/benchmark.sh${command_args}\`"
echo
echo "## Frame cost per section"
echo
echo "drawGLScene driven in-process on a window of its own, against an empty frame (clear and"
echo "swap), against the section's replay floor (the same frame recorded once into a display list:"
echo "the same geometry, textures and blending, every texture coordinate computed beforehand), and"
echo "against its fill floor: the fragments the frame must fill (an occlusion query over the"
echo "recorded frame: its pixels times its layers) at llvmpipe's fill rate measured in the same round"
echo "(8 window-filling textured, blended quads over the empty frame), plus the empty frame."
echo "Goal: × floor ≤ 1.15. The replay floor shows what the scene's own CPU work costs; the fill"
echo "floor what the frame costs at least, whatever computes it."
echo
DISPLAY=$main_display "$bench/bench_frames"
echo
echo "## The program from outside"
echo
echo "Medians with min–max over the runs; the program and its reference in turn (A B A B ...)."
echo
echo "| figure | this program | reference, same run | ratio | goal |"
echo "|---|---|---|---|---|"
DISPLAY=$main_display "$bench/bench_run" startup 2>>"$notes"
if [ -n "$against" ]; then
    DISPLAY=$main_display "$bench/bench_run" startup --binary "$PWD/$dir/against/plovika" \
        --label "$(git rev-parse --short "$against")" 2>>"$notes"
fi
DISPLAY=$switch_display "$bench/bench_run" switches 2>>"$notes"
if [ -n "$against" ]; then
    DISPLAY=$switch_display "$bench/bench_run" switches --binary "$PWD/$dir/against/plovika" \
        --label "$(git rev-parse --short "$against")" 2>>"$notes"
fi
DISPLAY=$main_display "$bench/bench_run" pacing 2>>"$notes"
"$bench/bench_run" music 2>>"$notes"
if DISPLAY=$main_display "$bench/bench_run" capture 2>>"$notes"; then :; fi
echo
cat <<'TEXT'
- Start-up: from the program's execve to the return of its first glXSwapBuffers (the first frame
  handed to the X server), both as bench/swap_log.c, preloaded, logs them; the demo with no
  arguments but --mute, fullscreen on the 640x480 Xvfb; the reference, a program of its own in
  its own process, opens a 640x480 GLX window with the demo's visual, clears it and swaps once.
  The two alternate A B B A ..., each started 0.3 s after the run before has been reaped and the
  X server has answered a round trip, so that neither starts in the other's teardown.
- Switch: F12 through XTEST every 0.7 s, 20 times, to the demo running --unlimited; the stall is
  the longest gap between two frames shown from 50 ms before a key to 600 ms after it.
- Memory: the render process's VmRSS 1 s after the 20th switch, against a run of the same length
  without keys.
- CPU and frame rate: the render process's user and system time from /proc over 4 s, from 1 s
  after its first frame (llvmpipe draws on several threads, so above 100 % is possible).
- Music: user and system CPU of a process that runs the player on the silent device (which takes
  every sample at once) through the whole tune, against `oggdec -R -o /dev/null` of the same file.
- Capture: wall time of `plovika --capture out.mp4` and of `plovika --capture DIR` for the
  default span, 0 to 70 s at 60 frames a second; the speed is 70 s divided by it.
TEXT
echo
echo "## The capture against its limits"
echo
echo "Each capture against its parts alone, under taskset on 2, 4, 8 and all cores; medians of 3."
echo "The encoder alone is the same ffmpeg arguments on the very frames and samples the capture"
echo "piped, read from files; the renderer alone draws the same frames, each finished, without"
echo "read-back; the pipeline alone is drawing, read-back and conversion into an encoder that only"
echo "takes the bytes; the writers alone write the capture's PNG frames again on as many threads."
echo "Goal: capture ÷ slower limit (the encoder or writers alone, or the renderer alone) ≤ 1.15."
echo
scripts/capture-table.sh "$dir/plovika" "$dir/demo" 3
echo "## The capture in pieces against its CPU-sum floor"
echo
echo "A capture in pieces side by side (as many as it chooses on those cores) against one pipeline"
echo "(PLOVIKA_CAPTURE_PIECES=1) and its parts alone, under taskset on 2, 8 and all cores; medians of"
echo "3. The CPU-sum floor is the encoder's CPU time alone (one pipeline's arguments on its very"
echo "frames) plus the drawing's alone, over the cores: what no capture can beat on them. Peak"
echo "memory: the capture and everything it starts together, sampled every 0.2 s (the largest of the"
echo "rounds). Goals: capture ≤ 1.25 × its floor at 1080p and 4K on 8 and on all cores; 4K on all"
echo "cores ≤ 0.6 × 4K on 8; on 2 cores no slower than one pipeline; 4K on all cores within 4 GB;"
echo "the whole default span at 3840×2160 and 60 fps within 1.15 × its CPU time over the cores."
echo "On a machine shared with other work the floor, which counts every core as free, cannot be met."
echo
KINDS=pieces WHOLE=1 scripts/capture-table.sh "$dir/plovika" "$dir/demo" 3
if [ -n "$against" ]; then
    label=$(git rev-parse --short "$against")
    echo "The capture's wall time against $label, the two builds in turn, one run each:"
    echo
    echo "| size, span | cores | mp4, $label | mp4, now | folder, $label | folder, now |"
    echo "|---|---|---|---|---|---|"
    scripts/capture-against.sh "$dir/against/plovika" "$dir/plovika" "$dir/demo"
    echo
fi
echo "## The context cycle alone: what the GL driver itself keeps"
echo
echo "bench_context_cycle: open the display, make the context and window, make it current, draw and"
echo "swap one frame, release and destroy, close the display (or, with --keep-display, destroy the"
echo "window and keep the connection, as an F12 switch does); KiB resident after the 1st and the"
echo "21st cycle, and the median time of one cycle. --textures: each context also gets textures of"
echo "the demo's picture sizes; --trim: malloc_trim after every cycle, as the demo does after a switch."
echo
echo "| variant | after 1 cycle, KiB | after 21 cycles, KiB | growth, KiB | of it malloc's live bytes, KiB | one cycle, ms |"
echo "|---|---|---|---|---|---|"
for variant in "" "--textures" "--trim" "--textures --trim" "--keep-display" "--textures --trim --keep-display"; do
    # shellcheck disable=SC2086
    read -r first last _ _ _ _ _ _ heap0 heap1 cycle_ms < <(DISPLAY=$switch_display "$bench/bench_context_cycle" 21 $variant)
    echo "| ${variant:-plain} | $first | $last | $((last - first)) | $((heap1 - heap0)) | $cycle_ms |"
done
echo
echo "## Where the time goes"
echo
sed 's/^/- /' "$notes"
echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
