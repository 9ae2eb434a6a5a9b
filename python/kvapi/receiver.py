"""A receiver as a context manager: sweeps, I/Q, streams and modulation figures as numpy arrays.

Every measurement is one call of the host layer (libkvhost.so), which decides
how the receiver is set for it (mixer band, IF path, clock family), restarts
a stalled stream and words the failures; kvtool and the SoapySDR module make
the same calls, so a frequency is measured alike in each."""

import ctypes
import signal
import threading
import warnings
from dataclasses import dataclass

import numpy as np

from . import _library
from . import errors
from ._library import host_library, library

_MESSAGE_SIZE = 512
# How long one wait for a stream packet lasts before Python looks at Ctrl-C
# again; the stream runs on meanwhile.
_PACKET_WAIT_MS = 200
# Kept for code that names it: the low-pass measure() applies unless told otherwise.
MEASURE_LOWPASS_HZ = _library.KVHOST_MEASURE_LOWPASS_HZ


# The library keeps one current record per process and the host layer one
# stream reader at a time: every sequence of calls into them is made under
# this lock, so that threads may share the package (and one Receiver) safely.
# Re-entrant: a sweep's hop callback may call the package on its own thread.
_LOCK = threading.RLock()


def _message_buffer():
    return ctypes.create_string_buffer(_MESSAGE_SIZE)


def _call(what, function, *arguments, starting=False):
    """Calls a host-layer function whose last two arguments are its message
    buffer, and raises what its result means unless it is KVHOST_OK."""
    message = _message_buffer()
    with _LOCK:
        code = function(*arguments, message, _MESSAGE_SIZE)
    if code != errors.OK:
        raise errors.error_for(what, code, message.value.decode(errors="replace"),
                               starting=starting)


def _float_pointer(samples):
    """complex64 samples as the interleaved I/Q floats of the host layer."""
    return samples.ctypes.data_as(ctypes.POINTER(ctypes.c_float))


def _double_pointer(values):
    return values.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def check_range(start_hz, stop_hz=None):
    """Raises ValueError (a KvArgumentError), naming the receiver's range,
    unless start_hz..stop_hz (or the one frequency start_hz) lies within it."""
    stop_hz = start_hz if stop_hz is None else stop_hz
    _call("frequency", host_library().KvHost_CheckRange, float(start_hz), float(stop_hz))


@dataclass
class Measurement:
    """Modulation figures of one carrier, about the carrier: the FM figures are
    its deviation, the AM ones its depth, whichever filters are on."""

    carrier_hz: float
    fm_audio_hz: float
    fm_peak_pos_hz: float
    fm_peak_neg_hz: float  # signed: about -5000 for a 5 kHz deviation
    fm_rms_hz: float
    am_audio_hz: float
    am_peak_pos_pct: float
    am_peak_neg_pct: float
    am_rms_pct: float
    power_db: float  # the measurement receiver's own figure, not level-corrected
    channel_power_dbm: float  # calibrated power of a capture at the same centre
    lowpass_hz: float  # the audio low-pass used, 0 when off
    bandpass_hz: float  # the audio band-pass centre used, 0 when off


@dataclass
class PacketPlace:
    """Where a stream packet lies in the stream."""

    first_pair: int  # pairs of the stream before it, the lost ones included (estimated)
    lost_pairs: int  # pairs lost just before it, estimated; 0 when it follows on
    gap: bool  # samples were lost before it
    restarted: bool  # the stream was started again after a stall before it


