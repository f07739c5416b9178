#!/usr/bin/env bash
# Installs what running Kestrel needs, builds the programs alone (no tests, no benchmarks), and
# starts Kestrel in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Kestrel drives OpenCode: the one on PATH when this machine has one; otherwise the pinned release
# the tests drive, installed into .tools/ (no sudo, nothing global), where the program also looks
# when it is started directly from this checkout's build folder.
if ! command -v opencode >/dev/null 2>&1; then
  bash scripts/install-opencode.sh
  PATH="$PWD/.tools/node_modules/opencode-linux-x64/bin:$PATH"
  export PATH
  echo "run.sh: using OpenCode $(cat .tools/.version) from .tools/" >&2
fi
bash scripts/build.sh --app
# Without a display the program says so and runs the services alone.
exec "${BUILD_DIR:-build}/src/kestrel" "$@"
