#!/usr/bin/env bash
# The record deflater alone, pinned to one core (taskset -c QZ_BENCH_CPU, default 2): builds the
# index of each packaged book once (qzx_bench --build, Release tree QZ_BENCH_BUILD, build/bench by
# default), then qzx_deflate_bench inflates their postings, positions and chapters and deflates
# them again as the writer cuts them. Prints per section ns per raw byte, sizes and a CRC-32 of
# the streams (equal CRCs: the same bytes). With QZ_DEFLATE_PEER naming another
# qzx_deflate_bench (another branch's), the two run alternately, --rounds N times (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
tree=$(realpath -m "${QZ_BENCH_BUILD:-build/bench}")
echo "== building qzx_bench and qzx_deflate_bench (Release, $tree)"
quietly cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_BENCHMARKS=ON \
  -DQZ_BUILD_TESTS=OFF
quietly cmake --build "$tree" -j"${QZ_JOBS:-4}" --target qzx_bench qzx_deflate_bench
bench=$tree/QzIndexer/index/bench
rounds=3
[ "${1:-}" = --rounds ] && rounds=$2
cpu=${QZ_BENCH_CPU:-2}
[ "$cpu" -ge "$(nproc)" ] && cpu=0
work=$(mktemp -d /tmp/qzx-deflate.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "== building the packaged books' indexes"
# Named after the books, so that the CRC-32 (over the files in name order) compares across runs.
n=0
while IFS= read -r book; do
  mkdir -p "$work/out/tmp"  # the build writes its temporary file there, as the writer does
  taskset -c "$cpu" "$bench/qzx_bench" --build "$book" "$work/out" 0 >/dev/null
  n=$((n + 1))
  mv "$work/out/book-11.qzx" "$work/$(basename "$book").qzx"
done < <(bash scripts/packaged-books.sh "$work/books")
echo "== deflater alone, pinned to CPU $cpu, $n books"
for ((r = 1; r <= rounds; r++)); do
  echo "-- round $r: this tree"
  taskset -c "$cpu" "$bench/qzx_deflate_bench" --reps 5 "$work"/*.qzx
  if [ -n "${QZ_DEFLATE_PEER:-}" ]; then
    echo "-- round $r: peer $QZ_DEFLATE_PEER"
    taskset -c "$cpu" "$QZ_DEFLATE_PEER" --reps 5 "$work"/*.qzx
  fi
done
