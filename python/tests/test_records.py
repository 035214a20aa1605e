"""The package's records against the header and against the library."""

from __future__ import annotations

import ctypes
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import dwipapi32w
from dwipapi32w import _library, _records
from conftest import HEADER


def header_asserts() -> list[tuple[str, str, str, int]]:
    """(kind, record, field, value) of every layout check in the header."""
    text = HEADER.read_text()
    found = [("sizeof", rec, "", int(n)) for rec, n in
             re.findall(r"ZEB_STATIC_ASSERT\(sizeof\((\w+)\) == (\d+)", text)]
    found += [("offsetof", rec, field, int(n)) for rec, field, n in
              re.findall(r"ZEB_STATIC_ASSERT\(offsetof\((\w+), (\w+)\) == (\d+)", text)]
    return found


def test_every_size_and_offset_of_the_header_holds() -> None:
    checks = header_asserts()
    assert len(checks) > 30
    for kind, name, field, value in checks:
        record = getattr(_records, name)
        got = ctypes.sizeof(record) if kind == "sizeof" else getattr(record, field).offset
        assert got == value, f"{kind}({name}{', ' + field if field else ''})"
    documented = {name: size for kind, name, _, size in checks if kind == "sizeof"}
    assert {r.__name__: s for r, s in _records.DOCUMENTED_SIZES.items()} == documented


def test_header_size_constants_match() -> None:
    text = HEADER.read_text()
    defines = dict(re.findall(r"#define (ZEB_\w+_SIZE) (\d+)", text))
    assert int(defines["ZEB_TEMPLATE_SIZE"]) == ctypes.sizeof(_records.LicenseAttributes)
    assert int(defines["ZEB_CREDENTIALS_SIZE"]) == ctypes.sizeof(_records.UserCredentials)
    assert int(defines["ZEB_LOCK_SELECTOR_FILLED_SIZE"]) == _records.LOCK_SELECTOR_FILLED_SIZE
    limits = dict(re.findall(r"#define ZEB_MAX_(\w+) (\d+)", text))
    for name, value in limits.items():
        assert getattr(_records, "MAX_" + name) == int(value), name


def test_version_and_library_file_follow_the_header() -> None:
    text = HEADER.read_text()
    version = dict(re.findall(r"#define DWIPAPI32W_VERSION_(MAJOR|MINOR|PATCH) (\d+)", text))
    major, minor, patch = version["MAJOR"], version["MINOR"], version["PATCH"]
    assert dwipapi32w.__version__ == f"{major}.{minor}.{patch}"
    project = (HEADER.parents[1] / "python" / "pyproject.toml").read_text()
    assert f'\nversion = "{major}.{minor}.{patch}"\n' in project
    # The soname's file, as cmake --install links it beside the package.
    assert _library.LIBRARY_FILE == f"libdwipapi32w.so.{major}"


def test_size_check_names_each_record_that_differs() -> None:
    wrong = dict(_records.DOCUMENTED_SIZES)
    wrong[_records.LockInfo] = 284
    wrong[_records.GeneratedLicense] = 2104
    with pytest.raises(dwipapi32w.LayoutMismatch) as caught:
        _records.check_sizes(wrong)
    assert "LockInfo is 280 bytes here, 284 in the header" in str(caught.value)
    assert "GeneratedLicense is 2100 bytes here, 2104 in the header" in str(caught.value)


def test_the_built_library_passes_the_layout_check() -> None:
    _library.check_layout(dwipapi32w.library())


# A stand-in library with the twelve exports whose template record differs
# from the package's; CLEARED bytes are cleared by Init, and Set stores the
# int attribute 7 (NumOfKeys) at NUM_OF_KEYS_AT.
SHIM = textwrap.dedent("""
    #include <stdint.h>
    #include <string.h>
    #define API __attribute__((visibility("default")))
    typedef struct { uint32_t type; int32_t index; int32_t value; } Value;
    API int32_t KVDOzebInitLicenseAttributes(void *a) { memset(a, 0, CLEARED); return 0; }
    API int32_t KVDOzebSetLicenseAttribute(void *a, const int32_t *id, const Value *v) {
        char *r = a;
        int32_t one = 1;
        memcpy(r + 4 + 4 * *id, &one, 4);
        if (*id == 7) { memcpy(r + NUM_OF_KEYS_AT, &v->value, 4); return 0; }
        return 10026;
    }
    #define STUB(name) API int32_t name(void) { return 10030; }
    STUB(KVDOzebGetLicenseAttribute) STUB(KVDOzebOpenSession) STUB(KVDOzebCloseSession)
    STUB(KVDOzebRequestAuthorization) STUB(KVDOzebGetAuthorizationList)
    STUB(KVDOzebRequestLicenseGeneration) STUB(KVDOzebGetLicenseCount)
    STUB(KVDOzebRequestLockSelector) STUB(KVDOzebRequestActivationCount)
    EXTRA
""")


def build_shim(folder: Path, cleared: int, num_of_keys_at: int, extra: str) -> Path:
    source = folder / "shim.c"
    source.write_text(SHIM)
    target = folder / "libshim.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(target), str(source),
                    f"-DCLEARED={cleared}", f"-DNUM_OF_KEYS_AT={num_of_keys_at}",
                    f"-DEXTRA={extra}"], check=True)
    return target


LAST_ERROR_STUB = "STUB(KVDOzebGetLastErrorMessage)"


@pytest.mark.parametrize("cleared, num_of_keys_at, extra, error, says", [
    (3804, 1924, LAST_ERROR_STUB, dwipapi32w.LayoutMismatch,
     "LicenseAttributes: the library clears 3804 bytes, this package's record has 3800"),
    (3796, 1924, LAST_ERROR_STUB, dwipapi32w.LayoutMismatch, "clears 3796 bytes"),
    (3800, 1928, LAST_ERROR_STUB, dwipapi32w.LayoutMismatch,
     "stores these attributes elsewhere than this package reads them: Additive, LockMode"),
    (3800, 1924, "", dwipapi32w.LibraryError, "lacks the exports KVDOzebGetLastErrorMessage"),
], ids=["grown", "shrunk", "moved", "export-missing"])
def test_a_library_laid_out_differently_is_refused_loudly(
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch, cleared: int, num_of_keys_at: int,
        extra: str, error: type, says: str) -> None:
    shim = build_shim(tmp_path, cleared, num_of_keys_at, extra)
    monkeypatch.setenv(_library.LIBRARY_VARIABLE, str(shim))
    with pytest.raises(error) as caught:
        _library.find_library()
    assert says in str(caught.value)
    assert str(shim) in str(caught.value)


def test_import_and_first_use_fail_in_a_fresh_process(tmp_path: Path) -> None:
    shim = build_shim(tmp_path, 3804, 1924, LAST_ERROR_STUB)
    from conftest import PACKAGE_SOURCE
    run = subprocess.run(
        [sys.executable, "-c", "import dwipapi32w; dwipapi32w.Template('T')"],
        env={"PYTHONPATH": str(PACKAGE_SOURCE), _library.LIBRARY_VARIABLE: str(shim)},
        capture_output=True, text=True)
    assert run.returncode != 0
    assert "dwipapi32w._errors.LayoutMismatch" in run.stderr
    assert "clears 3804 bytes" in run.stderr
