#!/usr/bin/env bash
# Measures the battery menu's 'I' over the simulator's three packs (TCP battery port).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target bench_refresh chargesim -j2 >/dev/null
out=$(mktemp)
build/chargesim --charger tcp:0 --battery tcp:0 >"$out" 2>&1 </dev/null &
sim=$!
trap 'kill $sim 2>/dev/null' EXIT
for _ in $(seq 50); do grep -q '^ready' "$out" && break; sleep 0.1; done
port=$(sed -n 's/^battery: tcp 127.0.0.1:\([0-9]*\).*/\1/p' "$out")
build/bench_refresh "tcp:127.0.0.1:$port"
