#!/usr/bin/env bash
# Measures the battery menu's 'I' over the simulator's three packs (TCP battery port).
#   bench/refresh.sh [BUILD_DIR]     (default: build/ of the repository)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
cmake --build "$build" --target bench_refresh chargesim -j2 >/dev/null
out=$(mktemp)
work=$(mktemp -d)
(cd "$work" && exec "$build/chargesim" --charger tcp:0 --battery tcp:0 >"$out" 2>&1 </dev/null) &
sim=$!
trap 'kill $sim 2>/dev/null; rm -rf "$out" "$work"' EXIT
for _ in $(seq 50); do grep -q '^ready' "$out" && break; sleep 0.1; done
port=$(sed -n 's/^battery: tcp 127.0.0.1:\([0-9]*\).*/\1/p' "$out")
"$build/bench_refresh" "tcp:127.0.0.1:$port"
