"""Each test session gets its own runtime folder and scene on the virtual receiver."""

import json
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))

# Two receivers: the package takes the first, the SoapyRemote test the second.
SCENE = {
    "receivers": [{"serial": "62000001", "tracking_generator": {"serial": "22000001"}},
                  {"serial": "62000002"}],
    "noise_dbm_hz": -160,
    "signals": [
        {"freq_hz": 100.3e6, "level_dbm": -30},
        {"freq_hz": 433.92e6, "level_dbm": -50, "fm": {"rate_hz": 1000, "deviation_hz": 5000}},
        {"freq_hz": 7.1e6, "level_dbm": -40, "am": {"rate_hz": 1000, "depth": 0.5}},
        # Either side of 139.3 MHz, where the highest LO of a capture (RF plus
        # the 10.69 MHz IF) reaches 150 MHz and the mixer band changes.
        {"freq_hz": 138.9e6, "level_dbm": -40},
        {"freq_hz": 139.5e6, "level_dbm": -40},
    ],
    # What the tracking generator's sweep measures: a band-pass filter.
    "network": {"type": "bandpass", "center_hz": 1.5e6, "bandwidth_hz": 2e5, "loss_db": 3},
}


@pytest.fixture(scope="session", autouse=True)
def virtual_receiver(tmp_path_factory):
    folder = tmp_path_factory.mktemp("kvrt")
    os.chmod(folder, 0o700)
    scene = folder / "scene.json"
    scene.write_text(json.dumps(SCENE))
    os.environ["KV_USB"] = "sim"
    os.environ["KV_RUNTIME_DIR"] = str(folder)
    os.environ["KV_SIM_SCENE"] = str(scene)
    return folder


@pytest.fixture(scope="session")
def receiver(virtual_receiver):
    from kvapi import Receiver
    with Receiver(serial="62000001") as rx:
        yield rx
