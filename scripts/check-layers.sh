#!/usr/bin/env bash
# Fails when an #include points the wrong way between the source folders:
#   - a layer includes one above it (app -> desktop -> host -> kit; the desktop reaches a Mac
#     only through the client link, so it includes no host header either);
#   - a folder of kit, host or the desktop includes one listed before it in its layer's order
#     below (top first), so that no circle of any length closes between a layer's folders;
#   - a folder of those layers is missing from its order.
# The orders are the README's, in its Architecture section (a line "host     server link ..."),
# so the map and the check cannot drift apart.
# `bash scripts/check-layers.sh [SRC [README]]` (src and the README beside it by default); the
# test suite runs it, and tests/layering/check-layers_test.sh tries it on trees that break each rule.
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}
readme=${2:-"$src/../README.md"}

# Top first: each folder may include only folders after it in its layer. A new folder joins the
# README's line.
orderOf() {
  local line
  line=$(grep -E -m1 "^$1 {2,}[a-z ]+\$" "$readme" 2>/dev/null) || {
    echo "$readme states no order for $1 (a line \"$1     folder folder ...\")" >&2
    exit 1
  }
  echo "${line#"$1"}"
}
KIT_ORDER=$(orderOf kit)
HOST_ORDER=$(orderOf host)
# previews is the module the desktop loads at run time, so no folder includes it.
DESKTOP_ORDER=$(orderOf desktop)

# One "from-file included-path" line per quoted include of a header in a layer folder.
grep -rHo --include='*.h' --include='*.cpp' '^#include "[a-z]*/[^"]*"' "$src" \
  | sed -E "s#^$src/?##; s#:\#include \"# #; s#\"\$##" \
  | awk -v kit="$KIT_ORDER" -v host="$HOST_ORDER" -v desktop="$DESKTOP_ORDER" '
    BEGIN {
      split("kit host desktop app", layers, " ")
      for (i in layers) layerRank[layers[i]] = i
      order["kit"] = kit; order["host"] = host; order["desktop"] = desktop
      for (layer in order) {
        n = split(order[layer], folders, " ")
        for (i = 1; i <= n; i++) rank[layer "/" folders[i]] = i
      }
      bad = 0
    }
    function fail(message) { print message; bad = 1 }
    {
      file = $1; split(file, from, "/"); split($2, to, "/")
      if (!(from[1] in layerRank) || !(to[1] in layerRank))
        next
      if (layerRank[to[1]] > layerRank[from[1]])
        fail(file " includes " $2 ": " from[1] " sits below " to[1])
      else if (from[1] == "desktop" && to[1] == "host")
        fail(file " includes " $2 ": the desktop reaches the host only through the link")
      if (from[1] != to[1] || !(from[1] in order) || from[3] == "" || to[3] == "" || from[2] == to[2])
        next
      here = from[1] "/" from[2]; there = to[1] "/" to[2]
      if (!(here in rank))
        fail(file ": " here " is missing from the order in check-layers.sh")
      else if (!(there in rank))
        fail(file " includes " $2 ": " there " is missing from the order in check-layers.sh")
      else if (rank[there] < rank[here])
        fail(file " includes " $2 ": " here " sits below " there)
    }
    END { exit bad }'
