"""The package in processes of their own, each with its runtime folder and
scene: a stream whose receiver stalls, a receiver that leaves the bus, and
the commands a measurement sends beside kvtool's for the same request."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from kvapi import errors

CLIENT = Path(__file__).with_name("receiver_client.py")
KVTOOL = os.environ.get("KVTOOL")
# A start takes about 1.5 s and a stall's give-up a few: generous bounds.
RUN_BOUND_S = 120
SERIAL = "65000001"
TONE_HZ = 100.3e6


def environment(tmp_path, faults=None):
    folder = tmp_path / "kvrt"
    folder.mkdir(mode=0o700)
    scene = {"receivers": [{"serial": SERIAL}], "noise_dbm_hz": -160,
             "signals": [{"freq_hz": TONE_HZ, "level_dbm": -30}]}
    if faults:
        scene["faults"] = faults
    (folder / "scene.json").write_text(json.dumps(scene))
    cache = tmp_path / "cache"
    cache.mkdir(exist_ok=True)
    return dict(os.environ, KV_USB="sim", KV_RUNTIME_DIR=str(folder),
                KV_SIM_SCENE=str(folder / "scene.json"), XDG_CACHE_HOME=str(cache))


def run(arguments, env):
    done = subprocess.run(arguments, env=env, capture_output=True, text=True, timeout=RUN_BOUND_S)
    assert done.returncode == 0, done.stderr
    return done.stdout


def client(env, *arguments):
    return json.loads(run([sys.executable, str(CLIENT), *arguments], env).strip().splitlines()[-1])


@pytest.mark.parametrize("faults, ends_with", [
    # The data stop 1.5 s into the stream and come back a second later: the
    # stream is started again and goes on after a gap.
    ({"stall_after_ms": 1500, "stall_for_ms": 1000}, None),
    # They never come back: the stream ends, said so, within its bound.
    ({"stall_after_ms": 1500}, errors.NO_DATA),
])
def test_a_stall_is_a_gap_in_the_stream_and_only_silence_ends_it(tmp_path, faults, ends_with):
    seen = client(environment(tmp_path, faults), "stream", str(TONE_HZ), "6")
    if ends_with is None:
        assert seen["error"] is None
        assert seen["restarts"] >= 1
        assert seen["lost"] >= 1 and seen["lost_pairs"] >= 4096
        # Packets went on coming after the gap, about a second's worth.
        assert seen["packets"] > seen["first_gap_packet"] + 100
    else:
        # Packets came until the stall, none after.
        assert seen["packets"] > 100 and seen["lost"] == 0
        assert seen["error"]["code"] == ends_with, seen["error"]


def test_a_receiver_that_leaves_the_bus_is_said_to_have_gone(tmp_path):
    # It leaves half a second after its first capture began.
    seen = client(environment(tmp_path, {"unplug_after_ms": 500}), "unplugged", str(TONE_HZ), "1")
    assert seen["error"]["code"] == errors.GONE, seen["error"]
    assert seen["error"]["class"] == "KvError"


# The receiver's commands that set it for a measurement: attenuator ('A'),
# preamplifier ('M'), IF path ('F'), clock family ('C'), mixer band and
# divider ('D') and the LO's words ('L').
TUNING_COMMANDS = {"41", "43", "44", "46", "4C", "4D"}


def tuning(trace):
    lines = [line.split() for line in trace.read_text().splitlines()]
    return [" ".join(words[3:]) for words in lines
            if len(words) > 3 and words[2] == "cmd" and words[3] in TUNING_COMMANDS]


@pytest.mark.parametrize("kvtool_arguments, step, front_end", [
    (["iq", "100M"], ["iq", 100e6], {}),
    # Between the front ends' old band edges: each had its own.
    (["iq", "145M"], ["iq", 145e6], {}),
    (["iq", "245M"], ["iq", 245e6], {}),
    (["iq", "245M", "-a", "0", "--preamp"], ["iq", 245e6], {"attenuation_db": 0, "preamp": True}),
    (["measure", "145M"], ["measure", 145e6], {}),
    (["stream", "145M", "--packets", "4"], ["stream", 145e6, 4], {}),
    # Hops on both sides of the band change.
    (["sweep", "135M:145M", "--fft", "256"], ["sweep", 135e6, 145e6, 256], {}),
], ids=["iq-100M", "iq-145M", "iq-245M", "iq-245M-front-end", "measure-145M",
        "stream-145M", "sweep-135M-145M"])
def test_a_measurement_sets_the_receiver_as_kvtool_sets_it(tmp_path, kvtool_arguments, step,
                                                           front_end):
    if not KVTOOL:
        pytest.skip("KVTOOL does not name kvtool")
    env = environment(tmp_path)
    traces = {}
    for who in ("kvtool", "package"):
        traces[who] = tmp_path / f"{who}.trace"
        env["KV_SIM_TRACE"] = str(traces[who])
        if who == "kvtool":
            output = ["-o", str(tmp_path / "out")] if kvtool_arguments[0] != "measure" else []
            run([KVTOOL, "--sim", *kvtool_arguments, *output], env)
        else:
            client(env, "measure", json.dumps([step]), json.dumps(front_end))
    package = tuning(traces["package"])
    assert any(command.startswith("4C") for command in package)
    assert package == tuning(traces["kvtool"])
