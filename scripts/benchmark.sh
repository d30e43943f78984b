#!/usr/bin/env bash
# Measures the demo on this machine, each figure against a reference taken in the same run, and
# prints the table (Markdown) that BENCHMARKS.md keeps.
# Usage: scripts/benchmark.sh [BUILD_DIR]   (default build/; as root for the switch figures on
# Xorg with the dummy driver)
# With DISPLAY set everything runs there. Without it the script starts private servers: Xvfb at
# 640x480 for the frames, start-up and pacing, and for the switches Xorg with the dummy driver
# (a real video-mode switch) when run as root, else a second Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
src=$PWD

scripts/setup.sh test >/dev/null
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(($(nproc) < 8 ? $(nproc) : 8))" >/dev/null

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
echo "- Command: \`scripts/benchmark.sh\`"
echo
echo "## Frame cost per section"
echo
echo "drawGLScene driven in-process on a window of its own, against an empty frame (clear and"
echo "swap) and against the section's floor (the same geometry, textures and blending, every texture"
echo "coordinate computed beforehand, drawn with glDrawArrays from client arrays). Goal: × floor ≤ 1.15."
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
DISPLAY=$switch_display "$bench/bench_run" switches 2>>"$notes"
DISPLAY=$main_display "$bench/bench_run" pacing 2>>"$notes"
"$bench/bench_run" music 2>>"$notes"
if DISPLAY=$main_display "$bench/bench_run" capture 2>>"$notes"; then :; fi
echo
echo "## Memory of the context cycle alone"
echo
echo "bench_context_cycle: open the display, make the context and window, make it current, draw and"
echo "swap one frame, release and destroy, close the display; KiB resident after the 1st and the"
echo "21st cycle."
echo
echo "| variant | after 1 cycle, KiB | after 21 cycles, KiB | growth, KiB | of it malloc's live bytes, KiB |"
echo "|---|---|---|---|---|"
for variant in "" "--textures" "--trim" "--textures --trim"; do
    # shellcheck disable=SC2086
    read -r first last _ _ _ _ _ _ heap0 heap1 < <(DISPLAY=$switch_display "$bench/bench_context_cycle" 21 $variant)
    echo "| ${variant:-plain} | $first | $last | $((last - first)) | $((heap1 - heap0)) |"
done
echo
echo "## Where the time goes"
echo
sed 's/^/- /' "$notes"
