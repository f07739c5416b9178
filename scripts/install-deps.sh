#!/usr/bin/env bash
# Installs the Debian packages Kestrel needs: by default what building and running it takes;
# with --tests also what the tests, the benchmarks, the fuzzing and the screenshots take.
# Safe to run again: apt-get skips what is already there.
#   bash scripts/install-deps.sh           # for scripts/run.sh
#   bash scripts/install-deps.sh --tests   # for scripts/test.sh and CI
set -euo pipefail

tests=0
case "${1:-}" in
  "") ;;
  --tests) tests=1 ;;
  *) echo "usage: install-deps.sh [--tests]" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libgl-dev
  qt6-svg-dev qt6-webengine-dev qt6-pdf-dev qt6-multimedia-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  # Qt opens windows in a Wayland session (other than GNOME's) only through its Wayland plugin.
  qt6-qpa-plugins qt6-wayland libxkbcommon-dev
  qcoro-qt6-dev
  libssl-dev zlib1g-dev libavahi-client-dev
  libpam0g-dev
  libjs-highlight.js
  tzdata
)
if [ "$tests" = 1 ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth
    fzf
    iproute2 nftables iptables
    clang libclang-rt-14-dev
  )
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node and npm install the pinned OpenCode (the tests always, a run when no opencode is on the
# PATH), and come from Debian only when the machine has none yet: a machine with its own keeps it.
if ! command -v npm >/dev/null 2>&1; then
  if [ "$tests" = 1 ] || ! command -v opencode >/dev/null 2>&1; then missing+=(nodejs npm); fi
fi

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
