"""Loading libKV_API.so and declaring the C prototypes the package uses."""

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

_LIBRARY_NAME = "libKV_API.so"


def _candidates():
    explicit = os.environ.get("KVAPI_LIBRARY")
    if explicit:
        yield explicit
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
        path = folder / _LIBRARY_NAME
        if path.exists():
            yield os.path.normpath(path)
    yield _LIBRARY_NAME  # the loader's own search path


def load():
    """Loads the library: KVAPI_LIBRARY, beside the package, the install's library
    folder, a source checkout's build/bin, or the loader path."""
    errors = []
    for candidate in _candidates():
        try:
            library = ctypes.CDLL(candidate)
        except OSError as error:
            errors.append(f"{candidate}: {error}")
            continue
        for name, (restype, argtypes) in _PROTOTYPES.items():
            function = getattr(library, name, None)
            if function is not None:
                function.restype = restype
                function.argtypes = argtypes
        return library
    raise OSError("libKV_API.so not found; set KVAPI_LIBRARY to its path. Tried: " +
                  "; ".join(errors))
