#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-opencode.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
# The real OpenCode, installed locally by install-opencode.sh, for the integration tests.
export KESTREL_TEST_OPENCODE="${KESTREL_TEST_OPENCODE:-$PWD/.tools/node_modules/opencode-linux-x64/bin/opencode}"
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" "$@"
# Every window still opens and renders, on a real (virtual) display.
bash scripts/screenshots.sh "$BUILD_DIR/screenshots" > /dev/null
