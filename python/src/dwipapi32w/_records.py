"""The library's records as ctypes structures.

Declared once here and never handed to callers. Their sizes are those of the
library's header; ``check_sizes`` compares them at import, and
``_library.check_layout`` compares them with the loaded library itself.
"""

from __future__ import annotations

import ctypes
from ctypes import c_char, c_int32, c_uint8, c_uint32

from ._errors import LayoutMismatch

MAX_TEMPLATES = 40
MAX_AUTH_CODES = 20
MAX_SERVER_LOCKS = 11
MAX_CLIENT_LOCKS = 7
MAX_SITE_LICENSES = 7
MAX_SECRETS = 7
MAX_LICENSES = 40
ATTRIBUTE_COUNT = 41

ATTR_TYPE_INTEGER = 0
ATTR_TYPE_STRING = 1


class UserCredentials(ctypes.Structure):
    _fields_ = [
        ("size", c_int32),
        ("authnType", c_char * 65),
        ("userId", c_char * 65),
        ("password", c_char * 130),
    ]


class LicenseAttributes(ctypes.Structure):
    _fields_ = [
        ("size", c_uint32),
        ("setFlags", c_int32 * ATTRIBUTE_COUNT),
        ("templateName", c_char * 56),
        ("Additive", c_int32),
        ("LockMode", c_int32),
        ("HoldingCrit", c_int32),
        ("SharingCrit", c_int32),
        ("reserved1", c_uint8 * 124),
        ("ClockTamperFlag", c_int32),
        ("reserved2", c_uint8 * 1028),
        ("StartDate", c_int32 * 3),  # day, month, year
        ("EndDate", c_int32 * 3),
        ("NumOfSrv", c_int32),
        ("reserved3", c_uint8 * 376),
        ("NumOfNLClients", c_int32),
        ("reserved4", c_uint8 * 120),
        ("NumOfKeys", c_int32),
        ("reserved5", c_uint8 * 248),
        ("SoftLimit", c_int32),
        ("reserved6", c_uint8 * 28),
        ("NumOfSubnet", c_int32),
        ("reserved7", c_uint8 * 288),
        ("ShareLimit", c_int32),
        ("KeyLifeUnits", c_int32),
        ("KeyLifetime", c_int32),
        ("KeyHoldUnit", c_int32),
        ("KeyHoldTime", c_int32),
        ("reserved8", c_uint8 * 4),
        ("secrets", (c_char * 17) * MAX_SECRETS),
        ("VendorInfo", c_char * 512),
        # natural alignment puts one byte of padding here
        ("LicenseType", c_int32),
        ("TrialDaysCount", c_int32),
        ("reserved9", c_uint8 * 4),
        ("NumericType", c_int32),
        ("reserved10", c_uint8 * 4),
        ("IsRedundant", c_int32),
        ("MajorityRule", c_int32),
        ("IsCommuter", c_int32),
        ("MaxCheckoutDays", c_int32),
        ("LogEncryptLevel", c_int32),
        ("reserved11", c_uint8 * 28),
        ("CapacityFlag", c_int32),
        ("CapacityUnits", c_int32),
        ("Capacity", c_int32),
        ("GraceFlag", c_int32),
        ("GraceDays", c_int32),
        ("GraceHours", c_int32),
        ("ODFlag", c_int32),
        ("ODHours", c_int32),
        ("ODUsers", c_int32),
        ("ODUsersIsPercent", c_int32),
        ("LocalReqFlag", c_int32),
        ("LocalReqLockCrit", c_int32 * 3),  # first mask, second mask, count
        ("TrialElapsedHours", c_int32),
        ("reserved12", c_uint8 * 4),
        ("PlainVendorInfo", c_char * 512),
    ]


class _AttributeUnion(ctypes.Union):
    _fields_ = [("intValue", c_int32), ("stringValue", c_char * 512)]


