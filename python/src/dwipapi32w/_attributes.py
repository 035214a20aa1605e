"""Licence templates: the 41 attributes and the Template that holds them."""

from __future__ import annotations

import ctypes
import datetime
import enum
from dataclasses import dataclass
from typing import Any, Iterator, Optional, Sequence, Union

from . import _records as r
from ._errors import Error, InvalidArgument, ResultCode, code_message, error_for
from ._texts import encode, decode, integer, refuse


class Kind(enum.Enum):
    """How an attribute's value is given and read back."""

    INT = "int"
    NONNEGATIVE_INT = "int, 0 or more"
    TEXT = "str, at most 511 bytes"
    SECRETS = "list of up to 7 str, each 1 to 16 bytes"
    LOCK_CRITERIA = "LockCriteria (or its text first:second:count)"
    DATE = "datetime.date (or its text month/day/year)"


@dataclass(frozen=True)
class LockCriteria:
    """Local request lock criteria: two masks of at most 0x7FF and a count.
    The library removes the first mask's bits from the second."""

    first_mask: int
    second_mask: int = 0
    count: int = 0

    def __str__(self) -> str:
        return f"0x{self.first_mask:x}:0x{self.second_mask:x}:{self.count}"


@dataclass(frozen=True)
class Attribute:
    """One licence attribute: its identifier, name and kind."""

    id: int
    name: str
    kind: Kind

    @property
    def type(self) -> type:
        """The Python type of the attribute's value."""
        return {Kind.INT: int, Kind.NONNEGATIVE_INT: int, Kind.TEXT: str, Kind.SECRETS: list,
                Kind.LOCK_CRITERIA: LockCriteria, Kind.DATE: datetime.date}[self.kind]


_I, _N, _T = Kind.INT, Kind.NONNEGATIVE_INT, Kind.TEXT
_KINDS: tuple[tuple[str, Kind], ...] = (
    ("Additive", _I), ("LockMode", _I), ("HoldingCrit", _I), ("SharingCrit", _I),
    ("ClockTamperFlag", _I), ("NumOfSrv", _I), ("NumOfNLClients", _I), ("NumOfKeys", _I),
    ("SoftLimit", _I), ("NumOfSubnet", _I), ("ShareLimit", _I), ("KeyLifeUnits", _I),
    ("KeyLifetime", _I), ("KeyHoldUnit", _I), ("KeyHoldTime", _I),
    ("SecretInfo", Kind.SECRETS), ("VendorInfo", _T), ("LicenseType", _I),
    ("TrialDaysCount", _I), ("NumericType", _I), ("IsRedundant", _I), ("MajorityRule", _I),
    ("IsCommuter", _I), ("MaxCheckoutDays", _I), ("LogEncryptLevel", _I),
    ("CapacityFlag", _I), ("CapacityUnits", _I), ("Capacity", _I), ("GraceFlag", _I),
    ("GraceDays", _I), ("GraceHours", _I), ("ODFlag", _I), ("ODHours", _I), ("ODUsers", _I),
    ("ODUsersIsPercent", _I), ("LocalReqFlag", _I),
    ("LocalReqLockCrit", Kind.LOCK_CRITERIA), ("StartDate", Kind.DATE),
    ("EndDate", Kind.DATE), ("TrialElapsedHours", _N), ("PlainVendorInfo", _T),
)

#: The 41 licence attributes by name, in identifier order.
ATTRIBUTES: dict[str, Attribute] = {
    name: Attribute(i, name, kind) for i, (name, kind) in enumerate(_KINDS)
}

AttributeValue = Union[int, str, datetime.date, LockCriteria, Sequence[str]]
TEXT_LIMIT = 511
SECRET_LIMIT = 16
TEMPLATE_NAME_LIMIT = 55
TEMPLATE_SIZE = ctypes.sizeof(r.LicenseAttributes)


def _lib() -> Any:
    from ._library import library
    return library()


def _attribute(name: str) -> Attribute:
    try:
        return ATTRIBUTES[name]
    except (KeyError, TypeError):
        raise InvalidArgument(ResultCode.ZEB_INVALID_TEMPLATE_FIELD,
                              f"no licence attribute is named {name!r}; "
                              "dwipapi32w.ATTRIBUTES lists them") from None


def _date_text(value: datetime.date) -> str:
    return f"{value.month}/{value.day}/{value.year:04d}"


