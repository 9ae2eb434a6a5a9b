"""A receiver as a context manager: sweeps, I/Q, streams and modulation figures as numpy arrays."""

import ctypes
import math
import os
from dataclasses import dataclass

import numpy as np

from . import _library
from . import errors

# The divided band reaches LOs up to about 275 MHz; with the 10.7 MHz IF the
# direct band takes over from here on.
_DIRECT_BAND_FROM_HZ = 240e6
_FULL_SCALE = 32768.0
_PACKET_PAIRS = 4096
# The tracking generator takes frequencies in whole units of 10 Hz.
_GENERATOR_UNIT_HZ = 10.0
_CAPTURE_UNIT = 512
_MAX_CAPTURE_PAIRS = 130560
_WANTED_SERIAL_VARIABLE = "KV_DEVICE_SERIAL"

_library_handle = None
_host_handle = None
# Records this process has started: the library starts each of its eight at
# most once while it stays loaded.
_records_started = 0


def library():
    """The loaded libKV_API.so (loaded on first use)."""
    global _library_handle
    if _library_handle is None:
        _library_handle = _library.load()
    return _library_handle


def host_library():
    """The loaded libkvhost.so, from beside libKV_API.so (loaded on first use)."""
    global _host_handle
    if _host_handle is None:
        library()
        _host_handle = _library.load_host()
    return _host_handle


_MESSAGE_SIZE = 256


def _message_buffer():
    return ctypes.create_string_buffer(_MESSAGE_SIZE)


def check_range(start_hz, stop_hz=None):
    """Raises ValueError, naming the receiver's range, unless start_hz..stop_hz
    (or the one frequency start_hz) lies within it."""
    stop_hz = start_hz if stop_hz is None else stop_hz
    message = _message_buffer()
    if host_library().KvHost_CheckRange(float(start_hz), float(stop_hz), message,
                                        _MESSAGE_SIZE) != _library.KVHOST_OK:
        raise ValueError(message.value.decode(errors="replace"))


def _int_array(count):
    return np.zeros(count, dtype=np.intc)


def _int_pointer(array):
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_int))


def _float_pointer(samples):
    """complex64 samples as the interleaved I/Q floats the host layer shifts."""
    return samples.ctypes.data_as(ctypes.POINTER(ctypes.c_float))


def _check(what, code):
    if code != errors.OK:
        raise errors.KvError(what, code)


_NO_RECEIVER_TEXT = ("no receiver found (check the USB cable and the udev rules, or set "
                     "KV_USB=sim for the virtual receiver)")
_NO_VIRTUAL_RECEIVER_TEXT = "the virtual receiver's scene lists no receiver"
# What a failed start of the host layer means in the library's result codes.
_HOST_START_CODES = {
    _library.KVHOST_NO_RECEIVER: errors.ERR_NO_DEVICES,
    _library.KVHOST_IN_USE: errors.ERR_LINK,
    _library.KVHOST_START_FAILED: errors.ERR_LINK,
    _library.KVHOST_NO_RECORD: errors.ERR_DEVICE_INDEX,
}


def _host_start_error(code, wanted, reason):
    what = f"starting receiver {wanted or '(first free)'}"
    error = errors.ReceiverInUseError if code == _library.KVHOST_IN_USE else \
        errors.ReceiverNotFoundError
    return error(what, _HOST_START_CODES.get(code, errors.ERR_LINK), reason)


# The audio low-pass of measure(), as kvtool's: 15 kHz.
MEASURE_LOWPASS_HZ = 15e3


@dataclass
class Measurement:
    """Modulation figures of one carrier, as the measurement receiver reports them."""

    carrier_hz: float
    fm_audio_hz: float
    fm_peak_pos_hz: float
    fm_peak_neg_hz: float
    fm_rms_hz: float
    am_audio_hz: float
    am_peak_pos_pct: float
    am_peak_neg_pct: float
    am_rms_pct: float
    power_db: float


