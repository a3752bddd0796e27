#!/usr/bin/env bash
# Static checks over the firmware, the simulator and the tests: formatting,
# clang-tidy (through the host build's compile database, which also compiles
# every firmware source) and cppcheck. Any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}

mapfile -t sources < <(git ls-files -co --exclude-standard -- 'firmware/*.cpp' 'firmware/*.h' 'sim/*.cpp' 'sim/*.h' \
  'tests/*.cpp' 'tests/*.h')

echo "lint: clang-format on ${#sources[@]} files"
clang-format --dry-run --Werror "${sources[@]}"

mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$')
echo "lint: clang-tidy on ${#units[@]} translation units"
run-clang-tidy -quiet -p "$build" -j "$(nproc)" "${units[@]/#/$PWD/}" > "$build/clang-tidy.log" 2>&1 || {
  grep -E 'warning:|error:' "$build/clang-tidy.log" | sort -u | head -50
  echo "lint: clang-tidy found problems (full log: $build/clang-tidy.log)"
  exit 1
}

echo "lint: cppcheck"
cppcheck --quiet --error-exitcode=1 --std=c++17 --language=c++ --inline-suppr \
  --enable=warning,style,performance,portability \
  --suppress=missingIncludeSystem --suppress=unusedFunction --suppress=unmatchedSuppression --suppress=useStlAlgorithm \
  -I firmware -I sim firmware sim

echo "lint: clean"
