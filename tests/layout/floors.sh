#!/usr/bin/env bash
# The library's folders stand on floors: a folder includes headers of its own floor or of floors
# below it, never above. Prints every include that reaches up and fails if there is one.
set -euo pipefail
src=${1:?usage: floors.sh SRC_DIR}
# Top floor first; folders on one line share a floor.
floors=(
  "exports"
  "firmware"
  "ui"
  "features"
  "ports"
  "pods"
  "programmer"
  "ftdi osbdm"
  "usb"
  "bdm"
  "parallel"
  "link"
  "loaders"
  "core"
  "platform"
)
declare -A level
for i in "${!floors[@]}"; do
  for folder in ${floors[$i]}; do level[$folder]=$i; done
done

status=0
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  [[ -n ${level[$folder]:-} ]] || { echo "src/$folder: a folder on no floor"; status=1; continue; }
  while IFS=: read -r file line text; do
    target=$(sed -E 's/#include "([a-z_0-9]+)\/.*/\1/' <<<"$text")
    [[ -n ${level[$target]:-} ]] || continue
    if ((level[$target] < level[$folder])); then
      echo "${file#"$src"/}:$line: $folder includes $target, a floor above it: $text"
      status=1
    fi
  done < <(grep -rnE '^#include "[a-z_0-9]+/' "$dir" || true)
done
exit $status
