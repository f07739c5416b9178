#!/usr/bin/env bash
# scripts/check-layers.sh on small trees: one that keeps every rule passes, and each tree that
# breaks one fails with the line that names the include.
#   bash tests/layering/check-layers_test.sh [check-layers.sh]
set -uo pipefail
script=${1:-"$(dirname "$0")/../../scripts/check-layers.sh"}
# shellcheck source=../support/scriptcases.sh
. "$(dirname "$0")/../support/scriptcases.sh"

# A tree whose includes all point the right way: down the layers, and down each layer's order.
base() {
  local root=$1
  mkdir -p "$root"
  printf '%s\n' 'The orders:' '```' \
    'kit      wire core' \
    'host     server link turns opencode files' \
    '         (a note under the line)' \
    'desktop  shell style' '```' > "$root/../README.md"
  mkdir -p "$root"/{kit/core,kit/wire,host/link,host/server,host/turns,host/opencode,host/files}
  mkdir -p "$root"/{desktop/shell,desktop/style,app}
  echo '#pragma once' > "$root/kit/core/result.h"
  printf '#include "kit/core/result.h"\n' > "$root/kit/wire/messages.h"
  printf '#include "host/turns/runner.h"\n#include "kit/wire/messages.h"\n' > "$root/host/link/connection.cpp"
  printf '#include "host/link/connection.h"\n#include "host/files/roots.h"\n' > "$root/host/server/dispatch.h"
  printf '#include "host/opencode/adapter.h"\n' > "$root/host/turns/runner.h"
  printf '#include "kit/core/result.h"\n' > "$root/host/opencode/adapter.h"
  printf '#include "kit/core/result.h"\n' > "$root/host/files/roots.h"
  printf '#include "desktop/style/theme.h"\n#include "kit/wire/messages.h"\n' > "$root/desktop/shell/tray.cpp"
  echo '#pragma once' > "$root/desktop/style/theme.h"
  printf '#include "desktop/shell/tray.h"\n#include "host/link/connection.h"\n' > "$root/app/main.cpp"
}

# name | file to add | what it includes | a text the failure must show ("" when it passes)
cases=(
  'the right way everywhere||||'
  'host/files includes host/server|host/files/git.cpp|host/server/dispatch.h|host/files/git.cpp includes host/server/dispatch.h: host/files sits below host/server'
  'a circle of three across host|host/opencode/events.cpp|host/server/dispatch.h|host/opencode sits below host/server'
  'host/link includes host/server|host/link/connection.h|host/server/dispatch.h|host/link sits below host/server'
  'a host folder missing from the order|host/rooms/extra.cpp|host/files/roots.h|host/rooms is missing from the order'
  'an include of a host folder missing from the order|host/server/more.cpp|host/rooms/extra.h|host/rooms is missing from the order'
  'kit/core includes kit/wire|kit/core/json.cpp|kit/wire/messages.h|kit/core sits below kit/wire'
  'desktop/style includes desktop/shell|desktop/style/palette.cpp|desktop/shell/tray.h|desktop/style sits below desktop/shell'
  'kit includes host|kit/core/log.cpp|host/link/connection.h|kit sits below host'
  'the desktop includes host|desktop/shell/menu.cpp|host/files/roots.h|the desktop reaches the host only through the link'
)

# The README's lines are the orders: one rewritten changes what passes.
readmeCases=(
  'the README puts files above server|s/^host .*/host     files server link turns opencode/|host/server sits below host/files'
  'the README states no host order|/^host /d|states no order for host'
)

for entry in "${cases[@]}"; do
  IFS='|' read -r name file include expected <<< "$entry"
  root="$work/$((++n))/src"
  base "$root"
  if [ -n "$file" ]; then
    mkdir -p "$(dirname "$root/$file")"
    printf '#include "%s"\n' "$include" >> "$root/$file"
  fi
  output=$(bash "$script" "$root" 2>&1)
  status=$?
  expectOutcome "$name" "$status" "$output" "$expected"
done

for entry in "${readmeCases[@]}"; do
  IFS='|' read -r name edit expected <<< "$entry"
  root="$work/$((++n))/src"
  base "$root"
  sed -i "$edit" "$root/../README.md"
  output=$(bash "$script" "$root" 2>&1)
  status=$?
  expectOutcome "$name" "$status" "$output" "$expected"
done

[ "$failures" -eq 0 ] && echo "check-layers: $n trees as expected"
exit $((failures > 0))
