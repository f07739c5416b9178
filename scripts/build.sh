#!/usr/bin/env bash
# Configures and builds everything (the app, the tests, the benchmarks) into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  # Line tables only: stack traces keep their files and lines, and the whole build, tests and
  # benchmarks with it, takes about 1.2 GB of disk instead of 3.8 GB with full debug information.
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DKESTREL_WERROR=ON
fi
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
