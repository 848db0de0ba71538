#!/usr/bin/env bash
# Checks the shape of the agent's sources: a file includes headers only from
# its own folder and the folders below it. The order, from the top:
#   daemon web snmp core config eventlog crypto util
# Generated headers without a folder (build_config.h) may be included from
# anywhere. Prints every include that points up or out, and exits 1 if any.
set -euo pipefail
cd "$(dirname "$0")/.."

order=(daemon web snmp core config eventlog crypto util)
declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$(( ${#order[@]} - i )); done

bad=0
for folder in "${order[@]}"; do
  while IFS= read -r -d '' file; do
    while IFS=: read -r line target; do
      dir=${target%%/*}
      [ "$dir" = "$target" ] && continue
      if [ -z "${rank[$dir]:-}" ] || [ "${rank[$dir]}" -gt "${rank[$folder]}" ]; then
        echo "$file:$line: includes \"$target\", which is not below $folder/"
        bad=1
      fi
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
             sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/' || true)
  done < <(find "$folder" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.h.in' \) -print0)
done

if [ "$bad" -ne 0 ]; then
  echo "check-includes: includes point up (order: ${order[*]})"
  exit 1
fi
echo "check-includes: every include points down (order: ${order[*]})"