class LicenseAttributeValue(ctypes.Structure):
    _fields_ = [("type", c_uint32), ("index", c_int32), ("value", _AttributeUnion)]


class TemplateGroup(ctypes.Structure):
    _fields_ = [
        ("size", c_int32),
        ("groupName", c_char * 52),
        ("templateCount", c_int32),
        ("templates", LicenseAttributes * MAX_TEMPLATES),
    ]


class ActivationInfo(ctypes.Structure):
    _fields_ = [
        ("size", c_int32),
        ("startDay", c_int32),
        ("startMonth", c_int32),
        ("startYear", c_int32),
        ("duration", c_int32),
        ("count", c_int32),
    ]


class AuthorizationList(ctypes.Structure):
    _fields_ = [
        ("size", c_int32),
        ("codeCount", c_int32),
        ("codes", (c_char * 129) * MAX_AUTH_CODES),
    ]


class LockCode(ctypes.Structure):
    _fields_ = [("lockCriteria", c_int32), ("lockCode", c_uint32)]


class LockCodeText(ctypes.Structure):
    _fields_ = [("lockCriteria", c_int32), ("lockCode", c_char * 24)]


class LockInfo(ctypes.Structure):
    _fields_ = [
        ("size", c_int32),
        ("serverLockCount", c_int32),
        ("serverLocks", LockCode * MAX_SERVER_LOCKS),
        ("clientLockCount", c_int32),
        ("clientLocks", LockCode * MAX_CLIENT_LOCKS),
        ("siteLicenseCount", c_int32),
        ("siteLicenses", (c_char * 17) * MAX_SITE_LICENSES),
    ]


class LockInfoText(ctypes.Structure):
    _fields_ = [
        ("size", c_int32),
        ("serverLockCount", c_int32),
        ("serverLocks", LockCodeText * MAX_SERVER_LOCKS),
        ("clientLockCount", c_int32),
        ("clientLocks", LockCodeText * MAX_CLIENT_LOCKS),
        ("siteLicenseCount", c_int32),
        ("siteLicenses", (c_char * 17) * MAX_SITE_LICENSES),
    ]


class CustomerReference(ctypes.Structure):
    _fields_ = [("reserved", c_int32), ("length", c_int32), ("data", c_char * 256)]


class GeneratedLicense(ctypes.Structure):
    _fields_ = [("license", c_char * 2049), ("templateName", c_char * 51)]


class LockSelectorInfo(ctypes.Structure):
    _fields_ = [
        ("size", c_int32),
        ("NumSrvLocks", c_int32),
        ("srvReqd", c_int32),
        ("srvFloat", c_int32),
        ("srvMin", c_int32),
        ("NumClLocks", c_int32),
        ("clReqd", c_int32),
        ("clFloat", c_int32),
        ("clMin", c_int32),
        ("NumSubnets", c_int32),
    ]


# The sizes that the library's header documents for its records.
DOCUMENTED_SIZES: dict[type, int] = {
    UserCredentials: 264,
    LicenseAttributes: 3800,
    LicenseAttributeValue: 520,
    TemplateGroup: 152060,
    ActivationInfo: 24,
    AuthorizationList: 2588,
    LockCode: 8,
    LockCodeText: 28,
    LockInfo: 280,
    LockInfoText: 640,
    CustomerReference: 264,
    GeneratedLicense: 2100,
    LockSelectorInfo: 40,
}

# Size that a successful lock selector query leaves in the record.
LOCK_SELECTOR_FILLED_SIZE = 276


def check_sizes(documented: dict[type, int] | None = None) -> None:
    """Raises LayoutMismatch naming every record whose size differs from
    the documented one."""
    wrong = [
        f"{record.__name__} is {ctypes.sizeof(record)} bytes here, {size} in the header"
        for record, size in (documented or DOCUMENTED_SIZES).items()
        if ctypes.sizeof(record) != size
    ]
    if wrong:
        raise LayoutMismatch("record layout differs: " + "; ".join(wrong))


check_sizes()
