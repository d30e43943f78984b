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
            count=$(cd "$build" && ctest -N -R "$alternative" 2>/dev/null |
                sed -n 's/^Total Tests: //p')
            if [ "${count:-0}" -eq 0 ]; then
                echo "$(basename "$doc"): '$alternative' of ctest -R '$pattern' names no test"
                status=1
            fi
        done
    done < <(grep -ohE "ctest -R ('[^']+'|[^ \`'|)]+)" "$doc" | sort -u)
done
echo "$checked filters checked"
[ "$checked" -gt 0 ] || status=1
exit "$status"
