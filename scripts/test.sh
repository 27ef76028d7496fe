#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, builds and runs every test:
#   1. Release build with GCC, warnings fatal: unit, end-to-end and tools tests;
#   2. clang build with AddressSanitizer and UndefinedBehaviorSanitizer, every report fatal:
#      the unit tests;
#   3. a short smoke run of every fuzz target (clang's libFuzzer).
# Fast tests only: ctest --test-dir build -L unit
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ clang libgtest-dev libgmock-dev libbenchmark-dev python3
          gnuplot-nox man-db groff-base valgrind libmosquitto-dev mosquitto mosquitto-clients
          libtomlplusplus-dev)
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${packages[@]}" >/dev/null

jobs=$(nproc)

echo "== Release build (GCC) and every test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCHARGER_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== unit tests built with clang, AddressSanitizer and UndefinedBehaviorSanitizer"
CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCHARGER_WERROR=ON \
    -DCHARGER_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs"

echo "== fuzz smoke"
fuzz/run.sh 5
