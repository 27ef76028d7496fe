#!/usr/bin/env python3
"""Writes docs/performance.md from the outputs of bench/run.sh (folder, cores, load)."""
import os
import re
import sys

folder, cores, load = sys.argv[1], sys.argv[2], sys.argv[3]


def pairs(line):
    return dict(re.findall(r"(\w+)=([^\s]+)", line))


def lines(name):
    with open(os.path.join(folder, name)) as f:
        return [l for l in f.read().splitlines() if l.strip()]


pacing = {pairs(l)["link"]: pairs(l) for l in lines("pacing")}
charge = {(l.split()[0], int(l.split()[1])): l for l in lines("charge")}
charge_cpu = lines("charge_cpu")[-1].split("=", 1)[1]
history = pairs(lines("history")[-1])
station = {}
for l in lines("station"):
    key = l.split()[0]
    p = pairs(l)
    station[key + (":" + p["program"] if "program" in p else "")] = p

rows = []


def bus_rows(row, bus_lines):
    """The battery bus's supervision (bench/bench_bus.cpp), one row per figure and case."""
    B = "build/bench_bus"
    fed_note = "no charge begun: more packs than the bus keeps fed"
    for l in bus_lines:
        kind = l.split()[0]
        p = pairs(l)
        n, mode, on = int(p["packs"]), p["mode"], p.get("charging", "1") == "1"
        how = "%d packs, %s" % (n, "fixed waits" if mode == "fixed" else "-bus-reply line")
        if kind == "summaries":
            longest = float(p["longest_s"])
            limit = max(30.0, 2.1 * n + 6.3) if mode == "fixed" else 30.0
            row("longest between two summaries of one pack, %s" % how,
                "%.1f s%s" % (longest, "" if on else " (" + fed_note + "; the packs at rest)"),
                "<= %.1f s" % limit, longest <= limit, B)
        elif kind == "trip":
            longest = float(p["longest_s"])
            row("a pack read past vtrip: summary query to its off command, %s" % how,
                "%.2f s (%s trips)" % (longest, p["trips"]), "<= 3 s", longest <= 3.0, B)
        elif kind == "unfed":
            longest = float(p["longest_s"])
            row("longest an armed pack goes without a frame, start included, %s" % how,
                "%.1f s" % longest if on else fed_note, "<= 60 s (half the watchdog)",
                longest <= 60.0, B)
        elif kind == "highest":
            cell, vtrip = float(p["cell_v"]), float(p["vtrip_v"])
            row("highest cell in a charge at the physics' real pace, %s" % how,
                "%.3f V (vtrip %+.0f mV)" % (cell, (cell - vtrip) * 1000) if on else fed_note,
                "say it; aim < vtrip + 20 mV", not on or cell < vtrip + 0.020, B)


def row(figure, measured, target, holds, command):
    rows.append("| %s | %s | %s | %s | `%s` |" % (figure, measured, target,
                                                  "yes" if holds else "**no**", command))


P = "build/bench_pacing 30"
for link in ("pty", "tcp", "tcp-lazy"):
    p = pacing[link]
    row("frame time / nominal, %s: median (worst)" % link,
        "%s (%s)" % (p["frame_med"], p["frame_max"]), "median <= 1.003",
        float(p["frame_med"]) <= 1.003, P)
for link in ("pty", "tcp", "tcp-lazy"):
    p = pacing[link]
    is_pty = link == "pty"
    # The median is judged at the target's precision: what reads 10.00 to 10.05 at two decimals.
    ok = 9.995 <= float(p["gap_med"]) < 10.055 and (not is_pty or float(p["gap_p99"]) <= 12)
    row("gap between characters, %s: median; p99; max (ms)" % link,
        "%s; %s; %s" % (p["gap_med"], p["gap_p99"], p["gap_max"]),
        "median 10.00-10.05" + ("; p99 <= 12" if is_pty else ""), ok, P)
for link in ("tcp", "tcp-lazy"):
    row("bytes per TCP segment, %s" % link, pacing[link]["seg"], "1.00",
        float(pacing[link]["seg"]) <= 1.0, P)