class Template:
    """A licence template: a name and the attributes to send, by name.

    ``Template("Pro", NumOfKeys=5, StartDate=date(2030, 1, 1),
    SecretInfo=["s1", "s2"], LocalReqLockCrit=LockCriteria(0x3, 0x4, 2))``

    Every value is checked by the library as it is set; a refused value
    raises InvalidArgument and leaves the template as it was. Values read
    back (``template["NumOfKeys"]``) come from the library as well. Not for
    use by two threads at once.
    """

    def __init__(self, name: str, /, **attributes: AttributeValue) -> None:
        self._name = name
        self._name_bytes = encode(name, "template name", TEMPLATE_NAME_LIMIT)
        self._values: dict[str, AttributeValue] = {}
        self._record = r.LicenseAttributes()
        self._rebuild()
        for key, value in attributes.items():
            self.set(key, value)

    @property
    def name(self) -> str:
        """The template's name."""
        return self._name

    def set(self, name: str, value: AttributeValue) -> None:
        """Sets one attribute, checked by the library."""
        attribute = _attribute(name)
        try:
            self._store(attribute, value)
        except Error:
            self._rebuild()  # a refused value still marks the attribute in the record
            raise
        self._values[attribute.name] = value

    def get(self, name: str) -> Any:
        """One attribute as the library holds it: int, str, list of str,
        LockCriteria, or a date (None when no date is set; the text when it
        names no calendar day, such as 2/31/2007)."""
        attribute = _attribute(name)
        if attribute.kind is Kind.SECRETS:
            secrets = []
            for index in range(r.MAX_SECRETS):
                text = self._get_text(attribute, index)
                if not text:
                    break
                secrets.append(text)
            return secrets
        if attribute.kind in (Kind.INT, Kind.NONNEGATIVE_INT):
            return self._get(attribute).value.intValue
        text = self._get_text(attribute)
        if attribute.kind is Kind.LOCK_CRITERIA:
            first, second, count = text.split(":")
            return LockCriteria(int(first, 16), int(second, 16), int(count))
        if attribute.kind is Kind.DATE:
            month, day, year = (int(part) for part in text.split("/"))
            if (month, day, year) == (0, 0, 0):
                return None
            try:
                return datetime.date(year, month, day)
            except ValueError:
                return text
        return text

    def attributes(self) -> dict[str, Any]:
        """The attributes that are set, read back from the library."""
        return {name: self.get(name) for name in self._values}

    __getitem__ = get
    __setitem__ = set

    def __contains__(self, name: object) -> bool:
        return name in self._values

    def __iter__(self) -> Iterator[str]:
        return iter(self._values)

    def __repr__(self) -> str:
        values = "".join(f", {k}={_shown(k, v)}" for k, v in self._values.items())
        return f"Template({self._name!r}{values})"

    def _rebuild(self) -> None:
        """Fills the record afresh from the accepted values."""
        rc = _lib().KVDOzebInitLicenseAttributes(ctypes.byref(self._record))
        if rc != 0:
            raise error_for(rc)
        self._record.size = TEMPLATE_SIZE
        self._record.templateName = self._name_bytes
        for key, value in self._values.items():
            self._store(ATTRIBUTES[key], value)

    def _call_set(self, attribute: Attribute, value: r.LicenseAttributeValue) -> None:
        ident = ctypes.c_int32(attribute.id)
        rc = _lib().KVDOzebSetLicenseAttribute(ctypes.byref(self._record), ctypes.byref(ident),
                                               ctypes.byref(value))
        if rc != 0:
            # Every refusal of a value is an argument's fault, whatever its code.
            raise InvalidArgument(rc, _set_message(attribute, rc))

    def _set_text(self, attribute: Attribute, text: bytes, index: int = 0) -> None:
        value = r.LicenseAttributeValue(type=r.ATTR_TYPE_STRING, index=index)
        value.value.stringValue = text
        self._call_set(attribute, value)

    def _store(self, attribute: Attribute, value: Any) -> None:
        field = attribute.name
        if isinstance(value, (bytes, bytearray, float)) or value is None:
            raise refuse(f"{field} takes {attribute.kind.value}, not {type(value).__name__}",
                         ResultCode.ZEB_WRONG_DATA_TYPE)
        if attribute.kind is Kind.SECRETS:
            if isinstance(value, str) or not isinstance(value, Sequence):
                raise refuse(f"{field} takes a list of secrets, not {type(value).__name__}",
                             ResultCode.ZEB_WRONG_DATA_TYPE)
            if len(value) > r.MAX_SECRETS:
                raise refuse(f"{field} holds at most {r.MAX_SECRETS} secrets, not {len(value)}")
            texts = [encode(s, f"{field}[{i}]", SECRET_LIMIT, minimum=1)
                     for i, s in enumerate(value)]
            for index, text in enumerate(texts or [b""]):
                self._set_text(attribute, text, index)
            return
        if isinstance(value, int):
            number = integer(value, field)
            item = r.LicenseAttributeValue(type=r.ATTR_TYPE_INTEGER)
            item.value.intValue = number
            self._call_set(attribute, item)
            return
        if isinstance(value, datetime.date):
            value = _date_text(value)
        elif isinstance(value, LockCriteria):
            value = str(value)
        elif not isinstance(value, str):
            raise refuse(f"{field} takes {attribute.kind.value}, not {type(value).__name__}",
                         ResultCode.ZEB_WRONG_DATA_TYPE)
        self._set_text(attribute, encode(value, field, TEXT_LIMIT))

    def _get(self, attribute: Attribute, index: int = 0) -> r.LicenseAttributeValue:
        value = r.LicenseAttributeValue(index=index)
        ident = ctypes.c_int32(attribute.id)
        rc = _lib().KVDOzebGetLicenseAttribute(ctypes.byref(self._record), ctypes.byref(ident),
                                               ctypes.byref(value))
        if rc != 0:
            raise error_for(rc)
        return value

    def _get_text(self, attribute: Attribute, index: int = 0) -> str:
        return decode(self._get(attribute, index).value.stringValue)


def _shown(name: str, value: AttributeValue) -> str:
    """A value as a template's repr shows it: the secrets only counted, as
    the library's trace leaves them out."""
    if name == "SecretInfo" and isinstance(value, Sequence):
        return f"<{len(value)} secrets>"
    return repr(value)


def _set_message(attribute: Attribute, rc: int) -> str:
    return f"{attribute.name}: {code_message(rc)} It takes {attribute.kind.value}."


__all__ = ["ATTRIBUTES", "Attribute", "AttributeValue", "Kind", "LockCriteria", "Template"]
