"""kvtool, the Python package and the SoapySDR module make the same requests
(a capture, a stream, a channel power, a sweep) at frequencies across every
band edge the front ends once disagreed on, each in a process of its own on a
fresh virtual receiver: the receiver must see the same commands from each."""

import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
KVTOOL = os.environ.get("KVTOOL")
SOAPY_MODULES = os.environ.get("KV_SOAPY_MODULE_DIR")
RUN_BOUND_S = 120
SERIAL = "66000001"
# The band limits, the switch of mixer band (an LO of 150 MHz, about 139.3 MHz
# of RF), the low side turning high below 20 MHz, and the edges the front ends'
# old rules used (200, 220, 240, 250, 264 and 275 MHz).
FREQUENCIES = [0.1e6, 7.1e6, 19.9e6, 20.1e6, 27.9e6, 100.3e6, 139e6, 139.5e6, 150e6, 199e6,
               200e6, 220e6, 240e6, 250e6, 264e6, 275e6, 433.92e6, 1.2e9, 2.4e9, 4.39e9]
SWEEP_HALF_SPAN_HZ = 1e6


def sweep_range(freq):
    return max(freq - SWEEP_HALF_SPAN_HZ, 20e3), min(freq + SWEEP_HALF_SPAN_HZ, 4.4e9)


def mhz(hz):
    return f"{hz / 1e6:.6f}M"


def commands(trace):
    """The receiver's commands in order, without their times."""
    lines = [line.split() for line in trace.read_text().splitlines()]
    return [" ".join(words[3:]) for words in lines if len(words) > 3 and words[2] == "cmd"]


def requests():
    """(request, frequency, front end, argument list) for every run."""
    runs = []
    for freq in FREQUENCIES:
        low, high = sweep_range(freq)
        runs += [
            ("iq", freq, "kvtool", ["iq", mhz(freq), "-o", "{out}"]),
            ("iq", freq, "package", ["measure", json.dumps([["iq", freq]])]),
            ("stream", freq, "kvtool", ["stream", mhz(freq), "--packets", "4"]),
            ("stream", freq, "package", ["measure", json.dumps([["stream", freq, 4]])]),
            ("stream", freq, "soapy", ["packets", str(freq)]),
            ("power", freq, "kvtool", ["power", mhz(freq)]),
            ("power", freq, "package", ["measure", json.dumps([["power", freq]])]),
            ("sweep", freq, "kvtool", ["sweep", f"{mhz(low)}:{mhz(high)}", "-o", "{out}.csv"]),
            ("sweep", freq, "package", ["measure", json.dumps([["sweep", low, high, 1024]])]),
        ]
    return runs


@pytest.fixture(scope="module")
def cache(tmp_path_factory):
    """One table cache for every run, filled before they start."""
    folder = tmp_path_factory.mktemp("cache")
    folder.chmod(0o700)
    return folder


def environment(folder, cache):
    folder.mkdir(mode=0o700)
    scene = {"receivers": [{"serial": SERIAL}], "noise_dbm_hz": -160,
             "signals": [{"freq_hz": 100.3e6, "level_dbm": -30}]}
    (folder / "scene.json").write_text(json.dumps(scene))
    env = dict(os.environ, KV_USB="sim", KV_RUNTIME_DIR=str(folder),
               KV_SIM_SCENE=str(folder / "scene.json"), XDG_CACHE_HOME=str(cache),
               KV_SIM_TRACE=str(folder / "trace"))
    if SOAPY_MODULES:
        env["SOAPY_SDR_PLUGIN_PATH"] = SOAPY_MODULES
    return env


def run_one(folder, cache, who, arguments):
    env = environment(folder, cache)
    arguments = [a.replace("{out}", str(folder / "out")) for a in arguments]
    if who == "kvtool":
        command = [KVTOOL, "--quiet", *arguments]
    elif who == "package":
        command = [sys.executable, str(HERE / "receiver_client.py"), *arguments]
    else:
        command = [sys.executable, str(HERE / "soapy_client.py"), *arguments]
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=RUN_BOUND_S,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, f"{' '.join(command)}: {done.stderr}"
    return commands(folder / "trace")


def test_every_front_end_sends_the_same_commands(tmp_path, cache):
    if not KVTOOL or not SOAPY_MODULES:
        pytest.skip("KVTOOL and KV_SOAPY_MODULE_DIR name kvtool and the SoapySDR module")
    # The first start reads the table into the cache; every run after it
    # starts from the cache, as a known receiver does.
    run_one(tmp_path / "first", cache, "kvtool", ["info"])
    runs = requests()
    with ThreadPoolExecutor(max_workers=min(8, max(2, os.cpu_count() or 2))) as pool:
        traces = list(pool.map(
            lambda k: run_one(tmp_path / f"run{k}", cache, runs[k][2], runs[k][3]),
            range(len(runs))))
    by_request = {}
    for (request, freq, who, _), trace in zip(runs, traces):
        by_request.setdefault((request, freq), {})[who] = trace
    differ = []
    for (request, freq), seen in by_request.items():
        reference = seen["kvtool"]
        assert any(c.startswith("4C") for c in reference), f"{request} at {freq} tuned nothing"
        for who, trace in seen.items():
            if trace != reference:
                first = next(k for k in range(max(len(trace), len(reference)))
                             if k >= len(trace) or k >= len(reference) or trace[k] != reference[k])
                differ.append(f"{request} at {freq / 1e6} MHz: {who} differs from kvtool at command "
                              f"{first}: {trace[first:first + 3]} against {reference[first:first + 3]}")
    assert not differ, "\n".join(differ)
