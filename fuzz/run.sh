#!/bin/bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and
# runs each over its seed corpus with the protocol dictionary.
#
#   fuzz/run.sh [SECONDS] [TARGET...]     each target for SECONDS (default 10)
#   fuzz/run.sh --runs N [TARGET...]      each target for N inputs
#
# Prints per target the runs, runs per second and findings; exits 1 when any target found
# something (the reproducer is kept under $BUILD/fuzz-findings/<target>/), 2 on a build failure.
# Environment: BUILD (build folder, default build-fuzz), JOBS (build jobs, default nproc).
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD:-$root/build-fuzz}
jobs=${JOBS:-$(nproc)}

limit=(-max_total_time=10)
case "${1:-}" in
    --runs) limit=(-runs="${2:?--runs needs a count}"); shift 2 ;;
    ''|-*) ;;
    *) limit=(-max_total_time="$1"); shift ;;
esac
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(batt_reply numbers scpi_scan entry batt_transaction scpi_query menu mqtt_json)
fi

echo "== configure and build ($build)"
if ! CXX=clang++ cmake -S "$root" -B "$build" -DCHARGER_FUZZ=ON -DBUILD_TESTING=OFF \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.configure.log" 2>&1; then
    cat "$build.configure.log"; exit 2
fi
if ! cmake --build "$build" --target fuzz_all -j "$jobs" >"$build.build.log" 2>&1; then
    tail -40 "$build.build.log"; exit 2
fi

# Longest input per target: the menus and transactions are bounded so one input stays quick.
max_len() {
    case "$1" in
        menu) echo 1024 ;;
        batt_transaction|scpi_query) echo 2048 ;;
        *) echo 4096 ;;
    esac
}

failed=0
printf '%-18s %12s %10s %9s\n' target runs runs/s findings
for t in "${targets[@]}"; do
    exe=$build/fuzz/fuzz_$t
    seeds=$here/corpus/$t
    work=$build/fuzz-corpus/$t          # new inputs go here, never into the seed folder
    findings=$build/fuzz-findings/$t
    log=$build/fuzz-logs/$t.log
    mkdir -p "$work" "$findings" "$(dirname "$log")"
    before=$(find "$findings" -type f | wc -l)
    start=$(date +%s.%N)
    "$exe" "${limit[@]}" -dict="$here/charger.dict" -max_len="$(max_len "$t")" \
        -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1
    status=$?
    elapsed=$(echo "$start $(date +%s.%N)" | awk '{print $2 - $1}')
    after=$(find "$findings" -type f | wc -l)
    found=$((after - before))
    if [ $status -ne 0 ] && [ $found -eq 0 ]; then
        found=1   # a failure that left no reproducer still counts
    fi
    # "Done 123 runs in 10 second(s)"; after a crash, the last status line's count instead.
    # The rate is over the run's measured wall time (libFuzzer's seconds are whole).
    done_line=$(grep -E '^Done [0-9]+ runs in [0-9]+ second' "$log" | tail -1)
    if [ -n "$done_line" ]; then
        runs=$(echo "$done_line" | awk '{print $2}')
    else
        runs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
        runs=${runs:-0}
    fi
    rate=$(echo "$runs $elapsed" | awk '{printf "%d", ($2 > 0) ? $1 / $2 : 0}')
    printf '%-18s %12s %10s %9s\n' "$t" "$runs" "$rate" "$found"
    if [ $found -ne 0 ]; then
        failed=1
        echo "--- $t: see $log; reproducers in $findings" >&2
        grep -E 'ERROR|FUZZ INVARIANT|runtime error|SUMMARY|Test unit written' "$log" | head -8 >&2
    fi
done
exit $failed
