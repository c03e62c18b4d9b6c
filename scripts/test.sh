#!/usr/bin/env bash
# Sets up a fresh machine and builds the tree four ways, all with warnings as errors: Debug,
# Debug with AddressSanitizer and UndefinedBehaviorSanitizer, and Debug with ThreadSanitizer,
# each running every test; and Release with the benchmarks, built but not run. Prints how long
# each stage took. A tested tree is removed once its tests ran (its test output is kept in
# build/logs), so the disk holds one tree at a time; QZ_KEEP_TREES=1 keeps them. A failing
# build stops at once with the compiler's errors; failing tests make
# the exit status non-zero once every stage has run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
bash scripts/install-deps.sh

# QZ_JOBS bounds the parallel build and test jobs (default: one per core).
jobs=${QZ_JOBS:-$(nproc)}
status=0
started=$SECONDS
mkdir -p build/logs
echo "== disk: $(df -h --output=avail build | tail -1 | tr -d ' ') free for the build trees"

build_tree() {
  local name=$1; shift
  local start=$SECONDS
  quietly cmake -S . -B "build/$name" -G Ninja -DQZ_WERROR=ON "$@"
  quietly cmake --build "build/$name" -j"$jobs"
  echo "== $name: built in $((SECONDS - start)) s"
}

failed_stages=()

test_tree() {
  local name=$1
  local start=$SECONDS
  local log="build/logs/$name-ctest.log"
  # Each test process starts a session bus of its own (the shared test main), so ctest runs as
  # it does by hand. The output is kept, so the failures can be shown again at the end, where a
  # reader of only the last lines still sees them.
  if ! (cd "build/$name" && ctest -j"$jobs" --output-on-failure --timeout 600) 2>&1 |
    tee "$log"; then
    status=1
    failed_stages+=("$name")
  fi
  echo "== $name: tested in $((SECONDS - start)) s"
  if [ "${QZ_KEEP_TREES:-0}" != 1 ]; then
    rm -rf "build/$name"
  fi
}

# Each failed test of a stage: its status line and the last lines of its output.
show_failures() {
  local name=$1
  echo "== $name: failed tests, with the end of each one's output"
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      flush(); keep = ($0 !~ / Passed +[0-9.]+ sec/ && $0 !~ /Skipped/); head = $0; n = 0; next
    }
    /^ +Start +[0-9]+: / || /^[0-9]+% tests passed/ { flush(); keep = 0; next }
    keep { lines[n++] = $0 }
    function flush(  i, from) {
      if (!keep) return
      print head
      from = n > 40 ? n - 40 : 0
      for (i = from; i < n; i++) print "    " lines[i]
      keep = 0
    }
    END { flush() }
  ' "build/logs/$name-ctest.log"
  sed -n '/The following tests FAILED/,$p' "build/logs/$name-ctest.log" | grep -v '^Errors while'
}

build_tree debug -DCMAKE_BUILD_TYPE=Debug
test_tree debug

build_tree asan -DCMAKE_BUILD_TYPE=Debug -DQZ_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 test_tree asan

# SQLite and MuPDF are not instrumented; the suppression file names what of theirs TSan
# misreads, each entry with its reason.
build_tree tsan -DCMAKE_BUILD_TYPE=Debug -DQZ_TSAN=ON
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1" test_tree tsan

build_tree release -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_BENCHMARKS=ON

echo "== all stages: $((SECONDS - started)) s"
for name in "${failed_stages[@]}"; do
  show_failures "$name"
done
exit $status
