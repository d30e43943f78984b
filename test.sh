#!/usr/bin/env bash
# Sets up everything and runs all tests. The tests start their own X servers (Xvfb, and Xorg with
# the dummy driver, which needs root), so this runs as root, through sudo if need be.
set -euo pipefail
cd "$(dirname "$0")"
if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=PATH,CI,PLOVIKA_WERROR,CMAKE_BUILD_PARALLEL_LEVEL,CTEST_PARALLEL_LEVEL "$0" "$@"
fi
scripts/setup.sh test
# A build of its own, so that running the tests as root leaves build/ to whoever plays the demo.
scripts/build.sh build-tests
cd build-tests
ctest --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}" --timeout 300 "$@"