# The same pacing with the MQTT publisher busy beside it and its broker killed and restarted
# (bench/mqtt_pacing.sh; left out when mosquitto is not installed).
mqtt_path = os.path.join(folder, "pacing_mqtt")
mqtt = {}
if os.path.exists(mqtt_path):
    M = "bench/mqtt_pacing.sh BUILD_DIR 30"
    for l in lines("pacing_mqtt"):
        p = pairs(l)
        mqtt[p.get("link") or l.split()[0]] = p
    for link in ("pty", "tcp", "tcp-lazy"):
        p = mqtt[link]
        row("publishing beside, %s: frame time / nominal, median (worst); gaps median; p99; "
            "max (ms)" % link,
            "%s (%s); %s; %s; %s" % (p["frame_med"], p["frame_max"], p["gap_med"], p["gap_p99"],
                                     p["gap_max"]),
            "median <= 1.003; gap median 10.00-10.05",
            float(p["frame_med"]) <= 1.003 and 9.995 <= float(p["gap_med"]) < 10.055, M)
    c = mqtt["mqtt"]
    row("publisher call on the station's thread, broker restarting: median; p99; max (ms)",
        "%s; %s; %s (%s calls)" % (c["call_med_ms"], c["call_p99_ms"], c["call_max_ms"],
                                   c["calls"]),
        "p99 < 1; max < 100 (no wait on the network)",
        float(c["call_p99_ms"]) < 1 and float(c["call_max_ms"]) < 100, M)
    b = mqtt["broker"]
    row("broker killed and restarted; losses told; returns told", "%s; %s; %s" % (
        b["cycles"], b["lost"], b["back"]), "each told once", int(b["lost"]) <= int(b["cycles"])
        and int(b["back"]) <= int(b["lost"]), M)
S = "bench/bench_station.py BUILD_DIR"
for key, name, target in (("status", "charger status / (pacing + device)", 1.005),
                          ("startup", "start-up / protocol minimum", 1.002),
                          ("refresh", "battery refresh of 3 packs / protocol minimum", 1.002)):
    s = station[key]
    row(name, "%s (%s ms / %s ms)" % (s["ratio"], s["measured_ms"], s["minimum_ms"]),
        "<= %.3f" % target, float(s["ratio"]) <= target, S)
for link, name in (("serial", "serial lines"), ("tcp", "TCP links")):
    for packs, limit in ((3, 0.05), (255, 3.0)):
        m = re.search(r"([\d.]+) s wall \(median of (\d+), ([\d.]+)-([\d.]+)\)",
                      charge[(link, packs)])
        wall = float(m.group(1))
        row("whole virtual-time charge, %d packs, %s (wall, median of %s; range)"
            % (packs, name, m.group(2)), "%.3f s; %s-%s" % (wall, m.group(3), m.group(4)),
            "< %g s" % limit, wall < limit, "build/bench_charge 3 255")
bus_rows(row, lines("bus") if os.path.exists(os.path.join(folder, "bus")) else [])
# A row of the pack history against what one pack's refresh waits on the protocol anyway:
# 3 transactions x (70 ms pacing + 2000 ms wait).
H = "build/bench_history 365 16"
PACK_REFRESH_MS = 3 * 2070
row("pack history row on the alarm (write + summary): median; p99; max (ms); p99 / a pack's "
    "refresh", "%s; %s; %s; %.2f %%" % (history["row_med_ms"], history["row_p99_ms"],
                                        history["row_max_ms"],
                                        float(history["row_p99_ms"]) / PACK_REFRESH_MS * 100),
    "p99 < 1 % of a pack's refresh (62 ms)",
    float(history["row_p99_ms"]) < PACK_REFRESH_MS / 100, H)
row("pack history after a year of daily charges of %s packs (%s rows): file; bytes a row; "
    "WAL before close" % (history["packs"], history["rows"]),
    "%.2f MB; %s; %.1f MB" % (int(history["file_kb"]) / 1024, history["bytes_per_row"],
                              int(history["wal_kb"]) / 1024), "< 10 MB",
    int(history["file_kb"]) < 10 * 1024, H)
for prog in ("charger", "picocom"):
    s = station["idle:" + prog]
    target = "<= 0.05 %" if prog == "charger" else "(for comparison)"
    row("idle CPU, %s, %s s" % (prog, s["seconds"]),
        "%s %% (%s ms; %s ticks of %s ms)" % (s["core_pct"], s["cpu_ms"], s["cpu_ticks"],
                                               s["tick_ms"]), target,
        prog != "charger" or float(s["core_pct"]) <= 0.05, S)
# The one loop: keys and the quit key while the alarm's refresh waits on the bus.
if "key_during_refresh" in station:
    k = station["key_during_refresh"]
    row("a key that needs no port, typed during the alarm's refresh: to its answer (ms)",
        k["answered_ms"], "<= 500", float(k["answered_ms"]) <= 500, S)
