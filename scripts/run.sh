#!/usr/bin/env bash
# Installs what is missing, builds, and starts Kestrel in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Kestrel drives OpenCode: the one on PATH when this machine has one; otherwise the pinned release
# the tests drive, installed into .tools/ (no sudo, nothing global) and put first on the PATH
# Kestrel inherits, where it looks after the OpenCodeBinary setting.
if ! command -v opencode >/dev/null 2>&1; then
  bash scripts/install-opencode.sh
  PATH="$PWD/.tools/node_modules/opencode-linux-x64/bin:$PATH"
  export PATH
  echo "run.sh: using OpenCode $(cat .tools/.version) from .tools/" >&2
fi
bash scripts/build.sh
# Without a display there are no windows to show: the services run alone.
if [ $# -eq 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  set -- --headless
fi
exec "${BUILD_DIR:-build}/src/kestrel" "$@"
