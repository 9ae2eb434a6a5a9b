"""The package's ctypes copies of kv_host.h against the header itself: a
result code or a record field that moved in the header and not in the
package would be read wrongly at run time without any error."""

import ctypes
import re
from pathlib import Path

import pytest

from kvapi import _library

HEADER = (Path(__file__).resolve().parents[2] / "include" / "kv_host.h").read_text()
# Comments out, so that their words are not read as declarations.
CODE = re.sub(r"/\*.*?\*/", " ", HEADER, flags=re.S)


def header_values():
    values = {name: int(value) for name, value in
              re.findall(r"\b(KVHOST_\w+)\s*=\s*(-?\d+)", CODE)}
    for name, value in re.findall(r"#define\s+(KVHOST_\w+)\s+([-+0-9.eE]+)\s*$", CODE, re.M):
        values[name] = float(value)
    return values


def test_every_constant_the_package_copies_has_the_headers_value():
    values = header_values()
    copied = {name: getattr(_library, name) for name in dir(_library) if name.startswith("KVHOST_")}
    assert len(copied) > 20
    for name, value in copied.items():
        assert name in values, f"{name} is not in kv_host.h"
        assert value == values[name], name


_SCALARS = {"double": ctypes.c_double, "int": ctypes.c_int, "long long": ctypes.c_longlong,
            "unsigned long long": ctypes.c_ulonglong}


def header_fields(struct_name):
    """The fields of `typedef struct { ... } struct_name;` as (name, ctypes type)."""
    body = re.search(r"typedef struct\s*\{([^{}]*)\}\s*" + struct_name + r"\s*;", CODE)
    assert body, f"{struct_name} is not in kv_host.h"
    fields = []
    for declaration in filter(None, (d.strip() for d in body.group(1).split(";"))):
        pointer = re.match(r"(?:const\s+)?(KvHost\w+)\s*\*\s*(\w+)$", declaration)
        if pointer:
            target = next(c for c in RECORDS if c.__name__ == "Host" + pointer.group(1)[6:])
            fields.append((pointer.group(2), ctypes.POINTER(target)))
            continue
        type_name, names = re.match(r"((?:unsigned\s+)?(?:long\s+long|double|int|char))\s+(.*)$",
                                    declaration).groups()
        for name in (n.strip() for n in names.split(",")):
            array = re.match(r"(\w+)\[(\w+)\]$", name)
            if array:
                size = int(header_values()[array.group(2)])
                fields.append((array.group(1), _SCALARS.get(type_name, ctypes.c_char) * size))
            else:
                fields.append((name, _SCALARS[" ".join(type_name.split())]))
    return fields


RECORDS = [_library.HostReceiver, _library.HostOpened, _library.HostFrontEnd,
           _library.HostTunePlan, _library.HostPacket, _library.HostCapture,
           _library.HostMeasurement, _library.HostSweepSettings, _library.HostSweepPlan]


@pytest.mark.parametrize("record", RECORDS, ids=lambda record: record.__name__)
def test_each_record_has_the_headers_fields_in_its_order(record):
    expected = header_fields("KvHost" + record.__name__[len("Host"):])
    actual = list(record._fields_)
    assert [name for name, _ in actual] == [name for name, _ in expected]
    for (name, mine), (_, theirs) in zip(actual, expected):
        assert ctypes.sizeof(mine) == ctypes.sizeof(theirs) and \
            getattr(mine, "_type_", mine) == getattr(theirs, "_type_", theirs), name
