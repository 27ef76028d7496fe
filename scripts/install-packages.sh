#!/usr/bin/env bash
# Installs the Debian packages that scripts/run.sh (building and running) or scripts/test.sh
# (building and every test) needs, only those missing, in one line that says what is being
# installed; apt's own output is shown when it fails. Without root and without sudo it says
# what to install and how, and fails.
#
#   scripts/install-packages.sh run|test [further packages...]
set -uo pipefail

who=${1:-}
shift || true
case $who in
    run) packages=(cmake make g++ libsqlite3-dev libtomlplusplus-dev) ;;
    test) packages=(cmake make g++ clang libgtest-dev libgmock-dev libbenchmark-dev python3
                    gnuplot-nox man-db groff-base valgrind libmosquitto-dev mosquitto
                    mosquitto-clients python3-jinja2 libsqlite3-dev libtomlplusplus-dev faketime
                    systemd) ;;
    *) echo "usage: scripts/install-packages.sh run|test [packages...]" >&2; exit 2 ;;
esac
packages+=("$@")
me="scripts/$who.sh"

if ! command -v dpkg-query >/dev/null; then
    echo "$me: not a Debian system; make sure these (Debian's names) are installed:" \
         "${packages[*]}" >&2
    exit 0
fi
missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q ' installed$'; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "$me: these Debian packages are missing: ${missing[*]}" >&2
        echo "$me: install them as root (su -), then run $me again:" >&2
        echo "    apt-get update && apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    as_root=(sudo)
fi

echo "$me: installing ${missing[*]} (apt-get, this can take a few minutes)"
log=$(mktemp) || exit 1
trap 'rm -f "$log"' EXIT
if ! { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
       "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
     } >"$log" 2>&1; then
    echo "$me: apt-get failed:" >&2
    cat "$log" >&2
    exit 1
fi
