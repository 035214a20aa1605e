"""The package's type hints: strict mypy finds nothing in the package and
catches a caller's wrong types."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import PACKAGE_SOURCE

pytestmark = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason="mypy (Debian package mypy) is not installed")

CALLER = """
import datetime
import dwipapi32w as zeb

def run() -> None:
    with zeb.Session("h", "u", "p") as s:
        code: str = s.authorize("G", [zeb.Template("T", NumOfKeys=1)],
                                zeb.Activation(datetime.date.today(), 1, 1))
        licences: list[zeb.Licence] = s.generate(code, server_locks=[zeb.Lock(1, 2)])
        total: int = s.license_count("G").total
        page: zeb.AuthorizationPage = s.authorizations("c", count=3)
        s.license_count(5)
        wrong: str = s.activation_count(code)
"""


def mypy(tmp_path: Path, *targets: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", str(tmp_path / "cache"), *targets],
                          capture_output=True, text=True, timeout=300,
                          env={"MYPYPATH": str(PACKAGE_SOURCE), "PATH": "/usr/bin:/bin"})


def test_the_package_passes_strict_mypy(tmp_path: Path) -> None:
    checked = mypy(tmp_path, str(PACKAGE_SOURCE / "dwipapi32w"))
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_a_callers_wrong_types_are_found(tmp_path: Path) -> None:
    caller = tmp_path / "caller.py"
    caller.write_text(CALLER)
    checked = mypy(tmp_path, str(caller))
    errors = [line for line in checked.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 2, checked.stdout
    assert 'Argument 1 to "license_count" of "Session" has incompatible type "int"' in errors[0]
    assert 'Incompatible types in assignment (expression has type "int"' in errors[1]
