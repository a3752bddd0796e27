#!/usr/bin/env bash
# Runs the test command's stages side by side, each one's output in its own
# log, and gives one verdict for all of them.
#   tools/stages.sh LOG_DIR NAME=COMMAND...
# Prints a line as each stage starts and as it ends (with the time of day and
# how long it took), the whole log of a stage that failed as soon as it
# ends, then every test a stage reported skipped (its `skipped: ...` lines,
# tools/ctest.sh prints them) with its reason. The last line is the verdict:
# `make test: all stages passed`, or which stages failed and where their
# logs are; the status is 0 only if every stage passed.
set -uo pipefail
logs=$1
shift
mkdir -p "$logs"

declare -A name_of started
names=()
pids=()
# Each stage in its own process group, so that a signal to this script
# reaches everything a stage started; Ctrl-C reaches this script only, as
# the stages are not in the terminal's foreground group.
set -m
stop_all() {
  {
    for pid in "${pids[@]}"; do
      kill -TERM -- "-$pid"
    done
    wait
  } 2>/dev/null # not the shell's note on each job it ended
  echo "make test: interrupted; logs in $logs/"
  exit 130
}
trap stop_all INT TERM HUP

for stage_command in "$@"; do
  name=${stage_command%%=*}
  command=${stage_command#*=}
  names+=("$name")
  started[$name]=$(date +%s)
  echo "make test: $name started at $(date +%H:%M:%S)"
  # The stage's wall and CPU time go to STAGE.time, for whoever weighs the
  # stages against each other.
  (
    TIMEFORMAT="$name: %R s wall, %U s user, %S s system CPU"
    time bash -c "$command" >"$logs/$name.log" 2>&1 </dev/null
  ) 2>"$logs/$name.time" &
  pids+=($!)
  name_of[$!]=$name
done

failed=()
passed=()
for _ in "${names[@]}"; do
  pid=
  wait -n -p pid
  status=$?
  name=${name_of[$pid]}
  took=$(($(date +%s) - started[$name]))
  if [ "$status" -eq 0 ]; then
    passed+=("$name")
    echo "make test: $name passed at $(date +%H:%M:%S) after ${took} s"
  else
    failed+=("$name")
    echo "make test: $name FAILED (status $status) at $(date +%H:%M:%S) after ${took} s; its whole output:"
    cat "$logs/$name.log"
    echo "make test: end of $name's output ($logs/$name.log)"
  fi
done

for name in "${names[@]}"; do
  sed -n "s/^skipped: /make test: $name skipped /p" "$logs/$name.log"
done

if [ ${#failed[@]} -eq 0 ]; then
  echo "make test: all stages passed"
  exit 0
fi
where=()
for name in "${failed[@]}"; do
  where+=("$name (log: $logs/$name.log)")
done
list=$(printf '%s, ' "${where[@]}")
echo "make test: FAILED: ${list%, }; passed: ${passed[*]:-none}"
exit 1
