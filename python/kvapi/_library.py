"""Loading libKV_API.so and libkvhost.so and declaring the C prototypes the package uses.

The receiver's policy (which band, IF path and clock for a frequency, the
restart of a stalled stream, the result texts) lives in libkvhost.so; the
package only calls it. Records and constants here follow kv_host.h field for
field."""

import ctypes
import os
from pathlib import Path

_c_int_p = ctypes.POINTER(ctypes.c_int)
_c_double_p = ctypes.POINTER(ctypes.c_double)
_c_float_p = ctypes.POINTER(ctypes.c_float)
_c_size = ctypes.c_size_t

# kv_host.h results.
KVHOST_OK = 0
KVHOST_NO_RECEIVER = 1
KVHOST_IN_USE = 2
KVHOST_START_FAILED = 3
KVHOST_ARGUMENT = 4
KVHOST_NO_RECORD = 5
KVHOST_OUT_OF_MEMORY = 6
KVHOST_INTERNAL = 7
KVHOST_GONE = 8
KVHOST_NO_DATA = 9
KVHOST_NO_GENERATOR = 10
KVHOST_CANCELLED = 11
KVHOST_TIMEOUT = 12
KVHOST_FAILED = 13

KVHOST_SERIAL_CHARS = 16
KVHOST_NAME_CHARS = 64
KVHOST_MIN_FREQUENCY_HZ = 20e3
KVHOST_STREAM_PACKET_PAIRS = 4096
KVHOST_CAPTURE_UNIT_PAIRS = 512
KVHOST_DEFAULT_ATTENUATION_DB = 10.0
KVHOST_MEASURE_LOWPASS_HZ = 15e3
# The sweep settings every front end takes unless its user chooses others.
KVHOST_SWEEP_FFT_SIZE = 1024
KVHOST_SWEEP_BLOCKS = 1
KVHOST_FAST_SWEEP_FFT_SIZE = 64
# Flags of streams and captures: no digital shift onto the frequency asked.
KVHOST_LO_CENTRE = 1
# Uses of a tune plan.
KVHOST_USE_CAPTURE = 0
KVHOST_USE_STREAM = 1
KVHOST_USE_SLOW_SWEEP = 2
KVHOST_USE_FAST_SWEEP = 3
KVHOST_USE_TG_SWEEP = 4


class HostReceiver(ctypes.Structure):
    """One receiver as the bus lists it (KvHostReceiver)."""

    _fields_ = [
        ("serial", ctypes.c_char * KVHOST_SERIAL_CHARS),
        ("name", ctypes.c_char * KVHOST_NAME_CHARS),
        ("in_use", ctypes.c_int),
        ("holder_pid", ctypes.c_int),
        ("started_here", ctypes.c_int),
    ]


class HostOpened(ctypes.Structure):
    """What KvHost_Open started (KvHostOpened)."""

    _fields_ = [
        ("record", ctypes.c_int),
        ("serial", ctypes.c_char * KVHOST_SERIAL_CHARS),
        ("from_cache", ctypes.c_int),
        ("has_generator", ctypes.c_int),
        ("start_seconds", ctypes.c_double),
    ]


class HostFrontEnd(ctypes.Structure):
    """The front-end settings a caller chooses (KvHostFrontEnd)."""

    _fields_ = [
        ("attenuation_db", ctypes.c_double),
        ("preamp", ctypes.c_int),
        ("sensitivity", ctypes.c_int),
    ]


class HostTunePlan(ctypes.Structure):
    """How the receiver is set for a measurement (KvHostTunePlan)."""

    _fields_ = [
        ("use", ctypes.c_int),
        ("low_hz", ctypes.c_double),
        ("high_hz", ctypes.c_double),
        ("mixer_band", ctypes.c_int),
        ("if_path", ctypes.c_int),
        ("clock_family", ctypes.c_int),
        ("decimation", ctypes.c_int),
        ("if_hz", ctypes.c_double),
        ("sample_rate_hz", ctypes.c_double),
        ("highest_lo_hz", ctypes.c_double),
        ("lowest_lo_hz", ctypes.c_double),
        ("inverted", ctypes.c_int),
        ("attenuation_db", ctypes.c_double),
        ("preamp", ctypes.c_int),
        ("sensitivity", ctypes.c_int),
        ("reached_hz", ctypes.c_double),
        ("shift_hz", ctypes.c_double),
        ("centre_correction_hz", ctypes.c_double),
        ("level_correction_db", ctypes.c_double),
    ]


