#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows that the build is reproducible: two builds of this tree in two build folders, with the
# same SOURCE_DATE_EPOCH, install the same bytes (program, pictures, tune, icons, man page,
# desktop entry, documents). With --deb, two Debian packages built from copies of the tree in two
# places are the same bytes too. Prints each file's checksum and ends with status 1 on any
# difference. Usage: scripts/reproducible.sh [--deb]
set -euo pipefail
cd "$(dirname "$0")/.."
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -S Timestamp)}
work=$(mktemp -d /tmp/plovika-reproducible-XXXXXX)
trap 'rm -rf "$work"' EXIT
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# Folders of other names and depths, so that a path that leaks into a file shows.
dirs=("$work/one" "$work/another/build-of-plovika")
for dir in "${dirs[@]}"; do
    echo "Building in $dir ..."
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$dir" -j"$jobs" --target plovika demo_assets icon >/dev/null
    DESTDIR=$dir.root cmake --install "$dir" --prefix /usr >/dev/null
done
status=0
(cd "${dirs[0]}.root" && find . -type f | sort | xargs sha256sum) >"$work/one.sums"
(cd "${dirs[1]}.root" && find . -type f | sort | xargs sha256sum) >"$work/another.sums"
cat "$work/one.sums"
if diff -u "$work/one.sums" "$work/another.sums"; then
    echo "The two installations are the same bytes: $(wc -l <"$work/one.sums") files."
else
    echo "The two installations differ (above)." >&2
    status=1
fi

if [ "${1:-}" = --deb ]; then
    for n in 1 2; do
        echo "Building the Debian package, time $n ..."
        DEB_BUILD_OPTIONS="nocheck parallel=$jobs" scripts/deb.sh "$work/deb$n" >"$work/deb$n.log" 2>&1 ||
            { tail -20 "$work/deb$n.log" >&2; exit 1; }
    done
    for deb in "$work"/deb1/*.deb; do
        name=$(basename "$deb")
        if cmp "$deb" "$work/deb2/$name"; then
            echo "$(sha256sum <"$deb" | cut -c1-64)  $name: the same bytes in both builds"
        else
            echo "$name differs between the two builds" >&2
            status=1
        fi
    done
fi
exit $status
