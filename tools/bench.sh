#!/usr/bin/env bash
# Benchmark: prints figures, each next to its target; asserts nothing.
#   tools/bench.sh [BUILD] [RUNS]
# For the demo, its slowest fault case and a short power-cut run, with the
# fast-forward on and off: wall time (min and median of RUNS runs of the
# command line, from exec to exit), virtual time over the fastest wall time,
# instructions run and skipped, register accesses. Then the fault matrix's
# wall and CPU time, the same runs through the Python module (its cost
# over the command line's), the demo's whole fault campaign (virtual time simulated
# over CPU time spent), and the image's footprint. With MAKE_TEST=1, also
# `make test` from a clean tree on every core and on two (minutes).
set -euo pipefail
export LC_ALL=C # a decimal point in $EPOCHREALTIME and for bc
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-11}
sim=$build/host/sim/boardsim
image=$build/firmware/firmware.elf

median_and_min() { # reads numbers, one a line
  sort -g | awk '{v[NR]=$1} END {printf "%.4f %.4f\n", v[int((NR+1)/2)], v[1]}'
}

# measure NAME TARGET ARGS...: TARGET is the least virtual/wall asked for
# (fastest run), or - for none.
measure() {
  local name=$1 target=$2
  shift 2
  local walls=() summary stats
  for _ in $(seq "$runs"); do
    local start end
    # The shell's own clock, not `date`: a process started to read the
    # time would be timed with the run (a millisecond on a busy machine).
    start=$EPOCHREALTIME
    "$sim" --console raw --stats "$@" "$image" >/dev/null 2>"$build/bench.err" || true
    end=$EPOCHREALTIME
    walls+=("$(echo "$end - $start" | bc -l)")
  done
  summary=$(grep '^boardsim: .*virtual time' "$build/bench.err")
  stats=$(grep '^boardsim: stats:' "$build/bench.err")
  local virtual median min ratio verdict=""
  virtual=$(sed -E 's/.*virtual time ([0-9.]+) s.*/\1/' <<<"$summary")
  read -r median min < <(printf '%s\n' "${walls[@]}" | median_and_min)
  ratio=$(echo "$virtual / $min" | bc -l)
  if [ "$target" != - ]; then
    verdict=$(printf '  target: at least %s (%s)' "$target" \
      "$( (($(echo "$ratio >= $target" | bc -l))) && echo met || echo "not met")")
  fi
  printf '%-34s wall median %7.4f s  min %7.4f s  virtual %9.6f s  virtual/fastest wall %7.1f%s\n' \
    "$name" "$median" "$min" "$virtual" "$ratio" "$verdict"
  while IFS= read -r line; do # one line a figure, each without its prefix
    printf '%-34s %s\n' "" "${line#boardsim: stats: }"
  done <<<"$stats"
  last_min=$min
}

echo "== runs of $image ($runs each)"
measure "demo, fast-forward on" 100
demo_min=$last_min
measure "demo, fast-forward off" - --no-fast-forward
measure "poll-never-acks, fast-forward on" 100 --fault poll-never-acks --time-limit 60
poll_min=$last_min
runs=3 measure "poll-never-acks, fast-forward off" - --fault poll-never-acks --time-limit 60 --no-fast-forward
measure "power cut at 0.05 s" 20 --fault power-cut-at:0.05
printf '%-34s fastest run %.4f s from exec to exit  target: at most 0.0025 s (%s)\n' "" "$last_min" \
  "$( (($(echo "$last_min <= 0.0025" | bc -l))) && echo met || echo "not met")"

# The same runs through the Python module: a Board made, run to its end
# and closed in one interpreter, against the command line's fastest run
# (exec to exit). The interpreter's start and the import are apart.
echo "== the same runs through the boardsim module ($runs each)"
python=$(command -v /usr/bin/python3 || command -v python3)
module_vs_cli() { # NAME CLI_MIN ARGS...
  local name=$1 cli_min=$2 median min reason
  shift 2
  read -r median min reason < <(PYTHONPATH=$build/python "$python" tools/bench_module.py "$image" "$runs" "$@")
  printf '%-34s wall median %7.4f s  min %7.4f s  (%s)  %+.1f %% on the command line  target: at most +10 %% (%s)\n' \
    "$name" "$median" "$min" "$reason" "$(echo "($min / $cli_min - 1) * 100" | bc -l)" \
    "$( (($(echo "$min <= $cli_min * 1.10" | bc -l))) && echo met || echo "not met")"
}
module_vs_cli "demo, module" "$demo_min"
module_vs_cli "poll-never-acks, module" "$poll_min" --fault poll-never-acks
start=$EPOCHREALTIME
PYTHONPATH=$build/python "$python" -c 'import boardsim'
printf '%-34s %.4f s to start python3 and import boardsim (once for a whole pytest run)\n' "" \
  "$(echo "$EPOCHREALTIME - $start" | bc -l)"

