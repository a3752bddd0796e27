#!/usr/bin/env bash
# Static checks over the firmware, the simulator and the tests: formatting,
# clang-tidy (through the compile database of a host tree, which also
# compiles every firmware source; the tree need not be built) and cppcheck.
# Any finding fails.
#   tools/lint.sh [BUILD_TREE]
# clang-tidy runs one job a batch of a target's translation units
# (tools/tidy_batches.py), under the jobserver of the make that runs this
# script, else on every CPU (tools/tidy.mk).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}

mapfile -t sources < <(git ls-files -co --exclude-standard -- 'firmware/*.cpp' 'firmware/*.h' 'sim/*.cpp' 'sim/*.h' \
  'tests/*.cpp' 'tests/*.h')

echo "lint: clang-format on ${#sources[@]} files"
clang-format --dry-run --Werror "${sources[@]}"

mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$')
python3 tools/tidy_batches.py "$build" "$build/clang-tidy" "${units[@]}"
echo "lint: clang-tidy on ${#units[@]} translation units"
jobs=()
if [[ ${MAKEFLAGS:-} != *jobserver* ]]; then
  jobs=(-j "$(nproc)")
fi
# -k: the findings of every unit, not only of the first that has some.
"${MAKE:-make}" -k -s "${jobs[@]}" -f tools/tidy.mk TREE="$build" >"$build/clang-tidy.out" 2>&1 || {
  grep '^lint: ' "$build/clang-tidy.out" || cat "$build/clang-tidy.out"
  sed -n 's/^lint: clang-tidy found problems in .* (log: \(.*\))$/\1/p' "$build/clang-tidy.out" |
    xargs -r grep -h -E 'warning:|error:|note: previous' | sort -u | head -50
  exit 1
}

echo "lint: cppcheck"
cppcheck --quiet --error-exitcode=1 --std=c++17 --language=c++ --inline-suppr \
  --enable=warning,style,performance,portability \
  --suppress=missingIncludeSystem --suppress=unusedFunction --suppress=unmatchedSuppression --suppress=useStlAlgorithm \
  -I firmware -I sim firmware sim

echo "lint: clean"
