#!/usr/bin/env bash
# Sets up a fresh machine, builds the Release tree and runs the system's main job: the library
# indexer indexes the books of the Debian book packages into a fresh folder, with a line per
# book, then answers a search over all of them. Arguments are the search (default: package);
# --phrase and -n N pass through to `qzindex search`.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
bash scripts/install-deps.sh
quietly cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=OFF
quietly cmake --build build/release --target qzindex
qzindex=build/release/QzIndexer/programs/qzindex

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/books"
books=()
for pkg in live-manual-epub ubuntu-packaging-guide-epub ubuntu-packaging-guide-pdf \
           c++-annotations-pdf r-doc-pdf; do
  while IFS= read -r f; do
    case "$f" in
      *.epub|*.pdf) [ -f "$f" ] && books+=("$(readlink -f "$f")") ;;
      *.pdf.gz) [ -f "$f" ] && { out="$work/books/$(basename "${f%.gz}")"; gzip -dc "$f" > "$out"; books+=("$out"); } ;;
    esac
  done < <(dpkg -L "$pkg")
done
# Each file once: the packages link some books twice.
mapfile -t books < <(printf '%s\n' "${books[@]}" | awk '!seen[$0]++')

echo "== indexing ${#books[@]} books into $work/index"
status=0
"$qzindex" build "$work/index" "${books[@]}" || status=$?
query=("$@")
[ ${#query[@]} -gt 0 ] || query=(-n 5 package)
echo "== search: ${query[*]}"
"$qzindex" search "$work/index" "${query[@]}" || status=$?
echo "== last lines of the log"
tail -n 3 "$work/index/qzindex.log"
exit $status
