#!/usr/bin/env bash
# Builds the index benchmark in Release and runs it on the packaged books: the whole index build
# against the kit's text extraction alone, alternately in fresh processes (each side first in
# every other round), with the median ratio per book and in total, the build's split, peak
# memory and bytes per section. It runs twice:
# pinned to one core (taskset -c QZ_BENCH_CPU, default 2: the extraction runs on one core, so
# this is the headline; the build then deflates on the walk's own thread) and on all the cores
# (the build deflates beside the walk). --pinned or --all runs one of them only; the other
# arguments go to the benchmark (--reps N, --filter TEXT, --threads N).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
bash scripts/install-deps.sh
# The Release tree (QZ_BENCH_BUILD, build/bench by default).
tree=$(realpath -m "${QZ_BENCH_BUILD:-build/bench}")
echo "== building qzx_bench (Release, $tree)"
quietly cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_BENCHMARKS=ON \
  -DQZ_BUILD_TESTS=OFF
quietly cmake --build "$tree" -j"${QZ_JOBS:-$(nproc)}" --target qzx_bench
bench=$tree/QzIndexer/index/bench/qzx_bench

modes=(pinned all)
args=()
for arg in "$@"; do
  case $arg in
    --pinned) modes=(pinned) ;;
    --all) modes=(all) ;;
    *) args+=("$arg") ;;
  esac
done
cpu=${QZ_BENCH_CPU:-2}
if [ "$cpu" -ge "$(nproc)" ]; then
  cpu=0
fi
for mode in "${modes[@]}"; do
  if [ "$mode" = pinned ]; then
    echo "== pinned to CPU $cpu (one core: extraction and build alike)"
    taskset -c "$cpu" "$bench" "${args[@]}"
  else
    echo "== all $(nproc) cores"
    "$bench" "${args[@]}"
  fi
done
