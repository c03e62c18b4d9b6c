#!/usr/bin/env bash
# Builds the renderer benchmark in Release and runs it on the packaged books: the kit's renderer
# painting a sample of screens cold against `mutool draw -r 96` of the same pages, alternately in
# fresh processes, with the median ratio per book and in total and the kit's warm repaint time.
# Arguments go to the benchmark (--reps N, --filter TEXT).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
bash scripts/install-deps.sh
echo "== building qzkit_render_bench (Release, build/bench)"
quietly cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_BENCHMARKS=ON \
  -DQZ_BUILD_TESTS=OFF
quietly cmake --build build/bench -j"${QZ_JOBS:-$(nproc)}" --target qzkit_render_bench
build/bench/Platform/kit/bench/qzkit_render_bench "$@"
