"""A SoapySDR client of the module, run by test_soapy_module.py in a process
(and process group) of its own. Prints one JSON line with what it saw.

Usage: soapy_client.py interrupt|lost-link|gnuradio|packets FREQUENCY_HZ
"""

import json
import os
import signal
import sys
import time

import numpy as np

PACKET = 4096
READ_TIMEOUT_US = 1_000_000
# Bounds on the waits of the steps below, so a fault ends the run instead of hanging it.
STEP_BOUND_S = 20.0
LOST_LINK_READ_TIMEOUT_US = 100_000
LOST_LINK_SPAN_S = 1.0


def pump_ids():
    """Ids of the helper processes this process started."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as comm:
                name = comm.read().strip()
        except OSError:
            continue
        if name == "KVDATAPUMP" and int(fields[1]) == os.getpid():
            found.append(int(entry))
    return found


def running(pid):
    """Whether `pid` runs: an ended child not yet collected is a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def open_stream(frequency):
    import SoapySDR
    device = SoapySDR.Device("driver=kvapi")
    device.setFrequency(SoapySDR.SOAPY_SDR_RX, 0, frequency)
    stream = device.setupStream(SoapySDR.SOAPY_SDR_RX, SoapySDR.SOAPY_SDR_CF32)
    device.activateStream(stream)
    return device, stream


def read_packets(device, stream, count, timeout_us=READ_TIMEOUT_US):
    """Reads `count` packets; returns (pairs read, errors other than overflow)."""
    buffer = np.zeros(PACKET, dtype=np.complex64)
    read = errors = 0
    deadline = time.monotonic() + STEP_BOUND_S
    while read < count * PACKET and time.monotonic() < deadline:
        result = device.readStream(stream, [buffer], PACKET, timeoutUs=timeout_us)
        if result.ret > 0:
            read += result.ret
        elif result.ret != -4:  # SOAPY_SDR_OVERFLOW
            errors += 1
    return read, errors


def interrupt(frequency):
    """Ctrl-C to the whole process group while streaming: the client handles
    it and reads on."""
    caught = []
    signal.signal(signal.SIGINT, lambda *_: caught.append(True))
    device, stream = open_stream(frequency)
    before = read_packets(device, stream, 4)
    pumps = pump_ids()
    os.killpg(os.getpgrp(), signal.SIGINT)
    deadline = time.monotonic() + STEP_BOUND_S
    while not caught and time.monotonic() < deadline:
        time.sleep(0.01)
    after = read_packets(device, stream, 40)
    alive = [pid for pid in pumps if running(pid)]
    device.deactivateStream(stream)
    device.closeStream(stream)
    return {"own_group": os.getpgrp() == os.getpid(), "caught": bool(caught),
            "before": before, "after": after, "pumps": len(pumps), "pumps_alive": len(alive)}


def lost_link(frequency):
    """The pump is killed mid-stream: reads fail, each after its time-out."""
    device, stream = open_stream(frequency)
    before = read_packets(device, stream, 2)
    pumps = pump_ids()
    for pid in pumps:
        os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + STEP_BOUND_S
    while any(running(pid) for pid in pumps) and time.monotonic() < deadline:
        time.sleep(0.01)
    buffer = np.zeros(PACKET, dtype=np.complex64)
    # What the pump had sent before it died is still in the pipe: the first
    # failed read comes after it.
    deadline = time.monotonic() + STEP_BOUND_S
    while time.monotonic() < deadline:
        result = device.readStream(stream, [buffer], PACKET, timeoutUs=LOST_LINK_READ_TIMEOUT_US)
        if result.ret < 0 and result.ret != -4:  # an error, not an overflow
            break
    calls = 0
    results = set()
    start = time.monotonic()
    while time.monotonic() - start < LOST_LINK_SPAN_S:
        result = device.readStream(stream, [buffer], PACKET, timeoutUs=LOST_LINK_READ_TIMEOUT_US)
        calls += 1
        results.add(result.ret)
    return {"before": before, "pumps": len(pumps), "calls": calls,
            "span_s": time.monotonic() - start, "results": sorted(results)}


def gnuradio(frequency):
    """A GNU Radio flowgraph as GRC writes it: Soapy source, head, vector sink."""
    from gnuradio import blocks, gr, soapy
    samples = 16 * PACKET
    top = gr.top_block()
    source = soapy.source("driver=kvapi", "fc32", 1, "", "", [""], [""])
    source.set_sample_rate(0, 486111)
    source.set_frequency(0, frequency)
    head = blocks.head(gr.sizeof_gr_complex, samples)
    sink = blocks.vector_sink_c()
    top.connect(source, head, sink)
    top.start()
    deadline = time.monotonic() + STEP_BOUND_S
    while len(sink.data()) < samples and time.monotonic() < deadline:
        time.sleep(0.05)
    top.stop()
    top.wait()
    data = np.array(sink.data(), dtype=np.complex128)
    # Skip the first packets: the stream settles after its start.
    data = data[4 * PACKET:]
    rate = 486111.111111111
    offset = float(np.angle(np.sum(data[1:] * np.conj(data[:-1]))) * rate / (2 * np.pi))
    return {"samples": int(len(data)), "offset_hz": offset,
            "frequency": source.get_frequency(0), "rate": source.get_sample_rate(0)}


def packets(frequency):
    """A client's plain stream: tune, read a few packets, stop, close."""
    device, stream = open_stream(frequency)
    read = read_packets(device, stream, 4)
    device.deactivateStream(stream)
    device.closeStream(stream)
    return {"read": read}


if __name__ == "__main__":
    mode, frequency = sys.argv[1], float(sys.argv[2])
    result = {"interrupt": interrupt, "lost-link": lost_link, "gnuradio": gnuradio,
              "packets": packets}[mode](frequency)
    print(json.dumps(result), flush=True)
