"""Finding and loading the shared library, and checking it against the
package's records."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from ctypes import POINTER, c_char_p, c_int32, c_void_p
from pathlib import Path
from typing import Any, Iterator, Optional

from . import _records as r
from ._errors import LayoutMismatch, LibraryError

#: Environment variable naming the shared library to load.
LIBRARY_VARIABLE = "DWIPAPI32W_LIBRARY"
#: File name of the library, as installed beside the package.
LIBRARY_FILE = "libdwipapi32w.so.3"
LIBRARY_NAME = "dwipapi32w"

_P = POINTER
_i32p = _P(c_int32)

# Every export: its argument types, in order. Each returns a ResultCode.
_PROTOTYPES: dict[str, list[Any]] = {
    "KVDOzebOpenSession": [c_char_p, c_int32, _P(r.UserCredentials), c_char_p, c_int32,
                           _i32p, c_int32],
    "KVDOzebCloseSession": [c_int32],
    "KVDOzebRequestAuthorization": [c_int32, c_int32, _P(r.TemplateGroup), c_int32,
                                    _P(r.ActivationInfo), c_int32, c_int32, c_char_p,
                                    c_int32, c_char_p, _i32p, _P(r.CustomerReference)],
    "KVDOzebGetAuthorizationList": [c_int32, c_char_p, c_int32, _P(r.AuthorizationList),
                                    c_int32, _i32p, c_int32],
    "KVDOzebInitLicenseAttributes": [c_void_p],
    "KVDOzebSetLicenseAttribute": [c_void_p, _i32p, _P(r.LicenseAttributeValue)],
    "KVDOzebGetLicenseAttribute": [c_void_p, _i32p, _P(r.LicenseAttributeValue)],
    "KVDOzebRequestLicenseGeneration": [c_int32, c_char_p, c_int32, c_int32, c_void_p,
                                        c_int32, c_char_p, c_int32, _P(r.GeneratedLicense),
                                        _i32p, _P(r.CustomerReference)],
    "KVDOzebGetLicenseCount": [c_int32, c_char_p, c_int32, _i32p, _i32p, c_int32],
    "KVDOzebRequestLockSelector": [c_int32, c_char_p, c_int32, c_int32,
                                   _P(r.LockSelectorInfo), _i32p, c_int32],
    "KVDOzebRequestActivationCount": [c_int32, c_char_p, c_int32, _i32p, c_int32],
    "KVDOzebGetLastErrorMessage": [c_int32, c_char_p, c_int32, c_int32],
}

_lock = threading.Lock()
_loaded: Optional[ctypes.CDLL] = None


def _candidates() -> Iterator[tuple[str, Optional[str]]]:
    """Places to try after the variable, in order, as (description, path or
    name); None where nothing is found."""
    beside = Path(__file__).resolve().parent / LIBRARY_FILE
    yield f"beside the package: {beside}", str(beside) if beside.exists() else None
    yield (f"the system's loader (ctypes.util.find_library({LIBRARY_NAME!r}))",
           ctypes.util.find_library(LIBRARY_NAME))


def _open(path: str) -> ctypes.CDLL:
    try:
        lib = ctypes.CDLL(path)
    except OSError as e:
        raise LibraryError(str(e)) from None
    missing = [name for name in _PROTOTYPES if not hasattr(lib, name)]
    if missing:
        raise LibraryError(f"{path} lacks the exports {', '.join(missing)}")
    for name, argtypes in _PROTOTYPES.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = c_int32
    try:
        check_layout(lib)
    except LayoutMismatch as e:
        raise LayoutMismatch(f"{path}: {e}") from None
    return lib


def find_library() -> ctypes.CDLL:
    """Loads the library: the file named by DWIPAPI32W_LIBRARY when that is
    set, else the one beside the package, else the system loader's. Raises
    LibraryError saying what was tried when none can be used, and
    LayoutMismatch for a library whose records differ from the package's."""
    explicit = os.environ.get(LIBRARY_VARIABLE)
    if explicit:
        # An explicit choice is never replaced by another library.
        try:
            return _open(explicit)
        except LibraryError as e:
            raise type(e)(f"{LIBRARY_VARIABLE}={explicit} cannot be used: {e}") from None
    tried = [f"{LIBRARY_VARIABLE}: not set"]
    for place, path in _candidates():
        if path is None:
            tried.append(f"{place}: not found")
            continue
        try:
            return _open(path)
        except LayoutMismatch:
            raise  # found, but unusable: never fall back to another one
        except LibraryError as e:
            tried.append(f"{place}: {e}")
    raise LibraryError("the shared library libdwipapi32w cannot be found; tried "
                       + "; ".join(tried))


