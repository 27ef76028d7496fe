#!/usr/bin/env bash
# Runs charger against the simulated station (chargesim), for a demonstration or for training.
#
#   scripts/run.sh [charger options...]
#
# Installs the Debian packages it needs when they are missing (scripts/install-packages.sh),
# builds what is needed, starts chargesim in the background (the power supply on TCP port 3002
# of localhost, the battery bus on a pseudo-terminal linked at ./ser10 of the run folder), runs
# charger in the foreground against it, and stops the simulator when charger quits. Both run
# in the run folder, so the transmit logs, the telemetry record and the simulator's records all
# land there; its path is printed at the end.
#
# Environment:
#   RUN_DIR         run folder (default <repo>/run; created when missing)
#   CHARGESIM_ARGS  extra simulator options, e.g. "--time-scale 60 --fault 'pack 02 late'"
#                   (parsed by the shell, so quote values with spaces inside it)
#   CHARGESIM_PORT  TCP port of the simulated power supply (default 3002)
#   BUILD_DIR       build directory (default <repo>/build)
#   CHARGER_SKIP_BUILD=1  use the programs already built there
#   MQTT=1          also start a local MQTT broker (mosquitto, on MQTT_PORT of localhost,
#                   default 1883) and have charger publish its readings to it; watch them with
#                   mosquitto_sub -p 1883 -v -t 'charger/#'
#
# While it runs, inject faults from another terminal:
#   echo "pack 02 silent" > run/chargesim.ctl
# and read the simulator's answers in run/chargesim_out.log. See docs/simulator.md.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
port=${CHARGESIM_PORT:-3002}
run_dir=${RUN_DIR:-$root/run}
case $build in /*) ;; *) build=$PWD/$build ;; esac  # the programs run from the run folder

if [ -z "${CHARGER_SKIP_BUILD:-}" ]; then
    # What building and running need, only what is missing (MQTT=1 also needs a broker).
    mqtt_packages=()
    if [ -n "${MQTT:-}" ]; then
        mqtt_packages=(libmosquitto-dev mosquitto mosquitto-clients)
    fi
    "$root/scripts/install-packages.sh" run "${mqtt_packages[@]}" || exit 1
    # Without GoogleTest only the programs can be configured.
    testing=()
    if [ ! -f /usr/include/gtest/gtest.h ]; then
        testing=(-DBUILD_TESTING=OFF)
    fi
    cmake -S "$root" -B "$build" "${testing[@]}" >/dev/null || exit 1
    cmake --build "$build" --target charger chargesim -j2 >/dev/null || {
        echo "run.sh: build failed; run: cmake --build $build --target charger chargesim" >&2
        exit 1
    }
fi

mkdir -p "$run_dir" || exit 1
run_dir=$(cd "$run_dir" && pwd)
cd "$run_dir" || exit 1

out=chargesim_out.log
eval "extra=(${CHARGESIM_ARGS:-})"
"$build/chargesim" --charger "tcp:$port" --battery pty:./ser10 --control ./chargesim.ctl \
    --trace chargesim_trace.csv --frames chargesim_frames.log "${extra[@]}" \
    </dev/null >"$out" 2>&1 &
sim=$!
trap 'kill -TERM "$sim" 2>/dev/null; wait "$sim" 2>/dev/null
      echo "run.sh: records are in $run_dir"' EXIT
trap 'exit 130' INT TERM

for _ in $(seq 100); do
    grep -q '^ready$' "$out" 2>/dev/null && break
    if ! kill -0 "$sim" 2>/dev/null; then
        echo "run.sh: chargesim did not start:" >&2
        cat "$out" >&2
        exit 1
    fi
    sleep 0.1
done
if ! grep -q '^ready$' "$out"; then
    echo "run.sh: chargesim not ready after 10 s" >&2
    exit 1
fi
grep -E '^(charger|battery):' "$out"
echo "run folder: $run_dir"
echo "simulator records: chargesim_trace.csv, chargesim_frames.log; faults: chargesim.ctl"

publish=()
broker=""
if [ -n "${MQTT:-}" ]; then
    mqtt_port=${MQTT_PORT:-1883}
    if ! command -v mosquitto >/dev/null; then
        echo "run.sh: MQTT=1 needs mosquitto (apt-get install mosquitto mosquitto-clients)" >&2
        exit 1
    fi
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$mqtt_port" \
        >mosquitto.conf
    mosquitto -c mosquitto.conf >mosquitto.log 2>&1 &
    broker=$!
    trap 'kill -TERM "$sim" ${broker:+"$broker"} 2>/dev/null; wait "$sim" 2>/dev/null
          echo "run.sh: records are in $run_dir"' EXIT
    publish=(-mqtt "127.0.0.1:$mqtt_port")
    echo "broker: localhost:$mqtt_port; watch it with: mosquitto_sub -p $mqtt_port -v -t 'charger/#'"
fi

# The address itself: a fresh root may have no /etc/hosts to name localhost.
"$build/charger" -cdev "tcp:127.0.0.1:$port" -bdev ./ser10 "${publish[@]}" "$@"
status=$?
exit "$status"
