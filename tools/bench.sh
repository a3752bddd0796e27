#!/usr/bin/env bash
# Benchmark: wall time of full runs of the image against their virtual time,
# and instructions per second. Prints figures; asserts nothing.
#   tools/bench.sh [SIM] [IMAGE] [RUNS]
set -euo pipefail
sim=${1:-build/host/sim/boardsim}
image=${2:-build/firmware/firmware.elf}
runs=${3:-5}

console_bytes=$("$sim" --console raw "$image" 2>/dev/null | wc -c)
printf 'image: %s\nconsole bytes per run: %s\n' "$image" "$console_bytes"
printf '%-4s %12s %12s %14s %10s %12s\n' run wall_s virtual_s instructions MIPS virt/wall
total_wall=0
for i in $(seq 1 "$runs"); do
  start=$(date +%s.%N)
  summary=$("$sim" --console raw "$image" 2>&1 >/dev/null | tail -n 1)
  end=$(date +%s.%N)
  wall=$(echo "$end - $start" | bc -l)
  virtual=$(sed -E 's/.*virtual time ([0-9.]+) s.*/\1/' <<<"$summary")
  instructions=$(sed -E 's/.* ([0-9]+) instructions.*/\1/' <<<"$summary")
  mips=$(echo "$instructions / $wall / 1000000" | bc -l)
  ratio=$(echo "$virtual / $wall" | bc -l)
  printf '%-4s %12.3f %12.6f %14s %10.1f %12.3f\n' "$i" "$wall" "$virtual" "$instructions" "$mips" "$ratio"
  total_wall=$(echo "$total_wall + $wall" | bc -l)
done
printf 'mean wall time: %.3f s over %s runs\n' "$(echo "$total_wall / $runs" | bc -l)" "$runs"
