#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures and builds everything (the demo, its generated pictures and tune, tools, tests).
# Usage: scripts/build.sh [BUILD_DIR]   (default build/)
# Warnings are errors when PLOVIKA_WERROR=1, or in CI (CI=true) unless PLOVIKA_WERROR=0.
# PLOVIKA_SANITIZE=1 builds everything with AddressSanitizer, LeakSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
werror=OFF
case "${PLOVIKA_WERROR:-}" in
0) ;;
"") if [ "${CI:-}" = true ] || [ "${CI:-}" = 1 ]; then werror=ON; fi ;;
*) werror=ON ;;
esac
sanitize=OFF
case "${PLOVIKA_SANITIZE:-0}" in
0) ;;
*) sanitize=ON ;;
esac
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOVIKA_WERROR="$werror" \
    -DPLOVIKA_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
