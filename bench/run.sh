#!/usr/bin/env bash
# Runs every benchmark and writes docs/performance.md from the figures.
#   bench/run.sh [BUILD_DIR]     (default: build/ of the repository, configured if missing)
# Takes about three minutes: the idle measurement alone lasts 60 s, the pacing with MQTT
# publishing (when mosquitto is installed) 40 s.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
build=$(mkdir -p "$build" && cd "$build" && pwd)
[ -f "$build/CMakeCache.txt" ] || cmake -S "$repo" -B "$build" >/dev/null
cmake --build "$build" -j2 --target charger chargesim bench_charge bench_pacing bench_history \
    bench_bus >/dev/null
command -v picocom >/dev/null || { echo "picocom is needed (apt-get install picocom)" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "pacing..." >&2
"$build/bench_pacing" 30 >"$out/pacing"
if command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ]; then
    echo "pacing with MQTT publishing, the broker restarting..." >&2
    "$repo/bench/mqtt_pacing.sh" "$build" 30 >"$out/pacing_mqtt"
fi
echo "whole charge in virtual time..." >&2
/usr/bin/time -f "cpu_s=%U+%S" -o "$out/charge_cpu" "$build/bench_charge" 3 255 >"$out/charge"
echo "the battery bus's supervision, both ways of waiting for a reply, in virtual time..." >&2
"$build/bench_bus" >"$out/bus"
echo "pack history: a year of daily charges of 16 packs..." >&2
"$build/bench_history" 365 16 >"$out/history"
echo "start-up, status, refresh, idle (about 90 s)..." >&2
python3 "$repo/bench/bench_station.py" "$build" --idle 60 >"$out/station"
cat "$out"/pacing* "$out"/charge "$out"/charge_cpu "$out"/bus "$out"/history "$out"/station >&2
python3 "$repo/bench/report.py" "$out" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" \
    >"$repo/docs/performance.md"
echo "wrote docs/performance.md" >&2