class HostPacket(ctypes.Structure):
    """A stream packet's place in the stream (KvHostPacket)."""

    _fields_ = [
        ("first_pair", ctypes.c_ulonglong),
        ("lost_pairs", ctypes.c_ulonglong),
        ("gap", ctypes.c_int),
        ("restarted", ctypes.c_int),
    ]


class HostCapture(ctypes.Structure):
    """What a capture was (KvHostCapture)."""

    _fields_ = [
        ("centre_hz", ctypes.c_double),
        ("reached_hz", ctypes.c_double),
        ("sample_rate_hz", ctypes.c_double),
        ("level_correction_db", ctypes.c_double),
    ]


class HostMeasurement(ctypes.Structure):
    """The AM/FM figures of a carrier (KvHostMeasurement)."""

    _fields_ = [
        ("carrier_hz", ctypes.c_double),
        ("fm_peak_pos_hz", ctypes.c_double),
        ("fm_peak_neg_hz", ctypes.c_double),
        ("fm_rms_hz", ctypes.c_double),
        ("fm_audio_hz", ctypes.c_double),
        ("am_peak_pos_percent", ctypes.c_double),
        ("am_peak_neg_percent", ctypes.c_double),
        ("am_rms_percent", ctypes.c_double),
        ("am_audio_hz", ctypes.c_double),
        ("channel_power_dbm", ctypes.c_double),
        ("power_db_uncalibrated", ctypes.c_double),
        ("lowpass_hz", ctypes.c_double),
        ("bandpass_hz", ctypes.c_double),
    ]


class HostSweepSettings(ctypes.Structure):
    """A swept spectrum asked for (KvHostSweepSettings)."""

    _fields_ = [
        ("start_hz", ctypes.c_double),
        ("stop_hz", ctypes.c_double),
        ("fast", ctypes.c_int),
        ("fft_size", ctypes.c_int),
        ("blocks", ctypes.c_int),
        ("image_rejection", ctypes.c_int),
        ("front_end", ctypes.POINTER(HostFrontEnd)),
    ]


class HostSweepPlan(ctypes.Structure):
    """How a sweep is measured (KvHostSweepPlan)."""

    _fields_ = [
        ("bin_hz", ctypes.c_double),
        ("points", ctypes.c_longlong),
        ("hops", ctypes.c_int),
        ("points_per_hop", ctypes.c_int),
    ]


# int (*)(void* context, int hop, int hops, double low_hz, double bin_hz,
#         const double* dbm, int points)
SweepProgress = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                 ctypes.c_double, ctypes.c_double, _c_double_p, ctypes.c_int)

# name: (result type, argument types). The receiver's own exports the package
# still calls: what the host layer leaves to the library.
_PROTOTYPES = {
    "KVAPI_SelectDevice": (ctypes.c_int, [ctypes.c_int]),
    "KVAPI_GetTemperature": (ctypes.c_float, []),
}

