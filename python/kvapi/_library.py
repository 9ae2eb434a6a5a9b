"""Loading libKV_API.so and libkvhost.so and declaring the C prototypes the package uses."""

import ctypes
import os
from pathlib import Path

_c_int_p = ctypes.POINTER(ctypes.c_int)
_c_double_p = ctypes.POINTER(ctypes.c_double)


class MeasurementReceiverData(ctypes.Structure):
    """The measurement receiver's record, field for field as the C header lays it out."""

    _fields_ = [
        ("centerFreq", ctypes.c_double),
        ("lowpassCutoff", ctypes.c_double),
        ("bandpassFreq", ctypes.c_double),
        ("lowpassOn", ctypes.c_int32),
        ("bandpassOn", ctypes.c_int32),
        ("carrierFreq", ctypes.c_double),
        ("amAudioFreq", ctypes.c_double),
        ("fmAudioFreq", ctypes.c_double),
        ("powerDb", ctypes.c_double),
        ("fmPeakPos", ctypes.c_double),
        ("fmPeakNeg", ctypes.c_double),
        ("fmRms", ctypes.c_double),
        ("amPeakPos", ctypes.c_double),
        ("amPeakNeg", ctypes.c_double),
        ("amRms", ctypes.c_double),
    ]


# name: (result type, argument types). Exports missing from an older library
# are left out; calling one raises AttributeError naming it.
_PROTOTYPES = {
    "KVAPI_SelectDevice": (ctypes.c_int, [ctypes.c_int]),
    "KVAPI_InitializeNext": (ctypes.c_int, []),
    "KVLINK_WantSerial": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p]),
    "KVAPI_InitializeEx": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
    "KVAPI_CyclePowerOnExit": (ctypes.c_int, []),
    "KVAPI_GetSerNum": (ctypes.c_int, []),
    "KVAPI_GetTemperature": (ctypes.c_float, []),
    "KVAPI_StartStreamingData": (ctypes.c_int, [ctypes.c_int]),
    "KVAPI_GetStreamingPacket": (ctypes.c_int, [_c_int_p, _c_int_p, ctypes.c_int]),
    "KVAPI_StopStreamingData": (ctypes.c_int, [ctypes.c_int]),
    "KVAPI_SetupLO": (ctypes.c_int, [_c_double_p, ctypes.c_int, ctypes.c_int]),
    "KVAPI_SetPreamp": (None, [ctypes.c_int]),
    "KVAPI_IsPreampAvailable": (ctypes.c_int, []),
    "KVAPI_Configure": (ctypes.c_int, [ctypes.c_double, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_int, ctypes.c_int, ctypes.c_int]),
    "KVAPI_GetChannelPower": (ctypes.c_double, [ctypes.c_double, _c_int_p, _c_int_p,
                                                ctypes.c_int]),
    "KVAPI_GetSlowSweepCount": (ctypes.c_int, [ctypes.c_double, ctypes.c_double, ctypes.c_int]),
    "KVAPI_GetSlowSweep": (ctypes.c_int, [_c_double_p, ctypes.c_double, ctypes.c_double,
                                          _c_int_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]),
    "KVAPI_GetIQDataPacket": (ctypes.c_int, [_c_int_p, _c_int_p, _c_double_p, ctypes.c_int]),
    "KVAPI_RunMeasurementReceiver": (ctypes.c_int,
                                     [ctypes.POINTER(MeasurementReceiverData)]),
    "KVAPI_ProcTGSweep": (ctypes.c_int, [_c_double_p, ctypes.c_double, ctypes.c_double,
                                         ctypes.c_int, ctypes.c_int]),
    "KVAPI_TGSyncOff": (ctypes.c_int, []),
}

# kv_host.h: what a host program needs beside the receiver exports.
KVHOST_OK = 0
KVHOST_NO_RECEIVER = 1
KVHOST_IN_USE = 2
KVHOST_START_FAILED = 3
KVHOST_ARGUMENT = 4
KVHOST_NO_RECORD = 5
KVHOST_SERIAL_CHARS = 16
KVHOST_NAME_CHARS = 64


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


_c_size = ctypes.c_size_t
_HOST_PROTOTYPES = {
    "KvHost_StreamRate": (ctypes.c_double, [ctypes.c_int, ctypes.c_int]),
    "KvHost_FindStreamRate": (ctypes.c_int, [ctypes.c_double, ctypes.c_double, _c_int_p, _c_int_p,
                                             _c_double_p]),
    "KvHost_CentreCorrection": (ctypes.c_double, [ctypes.c_int, ctypes.c_int, ctypes.c_int]),
    "KvHost_CheckRange": (ctypes.c_int, [ctypes.c_double, ctypes.c_double, ctypes.c_char_p,
                                         _c_size]),
    "KvHost_ListReceivers": (ctypes.c_int, [ctypes.POINTER(HostReceiver), ctypes.c_int,
                                            ctypes.c_char_p, _c_size]),
    "KvHost_Open": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(HostOpened),
                                   ctypes.c_char_p, _c_size]),
    "KvHost_Close": (ctypes.c_int, [ctypes.c_int]),
    "KvHost_CacheFolder": (ctypes.c_int, [ctypes.c_char_p, _c_size]),
    "KvHost_StoreTable": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_ubyte),
                                         ctypes.c_char_p, _c_size]),
    "KvHost_ForgetTable": (None, [ctypes.c_char_p]),
    "KvHost_FineTuneNew": (ctypes.c_void_p, [ctypes.c_double, ctypes.c_double]),
    "KvHost_FineTuneFree": (None, [ctypes.c_void_p]),
    "KvHost_FineTuneFloat": (None, [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), _c_size,
                                    _c_size]),
    "KvHost_FineTuneInt": (None, [ctypes.c_void_p, _c_int_p, _c_int_p, _c_size, _c_size]),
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
        for function_name, (restype, argtypes) in prototypes.items():
            function = getattr(library, function_name, None)
            if function is not None:
                function.restype = restype
                function.argtypes = argtypes
        return library
    raise OSError(f"{name} not found; set KVAPI_LIBRARY to the path of libKV_API.so (with "
                  f"libkvhost.so beside it). Tried: " + "; ".join(errors))


def load():
    """Loads libKV_API.so from the first of the places _candidates names."""
    return _load(_LIBRARY_NAME, _PROTOTYPES)


def load_host():
    """Loads libkvhost.so by the same rules, from beside libKV_API.so.

    Load libKV_API.so first: the host layer then shares its records."""
    return _load(_HOST_LIBRARY_NAME, _HOST_PROTOTYPES)
