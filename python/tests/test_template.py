"""Licence templates: every attribute goes through the library's Set and
comes back through its Get."""

from __future__ import annotations

import datetime
import re
from typing import Any

import pytest

import dwipapi32w as zeb
from dwipapi32w import ResultCode as R
from conftest import HEADER, Spy


def header_attribute_names() -> list[str]:
    found = re.findall(r"ATTR_(\w+) = (\d+)", HEADER.read_text())
    return [name for name, value in sorted(found, key=lambda item: int(item[1]))]


def snake(name: str) -> str:
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])", "_", name).upper()


def test_the_41_attributes_in_identifier_order() -> None:
    assert [snake(name) for name in zeb.ATTRIBUTES] == header_attribute_names()
    assert [a.id for a in zeb.ATTRIBUTES.values()] == list(range(41))
    types = {name: a.type for name, a in zeb.ATTRIBUTES.items()}
    assert types["NumOfKeys"] is int and types["VendorInfo"] is str
    assert types["SecretInfo"] is list and types["LocalReqLockCrit"] is zeb.LockCriteria
    assert types["StartDate"] is datetime.date and types["EndDate"] is datetime.date
    assert sum(t is int for t in types.values()) == 35


def test_every_int_attribute_round_trips() -> None:
    ints = [a.name for a in zeb.ATTRIBUTES.values() if a.type is int]
    template = zeb.Template("All", **{name: 1000 + i for i, name in enumerate(ints)})
    assert template.attributes() == {name: 1000 + i for i, name in enumerate(ints)}


@pytest.mark.parametrize("name, value, back", [
    ("NumOfKeys", -2 ** 31, -2 ** 31),
    ("NumOfKeys", 2 ** 31 - 1, 2 ** 31 - 1),
    ("IsCommuter", True, 1),
    ("TrialElapsedHours", 0, 0),
    ("VendorInfo", "v" * 511, "v" * 511),
    ("VendorInfo", "é" * 255, "é" * 255),
    ("PlainVendorInfo", "", ""),
    ("StartDate", datetime.date(2007, 12, 31), datetime.date(2007, 12, 31)),
    ("StartDate", "01/05/2007", datetime.date(2007, 1, 5)),
    ("EndDate", "1\\5\\2007", datetime.date(2007, 1, 5)),
    ("EndDate", "2/31/2007", "2/31/2007"),
    ("EndDate", datetime.date(999, 3, 4), datetime.date(999, 3, 4)),
    ("LocalReqLockCrit", zeb.LockCriteria(0x3, 0x7, 2), zeb.LockCriteria(3, 4, 2)),
    ("LocalReqLockCrit", zeb.LockCriteria(0x7FF), zeb.LockCriteria(0x7FF, 0, 0)),
    ("LocalReqLockCrit", "12", zeb.LockCriteria(12, 0, 0)),
    ("SecretInfo", ["s" * 16] * 7, ["s" * 16] * 7),
    ("SecretInfo", ["one", "two"], ["one", "two"]),
    ("SecretInfo", [], []),
])
def test_values_are_stored_by_the_library_and_read_back(name: str, value: Any,
                                                        back: Any) -> None:
    template = zeb.Template("T", **{name: value})
    assert template[name] == back
    assert name in template
    assert template._record.setFlags[zeb.ATTRIBUTES[name].id] == 1


def test_unset_attributes_read_as_the_library_clears_them() -> None:
    template = zeb.Template("T")
    assert (template["NumOfKeys"], template["StartDate"], template["VendorInfo"],
            template["LocalReqLockCrit"], template["SecretInfo"]) == (
        0, None, "", zeb.LockCriteria(0, 0, 0), [])
    assert list(template._record.setFlags) == [0] * 41
    assert template._record.size == 3800


