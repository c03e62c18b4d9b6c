#!/usr/bin/env bash
# `tessaly search` wall time on the run.sh library (the packaged books in build/release/run,
# indexed here once when missing), each search a fresh process: through the library's resident
# (its index reader warm) against the search done in the process (on a copy of the library, which
# has no resident), and with BEFORE=/path/to/Tessaly.app/Contents/bin/tessaly (a build of an
# earlier commit) that program on the copy too, interleaved in the same rounds. Prints per query
# the median wall time of each and the ratios, then one RESULT line for run.sh's own query.
# Arguments: the rounds (default 10). QZ_BENCH_CPU=N pins every search to that core.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- bash "$PWD/scripts/bench-tessaly-search.sh" "$@" \
    2> >(grep --line-buffered -v 'Failed to set fd limit' >&2)
fi
rounds=${1:-10}
before=${BEFORE:-}
pin=()
[ -n "${QZ_BENCH_CPU:-}" ] && pin=(taskset -c "$QZ_BENCH_CPU")

echo "== building tessaly (Release, build/release)"
quietly cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=OFF
quietly cmake --build build/release -j"${QZ_JOBS:-$(nproc)}" --target tessaly
tessaly=$PWD/build/release/bundles/Tessaly.app/Contents/bin/tessaly
run=$PWD/build/release/run
library=$run/data
if ! [ -f "$library/Tavrin & Mossel/Tessaly/RezaVadiz.db" ]; then
  echo "== indexing the packaged books (as run.sh does)"
  mkdir -p "$library"
  mapfile -t books < <(bash scripts/packaged-books.sh "$run/books")
  XDG_DATA_HOME=$library quietly "$tessaly" index "${books[@]}"
fi
work=$(mktemp -d)
copy=$work/data
cp -a "$library" "$copy"
resident=
cleanup() {
  [ -n "$resident" ] && kill "$resident" 2>/dev/null && wait "$resident" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

XDG_DATA_HOME=$library "$tessaly" > "$work/resident.out" 2>&1 &
resident=$!
for _ in $(seq 600); do
  grep -q 'answers the searches' "$work/resident.out" && break
  sleep 0.1
done
grep -q 'answers the searches' "$work/resident.out" || { cat "$work/resident.out"; exit 1; }

queries=("-n 5 package" "-n 10 debian" "--phrase live system" "zzyzxqq")
# One search's wall time in seconds, from the shell's own clock (no process around it).
wall() {
  local data=$1 program=$2 start end
  shift 2
  start=$EPOCHREALTIME
  XDG_DATA_HOME=$data "${pin[@]}" "$program" search "$@" > /dev/null 2>&1 || true
  end=$EPOCHREALTIME
  awk -v a="$end" -v b="$start" 'BEGIN { printf "%.6f\n", a - b }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

declare -A times
for round in $(seq "$rounds"); do
  for q in "${!queries[@]}"; do
    read -r -a words <<< "${queries[$q]}"
    # The order turns each round, so that no side always runs just after another.
    sides=(resident here)
    [ -n "$before" ] && sides+=(before)
    [ $((round % 2)) -eq 0 ] && sides=("${sides[@]:1}" "${sides[0]}")
    for side in "${sides[@]}"; do
      case $side in
        resident) t=$(wall "$library" "$tessaly" "${words[@]}") ;;
        here) t=$(wall "$copy" "$tessaly" "${words[@]}") ;;
        before) t=$(wall "$copy" "$before" "${words[@]}") ;;
      esac
      times[$side,$q]+="$t "
    done
  done
done

echo "== tessaly search, median wall time of $rounds fresh processes (seconds)"
for q in "${!queries[@]}"; do
  r=$(tr ' ' '\n' <<< "${times[resident,$q]}" | grep . | median)
  h=$(tr ' ' '\n' <<< "${times[here,$q]}" | grep . | median)
  line=$(printf '%-22s resident %.3f  here %.3f  resident/here %s' "${queries[$q]}" "$r" "$h" \
    "$(ratio "$r" "$h")")
  if [ -n "$before" ]; then
    b=$(tr ' ' '\n' <<< "${times[before,$q]}" | grep . | median)
    line+=$(printf '  before %.3f  here/before %s  resident/before %s' "$b" \
      "$(ratio "$h" "$b")" "$(ratio "$r" "$b")")
  fi
  echo "$line"
  [ "$q" -eq 0 ] && result="RESULT run.sh search (${queries[0]}): resident ${r} s, here ${h} s${b:+, before ${b} s}"
done
echo "$result"
