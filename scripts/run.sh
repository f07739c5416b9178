#!/usr/bin/env bash
# Installs what is missing, builds, and starts Kestrel in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Kestrel drives OpenCode; install it when this machine has none.
if ! command -v opencode >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO npm install -g --no-audit --no-fund opencode-ai
fi
bash scripts/build.sh
# Without a display there are no windows to show: the services run alone.
if [ $# -eq 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  set -- --headless
fi
exec "${BUILD_DIR:-build}/src/kestrel" "$@"
