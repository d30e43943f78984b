#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package from this tree with dpkg-buildpackage and checks it with lintian.
# Usage: scripts/deb.sh [OUT_DIR]            (default build-deb/; as root, or through sudo)
#   on this machine, with what scripts/setup.sh installs; then a short capture with the packaged
#   program from the unpacked package.
#        scripts/deb.sh --chroot [OUT_DIR]   (default build-deb-chroot/; as root)
#   in a fresh minimal chroot of this machine's release (mmdebstrap's buildd variant, from the
#   package sources in /etc/apt) where only the Build-Depends are installed, as a user who is not
#   root; then the package's autopkgtest (debian/tests) against the built .deb in the same chroot.
# DEB_BUILD_OPTIONS is passed on (nocheck skips the unit tests, parallel=N sets the jobs).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
chroot=false
if [ "${1:-}" = --chroot ]; then
    chroot=true
    shift
fi
out_dir="build-deb"
$chroot && out_dir="build-deb-chroot"
out_dir=${1:-$out_dir}
out=$(mkdir -p "$out_dir" && cd "$out_dir" && pwd)
scripts/setup.sh deb
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}

# dpkg-buildpackage writes beside the tree and cleans inside it: it works on a copy of the
# files git knows (committed or not), so this tree and its build folders stay as they are.
work=$(mktemp -d /tmp/plovika-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
tree=plovika-$version
mkdir "$work/$tree"
git ls-files -z --cached --others --exclude-standard |
    tar -C "$src" --null -T - -cf - | tar -C "$work/$tree" -xf -

if $chroot; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "scripts/deb.sh --chroot: run it as root (for mmdebstrap's root mode)" >&2
        exit 1
    fi
    start=$SECONDS
    # The chroot's own apt downloads what the host's cache lacks. The cache is linked in, not
    # copied (1.4 GB on the project's machine), and what was downloaded is linked back, so that
    # the next run finds it; on another filesystem than /tmp the chroot goes without.
    cache=/var/cache/apt/archives
    link_in="mkdir -p \"\$1$cache\"; cp -l $cache/*.deb \"\$1$cache/\" 2>/dev/null ||
        echo 'the host apt cache is empty or on another filesystem: every package is downloaded'"
    link_out="[ -w $cache ] && cp -ln \"\$1$cache\"/*.deb $cache/ 2>/dev/null || true"
    in_chroot() { printf 'chroot "$1" env DEB_BUILD_OPTIONS=%q %s' "$DEB_BUILD_OPTIONS" "$1"; }
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    sources=()
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.{list,sources}; do
        [ -s "$f" ] && sources+=("$f")
    done
    mkdir "$work/out"
    apt="apt-get -y -q"
    build="HOME=/home/builder runuser -u builder -- sh -c \
        'cd /build/$tree && dpkg-buildpackage -us -uc -b'"
    results="sh -c 'cd /build && mkdir out && mv ./*.deb ./*.changes ./*.buildinfo out/'"
    deb=/build/out/plovika_${version}_$arch.deb
    # A tarball to /dev/null: the chroot lives only as long as this build. mmdebstrap mounts the
    # chroot's /proc read-only, where a buildd's is writable: the tests that measure a process's
    # peak memory reset it through /proc/self/clear_refs.
    mmdebstrap --variant=buildd --mode=root --format=null \
        --setup-hook="$link_in" \
        --customize-hook='mount -o remount,rw "$1/proc"' \
        --customize-hook='mkdir "$1/build"' \
        --customize-hook="copy-in $work/$tree /build" \
        --customize-hook="$(in_chroot "useradd --create-home builder")" \
        --customize-hook="$(in_chroot "chown -R builder: /build")" \
        --customize-hook="$(in_chroot "$apt build-dep /build/$tree")" \
        --customize-hook="$link_out" \
        --customize-hook="$(in_chroot "$build")" \
        --customize-hook="$(in_chroot "$results")" \
        --customize-hook="$(in_chroot "$apt install --no-install-recommends autopkgtest")" \
        --customize-hook="$(in_chroot "autopkgtest $deb /build/$tree -- null")" \
        --customize-hook="$link_out" \
        --customize-hook="sync-out /build/out $work/out" \
        "$suite" /dev/null "${sources[@]}"
    echo "The chroot build and its autopkgtest took $((SECONDS - start)) s."
    changes=$work/out/plovika_${version}_$arch.changes
    lintian --fail-on error,warning --display-info "$changes"
    cp "$work"/out/* "$out/"
    echo "The package is $out/plovika_${version}_$arch.deb."
    exit 0
fi

(cd "$work/$tree" && dpkg-buildpackage -us -uc -b)

changes=$work/plovika_${version}_$arch.changes
# A warning is something to mend as much as an error; info and pedantic tags are not.
lintian --fail-on error,warning --display-info "$changes"

# The packaged layout (/usr/games, /usr/share/games/plovika), unpacked somewhere else: the
# program finds its files from its own folder.
deb=$work/plovika_${version}_$arch.deb
mkdir "$work/root" "$work/run"
dpkg-deb -x "$deb" "$work/root"
(cd "$work/run" && "$work/root/usr/games/plovika" --capture frames --fps 10 --to 0.3 2>&1) |
    tail -1
for f in frame_000000.png frame_000002.png soundtrack.wav; do
    [ -s "$work/run/frames/$f" ] || { echo "the packaged program made no $f" >&2; exit 1; }
done

cp "$work"/*.deb "$changes" "$work"/*.buildinfo "$out/"
echo "The package is $out/$(basename "$deb")."
