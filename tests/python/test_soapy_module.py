"""The SoapySDR module as its clients use it, each client a process of its
own with its own runtime folder and scene on the virtual receiver: Ctrl-C at
the terminal, a helper process that dies, and a GNU Radio flowgraph."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("SoapySDR")

MODULE_DIR = os.environ.get("KV_SOAPY_MODULE_DIR")
CLIENT = Path(__file__).with_name("soapy_client.py")
CLIENT_BOUND_S = 120

TONE_HZ = 433.93e6
# Where the LO's grid leaves the centre some hundred Hz from the frequency asked.
TUNED_HZ = 433.92e6
SCENE = {
    "receivers": [{"serial": "63000001"}],
    "noise_dbm_hz": -160,
    "signals": [{"freq_hz": TONE_HZ, "level_dbm": -40}],
}


def run_client(tmp_path, mode):
    """Runs the client in a new session, and so in a process group of its own,
    as a terminal's foreground job is."""
    if not MODULE_DIR:
        pytest.skip("KV_SOAPY_MODULE_DIR does not name the module's folder")
    folder = tmp_path / "kvrt"
    folder.mkdir(mode=0o700)
    scene = folder / "scene.json"
    scene.write_text(json.dumps(SCENE))
    env = dict(os.environ, KV_USB="sim", KV_RUNTIME_DIR=str(folder), KV_SIM_SCENE=str(scene),
               SOAPY_SDR_PLUGIN_PATH=MODULE_DIR)
    run = subprocess.run([sys.executable, str(CLIENT), mode, str(TUNED_HZ)], env=env,
                         capture_output=True, text=True, timeout=CLIENT_BOUND_S,
                         start_new_session=True)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


def test_ctrl_c_to_the_clients_group_leaves_the_stream_running(tmp_path):
    seen = run_client(tmp_path, "interrupt")
    assert seen["own_group"]
    assert seen["caught"]
    assert seen["before"] == [4 * 4096, 0]
    assert seen["pumps"] == 1
    assert seen["pumps_alive"] == 1
    assert seen["after"] == [40 * 4096, 0]


def test_reads_on_a_failed_link_keep_to_their_time_out(tmp_path):
    seen = run_client(tmp_path, "lost-link")
    assert seen["before"] == [2 * 4096, 0]
    assert seen["pumps"] == 1
    # Each read fails, but only once its 100 ms have passed: about ten in the
    # second, loosely bounded; a read that fails at once makes thousands.
    assert all(result < 0 for result in seen["results"])
    assert 1 <= seen["calls"] < 100


def test_gnuradio_flowgraph_gets_the_tone_at_its_offset(tmp_path):
    pytest.importorskip("gnuradio.soapy", reason="GNU Radio with its SoapySDR blocks "
                        "(Debian's gnuradio) is not installed")
    seen = run_client(tmp_path, "gnuradio")
    assert seen["rate"] == pytest.approx(486111.111, abs=0.01)
    assert seen["frequency"] == TUNED_HZ
    assert seen["samples"] == 12 * 4096
    assert seen["offset_hz"] == pytest.approx(TONE_HZ - TUNED_HZ, abs=1.0)
