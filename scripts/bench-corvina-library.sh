#!/usr/bin/env bash
# Builds Release and measures Corvina's memory over a library of generated books against its
# memory over the largest of them alone: the books (EPUBs of real text, the packaged books'
# paragraphs in orders of their own, 20 KB to 20 MB each, most small, the first the largest) are
# made once into QZ_BENCH_LIBRARY (default library-N in the Release tree, QZ_BENCH_BUILD or
# build/bench); then `tessaly index` of the largest book alone and of all of them, each into a
# fresh data folder, once with one book at a time (QZ_INDEXER_BOOKS=1) and once with the
# indexer's default (books side by side), the memory of Corvina and its book workers (of that
# run only) sampled every 0.05 s. Prints per run the time, the words a second, the highest
# memory of all the processes together at one instant, resident (each process counting the
# pages of the program and its libraries, which they share) and proportional (Pss: the shared
# pages counted once among them, the memory they take together), the highest of one process,
# and the ratios library/largest of each (goal <= 1.2).
# --books N sets the library's size (default 1000); --default-only leaves out the runs of one
# book at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
source scripts/corvina-memory.sh
bash scripts/install-deps.sh
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- bash "$PWD/scripts/bench-corvina-library.sh" "$@"
fi
count=1000
one_at_a_time=1
while [ $# -gt 0 ]; do
  case $1 in
    --books) count=$2; shift ;;
    --default-only) one_at_a_time= ;;
    *) echo "usage: bench-corvina-library.sh [--books N] [--default-only]" >&2; exit 2 ;;
  esac
  shift
done
# The Release tree (QZ_BENCH_BUILD, build/bench by default).
tree=$(realpath -m "${QZ_BENCH_BUILD:-build/bench}")
echo "== building tessaly qzx_make_books (Release, $tree)"
quietly cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_BENCHMARKS=ON \
  -DQZ_BUILD_TESTS=OFF
quietly cmake --build "$tree" -j"${QZ_JOBS:-$(nproc)}" --target tessaly corvina qzx_make_books
tessaly=$tree/bundles/Tessaly.app/Contents/bin/tessaly
corvina=$(readlink -f "$tree"/bundles/Tessaly.app/Contents/Resources/Corvina.app/Contents/bin/corvina)
library=${QZ_BENCH_LIBRARY:-$tree/library-$count}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ ! -f "$library/made" ]; then
  echo "== making $count books into $library"
  mkdir -p "$library" "$work/text"
  repair=${QZ_EPUB_REPAIR:-$(realpath -m ../shared/perf/epub_repair.py)}
  while IFS= read -r book; do
    source=$book
    if [[ $book == *.epub && -f $repair ]] &&
       python3 "$repair" "$book" "$work/text/$(basename "$book")" > /dev/null 2>&1; then
      source=$work/text/$(basename "$book")
    fi
    mutool draw -q -F txt -o "$work/text/$(basename "$book").txt" "$source" 2> /dev/null || true
  done < <(bash scripts/packaged-books.sh "$work/books")
  "$tree"/QzIndexer/index/bench/qzx_make_books "$library" "$count" 7 "$work"/text/*.txt \
    > "$library/sizes"
  touch "$library/made"
fi
awk '{ t += $2 } END { printf "== %d books, %.0f MB of text (the largest %.0f MB)\n", NR, t / 1e6, 20 }' \
  "$library/sizes"

measure() {  # NAME BOOKS-AT-ONCE PATH
  local out="$work/$1" start
  rm -rf "$work/data"
  start=$(date +%s.%N)
  QZ_INDEXER_BOOKS=$2 XDG_DATA_HOME="$work/data" "$tessaly" index "$3" > "$out.log" 2>&1 &
  local runner=$!
  sample_corvina_memory "$corvina" "$runner" "$out.peak" &
  local sampler=$!
  wait "$runner" || true
  wait "$sampler" || true
  awk -v start="$start" -v end="$(date +%s.%N)" -v name="$1" '
    FILENAME ~ /peak$/ { peak = $1; single = $2; pss = $3; next }
    /^indexed / { line = $0; for (i = 1; i <= NF; i++) if ($i == "words") words = $(i - 1) }
    END {
      s = end - start
      printf "%-20s %8.1f s %8.0f words/s; together %7.1f MiB resident, %7.1f MiB Pss; %7.1f MiB in one process\n", name, s, (s > 0 ? words / s : 0), peak / 1024, pss / 1024, single / 1024
      print name, peak, single, pss > "/dev/stderr"
    }' "$out.log" "$out.peak" 2>> "$work/peaks"
}

default=$(( $(nproc) / 2 ))
[ "$default" -ge 1 ] || default=1
for books in ${one_at_a_time:+1} "$default"; do
  echo "== $books book(s) at once"
  measure "largest-$books" "$books" "$library/book-0000.epub"
  measure "library-$books" "$books" "$library"
done
awk '
  { peak[$1] = $2; single[$1] = $3; pss[$1] = $4 }
  END {
    for (name in peak) {
      if (name !~ /^library-/) continue
      n = name; sub(/^library-/, "", n)
      l = "largest-" n
      printf "%s at once: library/largest %.2f together resident, %.2f together Pss, %.2f in one process (goal <= 1.2)\n", n, peak[name] / peak[l], (pss[l] > 0 ? pss[name] / pss[l] : 0), single[name] / single[l]
    }
  }' "$work/peaks"
