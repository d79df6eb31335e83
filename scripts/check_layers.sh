#!/usr/bin/env bash
# Each folder of src/ includes only its own headers and those of the folders
# before it in the layer order (DESIGN.md): core < util, config < db, redis
# < http < models < events, websocket < services < middleware, controllers,
# agent < app (agent: the node agent's program). Folders of the same rank do not include each other, and models/
# does not include http/ although http/ comes first (records know no
# transport). Prints every include that breaks the order and fails when
# there is one.
set -uo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
declare -A rank=([core]=0 [util]=1 [config]=1 [db]=2 [redis]=2 [http]=3 [models]=4
  [events]=5 [websocket]=5 [services]=6 [middleware]=7 [controllers]=7 [agent]=7 [app]=8)
bad=0
while IFS= read -r line; do
  file=${line%%:*}
  target=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:}")
  from=${file%%/*} to=${target%%/*}
  [[ -n "${rank[$from]:-}" && -n "${rank[$to]:-}" && "$from" != "$to" ]] || continue
  if ((rank[$to] < rank[$from])) && ! [[ $from == models && $to == http ]]; then
    continue
  fi
  echo "check_layers: src/$file includes $target"
  bad=1
done < <(cd "$repo/src" && grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' -- */ | sed -E 's/:[[:space:]]*#[[:space:]]*include/:#include/')
exit "$bad"
