#!/usr/bin/env bash
# Runs CTest in a build tree and, at the end, names every test that did not
# run with the reason it gave, one `skipped: NAME: REASON` line each, since
# CTest itself only says "(Skipped)".
#   tools/ctest.sh BUILD_TREE [CTEST_ARGS...]
# The reason is a GoogleTest skip's message, or else the last line the test
# printed (a test skipped by its return code or by a pattern in its output).
set -uo pipefail
tree=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT

ctest --test-dir "$tree" --output-on-failure "$@" | tee "$out"
status=${PIPESTATUS[0]}

# CTest's closing list:  "\t 12 - Suite.Name (Skipped)"
mapfile -t skipped < <(sed -n -E 's/^\t *[0-9]+ - (.*) \((Skipped|Disabled|Not Run)\)$/\1/p' "$out")
log=$tree/Testing/Temporary/LastTest.log
for name in "${skipped[@]}"; do
  reason=$(awk -v name="$name" '
    $0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); current = ($0 == name); output = 0; next }
    !current { next }
    /^Output:$/ { output = 1; getline; next }   # the dashes under it
    /^<end of output>$/ { output = 0; next }
    !output { next }
    gtest && /^\[  SKIPPED \]/ { gtest = 0; next }
    gtest { message = message (message == "" ? "" : " ") $0; next }
    /: Skipped$/ { gtest = 1; fromGtest = 1; message = ""; next }
    !fromGtest && NF > 0 { last = $0 }
    END { sub(/ +$/, "", message); print (fromGtest ? message : last) }
  ' "$log" 2>/dev/null)
  echo "skipped: $name: ${reason:-no reason given}"
done
exit "$status"
