"""The two installations: pip (on Debian's setuptools, no package index)
and cmake --install, each giving a package that loads its library."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import dwipapi32w
from conftest import PACKAGE_SOURCE

USE = ("import dwipapi32w, os; t = dwipapi32w.Template('T', NumOfKeys=3); "
       "assert t['NumOfKeys'] == 3; print(dwipapi32w.__file__); "
       "print(os.path.realpath(dwipapi32w.library()._name))")


def fresh(python: str, code: str, env: dict[str, str]) -> list[str]:
    run = subprocess.run([python, "-c", code], capture_output=True, text=True, timeout=120,
                         env={"PATH": os.environ.get("PATH", ""), **env}, cwd="/")
    assert run.returncode == 0, run.stderr
    return run.stdout.split()


def build_folder() -> Path:
    named = os.environ.get("DWIPAPI32W_BUILD_DIR")
    folder = Path(named) if named else Path(dwipapi32w.library()._name).resolve().parent
    if not (folder / "cmake_install.cmake").exists():
        if named:
            pytest.fail(f"DWIPAPI32W_BUILD_DIR={named} is no CMake build folder")
        pytest.skip("the library was not loaded from a CMake build folder")
    return folder


def test_pip_installs_the_package_into_a_virtual_environment(tmp_path: Path) -> None:
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_SOURCE.parent, source,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info",
                                                  "tests"))
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip",
                    str(venv)], check=True, timeout=120)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                    "--no-deps", "--quiet", str(source)], check=True, timeout=300,
                   cwd=tmp_path)
    library = str(Path(dwipapi32w.library()._name).resolve())
    where, loaded = fresh(python, USE, {"DWIPAPI32W_LIBRARY": library})
    installed = Path(where).parent
    assert installed.is_relative_to(venv)
    assert (installed / "py.typed").exists()
    assert loaded == library


def test_cmake_install_puts_the_package_beside_a_link_to_its_library(tmp_path: Path) -> None:
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(build_folder()), "--prefix", str(prefix)],
                   check=True, capture_output=True, timeout=300)
    site = prefix / "lib" / "python3" / "dist-packages"
    assert (site / "dwipapi32w" / "py.typed").exists()
    assert not list((site / "dwipapi32w").glob("__pycache__"))
    where, loaded = fresh(sys.executable, USE, {"PYTHONPATH": str(site)})
    assert Path(where).parent == site / "dwipapi32w"
    assert Path(loaded).is_relative_to(prefix)
    assert Path(loaded).name.startswith("libdwipapi32w.so.3")
    # The link is relative: the installation works wherever it is moved.
    moved = tmp_path / "moved"
    prefix.rename(moved)
    where, loaded = fresh(sys.executable, USE,
                          {"PYTHONPATH": str(moved / "lib" / "python3" / "dist-packages")})
    assert Path(loaded).is_relative_to(moved)
