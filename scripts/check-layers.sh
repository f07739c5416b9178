#!/usr/bin/env bash
# Fails when an #include points the wrong way between the source folders:
#   - a layer includes one above it (app -> desktop -> host -> kit; the desktop reaches a Mac
#     only through the client link, so it includes no host header either);
#   - a desktop folder includes one listed before it in DESKTOP_ORDER (top first);
#   - two folders of kit, or two of host, include each other.
# `bash scripts/check-layers.sh [SRC]` (src by default); the test suite runs it.
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}

# Top first: each desktop folder may include only folders after it. A new folder joins here.
# previews is the module the desktop loads at run time, so no folder includes it.
DESKTOP_ORDER="previews shell workspace files conversation pages state text style engines"

# One "from-file included-path" line per quoted include of a header in a layer folder.
grep -rHo --include='*.h' --include='*.cpp' '^#include "[a-z]*/[^"]*"' "$src" \
  | sed -E "s#^$src/?##; s#:\#include \"# #; s#\"\$##" \
  | awk -v order="$DESKTOP_ORDER" '
    BEGIN {
      split("kit host desktop app", layers, " ")
      for (i in layers) layerRank[layers[i]] = i
      n = split(order, desktop, " ")
      for (i = 1; i <= n; i++) desktopRank[desktop[i]] = i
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
      if (from[1] != to[1] || from[1] == "app" || from[3] == "" || to[3] == "" || from[2] == to[2])
        next
      if (from[1] == "desktop") {
        if (!(from[2] in desktopRank))
          fail(file ": desktop/" from[2] " is missing from the order in check-layers.sh")
        else if (!(to[2] in desktopRank))
          fail(file " includes " $2 ": desktop/" to[2] " is missing from the order in check-layers.sh")
        else if (desktopRank[to[2]] < desktopRank[from[2]])
          fail(file " includes " $2 ": desktop/" from[2] " sits below desktop/" to[2])
        next
      }
      edge = from[1] "/" from[2] " " from[1] "/" to[2]
      if (!(edge in example))
        example[edge] = file " includes " $2
    }
    END {
      for (edge in example) {
        split(edge, ends, " ")
        back = ends[2] " " ends[1]
        if ((back in example) && ends[1] < ends[2])
          fail(ends[1] " and " ends[2] " include each other: " example[edge] "; " example[back])
      }
      exit bad
    }'
