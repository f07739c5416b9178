#!/usr/bin/env bash
# Fails when the README's settings tables and the settings schema disagree: a key the schema
# declares that no row names, a row naming a key the schema does not declare, a row whose
# "Takes effect" cell is not the schema's (live, or on restart), or a row that does not give the
# schema's words for what is used instead of a refused value.
# `bash scripts/check-settings-table.sh [SCHEMA_CPP [README]]`; the test suite runs it.
set -euo pipefail
root="$(dirname "$0")/.."
schema=${1:-"$root/src/kit/core/settingsschema.cpp"}
readme=${2:-"$root/README.md"}

# One "name<TAB>applies<TAB>fallback" line per key of the schema's catalogue; each entry opens
# with its name, kind and fallback on one line.
declared=$(sed -nE 's/^ *\{"([^"]+)"_L1, Kind::[a-zA-Z]+, "([^"]*)"_L1(, Applies::(atUse|atStart))?.*/\1\t\4\t\2/p' "$schema" |
  awk -F'\t' '{ print $1 "\t" ($2 == "atStart" ? "on restart" : "live") "\t" $3 }')
if [ -z "$declared" ]; then
  echo "$schema declares no settings key this check can read" >&2
  exit 1
fi

# The rows of the tables under "## Settings" whose first cell is a key in backticks:
# "name<TAB>takes effect<TAB>the whole row".
rows=$(awk '
  /^## / { inside = ($0 ~ /^## Settings/) ; next }
  inside && /^\| `/ {
    n = split($0, cell, "|")
    name = cell[2]; gsub(/^ *`|` *$/, "", name)
    effect = cell[4]; gsub(/^ +| +$/, "", effect)
    print name "\t" effect "\t" $0
  }' "$readme")
if [ -z "$rows" ]; then
  echo "$readme has no settings table (rows \"| \`Key\` | default | takes effect | what it does |\" under \"## Settings\")" >&2
  exit 1
fi

status=0
while IFS=$'\t' read -r name applies fallback; do
  row=$(awk -F'\t' -v n="$name" '$1 == n' <<<"$rows")
  if [ -z "$row" ]; then
    echo "README: no row for the setting $name" >&2
    status=1
    continue
  fi
  effect=$(cut -f2 <<<"$row")
  if [ "$effect" != "$applies" ]; then
    echo "README: $name takes effect \"$applies\", the row says \"$effect\"" >&2
    status=1
  fi
  if ! grep -qF -- "$fallback" <<<"$(cut -f3- <<<"$row")"; then
    echo "README: the row of $name does not say what is used instead (\"$fallback\")" >&2
    status=1
  fi
done <<<"$declared"
while IFS=$'\t' read -r name _; do
  if ! cut -f1 <<<"$declared" | grep -qxF -- "$name"; then
    echo "README: $name is in the settings table but not a setting Kestrel knows" >&2
    status=1
  fi
done <<<"$rows"
exit $status
