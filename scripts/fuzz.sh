#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs one libFuzzer target for a while, from seeds generated on first use, in a clang build of
# its own (build-fuzz/ unless BUILD_DIR is given). Crashes are left in BUILD_DIR/fuzz/TARGET/.
# Usage: scripts/fuzz.sh TARGET MINUTES [BUILD_DIR]   (MINUTES may be given as seconds: 30s)
set -euo pipefail
cd "$(dirname "$0")/.."

# The targets: name, executable, libFuzzer options, seed generator (a function below).
targets=(
    "tune fuzz_tune -max_len=16384 -timeout=10 -rss_limit_mb=2048 seeds_tune"
    "png_load fuzz_png_load -max_len=16384 -timeout=10 -rss_limit_mb=4096 seeds_png_load"
)

# Small valid tunes (mono, stereo, six channels, odd rates, a chain, a few samples only) and
# broken ones: cut short, pages knocked out, garbage in the headers, not Ogg at all.
seeds_tune() {
    local dir=$1 tmp
    tmp=$(mktemp -d)
    local n=0
    for tone in "8000 1 0.3" "44100 2 0.5" "48000 6 0.2" "96000 2 0.2" "22050 2 0.001"; do
        read -r rate ch secs <<<"$tone"
        n=$((n + 1))
        sox -n -r "$rate" -c "$ch" -b 16 "$tmp/$n.wav" synth "$secs" sine 440 vol 0.5
        oggenc -Q -s "$n" -q 0 -o "$dir/valid-$n.ogg" "$tmp/$n.wav" 2>/dev/null
    done
    cat "$dir/valid-2.ogg" "$dir/valid-4.ogg" >"$dir/chained.ogg"
    local whole=$dir/valid-2.ogg size
    size=$(stat -c %s "$whole")
    head -c $((size / 2)) "$whole" >"$dir/cut-half.ogg"
    head -c 58 "$whole" >"$dir/cut-first-page.ogg"
    cp "$whole" "$dir/zeroed-headers.ogg"
    dd if=/dev/zero of="$dir/zeroed-headers.ogg" bs=1 seek=80 count=40 conv=notrunc status=none
    cp "$whole" "$dir/zeroed-audio.ogg"
    dd if=/dev/zero of="$dir/zeroed-audio.ogg" bs=1 seek=$((size / 2)) count=200 conv=notrunc \
        status=none
    { head -c 4000 "$whole"; tail -c +6000 "$whole"; } >"$dir/page-missing.ogg"
    printf 'This is not a tune at all.\n' >"$dir/text.ogg"
    rm -rf "$tmp"
}

# Pictures of every colour type, depth and option the loader handles, and broken ones (cut,
# damaged, too large, chunks that claim 2 GiB), written by the generator built beside the target.
seeds_png_load() {
    cmake --build "$build" --target make_png_seeds -j"${CMAKE_BUILD_PARALLEL_LEVEL:-8}" >/dev/null
    "$build/tests/fuzz/make_png_seeds" "$1"
}

target=${1:-}
time=${2:-}
build=${3:-build-fuzz}
row=""
for t in "${targets[@]}"; do
    [ "${t%% *}" = "$target" ] && row=$t
done
if [ -z "$row" ] || [ -z "$time" ]; then
    echo "usage: $0 TARGET MINUTES [BUILD_DIR]; targets: $(printf '%s ' "${targets[@]%% *}")" >&2
    exit 2
fi
read -r _ exe rest <<<"$row"
seeder=${rest##* }
options=${rest% *}
case "$time" in
*s) seconds=${time%s} ;;
*) seconds=$((time * 60)) ;;
esac

if [ ! -x "$build/tests/fuzz/$exe" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPLOVIKA_FUZZ=ON >/dev/null
    cmake --build "$build" --target "$exe" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-8}" >/dev/null
fi

work=$build/fuzz/$target
if [ ! -d "$work/seeds" ]; then
    mkdir -p "$work/seeds.new"
    "$seeder" "$work/seeds.new"
    mv "$work/seeds.new" "$work/seeds"
fi
mkdir -p "$work/corpus"
# Leaks of the libraries' own that the target cannot free, where there are any.
if [ -f "tests/fuzz/$exe.supp" ]; then
    export LSAN_OPTIONS="suppressions=$PWD/tests/fuzz/$exe.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
    export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
fi
# Standard error of the target is closed: the player's one-line messages for each broken input
# would drown libFuzzer's own report.
# shellcheck disable=SC2086
exec "$build/tests/fuzz/$exe" -max_total_time="$seconds" -close_fd_mask=2 -print_final_stats=1 \
    -artifact_prefix="$work/" $options "$work/corpus" "$work/seeds"
