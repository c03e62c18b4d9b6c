#!/usr/bin/env bash
# Sets up a fresh machine, builds the Release tree and runs the system's main job on the books of
# the Debian book packages. Extra arguments go to the program (e.g. -q word -n hits).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
bash scripts/install-deps.sh
quietly cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=OFF
quietly cmake --build build/release --target qzdemo

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
books=()
for pkg in live-manual-epub ubuntu-packaging-guide-epub ubuntu-packaging-guide-pdf \
           c++-annotations-pdf r-doc-pdf; do
  while IFS= read -r f; do
    case "$f" in
      *.epub|*.pdf) [ -f "$f" ] && books+=("$f") ;;
      *.pdf.gz) [ -f "$f" ] && { out="$work/$(basename "${f%.gz}")"; gzip -dc "$f" > "$out"; books+=("$out"); } ;;
    esac
  done < <(dpkg -L "$pkg")
done
# Each file once (packages link some books twice); one language of the live manual is plenty.
filtered=()
declare -A seen=()
for b in "${books[@]}"; do
  real=$(readlink -f "$b")
  [ -n "${seen[$real]:-}" ] && continue
  seen[$real]=1
  case "$real" in
    */live-manual.*.epub) [[ "$real" == *live-manual.en.epub ]] && filtered+=("$real") ;;
    *) filtered+=("$real") ;;
  esac
done
status=0
./build/release/Demo/qzdemo -l "$work/qzdemo.log" "$@" "${filtered[@]}" || status=$?
echo "== last lines of the log"
tail -n 5 "$work/qzdemo.log"
exit $status