class Stream:
    """Packets of 4096 complex samples (full scale 1.0, upright) from a running stream.

    Lost samples never raise: the packet after a gap, whether this program
    fell behind or the receiver stalled (the host layer then starts the stream
    again), counts in `lost`, `lost_pairs` and `restarts`, and `place` says
    where the last packet lies. Only a receiver that stays silent ends the
    stream, with KvError (code errors.NO_DATA)."""

    def __init__(self, handle, plan):
        self._handle = handle
        self.plan = plan
        self.packets = 0
        self.lost = 0
        self.lost_pairs = 0
        self.restarts = 0
        self.place = None

    @property
    def sample_rate(self):
        """The samples' true rate, Hz (the receiver's clock by its calibration)."""
        return self.plan.sample_rate_hz

    def __iter__(self):
        return self

    def __next__(self):
        if not self._handle:
            raise errors.KvError("stream packet", errors.GONE, "the stream was stopped")
        samples = np.empty(_library.KVHOST_STREAM_PACKET_PAIRS, dtype=np.complex64)
        packet = _library.HostPacket()
        host = host_library()
        while True:
            # Short waits, so that Ctrl-C is seen between them.
            with _LOCK:
                if not self._handle:
                    raise errors.KvError("stream packet", errors.GONE, "the stream was stopped")
                code = host.KvHost_StreamReadFloat(self._handle, _float_pointer(samples),
                                                   ctypes.byref(packet), _PACKET_WAIT_MS)
            if code != errors.TIMEOUT:
                break
        if code != errors.OK:
            raise errors.error_for("stream packet", code)
        self.packets += 1
        self.place = PacketPlace(int(packet.first_pair), int(packet.lost_pairs),
                                 bool(packet.gap), bool(packet.restarted))
        if packet.gap:
            self.lost += 1
            self.lost_pairs += int(packet.lost_pairs)
        if packet.restarted:
            self.restarts += 1
        return samples


