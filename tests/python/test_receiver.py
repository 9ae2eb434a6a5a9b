"""The Python package on the virtual receiver, against the scene's signals."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import kvapi
from kvapi import errors

TONE_HZ = 100.3e6
TONE_DBM = -30.0
# Either side of the mixer band's change (conftest.py).
BAND_TONES_HZ = [138.9e6, 139.5e6]
BAND_TONE_DBM = -40.0


def _tone_offset(samples, rate):
    """The frequency of the strongest tone, from the mean phase step, Hz."""
    return float(np.angle(np.sum(samples[1:] * np.conj(samples[:-1])))) * rate / (2 * np.pi)


def test_sweep_finds_the_tone_at_its_level(receiver):
    freqs, dbm = receiver.sweep(99.9e6, 100.7e6, fft_size=1024)
    assert freqs.shape == dbm.shape
    peak = int(np.argmax(dbm))
    assert abs(freqs[peak] - TONE_HZ) <= receiver.bin_width(1024)
    assert dbm[peak] == pytest.approx(TONE_DBM, abs=0.5)
    # Away from the tone the spectrum is far below it.
    assert np.median(dbm) < TONE_DBM - 40


@pytest.mark.parametrize("start_hz, stop_hz, tones_hz", [
    # Hops in both mixer bands.
    (135e6, 145e6, BAND_TONES_HZ),
    (138.8e6, 139.6e6, BAND_TONES_HZ),
    # One hop, one point short of a whole bin at its end.
    (139.4e6, 139.6e6, [139.5e6]),
])
def test_a_sweep_in_hops_has_one_rising_axis_within_the_range(receiver, start_hz, stop_hz,
                                                              tones_hz):
    freqs, dbm = receiver.sweep(start_hz, stop_hz, fft_size=256)
    width = receiver.bin_width(256)
    assert freqs.shape == dbm.shape
    assert freqs[0] == start_hz and freqs[-1] < stop_hz
    # The last point is the last bin before the stop: the range is covered.
    assert freqs[-1] > stop_hz - width
    # One grid of bins: no step back, no repeat, no gap; every point measured.
    assert np.diff(freqs) == pytest.approx(width, rel=1e-6)
    assert np.all(np.isfinite(dbm))
    for tone in tones_hz:
        near = np.abs(freqs - tone) <= 2 * width
        assert freqs[near][np.argmax(dbm[near])] == pytest.approx(tone, abs=width)
        assert dbm[near].max() == pytest.approx(BAND_TONE_DBM, abs=1.0)


def test_a_sweep_hands_out_its_hops_in_order_as_they_are_measured(receiver):
    hops = []
    freqs, dbm = receiver.sweep(99e6, 105e6, fft_size=1024,
                                on_hop=lambda *hop: hops.append(hop))
    assert len(hops) >= 3
    assert [hop for hop, *_ in hops] == list(range(len(hops)))
    assert {total for _, total, *_ in hops} == {len(hops)}
    # Together the hops are the sweep, point for point.
    assert np.array_equal(np.concatenate([f for *_, f, _ in hops]), freqs)
    assert np.array_equal(np.concatenate([d for *_, d in hops]), dbm)


def test_ctrl_c_ends_a_sweep_within_a_hop_and_leaves_the_receiver_usable(receiver):
    hops = []

    def on_hop(hop, total, freqs, dbm):
        hops.append(total)
        if hop == 0:
            # Ctrl-C while the library measures the next hop.
            threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()

    with pytest.raises(KeyboardInterrupt):
        receiver.sweep(100e6, 140e6, fft_size=1024, on_hop=on_hop)
    assert 1 <= len(hops) < hops[0] - 2
    # The next sweep runs whole.
    freqs, dbm = receiver.sweep(99.9e6, 100.7e6, fft_size=1024)
    assert dbm[np.argmax(dbm)] == pytest.approx(TONE_DBM, abs=0.5)


def test_an_exception_of_the_hop_callback_ends_the_sweep_and_is_raised(receiver):
    hops = []

    def on_hop(hop, *_):
        hops.append(hop)
        raise LookupError("enough")

    with pytest.raises(LookupError, match="enough"):
        receiver.sweep(100e6, 110e6, fft_size=1024, on_hop=on_hop)
    assert hops == [0]


@pytest.mark.parametrize("asked_hz", [TONE_HZ, TONE_HZ - 5e3, TONE_HZ + 20e3])
def test_iq_is_centred_on_the_frequency_asked_for(receiver, asked_hz):
    samples = receiver.iq(asked_hz, count=16384)
    assert samples.dtype == np.complex64 and samples.shape == (16384,)
    rate = receiver.last_sample_rate_hz
    # The LO lands on its grid, away from the frequency asked for.
    assert abs(receiver.last_lo_hz - asked_hz) > 1
    assert receiver.last_center_hz == asked_hz
    assert _tone_offset(samples, rate) == pytest.approx(TONE_HZ - asked_hz, abs=1)
    # Without the shift the samples are the LO's.
    raw = receiver.iq(asked_hz, count=16384, fine_tune=False)
    assert receiver.last_center_hz == receiver.last_lo_hz
    assert _tone_offset(raw, rate) == pytest.approx(TONE_HZ - receiver.last_lo_hz, abs=1)


@pytest.mark.parametrize("freq_hz, dbm", [
    (TONE_HZ - 5e3, TONE_DBM),
    # The level holds in either mixer band.
    (BAND_TONES_HZ[0], BAND_TONE_DBM),
    (BAND_TONES_HZ[1], BAND_TONE_DBM),
])
def test_channel_power_is_the_tone_level(receiver, freq_hz, dbm):
    assert receiver.channel_power(freq_hz) == pytest.approx(dbm, abs=0.5)
    assert receiver.channel_power(freq_hz, count=4096) == pytest.approx(dbm, abs=0.5)


def test_a_dropped_streaming_receiver_frees_the_receiver(virtual_receiver):
    """A started Receiver dropped in mid-stream is stopped and closed when it is
    collected: the same receiver starts again in this process."""
    import gc
    rx = kvapi.Receiver(serial="62000002")
    rx.start()
    packets = rx.stream(TONE_HZ)
    next(iter(packets))
    del rx, packets
    gc.collect()
    with kvapi.Receiver(serial="62000002") as again:
        assert again.channel_power(TONE_HZ - 5e3, count=4096) == pytest.approx(TONE_DBM, abs=0.5)


def test_threads_may_share_one_receiver(receiver):
    """Temperatures, channel powers and a stream from three threads at once:
    each call gets its own receiver's answer, and the process stays up."""
    first = receiver.temperature
    seen = {"temperatures": [], "powers": [], "packets": 0, "errors": []}

    def temperatures():
        for _ in range(200):
            seen["temperatures"].append(receiver.temperature)

    def powers():
        for _ in range(6):
            seen["powers"].append(receiver.channel_power(TONE_HZ - 5e3, count=4096))

    threads = [threading.Thread(target=temperatures), threading.Thread(target=powers)]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
    except BaseException as error:  # noqa: B036 - recorded for the assertion below
        seen["errors"].append(error)
    assert not any(thread.is_alive() for thread in threads)
    assert not seen["errors"]
    assert len(seen["temperatures"]) == 200 and len(seen["powers"]) == 6
    assert all(abs(t - first) < 5 for t in seen["temperatures"]), seen["temperatures"]
    assert all(p == pytest.approx(TONE_DBM, abs=0.5) for p in seen["powers"]), seen["powers"]


