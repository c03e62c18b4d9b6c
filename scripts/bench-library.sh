#!/usr/bin/env bash
# Builds the library object model benchmark in Release and runs it: a library of N products
# (N = 1,000, 10,000 and 100,000) listed and read through the object model from empty caches
# ("cold", and "guarded" under one librarian guard) and again with full ones ("warm"), against
# plain sqlite3 prepared statements in one read transaction reading the same rows ("plain");
# the readers take turns in each repetition and the table gives the medians and the ratios
# object model/plain. QZ_BENCH_CPU=N pins the run to that core. Extra arguments go to the
# benchmark (for example --books=10000 --repetitions=9; --help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
bash scripts/install-deps.sh
echo "== building library_bench (Release, build/bench)"
quietly cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=OFF \
  -DQZ_BUILD_BENCHMARKS=ON
quietly cmake --build build/bench -j"${QZ_JOBS:-$(nproc)}" --target library_bench
pin=()
if [ -n "${QZ_BENCH_CPU:-}" ]; then pin=(taskset -c "$QZ_BENCH_CPU"); fi
"${pin[@]}" ./build/bench/NativeServices/clientapi/src/library/bench/library_bench "$@"
