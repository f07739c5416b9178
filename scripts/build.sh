#!/usr/bin/env bash
# Configures and builds into build/ (BUILD_DIR): everything (the app, the tests, the benchmarks),
# or with --app only what running Kestrel takes (the two programs and the previews module).
#   bash scripts/build.sh          # for scripts/test.sh
#   bash scripts/build.sh --app    # for scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
app=0
case "${1:-}" in
  "") ;;
  --app) app=1 ;;
  *) echo "usage: build.sh [--app]" >&2; exit 2 ;;
esac
# A folder configured for the app alone leaves the tests and benchmarks out; the whole build
# turns them on again.
suites=()
if [ "$app" = 1 ]; then
  suites=(-DKESTREL_BUILD_TESTS=OFF -DKESTREL_BUILD_BENCH=OFF)
elif [ -f "$BUILD_DIR/CMakeCache.txt" ] &&
     grep -Eq '^KESTREL_BUILD_(TESTS|BENCH):BOOL=OFF' "$BUILD_DIR/CMakeCache.txt"; then
  suites=(-DKESTREL_BUILD_TESTS=ON -DKESTREL_BUILD_BENCH=ON)
fi
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  # Line tables only: stack traces keep their files and lines, and the whole build, tests and
  # benchmarks with it, takes about 1.2 GB of disk instead of 3.8 GB with full debug information.
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DKESTREL_WERROR=ON "${suites[@]}"
elif [ "$app" = 0 ] && [ "${#suites[@]}" -gt 0 ]; then
  cmake "$BUILD_DIR" "${suites[@]}"
fi
if [ "$app" = 1 ]; then
  # A folder the test command configured builds the programs alone too.
  cmake --build "$BUILD_DIR" --target kestrel kestrel-headless --parallel "$(nproc)"
else
  cmake --build "$BUILD_DIR" --parallel "$(nproc)"
fi
