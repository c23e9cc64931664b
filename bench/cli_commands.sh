#!/usr/bin/env bash
# The time one cfbdm command takes as a whole process on the simulated target, as a user or a
# script running one command after another sees it: the median of RUNS runs of each command,
# after one run not counted, beside `cfbdm --help` (a process that loads the library and does
# nothing). A fresh background world and fresh settings of its own, stopped at the end.
#   bench/cli_commands.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:?usage: cli_commands.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-11}
export PATH=$build/bin:$PATH

work=$(mktemp -d)
trap 'cfbdm-sim stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir -m 700 "$work/run" "$work/settings"
export XDG_RUNTIME_DIR=$work/run CFBDM_SETTINGS_DIR=$work/settings XDG_CONFIG_HOME=$work/config
unset CFBDM_SIM_WORLD CFBDM_SIM_CONFIG DISPLAY

cfbdm --sim --port LPT1 halt >/dev/null 2>&1  # starts the world; registers need a halted core
cfbdm --sim --port USB2 halt >/dev/null

# The median of the runs' wall times, in milliseconds with one decimal.
median_ms() {
  local times=() start end
  "$@" >/dev/null 2>&1 || true
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    times+=($(((end - start) / 100000)))
  done
  local sorted
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  local middle
  middle=$(sed -n "$(((runs + 1) / 2))p" <<<"$sorted")
  printf '%d.%d' $((middle / 10)) $((middle % 10))
}

printf '%-46s %10s\n' "command (median of $runs runs)" "ms"
while IFS= read -r command; do
  # shellcheck disable=SC2086
  printf '%-46s %10s\n' "cfbdm $command" "$(median_ms cfbdm $command)"
done <<'EOF'
--help
--sim --port LPT1 state
--sim --port LPT1 mem read 0x80000000 4
--sim --port LPT1 reg PC
--sim --port USB2 state
--sim --port USB2 mem read 0x80000000 4
--sim ports
--sim info
EOF
