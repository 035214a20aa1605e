"""Where the package looks for the shared library, in which order, and what
it says when none can be used. Each case runs in a fresh interpreter."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import dwipapi32w
from conftest import PACKAGE_SOURCE

SHOW = "import dwipapi32w; print(dwipapi32w.library()._name)"


def built_library() -> Path:
    return Path(dwipapi32w.library()._name).resolve()


def run(code: str, env: dict[str, str], path: Path = PACKAGE_SOURCE
        ) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={"PATH": os.environ.get("PATH", ""), "PYTHONPATH": str(path),
                               **env}, timeout=60)


def copy_package(target: Path, with_library: bool) -> Path:
    shutil.copytree(PACKAGE_SOURCE / "dwipapi32w", target / "dwipapi32w",
                    ignore=shutil.ignore_patterns("__pycache__"))
    if with_library:
        shutil.copy(built_library(), target / "dwipapi32w" / "libdwipapi32w.so.3")
    return target / "dwipapi32w"


def loader_folder(folder: Path) -> Path:
    """A folder from which the system's loader can find the library."""
    folder.mkdir()
    shutil.copy(built_library(), folder / "libdwipapi32w.so.3")
    (folder / "libdwipapi32w.so").symlink_to("libdwipapi32w.so.3")
    return folder


def test_the_variable_comes_first(tmp_path: Path) -> None:
    package = copy_package(tmp_path / "site", with_library=True)
    shown = run(SHOW, {"DWIPAPI32W_LIBRARY": str(built_library())}, tmp_path / "site")
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.strip() == str(built_library())
    assert package.exists()


def test_beside_the_package_comes_before_the_loader(tmp_path: Path) -> None:
    package = copy_package(tmp_path / "site", with_library=True)
    loader = loader_folder(tmp_path / "lib")
    shown = run(SHOW, {"LD_LIBRARY_PATH": str(loader)}, tmp_path / "site")
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.strip() == str(package / "libdwipapi32w.so.3")


def test_the_system_loader_comes_last(tmp_path: Path) -> None:
    loader = loader_folder(tmp_path / "lib")
    shown = run(SHOW, {"LD_LIBRARY_PATH": str(loader)})
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.strip().startswith("libdwipapi32w.so")


def test_none_found_names_every_place_tried(tmp_path: Path) -> None:
    package = copy_package(tmp_path / "site", with_library=False)
    shown = run(SHOW, {}, tmp_path / "site")
    assert shown.returncode != 0
    last = shown.stderr.strip().splitlines()[-1]
    assert last.startswith("dwipapi32w._errors.LibraryError: the shared library "
                           "libdwipapi32w cannot be found; tried ")
    places = ["DWIPAPI32W_LIBRARY: not set",
              f"beside the package: {package.resolve() / 'libdwipapi32w.so.3'}: not found",
              "the system's loader (ctypes.util.find_library('dwipapi32w')): not found"]
    positions = [last.find(place) for place in places]
    assert -1 not in positions and positions == sorted(positions), last


@pytest.mark.parametrize("value, says", [
    ("/nonexistent/libdwipapi32w.so.3", "cannot open shared object file"),
    ("{tmp}/not-a-library.so", "invalid ELF header"),
])
def test_a_variable_that_names_no_library_is_an_error_not_a_fallback(
        tmp_path: Path, value: str, says: str) -> None:
    copy_package(tmp_path / "site", with_library=True)
    value = value.format(tmp=tmp_path)
    (tmp_path / "not-a-library.so").write_bytes(b"x" * 4096)
    shown = run(SHOW, {"DWIPAPI32W_LIBRARY": value}, tmp_path / "site")
    assert shown.returncode != 0
    assert f"LibraryError: DWIPAPI32W_LIBRARY={value} cannot be used" in shown.stderr
    assert says in shown.stderr


def test_importing_needs_no_library(tmp_path: Path) -> None:
    copy_package(tmp_path / "site", with_library=False)
    shown = run("import dwipapi32w; print(len(dwipapi32w.ATTRIBUTES))", {}, tmp_path / "site")
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.strip() == "41"


def test_a_library_beside_the_package_with_other_records_is_never_passed_over(
        tmp_path: Path) -> None:
    from test_records import LAST_ERROR_STUB, build_shim
    package = copy_package(tmp_path / "site", with_library=False)
    shim = build_shim(tmp_path, 3804, 1924, LAST_ERROR_STUB)
    shutil.copy(shim, package / "libdwipapi32w.so.3")
    loader = loader_folder(tmp_path / "lib")
    shown = run(SHOW, {"LD_LIBRARY_PATH": str(loader)}, tmp_path / "site")
    assert shown.returncode != 0
    assert (f"LayoutMismatch: {package.resolve() / 'libdwipapi32w.so.3'}: LicenseAttributes: "
            "the library clears 3804 bytes") in shown.stderr