class Receiver:
    """One receiver, started on entry and stopped on exit.

        with Receiver(serial="10000001") as rx:
            freqs, dbm = rx.sweep(88e6, 108e6)

    index: 0, the first free receiver on the bus (the default);
    serial: a receiver's serial number, to take that receiver only (`kvtool
    list` shows the serials); the way to start a second receiver.
    attenuation_db (0 to 15, steps of 5), sensitivity (0 reduced, 1 nominal,
    2 raised) and preamp are the front end of every measurement.
    clock_family (0 or 1) and decimation (1 to 16) give the rate of stream();
    the other measurements, iq() among them (it took them too before), run in
    the receiver's measuring setting at 486111 Hz, as kvtool's do.
    """

    def __init__(self, index=None, serial=None,
                 attenuation_db=_library.KVHOST_DEFAULT_ATTENUATION_DB, sensitivity=1,
                 decimation=1, clock_family=0, preamp=False):
        if index not in (None, 0):
            raise ValueError("index 0 is the first free receiver; start others by serial= "
                             "(`kvtool list` shows the serials)")
        self.serial = serial
        self.attenuation_db = attenuation_db
        self.sensitivity = sensitivity
        self.decimation = decimation
        self.clock_family = clock_family
        self.preamp = preamp
        self.record = None
        self.has_generator = False
        self.last_center_hz = None
        self.last_lo_hz = None
        self.last_sample_rate_hz = None
        self._stream = None

    # ---- start and stop ----

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def __del__(self):
        # A started receiver that is dropped frees its stream, its record and
        # its helper process, so that the receiver can be started again.
        try:
            self.stop()
        except Exception:  # noqa: BLE001 - nothing can be reported from here
            pass

    def start(self):
        """Starts the receiver asked for (the host layer checks that it is free)."""
        opened = _library.HostOpened()
        wanted = self.serial
        _call(f"starting receiver {wanted or '(first free)'}", host_library().KvHost_Open,
              str(wanted).encode() if wanted else None, 0, ctypes.byref(opened), starting=True)
        self.record = opened.record
        self.serial = opened.serial.decode()
        self.has_generator = bool(opened.has_generator)

    def stop(self):
        """Stops any stream and ends the receiver's helper process."""
        if self.record is None:
            return
        with _LOCK:
            self.stop_stream()
            host_library().KvHost_Close(self.record)
            self.record = None

    def _started(self):
        if self.record is None:
            raise errors.KvError("receiver", errors.GONE,
                                 "not started: use it in a with block, or call start() first")
        return self.record

    def _front_end(self):
        """The front end every measurement takes (ctypes passes it by reference)."""
        return _library.HostFrontEnd(float(self.attenuation_db), int(bool(self.preamp)),
                                     int(self.sensitivity))

    # ---- measurements ----

    @property
    def temperature(self):
        """The receiver's temperature, degrees Celsius."""
        lib = library()
        with _LOCK:
            lib.KVAPI_SelectDevice(self._started())
            return float(lib.KVAPI_GetTemperature())

    def sample_rate(self):
        """The nominal rate of stream() samples at this clock family and decimation, Hz."""
        rate = host_library().KvHost_StreamRate(int(self.clock_family), int(self.decimation))
        if rate <= 0:
            raise errors.KvArgumentError(
                "stream rate", errors.ARGUMENT,
                f"clock family {self.clock_family} with decimation {self.decimation} is not "
                "a setting of the receiver")
        return rate

    def _sweep_settings(self, start_hz, stop_hz, fft_size, blocks, image_rejection, fast):
        front_end = self._front_end()
        settings = _library.HostSweepSettings(float(start_hz), float(stop_hz), int(bool(fast)),
                                              int(fft_size), int(blocks),
                                              int(bool(image_rejection)),
                                              ctypes.pointer(front_end))
        plan = _library.HostSweepPlan()
        _call("sweep", host_library().KvHost_PlanSweep, ctypes.byref(settings),
              ctypes.byref(plan))
        return settings, plan

    def bin_width(self, fft_size, fast=False):
        """The spacing of a sweep's points at this FFT size, Hz."""
        # Any range and a valid block count: the spacing depends on neither.
        low = _library.KVHOST_MIN_FREQUENCY_HZ
        _, plan = self._sweep_settings(low, 2 * low, fft_size, _one_capture_of_blocks(fft_size),
                                       True, fast)
        return plan.bin_hz

    def sweep(self, start_hz, stop_hz, fft_size=None, blocks=None, image_rejection=True,
              fast=False, on_hop=None):
        """A calibrated swept spectrum: (frequencies in Hz, levels in dBm).

        Point k lies at start_hz + k x bin_width(fft_size), within
        start_hz..stop_hz. fft_size: a power of two from 2 to 65536; None for
        1024, as kvtool. blocks: FFTs averaged per LO step, fft_size x blocks a
        multiple of 512 up to 130560; None, as kvtool, for 1, or for an FFT
        under 512 points the blocks of one 512-pair capture (the default was 8
        before: eight times the time for a smoother noise floor, never a
        different level). fast: the receiver's own stepped sweep (fft_size a
        power of two from 8 to 256; None for 64, as kvtool).

        The range is measured in hops of about 2 MHz (20 MHz fast), each set
        for its own frequencies; on_hop(hop, hops, freqs, dbm), when given, is
        called after each with that hop's points. Ctrl-C, or an exception of
        on_hop, ends the sweep after the hop in progress and is raised here."""
        if fft_size is None:
            fft_size = _library.KVHOST_FAST_SWEEP_FFT_SIZE if fast else \
                _library.KVHOST_SWEEP_FFT_SIZE
        if blocks is None:
            blocks = _one_capture_of_blocks(fft_size)
        settings, plan = self._sweep_settings(start_hz, stop_hz, fft_size, blocks,
                                              image_rejection, fast)
        freqs = float(start_hz) + np.arange(plan.points) * plan.bin_hz
        dbm = np.full(plan.points, np.nan, dtype=np.float64)
        written = ctypes.c_longlong(0)
        raised = []
        done = [0]  # points of the hops before

        def hop_done(_context, hop, hops, _low_hz, _bin_hz, levels, points):
            try:
                if raised:
                    return 1
                if on_hop is not None:
                    first = done[0]
                    done[0] += points
                    on_hop(hop, hops, freqs[first:first + points].copy(),
                           np.ctypeslib.as_array(levels, (points,)).copy())
                # Ctrl-C may have been noted while on_hop ran.
                return 1 if raised else 0
            except BaseException as exception:  # Ctrl-C or the caller's own: stop, then raise
                raised.append(exception)
                return 1

        message = _message_buffer()
        with _InterruptsHeld(raised), _LOCK:
            code = host_library().KvHost_Sweep(
                self._started(), ctypes.byref(settings), _double_pointer(dbm), plan.points,
                _library.SweepProgress(hop_done), None, ctypes.byref(written), message,
                _MESSAGE_SIZE)
        if raised:
            raise raised[0]
        if code != errors.OK:
            raise errors.error_for("sweep", code, message.value.decode(errors="replace"))
        return freqs, dbm

    def iq(self, freq_hz, count=65536, fine_tune=True):
        """A capture of `count` complex samples (full scale 1.0, upright) centred on freq_hz.

        count: a multiple of 512 up to 130560. The LO tunes on a grid a few Hz
        to kHz away from freq_hz; with fine_tune (the default) the samples are
        shifted by the difference, so that their centre is freq_hz.
        `last_center_hz` is the samples' centre (freq_hz, or without fine_tune
        the LO's, also in `last_lo_hz`), `last_sample_rate_hz` their rate."""
        samples = np.empty(max(int(count), 0), dtype=np.complex64)
        capture = _library.HostCapture()
        _call("I/Q capture", host_library().KvHost_CaptureFloat, self._started(), float(freq_hz),
              self._front_end(), 0 if fine_tune else _library.KVHOST_LO_CENTRE,
              _float_pointer(samples), int(count), ctypes.byref(capture))
        self.last_center_hz = capture.centre_hz
        self.last_lo_hz = capture.reached_hz
        self.last_sample_rate_hz = capture.sample_rate_hz
        return samples

    def channel_power(self, freq_hz, count=None):
        """Total power in dBm of all the receiver passes around freq_hz, in one capture.

        count: the capture's pairs (a multiple of 512 up to 130560); None for
        the host layer's 16384, as kvtool (it was 8192 before)."""
        dbm = ctypes.c_double(0.0)
        _call("channel power", host_library().KvHost_ChannelPower, self._started(),
              float(freq_hz), self._front_end(), 0 if count is None else int(count),
              ctypes.byref(dbm))
        return dbm.value

    def measure(self, freq_hz, lowpass_hz=MEASURE_LOWPASS_HZ, bandpass_hz=None):
        """AM/FM modulation figures of the carrier at freq_hz, about the carrier.

        The audio low-pass is on at 15 kHz unless lowpass_hz is 0 or None (as
        in kvtool); without it the figures take in everything the receiver
        passes within about 200 kHz of the centre (other carriers, noise), not
        only this carrier's modulation. bandpass_hz (None or 0: off) centres the
        audio band-pass."""
        figures = _library.HostMeasurement()
        _call("measurement", host_library().KvHost_Measure, self._started(), float(freq_hz),
              self._front_end(), float(lowpass_hz or 0.0), float(bandpass_hz or 0.0),
              ctypes.byref(figures))
        return Measurement(
            carrier_hz=figures.carrier_hz, fm_audio_hz=figures.fm_audio_hz,
            fm_peak_pos_hz=figures.fm_peak_pos_hz, fm_peak_neg_hz=figures.fm_peak_neg_hz,
            fm_rms_hz=figures.fm_rms_hz, am_audio_hz=figures.am_audio_hz,
            am_peak_pos_pct=figures.am_peak_pos_percent,
            am_peak_neg_pct=figures.am_peak_neg_percent, am_rms_pct=figures.am_rms_percent,
            power_db=figures.power_db_uncalibrated, channel_power_dbm=figures.channel_power_dbm,
            lowpass_hz=figures.lowpass_hz, bandpass_hz=figures.bandpass_hz)

    def tg_sweep(self, start_hz, step_hz, points, attenuation=0):
        """The tracking generator's sweep: (frequencies in Hz, levels in raw dB).

        The levels are dB relative to a raw amplitude of 1, not dBm (they were
        documented as dBm before, wrongly): no calibration applies to them, so
        compare points with each other or with a through measurement of the
        same points. The frequencies are those the generator visited: it takes
        its start and step in whole units of 10 Hz. attenuation: the
        generator's attenuation code, 0 to 255."""
        count = max(int(points), 0)
        levels = np.zeros(count, dtype=np.float64)
        freqs = np.zeros(count, dtype=np.float64)
        _call("tracking-generator sweep", host_library().KvHost_TgSweep, self._started(),
              float(start_hz), float(step_hz), int(points), int(attenuation), self._front_end(),
              _double_pointer(levels), _double_pointer(freqs))
        return freqs, levels

    def stream(self, freq_hz, count_losses=None, fine_tune=True):
        """Starts a stream tuned to freq_hz at sample_rate(); iterate the result for packets.

        With fine_tune (the default) the packets are centred on freq_hz, as
        iq() describes; `last_center_hz` is their centre, `last_lo_hz` the
        LO's. Use as a context manager, or call stop_stream() when done.
        Lost samples never raise (Stream says how they are counted); the
        count_losses argument of before is accepted and has no effect."""
        if count_losses is not None:
            warnings.warn("stream(count_losses=...) has no effect: streams count their gaps "
                          "and never raise for them", DeprecationWarning, stacklevel=2)
        with _LOCK:
            return self._open_stream(freq_hz, fine_tune)

    def _open_stream(self, freq_hz, fine_tune):
        self.stop_stream()
        handle = ctypes.c_void_p()
        host = host_library()
        _call("stream", host.KvHost_StreamOpen, self._started(), float(freq_hz),
              float(self.sample_rate()), self._front_end(),
              0 if fine_tune else _library.KVHOST_LO_CENTRE, ctypes.byref(handle))
        try:
            _call("start stream", host.KvHost_StreamStart, handle)
            plan = _library.HostTunePlan()
            host.KvHost_StreamPlan(handle, ctypes.byref(plan))
        except BaseException:
            host.KvHost_StreamFree(handle)
            raise
        self._stream = Stream(handle, plan)
        self.last_lo_hz = plan.reached_hz
        self.last_center_hz = plan.low_hz if fine_tune else plan.reached_hz
        self.last_sample_rate_hz = plan.sample_rate_hz
        return _StreamContext(self, self._stream)

    def stop_stream(self):
        """Stops the running stream, if any."""
        with _LOCK:
            if self._stream is not None:
                host_library().KvHost_StreamFree(self._stream._handle)
                self._stream._handle = None
                self._stream = None


