#!/usr/bin/env bash
# Renders every window and state of the desktop shell, light and dark, into PNGs under a virtual
# display: `bash scripts/screenshots.sh [FOLDER]` (docs/screenshots by default). Fails when a
# window no longer renders. Expects a build (scripts/build.sh). What Qt, the web engine and
# GStreamer say along the way goes to a log in the build folder; the last line says how many
# pictures were written, where, and where the log is.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
out=${1:-docs/screenshots}
mkdir -p "$out"
log="$BUILD_DIR/$(basename "$out").log"
program="$BUILD_DIR/tests/desktop_screenshots"
if [ ! -x "$program" ]; then
  cmake --build "$BUILD_DIR" --target desktop_screenshots
fi
# A fresh home: the pictures read no settings of the person running them.
home=$(mktemp -d)
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
# The server picks a free display itself and says which, so runs side by side never take the
# same one (as picking a number first, then starting the server, may).
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$home/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$home/display" ] && break
  sleep 0.1
done
if [ ! -s "$home/display" ]; then
  echo "Xvfb did not start" >&2
  exit 1
fi
DISPLAY=":$(head -n1 "$home/display")" HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home" QT_QPA_PLATFORM=xcb "$program" "$out" "$log"