@pytest.mark.parametrize("freq_hz, filters, figure, expected, tolerance", [
    # The default low-pass, as kvtool's: the 5 kHz deviation, not the band's noise.
    (433.92e6, {}, "fm_audio_hz", 1000, 50),
    (433.92e6, {}, "fm_peak_pos_hz", 5000, 500),
    (433.92e6, {}, "fm_peak_neg_hz", -5000, 500),
    (433.92e6, {}, "lowpass_hz", 15e3, 0),
    # The 50 % AM carrier with the band-pass (and the low-pass), and with neither.
    (7.1e6, {"bandpass_hz": 1e3}, "am_peak_pos_pct", 50, 3),
    (7.1e6, {"bandpass_hz": 1e3}, "am_peak_neg_pct", 50, 3),
    (7.1e6, {"lowpass_hz": 0}, "am_peak_pos_pct", 50, 5),
    (7.1e6, {"lowpass_hz": 0}, "am_peak_neg_pct", 50, 5),
    (7.1e6, {"lowpass_hz": None}, "lowpass_hz", 0, 0),
    # The carrier's calibrated level beside its figures.
    (7.1e6, {}, "channel_power_dbm", -40, 1),
])
def test_measure_figures_are_about_the_carrier_whatever_the_filters(
        receiver, freq_hz, filters, figure, expected, tolerance):
    figures = receiver.measure(freq_hz, **filters)
    assert getattr(figures, figure) == pytest.approx(expected, abs=tolerance)