echo "== fault matrix (every checked bus step made to fail in turn, on $(nproc) cores)"
/usr/bin/time -f 'fault matrix: %e s wall, %U s user + %S s system CPU' \
  ctest --test-dir "$build/host" -R FaultMatrix -j "$(nproc)" --output-on-failure >/dev/null

echo "== the demo's whole fault campaign (every kind at every point, one worker a CPU)"
/usr/bin/time -f '%e %U %S' -o "$build/bench.time" "$sim" campaign --out "$build/bench-campaign" "$image" \
  >"$build/bench.out" || true
cat "$build/bench.out"
# GNU time puts "Command exited with non-zero status 10" (the campaign's
# status when a case fails) before the figures: they are its last line.
read -r wall user system < <(tail -n 1 "$build/bench.time")
simulated=$(sed -nE 's/^campaign: [0-9]+ cases, ([0-9.]+) s of virtual time.*/\1/p' "$build/bench.out")
ratio=$(echo "$simulated / ($user + $system)" | bc -l)
printf 'campaign: %s s wall, %s s CPU (%s user + %s system); virtual time over CPU time %.1f  target: at least 200 (%s)\n' \
  "$wall" "$(echo "$user + $system" | bc -l)" "$user" "$system" "$ratio" \
  "$( (($(echo "$ratio >= 200" | bc -l))) && echo met || echo "not met")"

if [ "${MAKE_TEST:-0}" = 1 ]; then
  echo "== make test from a clean tree"
  for cpus in all 0,1; do
    scratch=$(mktemp -d)
    start=$(date +%s)
    if [ "$cpus" = all ]; then
      make test BUILD="$scratch" >/dev/null 2>&1 && ok=passed || ok=failed
      limit=90
    else
      taskset -c "$cpus" make test BUILD="$scratch" >/dev/null 2>&1 && ok=passed || ok=failed
      limit=360
    fi
    seconds=$(($(date +%s) - start))
    rm -rf "$scratch"
    echo "make test on $([ "$cpus" = all ] && echo "$(nproc) cores" || echo "cores $cpus"): $seconds s ($ok)" \
      " target: at most $limit s$([ "$cpus" = all ] && echo " on 15 cores")" \
      "($( ((seconds <= limit)) && echo met || echo "not met"))"
  done
else
  echo "make test from a clean tree: not timed (MAKE_TEST=1 times it);" \
    "target: at most 90 s on 15 cores, 360 s on two (taskset -c 0,1)"
fi

echo "== image footprint, next to the same image on newlib-nano's formatter"
cmake --build "$build/firmware" --target firmware_newlib_nano >/dev/null
baseline=$build/firmware/firmware_newlib_nano.elf
arm-none-eabi-size "$image" "$baseline"
symbol() { arm-none-eabi-nm "$1" | awk -v name="$2" '$3 == name {print $1}'; }
for elf in "$image" "$baseline"; do
  reserved=$((16#$(symbol "$elf" Stack_Top) - 16#$(symbol "$elf" Stack_Mem)))
  used=$("$sim" --console raw --stats "$elf" 2>&1 >/dev/null | sed -n 's/^boardsim: stats: User stack: //p')
  printf '%-40s stack reserved %s bytes (all modes); User stack: %s\n' "$(basename "$elf")" "$reserved" "$used"
done
text() { arm-none-eabi-size "$1" | awk 'NR == 2 {print $1 + $2}'; }
echo "text+data, ours / newlib-nano's: $(text "$image") / $(text "$baseline") = $(echo "$(text "$image") / $(text "$baseline")" | bc -l | cut -c1-5)"
size=$(text "$image")
echo "image text+data: $size bytes  target: at most 3072 ($( ((size <= 3072)) && echo met || echo "not met"))"
