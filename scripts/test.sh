#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, builds and runs every test:
#   1. Release build with GCC, warnings fatal: unit, end-to-end and tools tests;
#   2. clang build with AddressSanitizer and UndefinedBehaviorSanitizer, every report fatal:
#      the unit tests;
#   3. clang build with ThreadSanitizer, every report fatal: the MQTT publisher's unit tests and
#      its end-to-end test (that charger against the release chargesim);
#   4. a short smoke run of every fuzz target (clang's libFuzzer).
# Fast tests only: ctest --test-dir build -L unit
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ clang libgtest-dev libgmock-dev libbenchmark-dev python3
          gnuplot-nox man-db groff-base valgrind libmosquitto-dev mosquitto mosquitto-clients
          libsqlite3-dev libtomlplusplus-dev)
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${packages[@]}" >/dev/null

jobs=$(nproc)

echo "== Release build (GCC) and every test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCHARGER_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure --progress -j"$jobs"

echo "== unit tests built with clang, AddressSanitizer and UndefinedBehaviorSanitizer"
CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCHARGER_WERROR=ON \
    -DCHARGER_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan -L unit --output-on-failure --progress -j"$jobs"

echo "== the MQTT publisher's tests built with clang and ThreadSanitizer"
CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCHARGER_WERROR=ON \
    -DCHARGER_TSAN=ON -DCHARGER_MQTT=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target test_station charger
cmake --build build -j"$jobs" --target chargesim
# Reports go to files, and any one fails the stage: a test that captures standard error would
# otherwise swallow it.
reports="$PWD/build-tsan/tsan-reports"
rm -rf "$reports" && mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1 log_path=$reports/tsan"
failed=0
ctest --test-dir build-tsan -R '^Mqtt' --output-on-failure -j"$jobs" || failed=1
CHARGER_BIN="$PWD/build-tsan/charger" CHARGESIM_BIN="$PWD/build/chargesim" \
    python3 tests/e2e/test_mqtt.py || failed=1
unset TSAN_OPTIONS
if [ "$failed" -ne 0 ] || [ -n "$(ls -A "$reports")" ]; then
    cat "$reports"/* 2>/dev/null || true
    echo "== ThreadSanitizer stage failed" >&2
    exit 1
fi

echo "== fuzz smoke"
fuzz/run.sh 5
