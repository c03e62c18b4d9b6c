#!/usr/bin/env bash
# Builds Release and measures the indexer application on the packaged books, repeated and
# interleaved (the order of the sides turns each repetition). Per repetition, in fresh folders:
#   - mutool's page images of every book (`mutool draw -w 200 -h 200`, EPUBs laid out as the
#     thumbnails are) and mutool's text of every book (`mutool draw -F txt`, EPUBs at 450 x 600,
#     12 pt: the peers' extraction floor), one book after another;
#   - `qzindex build` of the books;
#   - `tessaly index` of the books into a fresh data folder: Corvina writes each book's extras,
#     page images and index, books side by side as its settings say (QZ_INDEXER_BOOKS), while
#     the memory of Corvina and its book workers together is sampled every 0.05 s.
# Prints the medians per book and in all: Corvina's thumbnails against mutool's images (goal
# <= 1.5), its index against qzindex, and the whole `tessaly index` run against mutool's text of
# the same books (goal <= 1.5), with Corvina's peak memory. Two modes: pinned to one core
# (taskset -c QZ_BENCH_CPU, default 2; the indexer then does one book at a time) and on all the
# cores; --pinned or --all runs one of them only, --reps N sets the repetitions (default 3),
# QZ_BENCH_FILTER keeps the books whose path holds it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
source scripts/corvina-memory.sh
bash scripts/install-deps.sh
# Corvina reports to its reader over the session bus: without one, the run gets its own.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- bash "$PWD/scripts/bench-corvina.sh" "$@"
fi
modes=(pinned all)
reps=3
while [ $# -gt 0 ]; do
  case $1 in
    --pinned) modes=(pinned) ;;
    --all) modes=(all) ;;
    --reps) reps=$2; shift ;;
    *) echo "usage: bench-corvina.sh [--pinned|--all] [--reps N]" >&2; exit 2 ;;
  esac
  shift
done
# The Release tree (QZ_BENCH_BUILD, build/bench by default).
tree=$(realpath -m "${QZ_BENCH_BUILD:-build/bench}")
echo "== building tessaly qzindex (Release, $tree)"
quietly cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=OFF
quietly cmake --build "$tree" -j"${QZ_JOBS:-$(nproc)}" --target tessaly qzindex corvina
tessaly=$tree/bundles/Tessaly.app/Contents/bin/tessaly
corvina=$(readlink -f "$tree"/bundles/Tessaly.app/Contents/Resources/Corvina.app/Contents/bin/corvina)
qzindex=$tree/QzIndexer/programs/qzindex
cpu=${QZ_BENCH_CPU:-2}
if [ "$cpu" -ge "$(nproc)" ]; then
  cpu=0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# QZ_BENCH_FILTER keeps the books whose path holds it (all by default).
mapfile -t books < <(bash scripts/packaged-books.sh "$work/books" | grep -F -- "${QZ_BENCH_FILTER:-}")
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

# MuPDF's own EPUB reader looks spine hrefs with a "#fragment" up as zip entries and gives up
# (the live manual has many): the peers' repair tool (QZ_EPUB_REPAIR, the shared perf folder's
# by default) makes mutool a copy it can open. A book mutool cannot draw gets no ratio.
repair=${QZ_EPUB_REPAIR:-$(realpath -m ../shared/perf/epub_repair.py)}
mkdir -p "$work/repaired"
declare -A drawn
for book in "${books[@]}"; do
  drawn[$book]=$book
  if [[ $book == *.epub && -f $repair ]] &&
     python3 "$repair" "$book" "$work/repaired/$(basename "$book")" > /dev/null 2>&1; then
    drawn[$book]=$work/repaired/$(basename "$book")
  fi
done

run_mutool() {  # MODE REP
  local pin=() out="$work/$1/$2"
  [ "$1" = pinned ] && pin=(taskset -c "$cpu")
  : > "$out.thumbs"
  : > "$out.text"
  for book in "${books[@]}"; do
    local name start epub=()
    name=$(basename "$book")
    [[ $book == *.epub ]] && epub=(-W 450 -H 600 -S 12)
    start=$(now)
    if "${pin[@]}" mutool draw -q -w 200 -h 200 -W 300 -H 400 -S 9 -F pnm -o /dev/null \
        "${drawn[$book]}" 2> /dev/null; then
      echo "$name $(since "$start")" >> "$out.thumbs"
    else
      echo "$name -" >> "$out.thumbs"
    fi
    start=$(now)
    if "${pin[@]}" mutool draw -q -F txt "${epub[@]}" -o /dev/null "${drawn[$book]}" 2> /dev/null; then
      echo "$name $(since "$start")" >> "$out.text"
    else
      echo "$name -" >> "$out.text"
    fi
  done
}

