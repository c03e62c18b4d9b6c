#!/usr/bin/env bash
# Sets up a fresh machine, builds the Release tree and runs the system's main job: the reader
# stand-in Tessaly adds the books of the Debian book packages to its library, where they lie,
# and runs its indexer Corvina on them with a line per book as Corvina's progress arrives over
# the session bus, then answers a search over all of them. The library lives in the build tree
# (build/release/run), so a second run adds nothing, finds every book indexed and only searches.
# Arguments are the search (default: -n 5 package); --phrase, --notes and -n N pass through to
# `tessaly search`. It ends by opening the first hit in a reading view (`tessaly read --hit 1`) and
# writing that screen, the hit's words lit, as a PNG whose path it prints.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
bash scripts/install-deps.sh
# Corvina reports to its reader over the session bus: without one, the job gets its own (whose
# daemon, run as root, says it cannot raise its file limit: that line is not the job's).
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- bash "$PWD/scripts/run.sh" "$@" \
    2> >(grep --line-buffered -v 'Failed to set fd limit' >&2)
fi

# QZ_JOBS bounds the parallel build jobs (default: one per core), as in test.sh.
echo "== building tessaly (Release, build/release)"
quietly cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=OFF
quietly cmake --build build/release -j"${QZ_JOBS:-$(nproc)}" --target tessaly
tessaly=build/release/bundles/Tessaly.app/Contents/bin/tessaly

run=$PWD/build/release/run
mkdir -p "$run/data"
export XDG_DATA_HOME=$run/data
mapfile -t books < <(bash scripts/packaged-books.sh "$run/books")
query=("$@")
[ ${#query[@]} -gt 0 ] || query=(-n 5 package)

echo "== tessaly index: ${#books[@]} books (library in $run/data)"
status=0
"$tessaly" index "${books[@]}" || status=$?
echo "== tessaly search ${query[*]}"
searched=0
"$tessaly" search "${query[@]}" | tee "$run/search.txt" || searched=$?
[ "$searched" -eq 0 ] || status=$searched
echo "== last lines of Corvina's log"
tail -n 3 "$run/data/Tavrin & Mossel/Tessaly/indices/QzIndexer_NSLog.txt" 2>/dev/null || true
shot=$run/first-hit.png
rm -f "$shot"
if grep -q '^1\. ' "$run/search.txt"; then
  echo "== tessaly read --hit 1: the first hit's screen"
  if "$tessaly" read --hit 1 "png $shot"; then
    echo "The first hit's screen, its words lit, is in $shot"
  else
    status=1
    echo "The first hit's screen could not be written"
  fi
else
  echo "No hit, so no screen to show"
fi
exit $status
