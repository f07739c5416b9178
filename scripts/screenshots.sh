#!/usr/bin/env bash
# Renders every window and state of the desktop shell, light and dark, into PNGs under a virtual
# display: `bash scripts/screenshots.sh [FOLDER]` (docs/screenshots by default). Fails when a
# window no longer renders. Expects a build (scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
out=${1:-docs/screenshots}
mkdir -p "$out"
program="$BUILD_DIR/tests/desktop_screenshots"
if [ ! -x "$program" ]; then
  cmake --build "$BUILD_DIR" --target desktop_screenshots
fi
# A fresh home: the pictures read no settings of the person running them.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home" QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1600x1000x24" "$program" "$out"
