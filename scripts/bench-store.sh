#!/usr/bin/env bash
# Builds the object-store benchmark in Release and runs it: the librarian against plain sqlite3
# prepared statements for N = 1,000 and 100,000 rows (write and commit, cached read, uncached
# read), printing each time and the ratio librarian/raw. Extra arguments go to the benchmark
# (for example --benchmark_filter=Write).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
bash scripts/install-deps.sh
quietly cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=OFF \
  -DQZ_BUILD_BENCHMARKS=ON
quietly cmake --build build/bench --target store_bench
./build/bench/NativeServices/clientapi/src/store/bench/store_bench "$@"
