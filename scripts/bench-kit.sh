#!/usr/bin/env bash
# Builds the kit benchmark in Release and runs it on the packaged books: the kit's text
# extraction against `mutool draw -F txt`, alternately, with the median ratio per book and in
# total and the peak memory of both. Arguments go to the benchmark (--reps N, --filter TEXT).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
bash scripts/install-deps.sh
echo "== building qzkit_bench (Release, build/bench)"
quietly cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_BENCHMARKS=ON \
  -DQZ_BUILD_TESTS=OFF
quietly cmake --build build/bench -j"${QZ_JOBS:-$(nproc)}" --target qzkit_bench
build/bench/Platform/kit/bench/qzkit_bench "$@"