class Stream:
    """Packets of 4096 complex samples (full scale 1.0) from a running stream.

    Iterating raises PacketLostError at the first packet after a gap, unless
    the stream was opened with count_losses=True: then `lost` counts the gaps.
    """

    def __init__(self, receiver, count_losses):
        self._receiver = receiver
        self._count_losses = count_losses
        self._i = _int_array(_PACKET_PAIRS)
        self._q = _int_array(_PACKET_PAIRS)
        self.lost = 0
        self.packets = 0

    def __iter__(self):
        return self

    def __next__(self):
        lib = self._receiver._lib
        code = lib.KVAPI_GetStreamingPacket(_int_pointer(self._i), _int_pointer(self._q),
                                            self._receiver.record)
        if code == errors.ERR_PACKET_LOST:
            self.lost += 1
            if not self._count_losses:
                raise errors.PacketLostError("stream packet", code)
        elif code != errors.OK:
            raise errors.KvError("stream packet", code)
        self.packets += 1
        samples = self._receiver._samples(self._i, self._q)
        tune = self._receiver._stream_tune
        if tune:
            self._receiver._host.KvHost_FineTuneFloat(tune, _float_pointer(samples),
                                                      _PACKET_PAIRS, 0)
        return samples


def _points_up_to(low, high, width, written, below):
    """How many of `written` points low + k * width lie at or below `high`
    (strictly below when `below`)."""
    k = np.arange(written)
    within = low + k * width < high if below else low + k * width <= high
    return int(np.count_nonzero(within))


def _sweep_parts(start_hz, stop_hz, width):
    """The parts of a sweep, each in one mixer band: (low, high) pairs.

    A range across the band boundary is measured in two parts. The first part
    keeps its points below the boundary; the second starts at the first point
    of the same grid (start_hz + k * width) at or above it, so that the axis of
    the whole sweep is that one grid."""
    if not start_hz < _DIRECT_BAND_FROM_HZ < stop_hz:
        return [(start_hz, stop_hz)]
    below = math.ceil((_DIRECT_BAND_FROM_HZ - start_hz) / width)
    second = start_hz + below * width
    # A rounding of the division may leave `second` a hair below the boundary.
    if second < _DIRECT_BAND_FROM_HZ:
        below += 1
        second = start_hz + below * width
    parts = [(start_hz, _DIRECT_BAND_FROM_HZ)]
    if second <= stop_hz:
        parts.append((second, stop_hz))
    return parts


