#!/usr/bin/env bash
# Builds the merge benchmark in Release and runs it: replies of 5,000 library objects and of
# 5,000 notes merged into an empty store and again into the full one, against the same rows
# written with plain sqlite3 prepared statements in one transaction; prints the times and the
# ratios merge/plain.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
bash scripts/install-deps.sh
echo "== building merge_bench (Release, build/bench)"
quietly cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=OFF \
  -DQZ_BUILD_BENCHMARKS=ON
quietly cmake --build build/bench -j"${QZ_JOBS:-$(nproc)}" --target merge_bench
./build/bench/NativeServices/clientapi/src/sync/bench/merge_bench "$@"
