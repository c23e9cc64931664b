#!/usr/bin/env bash
# The README's tour of the command-line tool, run line by line as written, as a user of a fresh
# clone runs it: from the clone's top folder, after scripts/demo, with the binaries on PATH, against
# the background world the first line starts. The lines come from README.md itself, so that the
# tour and this test cannot drift apart.
#   readme_tour_test.sh README.md BUILD_DIR
set -euo pipefail
readme=$1
build=$(cd "$2" && pwd)

work=$(mktemp -d)
trap 'XDG_RUNTIME_DIR=$work/run cfbdm-sim stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir -m 700 "$work/run"
# The clone as the README sees it: the build where scripts/demo puts it.
mkdir -p "$work/clone/build"
ln -s "$build" "$work/clone/build/release"
cd "$work/clone"
export XDG_RUNTIME_DIR=$work/run
unset CFBDM_SIM_WORLD CFBDM_SIM_CONFIG
# A fresh clone has no saved connection settings; the tour's own go to its folder, not the build's.
mkdir "$work/settings"
export CFBDM_SETTINGS_DIR=$work/settings
# As the README says to, after scripts/demo.
export PATH=$PWD/build/release/bin:$PATH

# The indented lines of the section "The command-line tool" that run something.
awk '/^## The command-line tool/ {on = 1; next} /^## / {on = 0} on && /^    [a-z]/ {sub(/^    /, ""); print}' \
  "$readme" >"$work/tour"
lines=$(wc -l <"$work/tour")
if [ "$lines" -lt 10 ]; then
  echo "the tour has only $lines lines: was the section renamed?" >&2
  exit 1
fi

n=0
while IFS= read -r line; do
  n=$((n + 1))
  echo "== $line"
  if ! bash -c "set -euo pipefail; $line" </dev/null; then
    echo "README tour line $n failed: $line" >&2
    exit 1
  fi
done <"$work/tour"
echo "the README tour ran all $n lines"
