"""A program of the package's, run by the tests in a process of its own (its
runtime folder, scene and trace are in its environment); it prints one JSON
line with what it saw.

    receiver_client.py measure '[["iq", 200e6], ["sweep", 135e6, 145e6, 256]]' [FRONT_END]
    receiver_client.py stream FREQ SECONDS
    receiver_client.py unplugged FREQ SECONDS
"""

import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))

import kvapi  # noqa: E402

_CALLS = {
    "iq": lambda rx, freq: rx.iq(freq),
    "measure": lambda rx, freq: rx.measure(freq),
    "sweep": lambda rx, start, stop, fft: rx.sweep(start, stop, fft_size=fft),
    "stream": lambda rx, freq, packets: _take(rx.stream(freq), packets),
}


def _take(stream, packets):
    with stream:
        for _ in range(packets):
            next(stream)


def measure(steps, front_end):
    """Each step on a receiver started for it alone, as kvtool starts one a run;
    front_end: Receiver's arguments beside its defaults (those of kvtool)."""
    for name, *arguments in steps:
        with kvapi.Receiver(**front_end) as rx:
            _CALLS[name](rx, *arguments)
    return {"steps": len(steps)}


def stream(freq_hz, seconds):
    """Reads packets for `seconds`; what the stream counted, and how it ended."""
    seen = {"packets": 0, "error": None}
    with kvapi.Receiver() as rx:
        with rx.stream(freq_hz) as packets:
            end = time.monotonic() + seconds
            try:
                while time.monotonic() < end:
                    next(packets)
                    if packets.place.gap and "first_gap_packet" not in seen:
                        seen["first_gap_packet"] = packets.packets
            except kvapi.KvError as error:
                seen["error"] = {"code": error.code, "text": str(error)}
            seen.update(packets=packets.packets, lost=packets.lost,
                        lost_pairs=packets.lost_pairs, restarts=packets.restarts)
    return seen


def unplugged(freq_hz, seconds):
    """A capture, then another once the receiver has had `seconds` to leave
    the bus: how the second one failed."""
    with kvapi.Receiver() as rx:
        rx.iq(freq_hz, count=8192)
        time.sleep(seconds)
        try:
            rx.iq(freq_hz, count=8192)
        except kvapi.KvError as error:
            return {"error": {"code": error.code, "class": type(error).__name__,
                              "text": str(error)}}
    return {"error": None}


def main():
    mode = sys.argv[1]
    if mode == "measure":
        front_end = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
        seen = measure(json.loads(sys.argv[2]), front_end)
    elif mode == "stream":
        seen = stream(float(sys.argv[2]), float(sys.argv[3]))
    elif mode == "unplugged":
        seen = unplugged(float(sys.argv[2]), float(sys.argv[3]))
    else:
        raise SystemExit(f"unknown mode {mode}")
    print(json.dumps(seen))


if __name__ == "__main__":
    main()
