#!/usr/bin/env bash
# Builds the outline benchmark in Release and runs it pinned to one core (taskset -c
# QZ_BENCH_CPU, default 2): the kit's own PDF outline reader against MuPDF's outline loader on
# each packaged PDF, each on a freshly opened document, alternately; prints the median load
# times, their ratio ours / MuPDF's per book and in total, and the entries each gave. Arguments
# go to the benchmark (--reps N, --filter TEXT).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
bash scripts/install-deps.sh
tree=$(realpath -m "${QZ_BENCH_BUILD:-build/bench}")
echo "== building qzkit_outline_bench (Release, $tree)"
quietly cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_BENCHMARKS=ON \
  -DQZ_BUILD_TESTS=OFF
quietly cmake --build "$tree" -j"${QZ_JOBS:-$(nproc)}" --target qzkit_outline_bench
cpu=${QZ_BENCH_CPU:-2}
if [ "$cpu" -ge "$(nproc)" ]; then
  cpu=0
fi
echo "== pinned to CPU $cpu"
taskset -c "$cpu" "$tree/Platform/kit/bench/qzkit_outline_bench" "$@"
