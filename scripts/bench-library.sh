#!/usr/bin/env bash
# Builds the library object model benchmark in Release and runs it: a library of N products
# (N = 1,000 and 10,000) opened through the object model from empty caches, and again warm,
# against plain sqlite3 prepared statements in one read transaction, printing each time and the
# ratio object model/plain. Extra arguments go to the benchmark (for example
# --benchmark_filter=/1000/).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
bash scripts/install-deps.sh
echo "== building library_bench (Release, build/bench)"
quietly cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=OFF \
  -DQZ_BUILD_BENCHMARKS=ON
quietly cmake --build build/bench -j"${QZ_JOBS:-$(nproc)}" --target library_bench
./build/bench/NativeServices/clientapi/src/library/bench/library_bench "$@"
