#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every `ctest -R PATTERN` that the documents give as the test that shows something must name at
# least one test of this build: a renamed test or fixture otherwise leaves a row that proves
# nothing. Usage: doc_filters.sh BUILD_DIR DOCUMENT...
set -uo pipefail
build=$1
shift
status=0
checked=0
# The build's test names as ctest knows them, read from the files ctest reads: asking ctest -N
# from inside a ctest run would write over the run's own LastTest.log.
names=$(mktemp)
trap 'rm -f "$names"' EXIT
grep -rhoE 'add_test\(\s*(\[=\[[^]]+\]=\]|[^ )]+)' --include=CTestTestfile.cmake \
    --include='*_tests.cmake' "$build" | sed -E 's/^add_test\(\s*//; s/^\[=\[//; s/\]=\]$//' >"$names"
if [ ! -s "$names" ]; then
    echo "no test names found under $build"
    exit 1
fi
for doc in "$@"; do
    [ -f "$doc" ] || continue
    # Quoted patterns, and bare ones up to a space, a backtick, a bracket or a table's bar. A
    # table cell writes a pattern's alternation as \|.
    while IFS= read -r found; do
        pattern=${found#ctest -R }
        pattern=${pattern#\'}
        pattern=${pattern%\'}
        pattern=${pattern//\\|/|}
        # Each alternative on its own, so that one stale name among live ones shows too.
        IFS='|' read -ra alternatives <<<"$pattern"
        for alternative in "${alternatives[@]}"; do
            checked=$((checked + 1))
            if ! grep -qE -- "$alternative" "$names"; then
                echo "$(basename "$doc"): '$alternative' of ctest -R '$pattern' names no test"
                status=1
            fi
        done
    done < <(grep -ohE "ctest -R ('[^']+'|[^ \`'|)]+)" "$doc" | sort -u)
done
echo "$checked filters checked"
[ "$checked" -gt 0 ] || status=1
exit "$status"
