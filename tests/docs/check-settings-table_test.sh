#!/usr/bin/env bash
# scripts/check-settings-table.sh on a small schema and README: the README that matches passes,
# and each edit that makes them disagree fails with the line that names the key.
#   bash tests/docs/check-settings-table_test.sh [check-settings-table.sh]
set -uo pipefail
script=${1:-"$(dirname "$0")/../../scripts/check-settings-table.sh"}
# shellcheck source=../support/scriptcases.sh
. "$(dirname "$0")/../support/scriptcases.sh"

# The catalogue's own shapes: a key read at start, one with no Applies (read at use), one over
# two lines, and a pattern.
base() {
  local dir=$1
  mkdir -p "$dir"
  cat > "$dir/schema.cpp" <<'SCHEMA'
const QList<Key> catalogue = {
    {"ServerPort"_L1, Kind::port, "8766"_L1, Applies::atStart, 0, 65535},
    {"AskOwnerBeforeApproval"_L1, Kind::boolean, "true"_L1},
    {"CloudAccountStatus"_L1, Kind::choice, "couldNotDetermine"_L1, Applies::atUse, 0, 0,
     "available|noAccount"_L1},
    {"kestrelapp.model*"_L1, Kind::text, "OpenCode's default model"_L1},
};
SCHEMA
  cat > "$dir/README.md" <<'README'
# Kestrel

## Settings

| Key | Default | Takes effect | What it does |
| --- | --- | --- | --- |
| `ServerPort` | 8766 | on restart | The port. If refused: 8766. |
| `AskOwnerBeforeApproval` | true | live | Asks first. If refused: true. |
| `CloudAccountStatus` | couldNotDetermine | live | The account. If refused: couldNotDetermine. |
| `kestrelapp.model*` | none | live | The model. If refused: OpenCode's default model. |

## Keys

| `Ctrl+K` | not a setting | whatever | a row of another section |
README
}

# name % sed edit of the README ("" for none) % sed edit of the schema % a text the failure must show ("" when it
# passes); % because the tables' cells are parted by |
cases=(
  'the README and the schema agree%%%'
  'a key without its row%/^| `AskOwnerBeforeApproval`/d%%no row for the setting AskOwnerBeforeApproval'
  'a row read at start said live%s/^\(| `ServerPort` | 8766 | \)on restart/\1live/%%ServerPort takes effect "on restart", the row says "live"'
  'a row that does not say what is used instead%s/If refused: OpenCode.s default model\./If refused: nothing./%%does not say what is used instead'
  'a row for a key the schema lacks%s/^| `ServerPort`/| `ServerPorts`/%%ServerPorts is in the settings table but not a setting Kestrel knows'
  'a key the schema gained%%s/^};/    {"ReduceMotion"_L1, Kind::boolean, "false"_L1, Applies::atStart},\n};/%no row for the setting ReduceMotion'
  'a schema the check cannot read%%s/_L1//g%declares no settings key'
  'no settings table%s/^## Settings/## Preferences/%%has no settings table'
)

for entry in "${cases[@]}"; do
  IFS='%' read -r name readmeEdit schemaEdit expected <<< "$entry"
  dir="$work/$((++n))"
  base "$dir"
  [ -n "$readmeEdit" ] && sed -i "$readmeEdit" "$dir/README.md"
  [ -n "$schemaEdit" ] && sed -i "$schemaEdit" "$dir/schema.cpp"
  output=$(bash "$script" "$dir/schema.cpp" "$dir/README.md" 2>&1)
  status=$?
  expectOutcome "$name" "$status" "$output" "$expected"
done

[ "$failures" -eq 0 ] && echo "check-settings-table: $n cases as expected"
exit $((failures > 0))
