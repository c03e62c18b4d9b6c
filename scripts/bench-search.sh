#!/usr/bin/env bash
# The wall time of `tessaly search` on the run.sh library (the packaged books, indexed by
# scripts/run.sh, which this script runs first when the library is missing) against the time
# the search prints plus the start of the same program doing nothing (`tessaly help`), measured
# alternately in fresh processes. Prints each run and the medians: wall, printed, start, and
# the ratio wall / (printed + start). Arguments: --reps N (default 15), then the search's own
# (default: -n 5 package).
set -euo pipefail
cd "$(dirname "$0")/.."
reps=15
if [ "${1:-}" = --reps ]; then
  reps=$2
  shift 2
fi
query=("$@")
[ ${#query[@]} -gt 0 ] || query=(-n 5 package)
run=$PWD/build/release/run
tessaly=build/release/bundles/Tessaly.app/Contents/bin/tessaly
if [ ! -d "$run/data/Tavrin & Mossel/Tessaly/indices" ] || [ ! -x "$tessaly" ]; then
  echo "== no indexed run.sh library yet: building it with scripts/run.sh (a few minutes)"
  bash scripts/run.sh > /dev/null
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- bash "$PWD/scripts/bench-search.sh" --reps "$reps" "${query[@]}" \
    2> >(grep --line-buffered -v 'Failed to set fd limit' >&2)
fi
export XDG_DATA_HOME=$run/data

now() { date +%s%N; }
walls=() printed=() starts=() ratios=()
for ((i = 1; i <= reps; i++)); do
  t0=$(now)
  "$tessaly" help > /dev/null
  t1=$(now)
  out=$("$tessaly" search "${query[@]}")
  t2=$(now)
  ms=$(printf '%s\n' "$out" | sed -n 's/^.* hits in .* books, \([0-9.]*\) ms$/\1/p' | head -n 1)
  [ -n "$ms" ] || { printf '%s\n' "$out" >&2; echo "no search time printed" >&2; exit 1; }
  start=$(( (t1 - t0) / 1000 ))
  wall=$(( (t2 - t1) / 1000 ))
  ratio=$(awk -v w="$wall" -v p="$ms" -v s="$start" 'BEGIN { printf "%.2f", w / (p * 1000 + s) }')
  printf 'run %2d: wall %7.1f ms, printed %7.1f ms, start %6.1f ms, ratio %s\n' "$i" \
    "$(awk -v w="$wall" 'BEGIN { print w / 1000 }')" "$ms" \
    "$(awk -v s="$start" 'BEGIN { print s / 1000 }')" "$ratio"
  walls+=("$wall") printed+=("$ms") starts+=("$start") ratios+=("$ratio")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf 'median of %d: wall %.1f ms, printed %.1f ms, start %.1f ms, wall / (printed + start) %.2f\n' \
  "$reps" "$(awk -v w="$(median "${walls[@]}")" 'BEGIN { print w / 1000 }')" \
  "$(median "${printed[@]}")" "$(awk -v s="$(median "${starts[@]}")" 'BEGIN { print s / 1000 }')" \
  "$(median "${ratios[@]}")"
