#!/usr/bin/python3
"""Figures for `kvtool serve` on the virtual receiver (printed, never asserted):
  - the sweep's own time (kvtool sweep) against the sweep time serve reports
    with a viewer attached, for the same settings;
  - the time the page takes to draw a frame of about 20,000 points plus a
    waterfall row in headless Chromium (performance.now() in the page).
Usage: bench/serve_bench.py BUILD/bin/kvtool [SWEEPS]"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

KVTOOL = sys.argv[1]
SWEEPS = int(sys.argv[2]) if len(sys.argv) > 2 else 4
BOUND_S = 600
folder = tempfile.mkdtemp(prefix="kvbench")
os.chmod(folder, 0o700)
ENV = dict(os.environ, KV_USB="sim", KV_RUNTIME_DIR=folder, XDG_CACHE_HOME=folder + "/cache")
RANGE = "88M:108M"
ARGS = ["--fft", "64", "--blocks", "8"]


def sweep_seconds(repeat):
    began = time.monotonic()
    subprocess.run([KVTOOL, "--sim", "-q", "sweep", RANGE, *ARGS, "--repeat", str(repeat),
                    "-o", os.devnull], env=ENV, check=True, timeout=BOUND_S)
    return time.monotonic() - began


def start_serve(args):
    proc = subprocess.Popen([KVTOOL, "--sim", "-q", "serve", "--port", "0", *args],
                            stdout=subprocess.PIPE, env=ENV, text=True)
    return proc, proc.stdout.readline().strip()


def get(url):
    with urllib.request.urlopen(url, timeout=10) as reply:
        return json.load(reply)


def stop(proc):
    proc.send_signal(2)
    proc.wait(30)


# 1. The sweep alone: the difference between 1 + SWEEPS and 1 sweep leaves out the start.
# A first run fills the calibration cache, so that every run below starts alike.
sweep_seconds(1)
one = sweep_seconds(1)
many = sweep_seconds(1 + SWEEPS)
alone = (many - one) / SWEEPS

proc, url = start_serve([RANGE, "--fft", "64"])
reader_done = threading.Event()


def viewer():
    with urllib.request.urlopen(url + "api/events", timeout=BOUND_S) as stream:
        while not reader_done.is_set() and stream.readline():
            pass


threading.Thread(target=viewer, daemon=True).start()
times = []
deadline = time.monotonic() + BOUND_S
seen = 0
while len(times) < SWEEPS + 1 and time.monotonic() < deadline:
    time.sleep(0.5)
    try:
        status = get(url + "api/status")
    except OSError:
        continue
    if status["sweeps"] > seen and status["sweep_seconds"] is not None:
        seen = status["sweeps"]
        times.append(status["sweep_seconds"])
reader_done.set()
stop(proc)
served = sum(times[1:]) / max(1, len(times) - 1)  # the first sweep may overlap the start
print(f"sweep {RANGE} {' '.join(ARGS)}: kvtool sweep {alone:.3f} s per sweep, "
      f"kvtool serve {served:.3f} s per sweep with a viewer ({len(times) - 1} sweeps): "
      f"{(served / alone - 1) * 100:+.1f} %")

# 2. The page drawing about 20,000 points: the fast sweep at 1562.5 Hz over 31.25 MHz.
try:
    from selenium import webdriver
except ImportError:
    sys.exit("python3-selenium is missing: no frame figures")
proc, url = start_serve(["100M:131.25M", "--mode", "fast", "--fft", "256"])
options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,900",
            "--user-data-dir=" + folder + "/chromium"):
    options.add_argument(arg)
driver = webdriver.Chrome(options=options)
try:
    driver.get(url)
    deadline = time.monotonic() + BOUND_S
    while driver.execute_script("return window.kvDrawStats.frames") < 10 and \
            time.monotonic() < deadline:
        time.sleep(0.5)
    stats = driver.execute_script("return window.kvDrawStats")
    points = driver.execute_script("return window.kvPage.state.settings.points")
    print(f"page frame of {points} points + a waterfall row, headless Chromium, "
          f"{stats['frames']} frames: mean {stats['meanMs']:.2f} ms, worst {stats['worstMs']:.2f} ms")
finally:
    driver.quit()
    stop(proc)
