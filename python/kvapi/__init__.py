"""kvapi: the spectrum-analyser receiver from Python, over libKV_API.so and libkvhost.so.

    from kvapi import Receiver
    with Receiver() as rx:
        freqs, dbm = rx.sweep(88e6, 108e6)

The libraries are found through KVAPI_LIBRARY (libkvhost.so beside it),
beside the package, in the library folder of the install that put the package
there, in a source checkout's build/bin, or on the loader's path. The host
layer, libkvhost.so, decides how the receiver is set for each measurement and
words every failure; KV_USB=sim selects the virtual receiver.
"""

from .errors import (KvArgumentError, KvError, PacketLostError, ReceiverInUseError,
                     ReceiverNotFoundError)
from .receiver import (Measurement, PacketPlace, Receiver, Stream, check_range, host_library,
                       library)

__all__ = ["KvArgumentError", "KvError", "Measurement", "PacketLostError", "PacketPlace",
           "Receiver", "ReceiverInUseError", "ReceiverNotFoundError", "Stream", "check_range",
           "host_library", "library"]