def library() -> ctypes.CDLL:
    """The loaded library, loading and checking it on first use."""
    global _loaded
    with _lock:
        if _loaded is None:
            _loaded = find_library()
        return _loaded


def check_layout(lib: ctypes.CDLL) -> None:
    """Compares the library's licence template and attribute value records
    with this package's: Init must clear exactly one record, and Set and Get
    must write every attribute where this package reads it. Raises
    LayoutMismatch otherwise."""
    size = ctypes.sizeof(r.LicenseAttributes)
    guard = 64
    buffer = (ctypes.c_uint8 * (size + guard))(*([0xA5] * (size + guard)))
    lib.KVDOzebInitLicenseAttributes(buffer)
    cleared = 0
    while cleared < size + guard and buffer[cleared] == 0:
        cleared += 1
    if cleared != size:
        raise LayoutMismatch(f"LicenseAttributes: the library clears {cleared} bytes, "
                             f"this package's record has {size}")
    wrong = [name for name, (ident, sample, place) in _build_probes().items()
             if not _attribute_lands(lib, ident, sample, place)]
    if wrong:
        raise LayoutMismatch("LicenseAttributes: the library stores these attributes "
                             "elsewhere than this package reads them: " + ", ".join(wrong))
    value = r.LicenseAttributeValue(type=9, index=0)
    probe = r.LicenseAttributes()
    probe.NumOfKeys = 0x5A5A
    ident = c_int32(7)
    if (lib.KVDOzebGetLicenseAttribute(ctypes.byref(probe), ctypes.byref(ident),
                                       ctypes.byref(value)) != 0
            or value.type != r.ATTR_TYPE_INTEGER or value.value.intValue != 0x5A5A):
        raise LayoutMismatch("LicenseAttributeValue: the library returns a value where "
                             "this package does not read it")


def _int_at(field: str, value: int) -> Any:
    def place(rec: r.LicenseAttributes) -> None:
        setattr(rec, field, value)
    return place


def _ints_at(field: str, values: tuple[int, int, int]) -> Any:
    def place(rec: r.LicenseAttributes) -> None:
        getattr(rec, field)[:] = values
    return place


def _text_at(field: str, text: bytes) -> Any:
    def place(rec: r.LicenseAttributes) -> None:
        setattr(rec, field, text)
    return place


def _secret_at(rec: r.LicenseAttributes) -> None:
    rec.secrets[0].value = b"probe"


def _build_probes() -> dict[str, tuple[int, Any, Any]]:
    from ._attributes import ATTRIBUTES, Kind
    probes: dict[str, tuple[int, Any, Any]] = {}
    for a in ATTRIBUTES.values():
        sample: Any
        if a.kind in (Kind.INT, Kind.NONNEGATIVE_INT):
            sample = 0x01020304 + a.id
            place = _int_at(a.name, sample)
        elif a.kind is Kind.SECRETS:
            sample, place = b"probe", _secret_at
        elif a.kind is Kind.TEXT:
            sample = b"probe"
            place = _text_at(a.name, sample)
        elif a.kind is Kind.LOCK_CRITERIA:
            sample, place = b"0x3:0x7:2", _ints_at(a.name, (3, 4, 2))
        else:
            sample, place = b"12/31/2007", _ints_at(a.name, (31, 12, 2007))
        probes[a.name] = (a.id, sample, place)
    return probes


def _attribute_lands(lib: ctypes.CDLL, ident: int, sample: Any, place: Any) -> bool:
    got = r.LicenseAttributes()
    value = r.LicenseAttributeValue()
    if isinstance(sample, int):
        value.type, value.value.intValue = r.ATTR_TYPE_INTEGER, sample
    else:
        value.type, value.value.stringValue = r.ATTR_TYPE_STRING, sample
    if lib.KVDOzebSetLicenseAttribute(ctypes.byref(got), ctypes.byref(c_int32(ident)),
                                      ctypes.byref(value)) != 0:
        return False
    want = r.LicenseAttributes()
    want.setFlags[ident] = 1
    place(want)
    return bytes(got) == bytes(want)

