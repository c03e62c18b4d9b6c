#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and quiet: packages already
# present are skipped, so a second run only checks. Runs as root or through sudo.
set -euo pipefail

PACKAGES=(
  # build tools
  build-essential cmake ninja-build pkg-config git clang-format
  # libraries the code links
  libcurl4-openssl-dev libsqlite3-dev libssl-dev libxml2-dev zlib1g-dev libminizip-dev
  libprotobuf-dev protobuf-compiler libjsoncpp-dev libstemmer-dev
  libmupdf-dev libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev libharfbuzz-dev
  libfreetype-dev libjpeg-dev libpng-dev libsystemd-dev libespeak-ng-dev
  # the desktop's Secret Service for the key of the secure values
  libsecret-1-dev
  # test and benchmark tools
  dbus-daemon googletest libgtest-dev libgmock-dev libbenchmark-dev mupdf-tools sqlite3 valgrind
  # the TLS tests make their certificate authority with it
  openssl
  # the opt-in fuzz build (QZ_BUILD_FUZZERS, scripts/fuzz.sh): clang and its libFuzzer runtime
  clang libclang-rt-14-dev
  # real books for integration tests and benchmarks
  live-manual-epub ubuntu-packaging-guide-epub ubuntu-packaging-guide-pdf
  c++-annotations-pdf r-doc-pdf
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
