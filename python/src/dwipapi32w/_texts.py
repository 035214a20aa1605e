"""Texts and numbers on their way into the library's fields.

Every text goes to the library as UTF-8. A text that does not fit its field
is refused here, before any call, rather than cut.
"""

from __future__ import annotations

from typing import Any

from ._errors import InvalidArgument, ResultCode

ENCODING = "utf-8"

INT32_MIN, INT32_MAX = -(2 ** 31), 2 ** 31 - 1
UINT32_MAX = 2 ** 32 - 1


def refuse(what: str, code: int = ResultCode.ZEB_INVALID_PARAMETER) -> InvalidArgument:
    return InvalidArgument(code, what)


def encode(value: Any, field: str, limit: int, *, minimum: int = 0) -> bytes:
    """The UTF-8 bytes of ``value`` for a field of at most ``limit`` bytes
    (the terminator not counted)."""
    if not isinstance(value, str):
        raise refuse(f"{field} must be a str, not {type(value).__name__}")
    try:
        data = value.encode(ENCODING)
    except UnicodeEncodeError as e:
        raise refuse(f"{field} cannot be written in UTF-8: {e.reason}") from None
    if b"\0" in data:
        raise refuse(f"{field} contains a NUL character")
    if len(data) > limit:
        raise refuse(f"{field} is {len(data)} bytes in UTF-8; at most {limit} fit")
    if len(data) < minimum:
        raise refuse(f"{field} must not be empty" if minimum == 1
                     else f"{field} must have at least {minimum} bytes")
    return data


def decode(raw: bytes) -> str:
    """A text that the library gave back."""
    return raw.decode(ENCODING, errors="replace")


def integer(value: Any, field: str, low: int = INT32_MIN, high: int = INT32_MAX) -> int:
    """``value`` as an int of the range ``low`` to ``high``."""
    if not isinstance(value, int):
        raise refuse(f"{field} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise refuse(f"{field} is {value}; it must lie between {low} and {high}")
    return int(value)
