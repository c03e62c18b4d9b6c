#!/usr/bin/env bash
# Builds the merge benchmark in Release and runs it: replies of 5,000 and of 50,000 library
# objects and notes merged into an empty store and again into the full one, against a plain
# program doing the same job with sqlite3 prepared statements in one transaction over a file of
# the same schema (the two files must end with the same rows); the two take turns in each
# repetition and the table gives the medians, the ratios merge/plain and the merge's peak
# memory, by the wall clock and again by the CPU time each used (which leaves out other work on
# a loaded core, and the disk waits). QZ_BENCH_CPU=N pins the run to that core. Extra arguments
# go to the benchmark (for example --objects=5000 --repetitions=9; --help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
bash scripts/install-deps.sh
echo "== building merge_bench (Release, build/bench)"
quietly cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=OFF \
  -DQZ_BUILD_BENCHMARKS=ON
quietly cmake --build build/bench -j"${QZ_JOBS:-$(nproc)}" --target merge_bench
pin=()
if [ -n "${QZ_BENCH_CPU:-}" ]; then pin=(taskset -c "$QZ_BENCH_CPU"); fi
"${pin[@]}" ./build/bench/NativeServices/clientapi/src/sync/bench/merge_bench "$@"
