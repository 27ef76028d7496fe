#!/usr/bin/env bash
# Character pacing with the MQTT publisher busy beside the port's send path, against a local
# mosquitto that is killed and started again during the run: 3 s up, 2 s down.
#   bench/mqtt_pacing.sh BUILD_DIR [FRAMES]      (default 30 frames a link; about 40 s)
# Prints bench_pacing's lines, then "mqtt calls=..." and "broker cycles=N lost=N back=N".
set -euo pipefail
build=$1
frames=${2:-30}
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[ -x "$mosquitto" ] || { echo "mosquitto is needed (apt-get install mosquitto)" >&2; exit 1; }

dir=$(mktemp -d)
broker_pid=""
cleanup() {
    [ -z "$broker_pid" ] || kill "$broker_pid" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$dir/conf"
start_broker() {
    "$mosquitto" -c "$dir/conf" >/dev/null 2>&1 &
    broker_pid=$!
    for _ in $(seq 50); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return
        sleep 0.1
    done
}

start_broker
"$build/bench_pacing" "$frames" --mqtt "127.0.0.1:$port" >"$dir/out" 2>"$dir/told" &
bench_pid=$!
cycles=0
while kill -0 "$bench_pid" 2>/dev/null; do
    sleep 3
    kill -0 "$bench_pid" 2>/dev/null || break
    kill -KILL "$broker_pid" && wait "$broker_pid" 2>/dev/null || true
    sleep 2
    start_broker
    cycles=$((cycles + 1))
done
wait "$bench_pid"
grep -v '^MQTT broker' "$dir/told" >&2 || true  # the broker's losses and returns are counted below
grep -E '^(link=|mqtt calls=)' "$dir/out"
echo "broker cycles=$cycles lost=$(grep -c '^MQTT broker [^ ]* lost -- ' "$dir/told" || true)" \
    "back=$(grep -c '^MQTT broker [^ ]* is back$' "$dir/told" || true)"
