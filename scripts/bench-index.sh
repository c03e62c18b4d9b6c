#!/usr/bin/env bash
# Builds the index benchmark in Release and runs it on the packaged books: the whole index build
# against the kit's text extraction alone, alternately in fresh processes, with the median ratio
# per book and in total, the build's split, peak memory and bytes per section. Arguments go to
# the benchmark (--reps N, --filter TEXT, --threads N).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
bash scripts/install-deps.sh
echo "== building qzx_bench (Release, build/bench)"
quietly cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_BENCHMARKS=ON \
  -DQZ_BUILD_TESTS=OFF
quietly cmake --build build/bench -j"${QZ_JOBS:-$(nproc)}" --target qzx_bench
build/bench/QzIndexer/index/bench/qzx_bench "$@"
