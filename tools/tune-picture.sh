#!/bin/sh
# SPDX-License-Identifier: MIT
# Draws the tune as a spectrogram for the README: time across, 0 to 22 kHz up, both channels
# mixed, with fixed settings so the picture changes only when the tune does.
# Usage: tools/tune-picture.sh <yo.ogg> <out.png>
set -eu
if [ $# -ne 2 ]; then
    echo "usage: $0 <yo.ogg> <out.png>" >&2
    exit 2
fi
exec sox "$1" -n remix - spectrogram -x 1200 -y 257 -z 90 -t "PLOVIKA: yo.ogg" -c "" -o "$2"