class Receiver:
    """One receiver, started on entry and stopped on exit.

        with Receiver(serial="10000001") as rx:
            freqs, dbm = rx.sweep(88e6, 108e6)

    index: 0, the first free receiver on the bus (the default);
    serial: a receiver's serial number, to take that receiver only (`kvtool
    list` shows the serials); the way to start a second receiver.
    """

    def __init__(self, index=None, serial=None, attenuation_db=10.0, sensitivity=1,
                 decimation=1, clock_family=0):
        if index not in (None, 0):
            raise ValueError("index 0 is the first free receiver; start others by serial= "
                             "(`kvtool list` shows the serials)")
        self.serial = serial
        self.attenuation_db = attenuation_db
        self.sensitivity = sensitivity
        self.decimation = decimation
        self.clock_family = clock_family
        self.record = None
        self.last_center_hz = None
        self.last_lo_hz = None
        self._lib = None
        self._host = None
        self._opened_by_host = False
        self._streaming = False
        self._stream_tune = None

    # ---- start and stop ----

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        self._lib = library()
        self._host = host_library()
        if hasattr(self._host, "KvHost_Open"):
            self._open_through_host()
            return
        self._check_listed()
        self._initialize_next()

    def _open_through_host(self):
        opened = _library.HostOpened()
        message = _message_buffer()
        wanted = self.serial
        code = self._host.KvHost_Open(str(wanted).encode() if wanted else None, 0,
                                      ctypes.byref(opened), message, _MESSAGE_SIZE)
        if code != _library.KVHOST_OK:
            raise _host_start_error(code, wanted, message.value.decode(errors="replace"))
        self.record = opened.record
        self.serial = opened.serial.decode()
        self._opened_by_host = True

    def _check_listed(self):
        """Refuses a serial the bus does not list, as kvtool does, before the
        library is asked to start it."""
        if not hasattr(self._host, "KvHost_ListReceivers"):
            return
        listed = (_library.HostReceiver * 8)()
        message = _message_buffer()
        count = self._host.KvHost_ListReceivers(listed, len(listed), message, _MESSAGE_SIZE)
        if count < 0:
            raise _host_start_error(_library.KVHOST_START_FAILED, self.serial,
                                    message.value.decode(errors="replace"))
        receivers = listed[:min(count, len(listed))]
        serials = [r.serial.decode() for r in receivers]
        if not serials:
            reason = _NO_VIRTUAL_RECEIVER_TEXT if os.environ.get("KV_USB") == "sim" else \
                _NO_RECEIVER_TEXT
            raise _host_start_error(_library.KVHOST_NO_RECEIVER, self.serial, reason)
        if self.serial and str(self.serial) not in serials:
            raise _host_start_error(
                _library.KVHOST_NO_RECEIVER, self.serial,
                f"no receiver with that serial (found: {' '.join(serials)})")
        if self.serial and receivers[serials.index(str(self.serial))].in_use:
            raise _host_start_error(
                _library.KVHOST_IN_USE, self.serial,
                f"receiver {self.serial} is in use by another program; end that program first")

    def _initialize_next(self):
        global _records_started
        if _records_started >= 8:
            raise errors.KvError("start", errors.ERR_DEVICE_INDEX)
        wanted = self.serial
        if hasattr(self._lib, "KVLINK_WantSerial"):
            # The record's helper process is told the serial; the process
            # environment, which other threads may read, is left alone.
            self._lib.KVLINK_WantSerial(_records_started,
                                        str(wanted).encode() if wanted else None)
            code = self._lib.KVAPI_InitializeNext()
        else:
            previous = os.environ.get(_WANTED_SERIAL_VARIABLE)
            if wanted:
                os.environ[_WANTED_SERIAL_VARIABLE] = str(wanted)
            else:
                os.environ.pop(_WANTED_SERIAL_VARIABLE, None)
            try:
                code = self._lib.KVAPI_InitializeNext()
            finally:
                if previous is None:
                    os.environ.pop(_WANTED_SERIAL_VARIABLE, None)
                else:
                    os.environ[_WANTED_SERIAL_VARIABLE] = previous
        if code != errors.OK:
            raise errors.ReceiverNotFoundError(
                f"starting receiver {wanted or '(first free)'}", code)
        self.record = _records_started
        _records_started += 1
        self.serial = f"{self._lib.KVAPI_GetSerNum():08d}"

    def stop(self):
        """Stops any stream and ends the receiver's helper process."""
        if self.record is None:
            return
        self._select()
        self.stop_stream()
        if self._opened_by_host:
            self._host.KvHost_Close(self.record)
        else:
            self._lib.KVAPI_CyclePowerOnExit()
        self.record = None

    def _select(self):
        if self.record is None:
            raise errors.KvError("receiver not started", errors.ERR_LINK)
        _check("select", self._lib.KVAPI_SelectDevice(self.record))

    def _configure(self, rf_hz):
        self._select()
        band = 0 if rf_hz < _DIRECT_BAND_FROM_HZ else 1
        _check("configure", self._lib.KVAPI_Configure(
            float(self.attenuation_db), band, int(self.sensitivity), int(self.decimation), 0,
            int(self.clock_family)))

    # ---- measurements ----

    @property
    def temperature(self):
        self._select()
        return float(self._lib.KVAPI_GetTemperature())

    def bin_width(self, fft_size):
        return self.sample_rate() / fft_size

    def sweep(self, start_hz, stop_hz, fft_size=1024, blocks=8, image_rejection=True):
        """A calibrated swept spectrum: (frequencies in Hz, levels in dBm).

        The frequencies rise in steps of bin_width(fft_size) from start_hz and
        stay within start_hz..stop_hz."""
        check_range(start_hz, stop_hz)
        if not stop_hz > start_hz:
            raise ValueError("stop must be above start")
        width = self.bin_width(fft_size)
        freqs, levels = [], []
        for low, high in _sweep_parts(start_hz, stop_hz, width):
            self._configure(low)
            # The receiver's sweep ends up to a step beyond what it was asked;
            # a part one bin wide still yields its first point.
            asked_high = max(high, low + width)
            count = self._lib.KVAPI_GetSlowSweepCount(low, asked_high, fft_size)
            if count <= 0:
                raise errors.KvError("sweep plan", errors.ERR_ILLEGAL_MODE)
            dbm = np.zeros(count, dtype=np.float64)
            written = ctypes.c_int(0)
            code = self._lib.KVAPI_GetSlowSweep(
                dbm.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), low, asked_high,
                ctypes.byref(written), fft_size, blocks, 0 if image_rejection else 1)
            _check("slow sweep", code)
            kept = _points_up_to(low, high, width, written.value, high < stop_hz)
            freqs.append(low + np.arange(kept) * width)
            levels.append(dbm[:kept])
        return np.concatenate(freqs), np.concatenate(levels)

    def _capture(self, freq_hz, count):
        check_range(freq_hz)
        if count <= 0 or count % _CAPTURE_UNIT or count > _MAX_CAPTURE_PAIRS:
            raise ValueError(f"count must be a multiple of {_CAPTURE_UNIT} up to "
                             f"{_MAX_CAPTURE_PAIRS}")
        self._configure(freq_hz)
        i, q = _int_array(count), _int_array(count)
        center = ctypes.c_double(freq_hz)
        _check("I/Q capture", self._lib.KVAPI_GetIQDataPacket(
            _int_pointer(i), _int_pointer(q), ctypes.byref(center), count))
        self.last_center_hz = self.last_lo_hz = self._true_centre(center.value)
        return i, q

    def _true_centre(self, reported_hz):
        """The centre the samples truly have: the library's, less the part of the
        IF (path 0 here) that the receiver's reference error moves."""
        return reported_hz + self._host.KvHost_CentreCorrection(
            int(self.record), int(self.clock_family), 0)

    def sample_rate(self):
        """The rate of iq() and stream() samples at this clock family and decimation, Hz."""
        rate = host_library().KvHost_StreamRate(int(self.clock_family), int(self.decimation))
        if rate <= 0:
            raise ValueError(f"clock family {self.clock_family} with decimation "
                             f"{self.decimation} is not a setting of the receiver")
        return rate

    def _samples(self, i, q):
        """The library's I and Q as complex samples, full scale 1.0. Clock
        family 1 hands out an inverted spectrum (with the high-side LO of IF
        path 0, the only one used here): conjugated back, a tone above the
        centre is above it in the samples too."""
        samples = (i + 1j * q).astype(np.complex64) / np.float32(_FULL_SCALE)
        return np.conj(samples) if self.clock_family == 1 else samples

    def _fine_tune(self, asked_hz, reached_hz):
        """A fine-tuning stage that moves the samples' centre from the LO's
        reached_hz to asked_hz (to be freed with KvHost_FineTuneFree)."""
        tune = self._host.KvHost_FineTuneNew(asked_hz - reached_hz, self.sample_rate())
        if not tune:
            raise errors.KvError(f"fine-tuning by {asked_hz - reached_hz:.1f} Hz",
                                 errors.ERR_ARGUMENT)
        return tune

    def iq(self, freq_hz, count=65536, fine_tune=True):
        """A capture of `count` complex samples (full scale 1.0) centred on freq_hz.

        The LO tunes on a grid a few Hz to kHz away from freq_hz; with
        fine_tune (the default) the samples are shifted by the difference, so
        that their centre is freq_hz. `last_center_hz` is the samples' centre:
        freq_hz, or without fine_tune the LO's (also in `last_lo_hz`)."""
        i, q = self._capture(freq_hz, count)
        samples = self._samples(i, q)
        if fine_tune:
            tune = self._fine_tune(freq_hz, self.last_lo_hz)
            try:
                self._host.KvHost_FineTuneFloat(tune, _float_pointer(samples), count, 0)
            finally:
                self._host.KvHost_FineTuneFree(tune)
            self.last_center_hz = freq_hz
        return samples

    def channel_power(self, freq_hz, count=8192):
        """Total power in dBm of a capture centred on freq_hz."""
        i, q = self._capture(freq_hz, count)
        return float(self._lib.KVAPI_GetChannelPower(self.last_center_hz, _int_pointer(i),
                                                     _int_pointer(q), count))

    def measure(self, freq_hz, lowpass_hz=MEASURE_LOWPASS_HZ, bandpass_hz=None):
        """AM/FM modulation figures of the carrier at freq_hz, about the carrier.

        The audio low-pass is on at 15 kHz unless lowpass_hz is 0 or None (as
        in kvtool); without it the figures take in everything the receiver
        passes within about 200 kHz of the centre (other carriers, noise), not
        only this carrier's modulation. bandpass_hz (None or 0: off) centres the
        audio band-pass."""
        check_range(freq_hz)
        self._configure(freq_hz)
        lowpass = bool(lowpass_hz)
        bandpass = bool(bandpass_hz)
        data = _library.MeasurementReceiverData()
        data.centerFreq = freq_hz
        data.lowpassOn = int(lowpass)
        data.lowpassCutoff = lowpass_hz if lowpass else 0.0
        data.bandpassOn = int(bandpass)
        data.bandpassFreq = bandpass_hz if bandpass else 0.0
        _check("measurement receiver", self._lib.KVAPI_RunMeasurementReceiver(ctypes.byref(data)))
        # The receiver removes the FM mean (the carrier's offset) and the AM
        # mean (the envelope's 1) only after its low-pass, and its band-pass
        # removes them too: without either filter the figures still carry them,
        # with both they are taken away twice.
        fm_shift, am_shift = 0.0, 0.0
        if not lowpass and not bandpass:
            fm_shift, am_shift = freq_hz - data.carrierFreq, 100.0
        elif lowpass and bandpass:
            fm_shift, am_shift = data.carrierFreq - freq_hz, -100.0

        def without(rms, shift):
            return math.sqrt(max(0.0, rms * rms - shift * shift))

        return Measurement(
            carrier_hz=data.carrierFreq, fm_audio_hz=data.fmAudioFreq,
            fm_peak_pos_hz=data.fmPeakPos - fm_shift, fm_peak_neg_hz=data.fmPeakNeg - fm_shift,
            fm_rms_hz=without(data.fmRms, fm_shift),
            am_audio_hz=data.amAudioFreq, am_peak_pos_pct=data.amPeakPos - am_shift,
            am_peak_neg_pct=data.amPeakNeg + am_shift, am_rms_pct=without(data.amRms, am_shift),
            power_db=data.powerDb)

    def tg_sweep(self, start_hz, step_hz, points, attenuation=0):
        """Levels in dBm through the tracking generator's sweep: (frequencies, levels)."""
        if points < 1:
            raise ValueError("points must be at least 1")
        check_range(start_hz, start_hz + step_hz * (points - 1))
        self._configure(start_hz)
        levels = np.zeros(points, dtype=np.float64)
        code = self._lib.KVAPI_ProcTGSweep(levels.ctypes.data_as(ctypes.POINTER(ctypes.c_double)),
                                           start_hz, step_hz, points, attenuation)
        self._lib.KVAPI_TGSyncOff()
        _check("tracking-generator sweep", code)
        # The generator takes its start and step in whole 10 Hz units, truncated:
        # these are the frequencies it visited.
        sent_start = np.trunc(start_hz / _GENERATOR_UNIT_HZ) * _GENERATOR_UNIT_HZ
        sent_step = np.trunc(step_hz / _GENERATOR_UNIT_HZ) * _GENERATOR_UNIT_HZ
        return sent_start + np.arange(points) * sent_step, levels

    def stream(self, freq_hz, count_losses=False, fine_tune=True):
        """Starts a stream tuned to freq_hz; iterate the result for packets.

        With fine_tune (the default) the packets are centred on freq_hz, as
        iq() describes; `last_center_hz` is their centre, `last_lo_hz` the
        LO's. Use as a context manager, or call stop_stream() when done."""
        check_range(freq_hz)
        self.stop_stream()
        self._configure(freq_hz)
        center = ctypes.c_double(freq_hz)
        _check("tune", self._lib.KVAPI_SetupLO(ctypes.byref(center), 0, self.record))
        self.last_center_hz = self.last_lo_hz = self._true_centre(center.value)
        if fine_tune:
            self._stream_tune = self._fine_tune(freq_hz, self.last_lo_hz)
            self.last_center_hz = freq_hz
        try:
            _check("start stream", self._lib.KVAPI_StartStreamingData(self.record))
        except errors.KvError:
            self._free_stream_tune()
            raise
        self._streaming = True
        return _StreamContext(self, Stream(self, count_losses))

    def stop_stream(self):
        if self._streaming:
            self._lib.KVAPI_StopStreamingData(self.record)
            self._streaming = False
        self._free_stream_tune()

    def _free_stream_tune(self):
        if self._stream_tune:
            self._host.KvHost_FineTuneFree(self._stream_tune)
            self._stream_tune = None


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

    def __getattr__(self, name):
        return getattr(self._stream, name)