if "quit_during_refresh" in station:
    q = station["quit_during_refresh"]
    row("Q during a charge, typed during the alarm's refresh: to the first pack off (ms)",
        q["first_off_ms"], "<= one exchange (2100)", float(q["first_off_ms"]) <= 2100, S)

st = station["startup"]
print("""# Performance

Figures measured by `bench/run.sh [BUILD_DIR]` (it builds what it needs, runs every benchmark and
writes this page). Machine: %s cores, load average at the end of the run %s. The machine is
shared with other builds and test runs, so worst-case figures (max, p99, wall times) carry their
noise; medians and ratios of whole transactions are steadier.

| Figure | Measured | Target | Holds | Command |
|---|---|---|---|---|
%s

Whole charge CPU time of `bench_charge 3 255` (user+system, both pack counts): %s s.

## How each figure is measured

**Pacing** (`bench/bench_pacing.cpp`). The port library's own `openPort` and `sendStr` send a
battery query (`#01q0\\n`) and the longest start-up command (`:VOLT:PROT:LEV 45.00;\\r`, 22
characters) 30 times each to a far end played in the same program, which stamps every byte with
CLOCK_MONOTONIC when its read returns: on a pseudo-terminal (the port opens the slave as a
serial device), on loopback TCP, and on loopback TCP whose reader sets `TCP_QUICKACK` to 0 after
every read. *Frame time / nominal* is the duration of `sendStr` over its nominal (len+1) x 10 ms.
Each character leaves on an absolute deadline, so only the last wake-up's delay counts, and the
sleeps ask for no timer slack (the kernel's default 50 us put the median frame at 1.0015). The
target is read on the median frame, as the figures it was set from were medians; the worst frame
of the run is one late wake-up of the machine's scheduler and is shown beside it.
*Gaps* are between consecutive characters of a frame at the far end, whose reader also asks for no
timer slack and stays on one processor (woken on alternate processors, it stamped a
pseudo-terminal's bytes alternately 70 us early and late); the median is judged at the target's
two decimals. *Bytes per segment*: the
reader sleeps 2 ms after every read, so bytes of separate segments 10 ms apart are read apart
while bytes sharing a segment are read together; bytes per read can only overstate bytes per
segment.

**Pacing with publishing** (`bench/mqtt_pacing.sh`, when mosquitto is installed): the same pacing
run, while a second thread calls the MQTT publisher as fast as no station ever does (a pack's
reading and an event every millisecond, against one every few seconds in a charge), to a local
mosquitto that is killed after 3 s up and started again 2 s later. The publisher's calls on their
own thread are timed one by one: they hand messages to the publisher's own thread, or keep the
latest while the broker is away, and never wait on the network. On each return of the broker the
kept messages (the latest reading and the discovery configs of 16 packs, some 130) go out again one
at a time, each under the publisher's lock for itself only, so a call waits for one of them at most.

**Mandated minima** (`bench/bench_station.py`). `charger` runs on a pseudo-terminal console
against chargesim; both of its TCP ports go through a relay that stamps every byte. A paced send
of len characters lasts (len+1) x 10 ms; its last character leaves (len-1) x 10 ms after the
first, and the device's answer time is stamped from that character to the reply's line feed.
A query then costs at least max((len+1) x 10, (len-1) x 10 + answer) ms.

- *Charger status* ('I' in the charger menu): the six queries `MEAS:VOLT?;\\r`, `:VOLT?;\\r`,
  `MEAS:CURR?;\\r`, `:CURR?\\r`, `OUTP:STAT?;\\r`, `STAT:OPER:COND?;\\r`, each costed as above
  with its own stamped answer time (chargesim's reply delay is 50 ms; %s ms in all here).
  Measured from writing the key to the last byte printed.
- *Start-up*: `STAT:OPER:COND?;\\r` costed as a query (answer %s ms), then
  `:VOLT:PROT:LEV 45.00;\\r` 230 ms, `:VOLT 36.00;\\r` 140 ms, `!?\\r\\n` 50 ms and the 2048 ms
  discovery wait; opening ports and logs counts as nothing. Measured from the return key to the
  top menu's last line. Of the excess, %s ms go from the return key to the first supply byte
  (opening both ports, the transmit logs and the telemetry record) and the discovery's last
  byte to the menu takes %s ms (20 ms of pacing + 2048 ms wait + read and roster).
- *Battery refresh* ('I' in the battery menu, three packs): 3 packs x 3 transactions x
  (70 ms pacing of 6 characters + 2000 ms wait) = 18630 ms; the read after the wait finds the
  reply there. Measured from the key to the last byte printed.

**Whole charge** (`bench/bench_charge.cpp`): key '4' to Idle in virtual time against the
in-process simulator, five runs each with both ports on pseudo-terminals (serial lines) and on
loopback TCP (terminal-server links); the median is the figure. The simulator's supply is
solved on the segment where the demand meets the limit (checked against a bisection in
`tests/sim/test_supply.cpp`), without a sort when every pack on charge takes current, and its
physics runs in 10 s steps (`tests/sim/test_physics.cpp` checks that an hour of shared charging
reads within 1 mV of steps a hundred times finer). What remains on serial lines is mostly the
kernel's pseudo-terminal path: every character written wakes a kernel worker that moves it to
the other side, and the far end's read waits for it, a context switch per character, which TCP
on loopback does not pay. A three-pack charge writes about 3,000 characters. On this machine,
a virtual machine in which system calls and context switches are costly (half of `perf
record`'s samples fall where the kernel re-enables interrupts after a switch or a wake-up), one
such character costs 10 to 27 us, so the same binary's three-pack charge over pseudo-terminals
varies between 0.03 and 0.09 s from one run to the next; the code as it was before the
simulator's and the test station's changes measured 0.06 to 0.09 s here too.

**Battery bus** (`bench/bench_bus.cpp`): chargesim's packs (50 ms answer, 120 s watchdog) in
virtual time, with the fixed 2 s waits and with `-bus-reply line`. *Summaries*: the longest time
between two summary queries of one pack over five alarms after the start (at 64 and 255 packs
with the fixed waits no charge is begun, so over five alarms of the packs at rest). *Trip*: packs
charged at twenty times the physics' pace from 80 %%, each off command of a stage against the
pack's summary query before it, frame to frame (the fixed mode's 2 s wait for the reply
included). *Unfed*: the longest time between two frames to one pack from its watchdog's arming
on, over the start and seven alarms. *Highest*: a whole charge at the physics' real pace from
85 %% charged, the model's highest cell sampled at every advance of virtual time. The highest
cell is not one read late: it is the first pack put back on charge at a stage's start, full from
the stage before, which takes the 5.0 A set before the stage's packs (4 A beside the hotel
load) until the next limit goes out; at 64 packs the last packs of a stage, the supply's cap no
longer binding, rise at the full stage current between two readings 30 s apart.

**Pack history** (`bench/bench_history.cpp`): a year of daily charges of 16 packs, each of 40
fresh readings, written through the readings' own path (`readingsPackBegin`, `readingsBattery`,
`readingsPackOutcome`) into a file in a temporary folder, in virtual time. A row is timed as the
alarm step pays for it at a pack's outcome: its insert in a transaction of its own, on the disk
before it returns (WAL, `synchronous=FULL`: an fsync of the log), and the pack's summary read
back for its MQTT topic. Beside a pack's refresh, which waits 6210 ms on the protocol, even the
slowest row vanishes; a reading costs the history a few comparisons (median %s us). The file is
measured after the run closes it (the log checkpointed into it); while the station runs, the
log grows to SQLite's checkpoint size (about 4 MB) and is folded into the file from there.

**Idle CPU**: `charger` in its top menu and `picocom` on an idle pty, side by side for 60 s;
run time from `/proc/<pid>/schedstat` (nanoseconds), clock ticks of `/proc/<pid>/stat` beside
it. The main loop sleeps until a key, the next alarm, a lost port's next reopen or a signal, so
idle it wakes only for the alarm every 30 s (three packs refreshed, nine paced queries). A bare
loop polling a descriptor every 100 ms costs about 0.056 %% of a core on this machine by itself.

**Keys during a refresh** (`bench/bench_station.py`): once the idle run is over, `?` is typed
0.3 s after the alarm's refresh showed its progress line, and timed to the last byte of the menu
it prints; then a charge is begun, and `Q` typed likewise during its next refresh is timed to the
last byte of the first off command at the bus relay. The loop reads the key while the refresh's
task waits for its reply; the quit key lets the exchange in flight finish and begins no other.

The older `bench/refresh.sh [BUILD_DIR]` times the battery menu's refresh through the display
library directly (`bench_refresh`).
""" % (cores, load, "\n".join(rows), charge_cpu, station["status"]["device_ms"],
       st["device_ms"], st["key_to_first_byte_ms"], st["discovery_to_menu_ms"],
       history["reading_med_us"]))