def _one_capture_of_blocks(fft_size):
    """The blocks a slow-sweep step averages unless told otherwise: the front
    ends' one, or for an FFT under a capture's unit of 512 pairs the blocks
    that capture holds."""
    return max(_library.KVHOST_SWEEP_BLOCKS,
               _library.KVHOST_CAPTURE_UNIT_PAIRS // max(int(fft_size), 1))


class _InterruptsHeld:
    """While a host-layer call with a callback runs: Ctrl-C is taken as a note,
    so that the callback can stop the call at its next hop, and raised once
    the call has returned. A callback entered with the interrupt pending
    would otherwise raise it before its first line, where ctypes reports and
    drops it. Only the main thread takes signals; elsewhere nothing changes."""

    def __init__(self, raised):
        self._raised = raised
        self._previous = None

    def _note(self, signum, frame):
        self._raised.append(KeyboardInterrupt())

    def __enter__(self):
        if threading.current_thread() is threading.main_thread() and \
                signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            self._previous = signal.signal(signal.SIGINT, self._note)
        return self

    def __exit__(self, *exc):
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)
        return False


class _StreamContext:
    """A Stream that stops the receiver's stream when its `with` block ends."""

    def __init__(self, receiver, stream):
        self._receiver = receiver
        self._stream = stream

    def __enter__(self):
        return self._stream

    def __exit__(self, *exc):
        self._receiver.stop_stream()
        return False

    def __iter__(self):
        return self._stream

    def __next__(self):
        return next(self._stream)

    def __getattr__(self, name):
        return getattr(self._stream, name)
