#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each over its seed corpus for a
# while; fails on the first target that crashes or breaks one of its checks.
# Usage: scripts/fuzz.sh [seconds-per-target] [build-dir]
#   seconds-per-target  default 30
#   build-dir           default build-fuzz
# Inputs the run finds new go to a temporary folder, never into the tree; a
# crashing input is left in the build folder's fuzz/crashes/<target>/ and its
# path printed. Regression inputs in fuzz/regressions/<target>/ run first.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=${2:-build-fuzz}
case $seconds in ''|*[!0-9]*) echo "seconds-per-target must be a number: $seconds" >&2; exit 2;; esac

cc=${CC:-clang-14}
cxx=${CXX:-clang++-14}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
CC=$cc CXX=$cxx cmake -S . -B "$build" -DKV_BUILD_FUZZ=ON -DKV_BUILD_TESTS=OFF \
  -DKV_BUILD_TOOLS=ON "${launcher[@]}" >/dev/null
cmake --build "$build" --target kv_fuzz -j "${KV_FUZZ_JOBS:-$(nproc)}"

# The targets that read files write them to a scratch folder of their own:
# in memory where the machine has /dev/shm.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
while read -r target; do
  [ -n "$target" ] || continue
  binary=$build/fuzz/$target
  crashes=$build/fuzz/crashes/$target
  mkdir -p "$scratch/$target" "$crashes"
  # Every kept regression input must pass as it is.
  if [ -d fuzz/regressions/$target ] && [ -n "$(ls -A fuzz/regressions/$target)" ]; then
    if ! "$binary" -runs=0 fuzz/regressions/$target/* >"$scratch/$target.log" 2>&1; then
      echo "FAIL $target: a regression input fails again" >&2
      tail -n 30 "$scratch/$target.log" >&2
      failed=1
      continue
    fi
  fi
  corpus=(fuzz/corpus/$target)
  [ -d fuzz/regressions/$target ] && corpus+=(fuzz/regressions/$target)
  # -timeout: an input that runs this long has hung the parser.
  if "$binary" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 -artifact_prefix="$crashes/" \
       "$scratch/$target" "${corpus[@]}" >"$scratch/$target.log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$target.log")
    cov=$(grep -o 'cov: [0-9]*' "$scratch/$target.log" | tail -n 1)
    echo "ok   $target: ${runs:-?} runs, ${cov:-cov: ?}"
  else
    echo "FAIL $target" >&2
    grep -E 'ERROR|check failed|SUMMARY|Test unit written' "$scratch/$target.log" >&2 || true
    tail -n 30 "$scratch/$target.log" >&2
    failed=1
  fi
done < "$build/fuzz/targets.txt"
exit $failed
