#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
#   bash scripts/test.sh                # as CI runs it
#   bash scripts/test.sh --sanitize     # the suite built with AddressSanitizer, UBSan and
#                                       # LeakSanitizer into build-sanitize/, leaks failing it
# Further arguments go to ctest (`-R Pattern`, `-j2`, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=0
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=1
  shift
fi
bash scripts/install-deps.sh --tests
bash scripts/install-opencode.sh
# The real OpenCode, installed locally by install-opencode.sh, for the integration tests.
export KESTREL_TEST_OPENCODE="${KESTREL_TEST_OPENCODE:-$PWD/.tools/node_modules/opencode-linux-x64/bin/opencode}"

if [ "$sanitize" = 1 ]; then
  BUILD_DIR=${BUILD_DIR:-build-sanitize}
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    # -O1 and line tables only: whole stack traces, and a build that takes half as long.
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DKESTREL_SANITIZE=ON \
      -DKESTREL_BUILD_BENCH=OFF -DKESTREL_WERROR=OFF
  fi
  cmake --build "$BUILD_DIR" --parallel "$(nproc)"
  # Every finding ends the process that made it with an error, so its test fails; leaks are
  # looked for at exit, in the test programs and the helpers they launch alike.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:strict_init_order=1"
  export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" "$@"
  exit 0
fi

BUILD_DIR=${BUILD_DIR:-build} bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" "$@"
# Every window still opens and renders, on a real (virtual) display: one line, after the suite's
# summary, says how many pictures were written and where.
bash scripts/screenshots.sh "$BUILD_DIR/screenshots"
