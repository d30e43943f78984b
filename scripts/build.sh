#!/usr/bin/env bash
# Configures and builds everything (the demo, its generated pictures and tune, tools, tests).
# Usage: scripts/build.sh [BUILD_DIR]   (default build/)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)"
