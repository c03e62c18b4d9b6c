#!/usr/bin/env bash
# Sets up a fresh machine, builds the whole tree twice (Debug, and Debug with AddressSanitizer and
# UndefinedBehaviorSanitizer) with warnings as errors, and runs every test of both builds.
# Exits non-zero when any build step or test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
status=0
run_suite() {
  local name=$1; shift
  local dir=build/$name
  echo "== $name build"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQZ_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== $name tests"
  # The bus tests need a session bus of their own.
  if ! (cd "$dir" && dbus-run-session -- ctest -j"$jobs" --output-on-failure --timeout 600); then
    status=1
  fi
}

run_suite debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite asan -DQZ_SANITIZE=ON
exit $status