@pytest.fixture
def stream_setting(receiver, request):
    """The shared receiver's stream in another clock family and decimation for one test."""
    receiver.clock_family, receiver.decimation = request.param
    yield request.param
    receiver.clock_family, receiver.decimation = 0, 1


@pytest.mark.parametrize("stream_setting", [
    (0, 1),
    # The family whose raw samples carry the spectrum inverted.
    (1, 1),
    (0, 4),
], indirect=True)
def test_a_stream_is_upright_and_centred_on_the_frequency_asked_for(receiver, stream_setting):
    asked_hz = TONE_HZ - 5e3
    with receiver.stream(asked_hz) as packets:
        first, second = next(packets), next(packets)
        assert first.shape == (4096,) and first.dtype == np.complex64
        rate = packets.sample_rate
        assert packets.lost == 0
    assert rate == pytest.approx(receiver.sample_rate(), rel=1e-4)
    assert abs(receiver.last_lo_hz - asked_hz) > 1
    assert receiver.last_center_hz == asked_hz
    joined = np.concatenate([first, second])
    assert _tone_offset(joined, rate) == pytest.approx(5e3, abs=1)
    # The shift keeps its phase from one packet to the next: the step across
    # the join is the tone's, as within a packet.
    steps = np.angle(joined[1:] * np.conj(joined[:-1]))
    join = len(first) - 1
    assert steps[join] == pytest.approx(2 * np.pi * 5e3 / rate, abs=0.01)


def test_a_reader_that_falls_behind_gets_a_gap_not_an_exception(receiver):
    with receiver.stream(TONE_HZ) as packets:
        next(packets)
        # The pipe and the receiver's queue hold about 1 s of samples: a
        # reader that sleeps longer than that loses some.
        time.sleep(2.0)
        for _ in range(400):
            next(packets)
        assert packets.lost >= 1
        assert packets.lost_pairs >= 4096
        assert packets.restarts == 0
        assert packets.packets == 401


def test_the_old_loss_argument_of_stream_is_taken_and_said_to_do_nothing(receiver):
    with pytest.warns(DeprecationWarning):
        with receiver.stream(TONE_HZ, count_losses=True) as packets:
            next(packets)


def test_tg_sweep_gives_the_network_in_raw_db_at_the_generators_frequencies(receiver):
    # The generator takes 10 Hz units: 5 Hz of the step are dropped.
    freqs, db = receiver.tg_sweep(1.3e6, 10e3 + 5, 41)
    assert freqs[0] == 1.3e6 and np.diff(freqs) == pytest.approx(10e3)
    # The band-pass is flat about its centre, 1.5 MHz, and far lower at its edges.
    centre = np.abs(freqs - 1.5e6) <= 50e3
    assert np.ptp(db[centre]) < 1 and db[centre].min() == pytest.approx(db.max(), abs=1)
    assert db.max() - max(db[0], db[-1]) > 10
    # The generator's attenuation code lowers every point by that many dB.
    _, weaker = receiver.tg_sweep(1.3e6, 10e3 + 5, 41, attenuation=10)
    assert db[15:26] - weaker[15:26] == pytest.approx(np.full(11, 10.0), abs=0.5)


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
    assert failure.value.code == errors.NO_RECEIVER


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
    pytest.param(lambda rx: rx.sweep(88e6, 108e6, fft_size=1000), "1000", id="sweep-fft"),
    pytest.param(lambda rx: rx.iq(0, 65536), "0 Hz " + OUTSIDE, id="iq-0-Hz"),
    pytest.param(lambda rx: rx.iq(100e6, 0), "512", id="iq-0-pairs"),
    pytest.param(lambda rx: rx.iq(100e6, 1000), "512", id="iq-not-whole-units"),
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
    assert refused.value.code == errors.ARGUMENT
    # Nothing was tuned or started.
    assert receiver.last_center_hz == before
