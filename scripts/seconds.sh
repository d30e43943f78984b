# SPDX-License-Identifier: MIT
# Sourced by the capture's timing scripts: the wall time of a command and the median of a column.
seconds() { # command...: wall seconds, its output and errors dropped
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
