#!/usr/bin/env bash
# Installs the pinned OpenCode release the integration tests drive, into
# .tools/ (ignored by git). Does nothing when it is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
VERSION=1.19.5
DIR=.tools
BIN="$DIR/node_modules/opencode-linux-x64/bin/opencode"
if [ -x "$BIN" ] && [ "$(cat "$DIR/.version" 2>/dev/null)" = "$VERSION" ]; then
  exit 0
fi
mkdir -p "$DIR"
( cd "$DIR" && npm install --no-audit --no-fund --no-save --prefix . "opencode-ai@$VERSION" >/dev/null )
echo "$VERSION" > "$DIR/.version"
