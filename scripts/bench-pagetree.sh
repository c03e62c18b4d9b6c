#!/usr/bin/env bash
# Builds the page-tree benchmark in Release and runs it: a PDF of 100,000 pages in one flat page
# tree node against the same pages in a tree of fan-out 10, the kit's walk as the index writer
# does it and a search of the whole book, each in a fresh process, alternately; prints the
# median times and the ratio flat / tree. Arguments go to the benchmark (--pages N, --reps N).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
bash scripts/install-deps.sh
echo "== building qzkit_pagetree_bench (Release, build/bench)"
quietly cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_BENCHMARKS=ON \
  -DQZ_BUILD_TESTS=OFF
quietly cmake --build build/bench -j"${QZ_JOBS:-$(nproc)}" --target qzkit_pagetree_bench
build/bench/Platform/kit/bench/qzkit_pagetree_bench "$@"
