"""Shared fixtures: the package from this source tree, a spy on the library
calls, and a clean process-wide session state around every test."""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any, Callable, Iterator

import pytest

PACKAGE_SOURCE = Path(__file__).resolve().parents[1] / "src"
REPOSITORY = Path(__file__).resolve().parents[2]
HEADER = REPOSITORY / "include" / "dwipapi32w.h"
sys.path.insert(0, str(PACKAGE_SOURCE))

import dwipapi32w  # noqa: E402
from dwipapi32w import _library, _session  # noqa: E402


class Spy:
    """Stands in front of the loaded library: records every export called
    and lets a test replace single exports."""

    def __init__(self, lib: Any) -> None:
        self._lib = lib
        self.calls: list[str] = []
        self.replaced: dict[str, Callable[..., int]] = {}

    def __getattr__(self, name: str) -> Callable[..., int]:
        target = self.replaced.get(name) or getattr(self._lib, name)

        def call(*args: Any) -> int:
            self.calls.append(name)
            return target(*args)
        return call


@pytest.fixture
def spy(monkeypatch: pytest.MonkeyPatch) -> Spy:
    watcher = Spy(dwipapi32w.library())
    monkeypatch.setattr(_library, "_loaded", watcher)
    return watcher


@pytest.fixture(autouse=True)
def no_session_left() -> Iterator[None]:
    yield
    left = _session._open_session
    _session._open_session = None
    assert left is None, f"a test left {left!r} open"
