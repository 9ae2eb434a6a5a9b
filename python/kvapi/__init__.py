"""kvapi: the spectrum-analyser receiver from Python, over libKV_API.so with ctypes.

    from kvapi import Receiver
    with Receiver() as rx:
        freqs, dbm = rx.sweep(88e6, 108e6)

The library is found through KVAPI_LIBRARY, beside the package, in the library
folder of the install that put the package there, in a source checkout's
build/bin, or on the loader's path. KV_USB=sim selects the virtual receiver.
"""

from .errors import KvError, PacketLostError, ReceiverNotFoundError
from .receiver import Measurement, Receiver, Stream, library

__all__ = ["KvError", "Measurement", "PacketLostError", "Receiver", "ReceiverNotFoundError",
           "Stream", "library"]
