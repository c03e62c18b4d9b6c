#!/usr/bin/env bash
# Builds the object-store benchmark in Release and runs it pinned to one core: the librarian
# against plain sqlite3 prepared statements for N = 1,000 and 100,000 rows (write and commit,
# cached read, uncached read), each time the median of five repetitions (the repetitions of the
# two sides interleaved), with the ratio librarian/raw. Then a profile of the librarian's write
# and uncached read (callgrind): instructions per row beside plain SQLite's, and where the
# librarian's instructions go.
#
# Extra arguments go to the benchmark (for example --benchmark_filter=Write). QZ_BENCH_CPU picks
# the core (default: the last one), QZ_BENCH_PROFILE_ROWS the rows of the profile (default
# 100000; 0 leaves the profile out).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
bash scripts/install-deps.sh
echo "== building store_bench (Release, build/bench)"
quietly cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=OFF \
  -DQZ_BUILD_BENCHMARKS=ON
quietly cmake --build build/bench -j"${QZ_JOBS:-$(nproc)}" --target store_bench
bench=./build/bench/NativeServices/clientapi/src/store/bench/store_bench

cpu=${QZ_BENCH_CPU:-$(($(nproc) - 1))}
echo "== benchmark, pinned to core $cpu"
taskset -c "$cpu" "$bench" "$@"

rows=${QZ_BENCH_PROFILE_ROWS:-100000}
[ "$rows" -gt 0 ] || exit 0
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# Instructions of one run of the work function, counted only inside it.
profile() {
  local mode=$1 function=$2
  valgrind --tool=callgrind --callgrind-out-file="$dir/$mode.out" --collect-atstart=no \
    "--toggle-collect=*$function*" "$bench" --profile="$mode" "$rows" >"$dir/$mode.log" 2>&1 ||
    { cat "$dir/$mode.log"; exit 1; }
  callgrind_annotate "$dir/$mode.out" | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }'
}

# The functions that take the largest share of the instructions: inclusive (with what they
# call; the store's functions and SQLite's entry points) or self (any function).
where() {
  local inclusive=$1 out=$2
  callgrind_annotate --inclusive="$inclusive" "$out" | awk -v inclusive="$inclusive" '
    /PROGRAM TOTALS/ { started = 1; next }
    !started || !match($0, /[0-9.]+%\)/) { next }
    {
      share = substr($0, RSTART, RLENGTH - 1)
      name = substr($0, RSTART + RLENGTH); sub(/^ */, "", name); sub(/^[^:]*:/, "", name)
      sub(/ \[.*$/, "", name); gsub(/\(anonymous namespace\)/, "{anon}", name)
      sub(/\(.*/, "", name); sub(/\[abi:cxx11\]/, "", name)
      if (length(name) > 90) name = substr(name, 1, 87) "..."
      if (inclusive == "yes" && name !~ /^(QZInternal|QZUtil|sqlite3_step|sqlite3_bind|malloc|free|operator new)/) next
      if (name ~ /librarianWrite|librarianRead|^main$|libc_start|below main|^0x/ || seen[name]++) next
      # Read on to the end: closing the pipe early would fail the script.
      if (shown++ < (inclusive == "yes" ? 12 : 8)) printf "  %7s  %s\n", share, name
    }'
}

echo
echo "== profile (callgrind), N = $rows: instructions per row"
printf "%-16s %12s %12s %8s\n" "work" "librarian" "raw" "ratio"
for work in "write+commit:write:librarianWrite:rawwrite:rawWrite" \
  "uncached read:read:librarianRead:rawread:rawRead"; do
  IFS=: read -r name mode function rawMode rawFunction <<<"$work"
  lib=$(profile "$mode" "$function")
  raw=$(profile "$rawMode" "$rawFunction")
  awk -v n="$name" -v l="$lib" -v r="$raw" -v rows="$rows" \
    'BEGIN { printf "%-16s %12.0f %12.0f %8.2f\n", n, l / rows, r / rows, l / r }'
done
for work in "write:the librarian's write + commit" "read:the librarian's uncached read"; do
  echo
  echo "== where the instructions of ${work#*:} go: with what a function calls"
  where yes "$dir/${work%%:*}.out"
  echo "   ... and in the function itself"
  where no "$dir/${work%%:*}.out"
done
