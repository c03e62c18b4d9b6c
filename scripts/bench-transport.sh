#!/usr/bin/env bash
# Builds the transport benchmark in Release and runs it: one 512 MiB resource from the loopback
# service double by the chunked download to a file, by the whole-file download and by plain
# libcurl, each in a process of its own; prints MB/s, the ratios transport/plain libcurl and the
# peak resident memory of each path. Extra arguments go to the benchmark (--mib N,
# --repetitions R, --folder F for the downloaded files; default a folder under build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quietly.sh
bash scripts/install-deps.sh
echo "== building transport_bench (Release, build/bench)"
quietly cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=OFF \
  -DQZ_BUILD_BENCHMARKS=ON
quietly cmake --build build/bench -j"${QZ_JOBS:-$(nproc)}" --target transport_bench
folder=build/bench/transport-downloads
mkdir -p "$folder"
./build/bench/NativeServices/clientapi/src/transport/bench/transport_bench --folder "$folder" "$@"