_message = (ctypes.c_char_p, _c_size)
_front_end = ctypes.POINTER(HostFrontEnd)
_stream = ctypes.c_void_p
_HOST_PROTOTYPES = {
    "KvHost_ResultText": (ctypes.c_char_p, [ctypes.c_int]),
    "KvHost_LibraryResultText": (ctypes.c_char_p, [ctypes.c_int]),
    "KvHost_StreamRate": (ctypes.c_double, [ctypes.c_int, ctypes.c_int]),
    "KvHost_CheckRange": (ctypes.c_int, [ctypes.c_double, ctypes.c_double, *_message]),
    "KvHost_ListReceivers": (ctypes.c_int, [ctypes.POINTER(HostReceiver), ctypes.c_int,
                                            *_message]),
    "KvHost_Open": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(HostOpened),
                                   *_message]),
    "KvHost_Close": (ctypes.c_int, [ctypes.c_int]),
    "KvHost_PlanTune": (ctypes.c_int, [ctypes.c_int, ctypes.c_double, ctypes.c_double,
                                       ctypes.c_double, _front_end,
                                       ctypes.POINTER(HostTunePlan), *_message]),
    "KvHost_StreamOpen": (ctypes.c_int, [ctypes.c_int, ctypes.c_double, ctypes.c_double,
                                         _front_end, ctypes.c_int, ctypes.POINTER(_stream),
                                         *_message]),
    "KvHost_StreamFree": (None, [_stream]),
    "KvHost_StreamPlan": (ctypes.c_int, [_stream, ctypes.POINTER(HostTunePlan)]),
    "KvHost_StreamStart": (ctypes.c_int, [_stream, *_message]),
    "KvHost_StreamStop": (ctypes.c_int, [_stream]),
    "KvHost_StreamSetFrequency": (ctypes.c_int, [_stream, ctypes.c_double, *_message]),
    "KvHost_StreamReadFloat": (ctypes.c_int, [_stream, _c_float_p, ctypes.POINTER(HostPacket),
                                              ctypes.c_int]),
    "KvHost_CaptureFloat": (ctypes.c_int, [ctypes.c_int, ctypes.c_double, _front_end,
                                           ctypes.c_int, _c_float_p, ctypes.c_int,
                                           ctypes.POINTER(HostCapture), *_message]),
    "KvHost_ChannelPower": (ctypes.c_int, [ctypes.c_int, ctypes.c_double, _front_end,
                                           ctypes.c_int, _c_double_p, *_message]),
    "KvHost_Measure": (ctypes.c_int, [ctypes.c_int, ctypes.c_double, _front_end,
                                      ctypes.c_double, ctypes.c_double,
                                      ctypes.POINTER(HostMeasurement), *_message]),
    "KvHost_PlanSweep": (ctypes.c_int, [ctypes.POINTER(HostSweepSettings),
                                        ctypes.POINTER(HostSweepPlan), *_message]),
    "KvHost_Sweep": (ctypes.c_int, [ctypes.c_int, ctypes.POINTER(HostSweepSettings),
                                    _c_double_p, ctypes.c_longlong, SweepProgress,
                                    ctypes.c_void_p, ctypes.POINTER(ctypes.c_longlong),
                                    *_message]),
    "KvHost_TgSweep": (ctypes.c_int, [ctypes.c_int, ctypes.c_double, ctypes.c_double,
                                      ctypes.c_int, ctypes.c_int, _front_end, _c_double_p,
                                      _c_double_p, *_message]),
}

_LIBRARY_NAME = "libKV_API.so"
_HOST_LIBRARY_NAME = "libkvhost.so"


def _candidates(name):
    """Paths to try for `name`: beside KVAPI_LIBRARY when it is set, else beside
    the package, in the library folder of the install that put the package
    there, in the build tree of a source checkout, and last on the loader's own
    search path."""
    explicit = os.environ.get("KVAPI_LIBRARY")
    if explicit:
        yield explicit if name == _LIBRARY_NAME else str(Path(explicit).with_name(name))
        return
    here = Path(__file__).resolve().parent
    # Beside the package, the library folder of the install that put the
    # package here, then the build tree of a source checkout.
    folders = [here, here.parent]
    try:
        from . import _install_layout
        folders.append(here / _install_layout.LIBRARY_FOLDER)
    except ImportError:
        pass  # not installed: a source checkout
    folders.append(here.parent.parent / "build" / "bin")
    for folder in folders:
        path = folder / name
        if path.exists():
            yield os.path.normpath(path)
    yield name  # the loader's own search path


def _load(name, prototypes):
    errors = []
    for candidate in _candidates(name):
        try:
            library = ctypes.CDLL(candidate)
        except OSError as error:
            errors.append(f"{candidate}: {error}")
            continue
        missing = [n for n in prototypes if getattr(library, n, None) is None]
        if missing:
            # An older build: without the host layer's calls the package
            # would have to decide the receiver's policy itself.
            errors.append(f"{candidate} lacks {', '.join(missing)}")
            continue
        for function_name, (restype, argtypes) in prototypes.items():
            function = getattr(library, function_name)
            function.restype = restype
            function.argtypes = argtypes
        return library
    raise OSError(f"{name} not found; set KVAPI_LIBRARY to the path of libKV_API.so (with "
                  f"libkvhost.so beside it). Tried: " + "; ".join(errors))


_library_handle = None
_host_handle = None


def library():
    """The loaded libKV_API.so (loaded on first use)."""
    global _library_handle
    if _library_handle is None:
        _library_handle = _load(_LIBRARY_NAME, _PROTOTYPES)
    return _library_handle


def host_library():
    """The loaded libkvhost.so, from beside libKV_API.so (loaded on first use,
    after libKV_API.so, so that the host layer shares its records)."""
    global _host_handle
    if _host_handle is None:
        library()
        _host_handle = _load(_HOST_LIBRARY_NAME, _HOST_PROTOTYPES)
    return _host_handle


def result_text(code):
    """What a KVHOST_ result means and what to check, in the host layer's words."""
    return host_library().KvHost_ResultText(int(code)).decode(errors="replace")