run_corvina() {  # MODE REP
  local pin=() out="$work/$1/$2" start
  [ "$1" = pinned ] && pin=(taskset -c "$cpu")
  rm -rf "$work/qzx" "$work/data"
  "${pin[@]}" "$qzindex" build "$work/qzx" "${books[@]}" > "$out.qzindex" || true
  start=$(now)
  XDG_DATA_HOME="$work/data" "${pin[@]}" "$tessaly" index "${books[@]}" > "$out.tessaly" 2>&1 &
  local runner=$!
  sample_corvina_memory "$corvina" "$runner" "$out.peak" &
  local sampler=$!
  wait "$runner" || true
  echo "run $(since "$start")" >> "$out.tessaly"
  wait "$sampler" || true
}

for mode in "${modes[@]}"; do
  mkdir -p "$work/$mode"
  for rep in $(seq 1 "$reps"); do
    echo "== $mode: repetition $rep of $reps"
    if [ $((rep % 2)) = 1 ]; then
      run_mutool "$mode" "$rep"
      run_corvina "$mode" "$rep"
    else
      run_corvina "$mode" "$rep"
      run_mutool "$mode" "$rep"
    fi
  done

  if [ "$mode" = pinned ]; then
    echo "== pinned to CPU $cpu: medians of $reps repetitions"
  else
    echo "== all $(nproc) cores: medians of $reps repetitions"
  fi
  # Per book: "(i/n) title (file): ... thumbnails T s, index I s, W words" (or "(i/n) file: ..."
  # when the title is the file's name) and "(i/n) file: W words, S s"; "run S" and the peak in
  # KiB per repetition.
  awk -v reps="$reps" '
    function median(list,   n, a, i, j, t) {
      n = split(list, a, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
      if (n == 0) return ""
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { split(FILENAME, path, "."); kind = path[length(path)]; rep = path[length(path) - 1]; sub(/.*\//, "", rep) }
    kind == "thumbs" && $2 != "-" { mt[$1] = mt[$1] " " $2; next }
    kind == "text" && $2 != "-" { mx[$1] = mx[$1] " " $2; tx[rep] += $2; next }
    kind == "qzindex" && /^\([0-9]+\/[0-9]+\) / && / words, / {
      name = $2; sub(/:$/, "", name); n = split($0, parts, ", "); s = parts[n]; sub(/ s$/, "", s)
      qz[name] = qz[name] " " s; next }
    kind == "tessaly" && /^\([0-9]+\/[0-9]+\) / {
      # "title (file): " or, for a book whose title is its file name, "file: ".
      if (match($0, /\(([^()]*)\): /)) file = substr($0, RSTART + 1, RLENGTH - 4)
      else if ($2 ~ /:$/) { file = $2; sub(/:$/, "", file) }
      else next
      if (!(file in seen)) { seen[file] = 1; order[++count] = file }
      if (match($0, /thumbnails [0-9.]+ s/)) th[file] = th[file] " " substr($0, RSTART + 11, RLENGTH - 13)
      if (match($0, /index [0-9.]+ s/)) ix[file] = ix[file] " " substr($0, RSTART + 6, RLENGTH - 8)
      next }
    kind == "tessaly" && /^run / { runs = runs " " $2; next }
    kind == "peak" { peaks = peaks " " $1; if ($1 > top) top = $1; pss = pss " " $3; if ($3 > ptop) ptop = $3; next }
    END {
      printf "%-36s %8s %8s %6s %8s %8s %6s\n", "book", "thumbs s", "mutool s", "ratio", "index s", "qzindex s", "ratio"
      for (k = 1; k <= count; k++) {
        f = order[k]; t = median(th[f]); m = median(mt[f]); i = median(ix[f]); q = median(qz[f])
        rt = (t != "" && m > 0) ? sprintf("%.2f", t / m) : "-"
        ri = (i != "" && q > 0) ? sprintf("%.2f", i / q) : "-"
        printf "%-36s %8s %8s %6s %8s %8s %6s\n", substr(f, 1, 36), t, m, rt, i, q, ri
        if (t != "" && m > 0) { T += t; M += m }
        if (i != "" && q > 0) { I += i; Q += q }
      }
      printf "%-36s %8.2f %8.2f %6s %8.2f %8.2f %6s\n", "all (sum of medians)", T, M, (M > 0 ? sprintf("%.2f", T / M) : "-"), I, Q, (Q > 0 ? sprintf("%.2f", I / Q) : "-")
      for (r in tx) texts = texts " " tx[r]
      run = median(runs); text = median(texts)
      printf "tessaly index of the %d books: %.1f s; mutool -F txt of them, one after another: %.1f s; ratio %.2f (goal <= 1.5)\n", count, run, text, (text > 0 ? run / text : 0)
      printf "Corvina and its book workers together, peak memory: %.1f MiB (median), %.1f MiB (highest) resident, each counting the shared pages; %.1f MiB (median), %.1f MiB (highest) proportional (Pss)\n", median(peaks) / 1024, top / 1024, median(pss) / 1024, ptop / 1024
    }' "$work/$mode"/*.thumbs "$work/$mode"/*.text "$work/$mode"/*.qzindex \
       "$work/$mode"/*.tessaly "$work/$mode"/*.peak
  grep -h "^indexed " "$work/$mode"/*.tessaly | head -1 || true
done
