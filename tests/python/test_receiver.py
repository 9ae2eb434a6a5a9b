"""The Python package on the virtual receiver, against the scene's signals."""

import time

import numpy as np
import pytest

import kvapi
from kvapi import errors

TONE_HZ = 100.3e6
TONE_DBM = -30.0


def test_sweep_finds_the_tone_at_its_level(receiver):
    freqs, dbm = receiver.sweep(99.9e6, 100.7e6, fft_size=1024)
    assert freqs.shape == dbm.shape
    peak = int(np.argmax(dbm))
    assert abs(freqs[peak] - TONE_HZ) <= receiver.bin_width(1024)
    assert dbm[peak] == pytest.approx(TONE_DBM, abs=0.5)
    # Away from the tone the spectrum is far below it.
    assert np.median(dbm) < TONE_DBM - 40


def test_iq_returns_the_samples_announced(receiver):
    samples = receiver.iq(TONE_HZ - 5e3, count=8192)
    assert samples.dtype == np.complex64 and samples.shape == (8192,)
    assert receiver.last_center_hz == pytest.approx(TONE_HZ - 5e3, abs=1e3)
    # The tone sits at its offset from the centre reached.
    phase = np.angle(np.sum(samples[1:] * np.conj(samples[:-1])))
    offset = phase * 486111.111 / (2 * np.pi)
    assert offset == pytest.approx(TONE_HZ - receiver.last_center_hz, abs=20)
    assert receiver.channel_power(TONE_HZ - 5e3) == pytest.approx(TONE_DBM, abs=0.5)


def test_measure_reads_the_fm_signal(receiver):
    # Without the audio low-pass the FM figures are dominated by the noise.
    figures = receiver.measure(433.92e6, lowpass_hz=15e3)
    assert figures.fm_audio_hz == pytest.approx(1000, rel=0.05)
    assert figures.fm_peak_pos_hz == pytest.approx(5000, rel=0.1)


@pytest.mark.parametrize("freq_hz, filters, figure, expected, tolerance", [
    # The default low-pass, as kvtool's: the 5 kHz deviation, not the band's noise.
    (433.92e6, {}, "fm_peak_pos_hz", 5000, 500),
    (433.92e6, {}, "fm_peak_neg_hz", -5000, 500),
    # The 50 % AM carrier with the band-pass (and the low-pass), and with neither.
    (7.1e6, {"bandpass_hz": 1e3}, "am_peak_pos_pct", 50, 3),
    (7.1e6, {"bandpass_hz": 1e3}, "am_peak_neg_pct", 50, 3),
    (7.1e6, {"lowpass_hz": 0}, "am_peak_pos_pct", 50, 5),
    (7.1e6, {"lowpass_hz": 0}, "am_peak_neg_pct", 50, 5),
])
def test_measure_figures_are_about_the_carrier_whatever_the_filters(
        receiver, freq_hz, filters, figure, expected, tolerance):
    figures = receiver.measure(freq_hz, **filters)
    assert getattr(figures, figure) == pytest.approx(expected, abs=tolerance)


def test_stream_raises_on_loss_unless_counting(receiver):
    with receiver.stream(TONE_HZ) as packets:
        first = next(packets)
        assert first.shape == (4096,) and first.dtype == np.complex64
        # The pipe and the receiver's queue hold about 2 MiB, 1 s of samples:
        # a reader that sleeps longer than that loses some.
        time.sleep(2.0)
        with pytest.raises(kvapi.PacketLostError) as lost:
            for _ in range(600):
                next(packets)
        assert lost.value.code == errors.ERR_PACKET_LOST
    with receiver.stream(TONE_HZ, count_losses=True) as packets:
        next(packets)
        time.sleep(2.0)
        for _ in range(600):
            next(packets)
        assert packets.lost >= 1


def test_a_receiver_that_is_not_there_raises_a_clear_error(virtual_receiver):
    with pytest.raises(kvapi.ReceiverNotFoundError) as failure:
        with kvapi.Receiver(serial="99999999"):
            pass
    assert failure.value.code == errors.ERR_LINK
    assert "not held by another program" in str(failure.value)
    with pytest.raises(ValueError):
        kvapi.Receiver(index=3)
