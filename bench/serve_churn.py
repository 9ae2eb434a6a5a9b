#!/usr/bin/python3
"""Viewers of `kvtool serve` coming and going (printed, never asserted): for
MINUTES, VIEWERS threads each open the event stream, read it for 1 to 20 s and
leave; every fourth opens it and reads nothing at all (a stalled viewer, which
the server must drop), and every viewer also fetches the page, /api/trace and
/api/status. Every minute: the server's RSS (kB) and open descriptors, its
threads, its measurement process's RSS and descriptors, the viewers served so
far, and the sweeps done.
Usage: bench/serve_churn.py BUILD/bin/kvtool [MINUTES] [VIEWERS]"""

import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

KVTOOL = sys.argv[1]
MINUTES = float(sys.argv[2]) if len(sys.argv) > 2 else 60
VIEWERS = int(sys.argv[3]) if len(sys.argv) > 3 else 8
folder = tempfile.mkdtemp(prefix="kvchurn")
os.chmod(folder, 0o700)
ENV = dict(os.environ, KV_USB="sim", KV_RUNTIME_DIR=folder, XDG_CACHE_HOME=folder + "/cache")

proc = subprocess.Popen([KVTOOL, "--sim", "-q", "serve", "--port", "0", "99M:101M"],
                        stdout=subprocess.PIPE, env=ENV, text=True)
url = proc.stdout.readline().strip()
host, port = url.split("//")[1].rstrip("/").split(":")
port = int(port)
served = 0
failures = 0
lock = threading.Lock()
end = time.monotonic() + MINUTES * 60


def get(path):
    with urllib.request.urlopen(url + path, timeout=30) as reply:
        return reply.read()


def viewer(number):
    global served, failures
    rng = random.Random(number)
    visit = 0
    while time.monotonic() < end:
        visit += 1
        stalled = visit % 4 == 0
        try:
            get("")
            get("api/trace")
            get("api/status")
            with socket.create_connection((host, port), timeout=30) as s:
                s.sendall(f"GET /api/events HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
                stop = time.monotonic() + rng.uniform(1, 20)
                while time.monotonic() < stop:
                    if stalled:
                        time.sleep(0.5)  # takes nothing: the server drops it or it ends here
                    elif not s.recv(65536):
                        break
            with lock:
                served += 1
        except OSError:
            with lock:
                failures += 1
            time.sleep(1)


def measurement():
    """The server's measurement process (its child): RSS in kB and descriptors."""
    try:
        children = []
        for task in os.listdir(f"/proc/{proc.pid}/task"):  # started by whichever thread
            with open(f"/proc/{proc.pid}/task/{task}/children") as f:
                children += f.read().split()
        for child in children:
            with open(f"/proc/{child}/cmdline", "rb") as f:
                if b"--measurement-process" not in f.read():
                    continue
            with open(f"/proc/{child}/status") as f:
                rss = next(l.split()[1] for l in f if l.startswith("VmRSS"))
            return rss, len(os.listdir(f"/proc/{child}/fd"))
    except (OSError, StopIteration):
        pass
    return "?", "?"


def sample(minute):
    pid = proc.pid
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    rss = fields["VmRSS"].split()[0]
    threads = fields["Threads"].strip()
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    try:
        sweeps = json.loads(get("api/status"))["sweeps"]
    except (OSError, ValueError, KeyError):
        sweeps = "?"
    measure_rss, measure_fds = measurement()
    with lock:
        print(f"{minute} {rss} {fds} {threads} {measure_rss} {measure_fds} {served} {failures} {sweeps}",
              flush=True)


# Viewers come once the first sweep is there to see.
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    try:
        if json.loads(get("api/status")).get("sweeps", 0) >= 1:
            break
    except (OSError, ValueError):
        pass
    time.sleep(0.5)
end = time.monotonic() + MINUTES * 60
print("minute server_rss_kb server_fds threads measure_rss_kb measure_fds viewers_served failures sweeps",
      flush=True)
threads = [threading.Thread(target=viewer, args=(n,), daemon=True) for n in range(VIEWERS)]
for t in threads:
    t.start()
minute = 0
while True:
    sample(minute)
    if time.monotonic() >= end:
        break
    time.sleep(min(60, max(0, end - time.monotonic())))
    minute += 1
for t in threads:
    t.join(60)
proc.send_signal(2)
print(f"exit {proc.wait(30)}")
