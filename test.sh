#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up everything and runs all tests. The tests start their own X servers (Xvfb, and Xorg with
# the dummy driver, which needs root), so this runs as root, through sudo if need be.
# With PLOVIKA_SANITIZE=1 (the default in CI, CI=true) the whole suite runs a second time, built
# into build-asan/ with AddressSanitizer, LeakSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")"
if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=PATH,CI,PLOVIKA_WERROR,PLOVIKA_SANITIZE,PLOVIKA_TIME_SCALE,CMAKE_BUILD_PARALLEL_LEVEL,CTEST_PARALLEL_LEVEL "$0" "$@"
fi
sanitize=${PLOVIKA_SANITIZE:-}
if [ -z "$sanitize" ]; then
    sanitize=0
    if [ "${CI:-}" = true ] || [ "${CI:-}" = 1 ]; then sanitize=1; fi
fi
jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}

scripts/setup.sh test
# A build of its own, so that running the tests as root leaves build/ to whoever plays the demo.
PLOVIKA_SANITIZE=0 scripts/build.sh build-tests
status=0
(cd build-tests && ctest --output-on-failure -j"$jobs" --timeout 300 "$@") || status=$?
if [ "$sanitize" != 0 ]; then
    echo "The same tests built with AddressSanitizer, LeakSanitizer and UBSan (build-asan/):"
    PLOVIKA_SANITIZE=1 scripts/build.sh build-asan
    (cd build-asan && ctest --output-on-failure -j"$jobs" --timeout 900 "$@") || status=$?
fi
exit "$status"
