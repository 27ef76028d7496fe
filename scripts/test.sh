#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks (scripts/install-packages.sh), builds and runs
# every test:
#   1. Release build with GCC, warnings fatal: the programs first; their end-to-end, tools and
#      packaging tests then run in the background (they mostly wait on the equipment's real-time
#      pace) while the rest is built, and the unit tests run after them;
#   2. clang build with AddressSanitizer and UndefinedBehaviorSanitizer, every report fatal:
#      the unit tests;
#   3. clang build with ThreadSanitizer, every report fatal: the MQTT publisher's unit tests and
#      its end-to-end test (that charger against the release chargesim);
#   4. a short smoke run of every fuzz target (clang's libFuzzer).
# The builds and CPU-bound runs yield to the end-to-end tests, whose timing is real. Every stage
# runs to its end; the command fails when any stage failed.
# Fast tests only: ctest --test-dir build -L unit
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh test

jobs=$(nproc)
# A stage that stops the script takes the background runs with it.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
low=(nice -n 10)  # CPU-bound work, so that the end-to-end tests keep their pace
failed=()

echo "== [${SECONDS} s] Release build (GCC): the programs"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCHARGER_WERROR=ON >/dev/null
cmake --build build -j"$jobs" --target programs

echo "== [${SECONDS} s] end-to-end, tools and packaging tests, in the background (build/e2e-tests.log)"
e2e_log=build/e2e-tests.log
ctest --test-dir build -L 'e2e|tools' --output-on-failure -j16 >"$e2e_log" 2>&1 &
e2e=$!

echo "== [${SECONDS} s] Release build (GCC): the rest"
"${low[@]}" cmake --build build -j"$jobs"

echo "== [${SECONDS} s] unit tests built with clang, AddressSanitizer and UndefinedBehaviorSanitizer"
CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCHARGER_WERROR=ON \
    -DCHARGER_SANITIZE=ON >/dev/null
unit_programs=(test_common test_port test_battery test_scpi test_station test_console
               test_automation test_sim)
replays=$(cd fuzz && ls fuzz_*.cpp | sed 's/^fuzz_\(.*\)\.cpp$/fuzz_replay_\1/')
# shellcheck disable=SC2086  # one target per word
"${low[@]}" cmake --build build-asan -j"$jobs" --target "${unit_programs[@]}" $replays
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "${low[@]}" ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs" ||
    failed+=("AddressSanitizer")

echo "== [${SECONDS} s] the MQTT publisher's and the console's tests built with clang and ThreadSanitizer"
CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCHARGER_WERROR=ON \
    -DCHARGER_TSAN=ON -DCHARGER_MQTT=ON >/dev/null
"${low[@]}" cmake --build build-tsan -j"$jobs" --target test_station test_console charger
# Reports go to files, and any one fails the stage: a test that captures standard error would
# otherwise swallow it. The end-to-end run waits on the broker and the equipment: it runs in the
# background beside the fuzz smoke.
reports="$PWD/build-tsan/tsan-reports"
rm -rf "$reports" && mkdir -p "$reports"
tsan_log=build-tsan/e2e-mqtt.log
(
    export TSAN_OPTIONS="halt_on_error=1 log_path=$reports/tsan"
    status=0
    ctest --test-dir build-tsan -R '^Mqtt' --output-on-failure -j"$jobs" || status=1
    # The console's tests type at a terminal and watch its output from threads of their own.
    build-tsan/tests/test_console --gtest_brief=1 || status=1
    CHARGER_BIN="$PWD/build-tsan/charger" CHARGESIM_BIN="$PWD/build/chargesim" \
        python3 tests/e2e/test_mqtt.py || status=1
    exit $status
) >"$tsan_log" 2>&1 &
tsan=$!

echo "== [${SECONDS} s] fuzz smoke"
"${low[@]}" fuzz/run.sh 5 || failed+=("fuzz smoke")

echo "== [${SECONDS} s] ThreadSanitizer: the publisher's and the console's tests (build-tsan/e2e-mqtt.log)"
tsan_status=0
wait "$tsan" || tsan_status=1
if [ "$tsan_status" -ne 0 ] || [ -n "$(ls -A "$reports")" ]; then
    cat "$tsan_log" "$reports"/* 2>/dev/null || true
    failed+=("ThreadSanitizer")
else
    grep -E "tests passed|^Ran |^OK" "$tsan_log" || true
fi

echo "== [${SECONDS} s] end-to-end, tools and packaging tests (build/e2e-tests.log)"
e2e_status=0
wait "$e2e" || e2e_status=1
cat "$e2e_log"
if [ "$e2e_status" -ne 0 ]; then
    failed+=("end-to-end")
fi

echo "== [${SECONDS} s] unit tests (Release)"
ctest --test-dir build -L unit --output-on-failure -j"$jobs" || failed+=("unit")

if [ ${#failed[@]} -ne 0 ]; then
    echo "== failed: ${failed[*]}" >&2
    exit 1
fi
echo "== [${SECONDS} s] every test passed"
