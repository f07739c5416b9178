#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UBSan) into build-fuzz/ and
# runs them all at once, each for the given number of seconds (default 60) on a copy of its
# seed corpus in tests/fuzz/corpus/. A finding fails the run and prints its report; the
# reproducer is kept in build-fuzz/findings/.
#   bash scripts/fuzz.sh          # as CI runs it
#   bash scripts/fuzz.sh 3600     # a longer run
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_FUZZ=ON -DKESTREL_WERROR=OFF
fi
cmake --build "$build" --target fuzz_targets --parallel "$(nproc)"
mkdir -p "$build/findings"
pids=() names=()
for target in "$build"/tests/fuzz/*_fuzz; do
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  cp -r "tests/fuzz/corpus/$name/." "$corpus/" 2>/dev/null || true
  # A target's own flags, one a line, may stand in tests/fuzz/<target>.flags ("#" starts a comment).
  flags=()
  if [ -f "tests/fuzz/$name.flags" ]; then mapfile -t flags < <(grep -v '^#' "tests/fuzz/$name.flags"); fi
  "$target" -max_total_time="$seconds" -max_len=65536 -artifact_prefix="$build/findings/$name-" "${flags[@]}" \
    "$corpus" > "$build/$name.log" 2>&1 &
  pids+=($!) names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: ${seconds}s, no finding ($(grep -o 'Done [0-9]* runs' "$build/${names[$i]}.log" | grep -o '[0-9]*' || echo '?') runs)"
  else
    echo "fuzz ${names[$i]}: FINDING"; tail -40 "$build/${names[$i]}.log"; failed=1
  fi
done
exit $failed