# Refused by the library itself: its code comes through.
@pytest.mark.parametrize("name, value, code", [
    ("NumOfKeys", "5", R.ZEB_WRONG_DATA_TYPE),
    ("VendorInfo", 5, R.ZEB_WRONG_DATA_TYPE),
    ("StartDate", 20070101, R.ZEB_WRONG_DATA_TYPE),
    ("TrialElapsedHours", -1, R.ZEB_INVALID_PARAMETER),
    ("StartDate", "13/1/2007", R.ZEB_INVALID_DATE),
    ("StartDate", "1/32/2007", R.ZEB_INVALID_DATE),
    ("EndDate", "1/1/07", R.ZEB_INVALID_DATE),
    ("EndDate", "1/1/2007/x", R.ZEB_INVALID_DATE),
    ("EndDate", "001/1/2007", R.ZEB_INVALID_DATE),
    ("LocalReqLockCrit", zeb.LockCriteria(0x800), R.ZEB_INVALID_LOCAL_LOCK_CRIT),
    ("LocalReqLockCrit", "0xG1", R.ZEB_INVALID_LOCAL_LOCK_CRIT),
    ("LocalReqLockCrit", "-1", R.ZEB_INVALID_LOCAL_LOCK_CRIT),
])
def test_the_library_refuses_and_the_template_stays_as_it_was(name: str, value: Any,
                                                              code: int) -> None:
    template = zeb.Template("T", Capacity=5)
    before = bytes(template._record)
    with pytest.raises(zeb.InvalidArgument) as caught:
        template.set(name, value)
    assert caught.value.code == code
    assert caught.value.message.startswith(name + ": ")
    # A refused Set marks the attribute in the library's record; the
    # template builds its record again, so nothing of it remains.
    assert bytes(template._record) == before
    assert name not in template and template["Capacity"] == 5


# Refused by the package before any call: texts that do not fit, values
# that no library type carries.
@pytest.mark.parametrize("name, value, code, says", [
    ("VendorInfo", "v" * 512, R.ZEB_INVALID_PARAMETER, "VendorInfo is 512 bytes in UTF-8; "
                                                        "at most 511 fit"),
    ("PlainVendorInfo", "é" * 256, R.ZEB_INVALID_PARAMETER, "512 bytes"),
    ("VendorInfo", "a\0b", R.ZEB_INVALID_PARAMETER, "contains a NUL character"),
    ("SecretInfo", ["s" * 17], R.ZEB_INVALID_PARAMETER, "SecretInfo[0] is 17 bytes"),
    ("SecretInfo", ["a"] * 8, R.ZEB_INVALID_PARAMETER, "at most 7 secrets"),
    ("SecretInfo", ["a", ""], R.ZEB_INVALID_PARAMETER, "SecretInfo[1] must not be empty"),
    ("SecretInfo", "abc", R.ZEB_WRONG_DATA_TYPE, "a list of secrets"),
    ("NumOfKeys", 2 ** 31, R.ZEB_INVALID_PARAMETER, "between -2147483648 and 2147483647"),
    ("NumOfKeys", 1.5, R.ZEB_WRONG_DATA_TYPE, "takes int, not float"),
    ("NumOfKeys", None, R.ZEB_WRONG_DATA_TYPE, "not NoneType"),
    ("Nonsense", 1, R.ZEB_INVALID_TEMPLATE_FIELD, "no licence attribute is named 'Nonsense'"),
])
def test_the_package_refuses_before_any_call(spy: Spy, name: str, value: Any, code: int,
                                             says: str) -> None:
    template = zeb.Template("T")
    spy.calls.clear()
    with pytest.raises(zeb.InvalidArgument) as caught:
        template.set(name, value)
    assert caught.value.code == code
    assert says in caught.value.message
    assert "KVDOzebSetLicenseAttribute" not in spy.calls


def test_the_secrets_are_never_shown() -> None:
    template = zeb.Template("T", SecretInfo=["canary-one", "canary-two"], NumOfKeys=4)
    assert repr(template) == str(template) == \
        "Template('T', SecretInfo=<2 secrets>, NumOfKeys=4)"


def test_secrets_replace_the_earlier_list() -> None:
    template = zeb.Template("T", SecretInfo=["a", "b", "c"])
    template["SecretInfo"] = ["z"]
    assert template["SecretInfo"] == ["z"]
    assert bytes(template._record.secrets[1]) == b"\0" * 17


@pytest.mark.parametrize("name, fits", [("n" * 55, True), ("n" * 56, False),
                                        ("é" * 27, True), ("é" * 28, False)])
def test_template_name_fits_its_field(spy: Spy, name: str, fits: bool) -> None:
    if fits:
        assert zeb.Template(name)._record.templateName == name.encode()
        return
    with pytest.raises(zeb.InvalidArgument, match="template name is 56 bytes"):
        zeb.Template(name)
    assert spy.calls == []
