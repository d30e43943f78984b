#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Plays the demo in its preview (plovika --preview) and draws the pictures and the tune again
# each time a generator in tools/ is saved, into the folder the preview watches, which shows them
# at once. Ends when the preview's window is closed.
# Usage: scripts/preview.sh [BUILD_DIR] [PLOVIKA_OPTION...]   (default build/)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    dir=$1
    shift
fi
[ -f "$dir/CMakeCache.txt" ] || cmake -S . -B "$dir" -DBUILD_TESTING=OFF >/dev/null
# The one command that rebuilds what the preview shows: the generators and their output.
rebuild() {
    cmake --build "$dir" --target demo_assets -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
}
cmake --build "$dir" --target plovika -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
rebuild
"$dir/plovika" --preview --data "$dir/demo" "$@" &
preview=$!
trap 'kill "$preview" 2>/dev/null || true' EXIT

# A save is seen by its time stamp, also one made while a rebuild runs; inotifywait (Debian's
# inotify-tools) only wakes the loop up at once.
stamp() { stat -c '%n %y' tools/*; }
if command -v inotifywait >/dev/null; then
    wake() { inotifywait -qq -t 1 -e close_write,moved_to tools/ || true; }
else
    echo "No inotifywait (Debian's inotify-tools): tools/ is looked at twice a second" >&2
    wake() { sleep 0.5; }
fi
last=$(stamp)
while kill -0 "$preview" 2>/dev/null; do
    wake
    now=$(stamp)
    if [ "$now" != "$last" ]; then
        last=$now
        rebuild || echo "The rebuild failed: the preview keeps what it shows" >&2
    fi
done
wait "$preview"
