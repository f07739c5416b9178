# Sourced by the tests of the repository's check scripts: a scratch folder that goes at exit,
# the case count, and how one case's outcome is judged.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
n=0

# expectOutcome NAME STATUS OUTPUT EXPECTED: with EXPECTED empty the case must pass silently;
# else it must fail with an output that holds EXPECTED.
expectOutcome() {
  local name=$1 status=$2 output=$3 expected=$4
  if [ -z "$expected" ]; then
    if [ "$status" -ne 0 ] || [ -n "$output" ]; then
      echo "FAIL: $name: expected a pass, got status $status: $output"
      failures=$((failures + 1))
    fi
  elif [ "$status" -eq 0 ] || [[ "$output" != *"$expected"* ]]; then
    echo "FAIL: $name: expected a failure saying '$expected', got status $status: $output"
    failures=$((failures + 1))
  fi
}
