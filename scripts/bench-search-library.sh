#!/usr/bin/env bash
# Search over libraries of generated books against SQLite FTS5 over the same pages, in one run.
# Builds qzindex and qzx_library_bench in Release (build/release), indexes the packaged books
# once (build/release/search-library/source), makes a library of N generated books from them
# once per N through the index writer (build/release/search-library/N, with the FTS5 pages in
# pages.db), then per library prints each query kind's cold wall and printed time in a fresh
# `qzindex search`, beside a fresh FTS5 process, and the warm mean/p50/p95 of both in one
# process, with the process's peak memory. Arguments: the library sizes (default 100 1000);
# QZ_BENCH_REPS (warm rounds, default 5) and QZ_BENCH_PER_KIND (queries a kind, default 4).
# The generator leaves the writer's record beside each index file (`<file>.qzr`, as an indexer
# does), and the reader writes it again once it checked the file or learnt more of it; later
# processes take it up: QZ_VERSION_RECORDS=0 runs without reading or writing them (delete the
# records first for a run that starts without them).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100 1000)
for n in "${sizes[@]}"; do
  if ! [[ $n =~ ^[1-9][0-9]*$ ]]; then
    sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0"
    [ "$n" = --help ] || [ "$n" = -h ] && exit 0
    echo "bench-search-library.sh: a library size is a whole number of books, not '$n'" >&2
    exit 2
  fi
done
echo "== building qzindex and qzx_library_bench (Release, build/release)"
quietly cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_BENCHMARKS=ON \
  -DQZ_BUILD_TESTS=OFF
quietly cmake --build build/release -j"${QZ_JOBS:-6}" --target qzindex qzx_library_bench
qzindex=$PWD/build/release/QzIndexer/programs/qzindex
bench=$PWD/build/release/QzIndexer/programs/bench/qzx_library_bench
root=$PWD/build/release/search-library
mkdir -p "$root"
if [ ! -f "$root/source/manifest.tsv" ]; then
  echo "== indexing the packaged books into $root/source"
  unpacked=$root/unpacked
  mapfile -t books < <(bash scripts/packaged-books.sh "$unpacked")
  # Exit status 2: some book was left out (named); the others make the library.
  "$qzindex" build "$root/source" "${books[@]}" > "$root/source.log" || [ $? -eq 2 ]
  tail -n 1 "$root/source.log"
  rm -rf "$unpacked"
fi
for n in "${sizes[@]}"; do
  lib=$root/$n
  if [ ! -f "$lib/manifest.tsv" ] || [ ! -f "$lib/pages.db" ]; then
    echo "== generating $n books into $lib"
    rm -rf "$lib"
    "$bench" generate "$root/source" "$lib" "$n"
  fi
done
for n in "${sizes[@]}"; do
  echo "== $n books"
  "$bench" run "$root/$n" "$qzindex" --reps "${QZ_BENCH_REPS:-5}" \
    --per-kind "${QZ_BENCH_PER_KIND:-4}"
done
