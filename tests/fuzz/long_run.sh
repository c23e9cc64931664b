#!/usr/bin/env bash
# Fuzzes one target until it has used CPU_SECONDS of CPU time (not wall time, so that a busy
# machine does not cut the run short), at the lowest priority, keeping its corpus between runs.
# Prints one line: target, CPU seconds, executions, coverage and how it ended.
#
#   tests/fuzz/long_run.sh BUILD_DIR NAME [CPU_SECONDS=3600] [CORPUS_ROOT=/tmp/cfbdm-fuzz]
#
# Do not stop a running fuzzer with SIGSTOP: its time-out watch counts wall time and reports the
# pause as a time-out.
set -euo pipefail
build=$1 name=$2 limit=${3:-3600} root=${4:-/tmp/cfbdm-fuzz}
here=$(cd "$(dirname "$0")" && pwd)
binary=$(cd "$build" && pwd)/bin/fuzz_$name
[[ -x $binary ]] || { echo "no $binary: build the fuzzers first (README.md)" >&2; exit 2; }
corpus=$root/corpus/$name out=$root/out/$name log=$root/$name.log
mkdir -p "$corpus" "$out"
dirs=("$corpus" "$here/corpus/$name")
[[ -d $here/regressions/$name ]] && dirs+=("$here/regressions/$name")
cd "$out"
CFBDM_SIM_WORLD=local nice -n 19 "$binary" -max_total_time=1000000 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "${dirs[@]}" > "$log" 2>&1 &
pid=$!
used=0
while kill -0 "$pid" 2>/dev/null; do
  sleep 10
  # utime + stime of the fuzzer, in clock ticks
  ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null) || break
  used=$((ticks / $(getconf CLK_TCK)))
  ((used >= limit)) && kill -INT "$pid"
done
status=0
wait "$pid" || status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
ended=clean
((used < limit)) && ended="stopped (status $status): see $log and $out"
echo "$name cpu_s=$used runs=${runs:-?} cov=${cov:-?} $ended"
