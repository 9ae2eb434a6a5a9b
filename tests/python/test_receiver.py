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


@pytest.mark.parametrize("bus, says", [
    # The serials are those of the session's scene.
    ("sim", "no receiver with that serial (found: 62000001 62000002)"),
    # The real bus of a machine without the receiver.
    (None, "no receiver"),
])
def test_a_receiver_that_is_not_there_is_named_as_kvtool_names_it(virtual_receiver, monkeypatch,
                                                                   bus, says):
    if bus is None:
        monkeypatch.delenv("KV_USB")
    with pytest.raises(kvapi.ReceiverNotFoundError) as failure:
        with kvapi.Receiver(serial="99999999"):
            pass
    assert says in str(failure.value)
    assert "result 105" not in str(failure.value)


def test_only_index_0_is_taken_by_index():
    with pytest.raises(ValueError):
        kvapi.Receiver(index=3)


OUTSIDE = "is outside the receiver's range of 20 kHz to 4.4 GHz"


@pytest.mark.parametrize("call, says", [
    pytest.param(lambda rx: rx.sweep(4.3e9, 5e9), "5 GHz " + OUTSIDE, id="sweep-above"),
    pytest.param(lambda rx: rx.sweep(10e3, 1e6), "10 kHz " + OUTSIDE, id="sweep-below"),
    pytest.param(lambda rx: rx.sweep(float("nan"), 1e6), "finite", id="sweep-nan"),
    pytest.param(lambda rx: rx.sweep(108e6, 88e6), "the start 108 MHz lies above the stop 88 MHz",
                 id="sweep-reversed"),
    pytest.param(lambda rx: rx.iq(0, 65536), "0 Hz " + OUTSIDE, id="iq-0-Hz"),
    pytest.param(lambda rx: rx.iq(100e6, 0), "count must be a multiple of 512", id="iq-0-pairs"),
    pytest.param(lambda rx: rx.channel_power(4.5e9), "4.5 GHz " + OUTSIDE, id="power-above"),
    pytest.param(lambda rx: rx.measure(-1e6), "-1 MHz " + OUTSIDE, id="measure-negative"),
    pytest.param(lambda rx: rx.stream(5e9), "5 GHz " + OUTSIDE, id="stream-above"),
    # The generator's last point lies beyond the range.
    pytest.param(lambda rx: rx.tg_sweep(4.3e9, 1e6, 201), "4.5 GHz " + OUTSIDE,
                 id="tg-sweep-last-point-above"),
])
def test_frequencies_and_counts_outside_the_receiver_are_refused_before_it_starts(
        receiver, call, says):
    before = receiver.last_center_hz
    with pytest.raises(ValueError) as refused:
        call(receiver)
    assert says in str(refused.value)
    # Nothing was tuned or started.
    assert receiver.last_center_hz == before
    assert not receiver._streaming


@pytest.mark.parametrize("start_hz, stop_hz, tones_hz", [
    (235e6, 245e6, [239.9e6, 240.1e6]),
    # A range that begins a bin below the boundary.
    (239.9995e6, 240.2e6, [240.1e6]),
    # Up to the boundary, and from it: one band each.
    (239.5e6, 240e6, [239.9e6]),
    (240e6, 240.5e6, [240.1e6]),
])
def test_a_sweep_across_the_band_boundary_has_one_rising_axis_within_the_range(
        receiver, start_hz, stop_hz, tones_hz):
    freqs, dbm = receiver.sweep(start_hz, stop_hz, fft_size=256, blocks=2)
    width = receiver.bin_width(256)
    assert freqs.shape == dbm.shape
    assert freqs[0] == start_hz and freqs[-1] <= stop_hz
    # The last point is the last bin before the stop: the range is covered.
    assert freqs[-1] > stop_hz - width
    # One grid of bins: no step back, no repeat, no gap.
    assert np.diff(freqs) == pytest.approx(width, rel=1e-6)
    for tone in tones_hz:
        near = np.abs(freqs - tone) <= 2 * width
        assert freqs[near][np.argmax(dbm[near])] == pytest.approx(tone, abs=width)
        assert dbm[near].max() == pytest.approx(-40, abs=1.0)


def _tone_offset(samples, rate):
    """The frequency of the strongest tone, from the mean phase step, Hz."""
    return float(np.angle(np.sum(samples[1:] * np.conj(samples[:-1])))) * rate / (2 * np.pi)


@pytest.fixture
def clock_family(receiver, request):
    """The shared receiver in another clock family for one test."""
    receiver.clock_family = request.param
    yield request.param
    receiver.clock_family = 0


@pytest.mark.parametrize("clock_family, asked_hz", [
    (0, TONE_HZ), (0, TONE_HZ - 5e3), (0, TONE_HZ + 20e3),
    # The family whose spectrum arrives inverted.
    (1, TONE_HZ - 5e3),
], indirect=["clock_family"])
def test_iq_is_centred_on_the_frequency_asked_for(receiver, clock_family, asked_hz):
    samples = receiver.iq(asked_hz, count=16384)
    # The LO lands on its grid, away from the frequency asked for.
    assert abs(receiver.last_lo_hz - asked_hz) > 1
    assert receiver.last_center_hz == asked_hz
    assert _tone_offset(samples, receiver.sample_rate()) == pytest.approx(TONE_HZ - asked_hz,
                                                                          abs=1)
    # Without the shift the samples are the LO's.
    raw = receiver.iq(asked_hz, count=16384, fine_tune=False)
    assert receiver.last_center_hz == receiver.last_lo_hz
    assert _tone_offset(raw, receiver.sample_rate()) == pytest.approx(
        TONE_HZ - receiver.last_lo_hz, abs=1)


def test_a_stream_is_centred_on_the_frequency_asked_for_across_its_packets(receiver):
    asked_hz = TONE_HZ - 5e3
    with receiver.stream(asked_hz) as packets:
        first, second = next(packets), next(packets)
        assert packets.lost == 0
    assert abs(receiver.last_lo_hz - asked_hz) > 1
    assert receiver.last_center_hz == asked_hz
    rate = receiver.sample_rate()
    joined = np.concatenate([first, second])
    assert _tone_offset(joined, rate) == pytest.approx(5e3, abs=1)
    # The shift keeps its phase from one packet to the next: the step across
    # the join is the tone's, as within a packet.
    steps = np.angle(joined[1:] * np.conj(joined[:-1]))
    join = len(first) - 1
    assert steps[join] == pytest.approx(2 * np.pi * 5e3 / rate, abs=0.01)
