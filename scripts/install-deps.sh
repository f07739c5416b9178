#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libgl-dev
  qt6-svg-dev qt6-webengine-dev qt6-pdf-dev qt6-multimedia-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  qt6-qpa-plugins libxkbcommon-dev
  qcoro-qt6-dev
  libssl-dev zlib1g-dev libavahi-client-dev
  libpam0g-dev
  libjs-highlight.js
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth
  fzf
  tzdata
  iproute2 nftables iptables
  clang libclang-rt-14-dev
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node and npm (for the OpenCode integration tests) come from Debian only when the
# machine has none yet; a machine with its own Node keeps it.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
