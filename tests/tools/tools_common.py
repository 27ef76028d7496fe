"""Shared by the tests of the scripts: paths, loading a script as a module, telemetry fixtures."""

import importlib.machinery
import importlib.util
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCRIPTS = os.path.join(ROOT, "scripts")

TELEMETRY_HEADER = (
    "time,source,status,state,error,mode,pack_v,pack_i,max_temp,min_volt,max_volt,water_leak,"
    "capacity,batt_time,cell1,cell2,cell3,cell4,cell5,cell6,cell7,cell8,temp1,temp2,temp3,"
    "temp4,temp5,vout,iout,vset,iset,output,cond,auto_state,auto_stage")
COLUMNS = TELEMETRY_HEADER.split(",")

# Epoch seconds of the fixtures' first row: 2025-12-16 02:50:00 UTC.
T0 = 1765853400


def load_script(name):
    """A script of scripts/ (no .py suffix) imported as a module."""
    path = os.path.join(SCRIPTS, name)
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"), path)
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def use_utc():
    """Local time is UTC for this process and the scripts it starts."""
    os.environ["TZ"] = "UTC"
    time.tzset()


def telemetry_row(t, source, status="ok", **fields):
    """One telemetry line; columns not given stay empty, as charger leaves failed readings."""
    values = {"time": "%.3f" % t, "source": source, "status": status}
    values.update({k: str(v) for k, v in fields.items()})
    unknown = set(values) - set(COLUMNS)
    if unknown:
        raise KeyError(unknown)
    return ",".join(values.get(c, "") for c in COLUMNS)


def pack_row(t, source, pack_i, pack_v, auto_state, auto_stage=0, status="ok", temps=None,
             **more):
    """A battery row with a full summary; temps defaults to 25 on every sensor."""
    fields = dict(state="Charge" if pack_i < 0 else "Off", error="Clear", mode="Slave",
                  pack_v="%.2f" % pack_v, pack_i="%.2f" % pack_i, max_temp="25.0",
                  min_volt="3.60", max_volt="3.70", auto_state=auto_state, auto_stage=auto_stage)
    for i, temp in enumerate(temps or [25.0] * 5, start=1):
        if temp is not None:
            fields["temp%d" % i] = "%.1f" % temp
    fields.update(more)
    return telemetry_row(t, source, status, **fields)


def write(path, lines, mode="w", end="\n"):
    with open(path, mode, newline="") as f:
        f.write("".join(line + end for line in lines))
    return path


sys.dont_write_bytecode = True
