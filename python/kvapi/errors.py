"""Exceptions that carry the host layer's result codes; their words are the host layer's.

`code` is a KVHOST_ result of kv_host.h (named below); the message is what the
host layer said about this failure, or else its text for the result."""

from . import _library

OK = _library.KVHOST_OK
NO_RECEIVER = _library.KVHOST_NO_RECEIVER
IN_USE = _library.KVHOST_IN_USE
START_FAILED = _library.KVHOST_START_FAILED
ARGUMENT = _library.KVHOST_ARGUMENT
NO_RECORD = _library.KVHOST_NO_RECORD
OUT_OF_MEMORY = _library.KVHOST_OUT_OF_MEMORY
INTERNAL = _library.KVHOST_INTERNAL
GONE = _library.KVHOST_GONE
NO_DATA = _library.KVHOST_NO_DATA
NO_GENERATOR = _library.KVHOST_NO_GENERATOR
CANCELLED = _library.KVHOST_CANCELLED
TIMEOUT = _library.KVHOST_TIMEOUT
FAILED = _library.KVHOST_FAILED


class KvError(RuntimeError):
    """A call of the host layer failed; `code` is its KVHOST_ result.

    `reason`, when given, is what the host layer said about this failure;
    otherwise the message is the host layer's text for the result."""

    def __init__(self, what, code, reason=None):
        self.code = code
        super().__init__(f"{what}: {reason or _library.result_text(code)}")


class KvArgumentError(KvError, ValueError):
    """An argument the receiver cannot serve (a frequency outside its range, a
    size it does not take); nothing was sent. Also a ValueError."""


class PacketLostError(KvError):
    """Samples were lost before a packet.

    Streams no longer raise it: a gap, whether the reader fell behind or the
    receiver stalled, is reported with the packet after it (Stream.lost). The
    class stays so that code that catches it still runs."""


class ReceiverNotFoundError(KvError):
    """The receiver asked for could not be started."""


class ReceiverInUseError(ReceiverNotFoundError):
    """The receiver asked for is held by another program (named in the message)."""


def error_for(what, code, reason=None, starting=False):
    """The exception for a failed call: its class follows the result."""
    if code == ARGUMENT:
        return KvArgumentError(what, code, reason)
    if code == IN_USE:
        return ReceiverInUseError(what, code, reason)
    if starting:
        return ReceiverNotFoundError(what, code, reason)
    return KvError(what, code, reason)
