#!/usr/bin/env bash
# A block of README.md run line by line as written, as a user of a fresh clone runs it: from the
# clone's top folder, after scripts/demo, with the binaries on PATH, on a fresh background world
# and fresh settings. The lines come from README.md itself, so that the README and this test
# cannot drift apart.
#   readme_block_test.sh README.md BUILD_DIR SECTION
# SECTION is the block's "## " heading. Besides the lines themselves:
#   "Interface firmware": the raw binaries the lines pack (firmware.bin, app.bin) are made first;
#   "Programmers and trace pods": the block runs in a network of its own (a namespace, where the
#     served devices meet no other test; skipped, status 77, where none can be made), the line
#     that ends in "&" runs in the background until the end, and the pseudo-terminal it prints
#     takes the place of the README's example (/dev/pts/3);
#   "Debugging with GDB": the "(gdb)" lines are one GDB session on the file the first line names.
set -euo pipefail
readme=$1
build=$(cd "$2" && pwd)
section=$3

if [ "$section" = "Programmers and trace pods" ] && [ -z "${README_BLOCK_NETWORK:-}" ]; then
  for how in "unshare -n" "unshare -rn"; do
    if $how true 2>/dev/null; then exec env README_BLOCK_NETWORK=own $how bash "$0" "$@"; fi
  done
  echo "skipped: no network namespace can be made here" >&2
  exit 77
fi
if [ -n "${README_BLOCK_NETWORK:-}" ]; then ip link set lo up; fi

work=$(mktemp -d)
served=
cleanup() {
  if [ -n "$served" ]; then kill "$served" 2>/dev/null || true; fi
  XDG_RUNTIME_DIR=$work/run cfbdm-sim stop --force >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$work/run"
# The clone as the README sees it: the build where scripts/demo puts it.
mkdir -p "$work/clone/build"
ln -s "$build" "$work/clone/build/release"
cd "$work/clone"
export XDG_RUNTIME_DIR=$work/run
unset CFBDM_SIM_WORLD CFBDM_SIM_CONFIG DISPLAY CFBDM_FIRMWARE_DIR
# A fresh clone has no saved settings, nor a user's remembered ports.
mkdir "$work/settings" "$work/config"
export CFBDM_SETTINGS_DIR=$work/settings XDG_CONFIG_HOME=$work/config
# As the README says to, after scripts/demo.
export PATH=$PWD/build/release/bin:$PATH

# The indented lines of the section that run something (commands, and GDB's "(gdb)" lines).
awk -v section="## $section" '$0 == section {on = 1; next} /^## / {on = 0}
  on && /^    [a-z(]/ {sub(/^    /, ""); print}' "$readme" >"$work/block"
lines=$(wc -l <"$work/block")
if [ "$lines" -lt 2 ]; then
  echo "the block \"$section\" has only $lines lines: was the section renamed?" >&2
  exit 1
fi

case $section in
"Interface firmware")
  head -c 16384 /dev/urandom >firmware.bin
  head -c 4096 /dev/urandom >app.bin
  ;;
"Debugging with GDB")
  if ! command -v gdb-multiarch >/dev/null; then
    echo "skipped: gdb-multiarch is not installed" >&2
    exit 77
  fi
  # One session: the program the first line names, then each "(gdb)" line without its comment.
  program=$(awk 'NR == 1 {print $2}' "$work/block")
  args=(-batch -nx "$program")
  while IFS= read -r line; do
    command=${line#(gdb) }
    command=${command%%#*}
    command=${command%"${command##*[![:space:]]}"}
    echo "== (gdb) $command"
    args+=(-ex "$command")
  done < <(grep '^(gdb) ' "$work/block")
  output=$(timeout 120 gdb-multiarch "${args[@]}" 2>&1) || {
    echo "$output"
    echo "the GDB session of the README failed" >&2
    exit 1
  }
  echo "$output"
  if ! grep -q "^Breakpoint 1, square" <<<"$output" || grep -q "Remote communication error\|[Ee]rror: " <<<"$output"; then
    echo "the GDB session of the README did not stop at its breakpoint, or reported an error" >&2
    exit 1
  fi
  echo "the README's GDB session ran its $(grep -c '^(gdb) ' "$work/block") commands"
  exit 0
  ;;
esac

n=0
pty=
while IFS= read -r line; do
  n=$((n + 1))
  if [ -n "$pty" ]; then line=${line//\/dev\/pts\/3/$pty}; fi
  echo "== $line"
  if [[ ${line%%#*} =~ \&[[:space:]]*$ ]]; then
    # In the background until the end; what it prints first says where its devices are.
    command=${line%%#*}
    eval "${command%&*} >\"$work/background\" 2>&1 &"
    served=$!
    for _ in $(seq 100); do
      [ "$(grep -c . "$work/background" || true)" -ge 2 ] && break
      sleep 0.1
    done
    cat "$work/background"
    pty=$(awk '$1 == "prog1" {for (i = 1; i < NF; i++) if ($i == "pty") print $(i + 1)}' "$work/background")
    continue
  fi
  if ! bash -c "set -euo pipefail; $line" </dev/null; then
    echo "README line $n of \"$section\" failed: $line" >&2
    exit 1
  fi
done <"$work/block"
echo "the README block \"$section\" ran all $n lines"
