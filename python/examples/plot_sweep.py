#!/usr/bin/env python3
"""Sweeps a range and plots the calibrated spectrum with matplotlib.

    KV_USB=sim python3 python/examples/plot_sweep.py 88e6 108e6 sweep.png
"""

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from kvapi import Receiver  # noqa: E402


def main():
    start = float(sys.argv[1]) if len(sys.argv) > 1 else 88e6
    stop = float(sys.argv[2]) if len(sys.argv) > 2 else 108e6
    output = sys.argv[3] if len(sys.argv) > 3 else "sweep.png"
    with Receiver() as rx:
        freqs, dbm = rx.sweep(start, stop, fft_size=1024)
        serial = rx.serial
    figure, axes = plt.subplots(figsize=(10, 4))
    axes.plot(freqs / 1e6, dbm, linewidth=0.7)
    axes.set_xlabel("Frequency (MHz)")
    axes.set_ylabel("Level (dBm)")
    axes.set_title(f"Receiver {serial}: {start / 1e6:g} to {stop / 1e6:g} MHz")
    axes.grid(True, alpha=0.3)
    figure.tight_layout()
    figure.savefig(output, dpi=100)
    print(f"wrote {output}: {len(freqs)} points, peak {dbm.max():.1f} dBm at "
          f"{freqs[dbm.argmax()] / 1e6:.3f} MHz")


if __name__ == "__main__":
    main()
