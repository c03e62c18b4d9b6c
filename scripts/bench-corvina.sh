#!/usr/bin/env bash
# Builds Release and measures the indexer application on the packaged books: `tessaly index`
# into a fresh data folder (Corvina's page thumbnails and index per book, from the progress
# lines), against, in the same run, `mutool draw -w 200 -h 200` of every page (EPUBs laid out
# as the thumbnails are) and `qzindex build` of the same books. Prints per book and in all the
# ratios thumbnails/mutool (goal <= 1.5) and index/qzindex (goal <= 1.1), the run's time and
# Corvina's peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
bash scripts/install-deps.sh
# Corvina reports to its reader over the session bus: without one, the run gets its own.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- bash "$PWD/scripts/bench-corvina.sh" "$@"
fi
echo "== building tessaly qzindex (Release, build/bench)"
quietly cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=OFF
quietly cmake --build build/bench -j"${QZ_JOBS:-$(nproc)}" --target tessaly qzindex
tessaly=build/bench/bundles/Tessaly.app/Contents/bin/tessaly
qzindex=build/bench/QzIndexer/programs/qzindex

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mapfile -t books < <(bash scripts/packaged-books.sh "$work/books")
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

# MuPDF's own EPUB reader looks spine hrefs with a "#fragment" up as zip entries and gives up
# (the live manual has many): the peers' repair tool (QZ_EPUB_REPAIR, the shared perf folder's
# by default) makes mutool a copy it can open. A book mutool cannot draw gets no ratio.
repair=${QZ_EPUB_REPAIR:-$PWD/../shared/perf/epub_repair.py}
echo "== mutool draw -w 200 -h 200 (${#books[@]} books)"
if [ ! -f "$repair" ]; then
  echo "   (no EPUB repair tool at $repair, outside this tree: EPUBs mutool cannot open get no ratio)"
fi
: > "$work/mutool"
mkdir -p "$work/repaired"
for book in "${books[@]}"; do
  drawn=$book
  if [[ $book == *.epub && -f $repair ]] &&
     python3 "$repair" "$book" "$work/repaired/$(basename "$book")" > /dev/null 2>&1; then
    drawn=$work/repaired/$(basename "$book")
  fi
  start=$(now)
  if mutool draw -q -w 200 -h 200 -W 300 -H 400 -S 9 -F pnm -o /dev/null "$drawn" 2>/dev/null; then
    echo "$(basename "$book") $(since "$start")" >> "$work/mutool"
  else
    echo "$(basename "$book") -" >> "$work/mutool"
  fi
  echo "   $(tail -n 1 "$work/mutool")"
done

echo "== qzindex build"
"$qzindex" build "$work/qzx" "${books[@]}" | tee "$work/qzindex" || true

echo "== tessaly index"
start=$(now)
XDG_DATA_HOME="$work/data" "$tessaly" index "${books[@]}" | tee "$work/tessaly" || true
run=$(since "$start")

# Per book: "(i/n) title (file): ... thumbnails T s, index I s, W words" and
# "(i/n) file: W words, S s".
awk -v run="$run" '
  FILENAME ~ /mutool$/ { mutool[$1] = $2; next }
  FILENAME ~ /qzindex$/ && /^\([0-9]+\/[0-9]+\) / && / words, / {
    name = $2; sub(/:$/, "", name); n = split($0, parts, ", "); s = parts[n]; sub(/ s$/, "", s)
    qz[name] = s; next }
  FILENAME ~ /tessaly$/ && /^\([0-9]+\/[0-9]+\) / {
    if (!match($0, /\(([^()]*)\): /)) next
    file = substr($0, RSTART + 1, RLENGTH - 4)
    t = ""; i = ""
    if (match($0, /thumbnails [0-9.]+ s/)) { t = substr($0, RSTART + 11, RLENGTH - 13) }
    if (match($0, /index [0-9.]+ s/)) { i = substr($0, RSTART + 6, RLENGTH - 8) }
    thumbs[file] = t; index_[file] = i; order[++count] = file; next }
  FILENAME ~ /tessaly$/ && /^indexer peak memory/ { peak = $0 }
  END {
    printf "%-44s %9s %9s %6s %9s %9s %6s\n", "book", "thumbs s", "mutool s", "ratio", "index s", "qzindex s", "ratio"
    for (k = 1; k <= count; k++) {
      f = order[k]; m = mutool[f]; q = qz[f]
      rt = (thumbs[f] != "" && m != "-" && m > 0) ? sprintf("%.2f", thumbs[f] / m) : "-"
      ri = (index_[f] != "" && q > 0) ? sprintf("%.2f", index_[f] / q) : "-"
      printf "%-44s %9s %9s %6s %9s %9s %6s\n", substr(f, 1, 44), thumbs[f], m, rt, index_[f], q, ri
      if (thumbs[f] != "" && m != "-" && m > 0) { T += thumbs[f]; M += m }
      if (index_[f] != "") { I += index_[f]; Q += q }
    }
    printf "%-44s %9.2f %9.2f %6s %9.2f %9.2f %6s\n", "all", T, M, (M > 0 ? sprintf("%.2f", T / M) : "-"), I, Q, (Q > 0 ? sprintf("%.2f", I / Q) : "-")
    printf "run: %.1f s\n", run
    if (peak != "") print peak
  }' "$work/mutool" "$work/qzindex" "$work/tessaly"
