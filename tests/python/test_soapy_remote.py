"""The SoapySDR module through SoapyRemote on loopback: a scene tone reaches the client."""

import os
import shutil
import socket
import subprocess
import time

import numpy as np
import pytest

SoapySDR = pytest.importorskip("SoapySDR")

MODULE_DIR = os.environ.get("KV_SOAPY_MODULE_DIR")
TONE_HZ = 100.3e6
SERVER_START_S = 10.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def server(virtual_receiver):
    if not MODULE_DIR or shutil.which("SoapySDRServer") is None:
        pytest.skip("SoapySDRServer or the module is not available")
    port = free_port()
    env = dict(os.environ, SOAPY_SDR_PLUGIN_PATH=MODULE_DIR)
    process = subprocess.Popen(["SoapySDRServer", f"--bind=127.0.0.1:{port}"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + SERVER_START_S
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                break
        time.sleep(0.1)
    else:
        process.kill()
        pytest.fail("SoapySDRServer did not listen")
    yield port
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def test_tone_arrives_through_soapy_remote(server):
    device = SoapySDR.Device({"driver": "remote", "remote": f"tcp://127.0.0.1:{server}",
                              "remote:driver": "kvapi", "serial": "62000002"})
    device.setFrequency(SoapySDR.SOAPY_SDR_RX, 0, TONE_HZ - 5e3)
    reached = device.getFrequency(SoapySDR.SOAPY_SDR_RX, 0)
    rate = device.getSampleRate(SoapySDR.SOAPY_SDR_RX, 0)
    stream = device.setupStream(SoapySDR.SOAPY_SDR_RX, SoapySDR.SOAPY_SDR_CF32)
    device.activateStream(stream)
    buffer = np.zeros(4096, dtype=np.complex64)
    samples = []
    deadline = time.monotonic() + 20
    while sum(len(s) for s in samples) < 16384 and time.monotonic() < deadline:
        result = device.readStream(stream, [buffer], len(buffer), timeoutUs=1000000)
        if result.ret > 0:
            samples.append(buffer[:result.ret].copy())
    device.deactivateStream(stream)
    device.closeStream(stream)
    data = np.concatenate(samples)
    assert len(data) >= 16384
    offset = np.angle(np.sum(data[1:] * np.conj(data[:-1]))) * rate / (2 * np.pi)
    assert offset == pytest.approx(TONE_HZ - reached, abs=20)
    assert 10 * np.log10(np.mean(np.abs(data) ** 2)) > -60
