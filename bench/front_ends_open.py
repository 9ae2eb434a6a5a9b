#!/usr/bin/env python3
"""How fast a known receiver opens, and how soon a stream's first packet comes,
in each front end: kvtool, the Python package and the SoapySDR module, each
round in a process of its own on a fresh virtual receiver whose calibration
table is in the cache (a known receiver).

    bench/front_ends_open.py [--build build] [--rounds 5]

kvtool's open is from its start to its "tuned to" line (start and tuning of
the stream), its first packet from there to the first packet's row; the
package's and the module's are timed inside the process: the open is
Receiver.start() / SoapySDR.Device(), the first packet is counted from the
stream's start (rx.stream() / activateStream())."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FREQ_HZ = 100.3e6

PACKAGE = """
import json, sys, time
sys.path.insert(0, sys.argv[1])
import kvapi
t0 = time.monotonic()
rx = kvapi.Receiver()
rx.start()
opened = time.monotonic() - t0
t1 = time.monotonic()
with rx.stream(%r) as packets:
    next(packets)
    first = time.monotonic() - t1
rx.stop()
print(json.dumps({"open_s": opened, "first_packet_s": first}))
""" % FREQ_HZ

SOAPY = """
import json, time
import numpy as np
import SoapySDR
t0 = time.monotonic()
device = SoapySDR.Device("driver=kvapi")
opened = time.monotonic() - t0
device.setFrequency(SoapySDR.SOAPY_SDR_RX, 0, %r)
stream = device.setupStream(SoapySDR.SOAPY_SDR_RX, SoapySDR.SOAPY_SDR_CF32)
buffer = np.zeros(4096, np.complex64)
t1 = time.monotonic()
device.activateStream(stream)
while device.readStream(stream, [buffer], 4096, timeoutUs=1000000).ret <= 0:
    pass
first = time.monotonic() - t1
device.deactivateStream(stream)
device.closeStream(stream)
print(json.dumps({"open_s": opened, "first_packet_s": first}))
""" % FREQ_HZ


def environment(base, cache, build):
    folder = Path(tempfile.mkdtemp(dir=base))
    folder.chmod(0o700)
    return dict(os.environ, KV_USB="sim", KV_RUNTIME_DIR=str(folder), XDG_CACHE_HOME=str(cache),
                KVAPI_LIBRARY=str(build / "bin" / "libKV_API.so"),
                SOAPY_SDR_PLUGIN_PATH=str(build / "soapy-modules"))


def kvtool_round(env, build):
    command = ["stdbuf", "-oL", "-eL", str(build / "bin" / "kvtool"), "stream", "100.3M",
               "--packets", "1"]
    begun = time.monotonic()
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, stdin=subprocess.DEVNULL)
    tuned = child.stderr.readline()
    at_tuned = time.monotonic()
    if "tuned to" not in tuned:
        raise SystemExit(f"kvtool said: {tuned}{child.stderr.read()}")
    for line in child.stdout:
        if line.split() and line.split()[0] == "0":
            break
    at_packet = time.monotonic()
    child.communicate(timeout=60)
    return {"open_s": at_tuned - begun, "first_packet_s": at_packet - at_tuned}


def python_round(env, code, *arguments):
    done = subprocess.run(["/usr/bin/python3", "-c", code, *arguments], env=env, check=True,
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    build = Path(args.build).resolve()
    with tempfile.TemporaryDirectory() as base:
        cache = Path(base) / "cache"
        cache.mkdir(mode=0o700)
        subprocess.run([str(build / "bin" / "kvtool"), "info"], check=True, capture_output=True,
                       env=environment(base, cache, build), timeout=120)
        rounds = {
            "kvtool": lambda: kvtool_round(environment(base, cache, build), build),
            "python package": lambda: python_round(environment(base, cache, build), PACKAGE,
                                                   str(ROOT / "python")),
            "SoapySDR module": lambda: python_round(environment(base, cache, build), SOAPY),
        }
        print(f"{'front end':16}  {'open (s), median':>16}  {'first packet (s), median':>24}  rounds")
        for name, once in rounds.items():
            seen = [once() for _ in range(args.rounds)]
            print(f"{name:16}  {statistics.median(s['open_s'] for s in seen):16.3f}  "
                  f"{statistics.median(s['first_packet_s'] for s in seen):24.3f}  {len(seen)}")


if __name__ == "__main__":
    sys.exit(main())
