"""Exceptions that carry the library's result codes and say what to check."""

OK = 0
ALREADY_OPEN = 1
ERR_NO_DEVICES = 100
ERR_PACKET_INCOMPLETE = 104
ERR_LINK = 105
ERR_NO_DATA = 106
# The first stream packet after samples were lost (its own samples are whole).
ERR_PACKET_LOST = 107
ERR_NO_TG = 110
ERR_ILLEGAL_MODE = 200
ERR_NO_EXT_REF = 201
ERR_DEVICE_INDEX = -100
ERR_FREQUENCY = -101
ERR_ARGUMENT = -102

_HINTS = {
    ERR_NO_DEVICES: "no receiver on the USB bus: check the cable and the udev rules, or set "
                    "KV_USB=sim for the virtual receiver",
    ERR_PACKET_INCOMPLETE: "the receiver sent no whole packet in time: is another program "
                           "reading it, or has it stalled?",
    ERR_LINK: "the receiver's helper process did not start or has gone: check that the receiver "
              "is attached and not held by another program (KV_USB=sim for the virtual one)",
    ERR_NO_DATA: "a data block did not arrive from the receiver",
    ERR_PACKET_LOST: "samples were lost before this packet: read packets faster (about 114 "
                     "per second at decimation 1)",
    ERR_NO_TG: "no tracking generator is attached",
    ERR_ILLEGAL_MODE: "a setting outside what the receiver offers (attenuation 0 to 15 dB, "
                      "decimation 1 to 16, clock family 0 or 1, sizes)",
    ERR_NO_EXT_REF: "no external 10 MHz reference is connected",
    ERR_DEVICE_INDEX: "a receiver index outside 0 to 7, or all eight records started",
    ERR_FREQUENCY: "a frequency the receiver's LO cannot reach in the band chosen",
    ERR_ARGUMENT: "a size, count or pointer outside its documented range",
}


class KvError(RuntimeError):
    """A library call failed; `code` is its result code.

    `reason`, when given, is what the host layer said about the failure and
    stands in place of the general hint."""

    def __init__(self, what, code, reason=None):
        self.code = code
        if reason:
            super().__init__(f"{what}: {reason}")
        else:
            hint = _HINTS.get(code, "see the result codes in kv_api.h")
            super().__init__(f"{what} failed with result {code}: {hint}")


class PacketLostError(KvError):
    """Samples were lost before this packet (the reader did not keep up)."""


class ReceiverNotFoundError(KvError):
    """The receiver asked for could not be started."""


class ReceiverInUseError(ReceiverNotFoundError):
    """The receiver asked for is held by another program (named in the message)."""
