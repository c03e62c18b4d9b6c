#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) in
# build/fuzz and runs each for a while: bash scripts/fuzz.sh [--seconds N] [--jobs J] [target...]
# (default: 300 seconds each, every target, two at a time). Each target starts from its own seed
# inputs and keeps its corpus in build/fuzz/corpus/<target>; a crash is saved as
# build/fuzz/artifacts/<target>/crash-* and named at the end. Exits non-zero when any target
# found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh

seconds=300
jobs=2
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool is needed (apt-get install clang)" >&2; exit 2; }
done

export CC=clang CXX=clang++
echo "== building the fuzz targets (clang, build/fuzz)"
quietly cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQZ_BUILD_FUZZERS=ON -DQZ_WERROR=ON \
  -DQZ_BUILD_TESTS=OFF
quietly cmake --build build/fuzz -j"${QZ_JOBS:-$(nproc)}" --target fuzzers

if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(find build/fuzz/Fuzz -maxdepth 1 -name 'fuzz_*' -type f -executable \
    -printf '%f\n' | sort)
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
run_one() {
  local target=$1
  local corpus=build/fuzz/corpus/$target artifacts=build/fuzz/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  QZ_FUZZ_SEEDS="$corpus" "build/fuzz/Fuzz/$target" >/dev/null 2>&1 || true
  local log=build/fuzz/$target.log
  if "build/fuzz/Fuzz/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
      -max_len=65536 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1; then
    echo "== $target: no fault in $seconds s ($(ls "$corpus" | wc -l) inputs in its corpus)"
  else
    echo "== $target: FAULT, see $log and $artifacts"
    return 1
  fi
}

status=0
running=0
pids=()
for target in "${targets[@]}"; do
  run_one "$target" & pids+=($!)
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
