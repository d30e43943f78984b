#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building, playing or testing needs, only those missing.
# Usage: scripts/setup.sh build|play|test|deb   (as root, or through sudo)
set -euo pipefail

build_pkgs=(cmake g++ make pkg-config libx11-dev libxxf86vm-dev libxrandr-dev libxss-dev libxtst-dev libgl-dev
    libglu1-mesa-dev libgl1-mesa-dri libglx-mesa0 libegl-dev libegl-mesa0 libpng-dev libvorbis-dev
    libogg-dev libasound2-dev libsoxr-dev libdbus-1-dev libfreetype-dev libebur128-dev fonts-dejavu-core)
# xdpyinfo tells play.sh whether a display answers; without one it records the demo with ffmpeg.
play_pkgs=(x11-utils ffmpeg)
test_pkgs=(libgtest-dev xvfb xserver-xorg-core xserver-xorg-video-dummy openbox xdotool wmctrl
    x11-utils x11-apps x11-xserver-utils vorbis-tools sox strace util-linux mount imagemagick
    weston xwayland
    ffmpeg clang libclang-rt-dev pipewire pipewire-bin pipewire-alsa wireplumber
    pipewire-pulse pulseaudio-utils libasound2-plugins
    mandoc desktop-file-utils gtk-update-icon-cache inotify-tools clang-format appstream
    i3 xfwm4 sway dbus stress-ng)

# Building and checking the Debian package (scripts/deb.sh): its tools and the unit tests' needs,
# and mmdebstrap for the build in a minimal chroot.
deb_pkgs=(debhelper dpkg-dev fakeroot lintian libgtest-dev libxtst-dev vorbis-tools sox strace
    libegl-mesa0 libgl1-mesa-dri mmdebstrap)

want=("${build_pkgs[@]}")
case "${1:-build}" in
build) ;;
play) want+=("${play_pkgs[@]}") ;;
test) want+=("${test_pkgs[@]}") ;;
deb) want+=("${deb_pkgs[@]}") ;;
*)
    echo "usage: $0 build|play|test|deb" >&2
    exit 2
    ;;
esac

missing=()
for p in "${want[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
