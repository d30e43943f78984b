#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package from this tree with dpkg-buildpackage, checks it with lintian, and
# plays a short capture with the packaged program from the unpacked package.
# Usage: scripts/deb.sh [OUT_DIR]   (default build-deb/; as root, or through sudo for setup)
# DEB_BUILD_OPTIONS is passed on (nocheck skips the unit tests, parallel=N sets the jobs).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
out=$(mkdir -p "${1:-build-deb}" && cd "${1:-build-deb}" && pwd)
scripts/setup.sh deb
version=$(dpkg-parsechangelog -S Version)
export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}

# dpkg-buildpackage writes beside the tree and cleans inside it: it works on a copy of the
# files git knows (committed or not), so this tree and its build folders stay as they are.
work=$(mktemp -d /tmp/plovika-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/plovika-$version"
git ls-files -z --cached --others --exclude-standard |
    tar -C "$src" --null -T - -cf - | tar -C "$work/plovika-$version" -xf -
(cd "$work/plovika-$version" && dpkg-buildpackage -us -uc -b)

changes=$work/plovika_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).changes
# A warning is something to mend as much as an error; info and pedantic tags are not.
lintian --fail-on error,warning --display-info "$changes"

# The packaged layout (/usr/games, /usr/share/games/plovika), unpacked somewhere else: the
# program finds its files from its own folder.
deb=$work/plovika_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb
mkdir "$work/root" "$work/run"
dpkg-deb -x "$deb" "$work/root"
(cd "$work/run" && "$work/root/usr/games/plovika" --capture frames --fps 10 --to 0.3 2>&1) |
    tail -1
for f in frame_000000.png frame_000002.png soundtrack.wav; do
    [ -s "$work/run/frames/$f" ] || { echo "the packaged program made no $f" >&2; exit 1; }
done

cp "$work"/*.deb "$changes" "$work"/*.buildinfo "$out/"
echo "The package is $out/$(basename "$deb")."
