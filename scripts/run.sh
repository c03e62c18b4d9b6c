#!/usr/bin/env bash
# Sets up a fresh machine, builds the Release tree and runs the system's main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target qzdemo >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
./build/release/Demo/qzdemo "$out"
