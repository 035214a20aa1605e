"""Session checks that need no server: arguments refused before the open,
one session per process, and the guard against two threads at once."""

from __future__ import annotations

import ctypes
import threading
from typing import Any

import pytest

import dwipapi32w as zeb
from dwipapi32w import ResultCode as R
from conftest import Spy

GOOD = {"server": "127.0.0.1", "user": "alice", "password": "pw", "lang": "en-US",
        "authentication": "basic"}


@pytest.mark.parametrize("field, value, says", [
    ("server", "", "server must not be empty"),
    ("server", "h" * 65, "server is 65 bytes in UTF-8; at most 64 fit"),
    ("server", "é" * 33, "server is 66 bytes"),
    ("user", "u" * 65, "user is 65 bytes"),
    ("user", "al\0ice", "user contains a NUL character"),
    ("password", "p" * 129, "password is 129 bytes in UTF-8; at most 128 fit"),
    ("lang", "en-US-x-private0", "lang is 16 bytes"),
    ("authentication", "a" * 65, "authentication is 65 bytes"),
    ("user", b"alice", "user must be a str, not bytes"),
    ("password", "\ud800", "password cannot be written in UTF-8"),
])
def test_open_arguments_that_do_not_fit_are_refused_before_any_call(
        spy: Spy, field: str, value: Any, says: str) -> None:
    arguments = dict(GOOD, **{field: value})
    server, user, password = arguments.pop("server"), arguments.pop("user"), \
        arguments.pop("password")
    with pytest.raises(zeb.InvalidArgument) as caught:
        zeb.Session(server, user, password, **arguments)
    assert caught.value.code == R.ZEB_INVALID_PARAMETER
    assert caught.value.name == "ZEB_INVALID_PARAMETER"
    assert says in caught.value.message and not caught.value.retryable
    assert spy.calls == []


def test_the_longest_texts_that_fit_reach_the_library(spy: Spy) -> None:
    seen: dict[str, Any] = {}

    def open_session(host: bytes, host_length: int, credentials: Any, lang: bytes,
                     lang_length: int, handle: Any, reserved: int) -> int:
        record = credentials._obj
        seen.update(host=(host, host_length), lang=(lang, lang_length),
                    user=record.userId, authn=record.authnType, password=record.password,
                    size=record.size)
        return R.ZEB_NO_SERVER

    spy.replaced["KVDOzebOpenSession"] = open_session
    with pytest.raises(zeb.ConnectionFailed):
        zeb.Session("h" * 64, "ü" * 32, "p" * 128, lang="", authentication="a" * 64)
    assert seen == {"host": (b"h" * 64, 64), "lang": (b"", 0),
                    "user": "ü".encode() * 32, "authn": b"a" * 64, "password": b"p" * 128,
                    "size": 264}


def test_the_credentials_copy_is_wiped_after_the_open(spy: Spy) -> None:
    kept: list[Any] = []

    def open_session(*args: Any) -> int:
        kept.append(args[2]._obj)
        return R.ZEB_NO_SERVER

    spy.replaced["KVDOzebOpenSession"] = open_session
    with pytest.raises(zeb.ConnectionFailed):
        zeb.Session("127.0.0.1", "alice", "secret")
    assert bytes(kept[0]) == bytes(ctypes.sizeof(kept[0]))


def test_windows_1252_texts_are_refused_because_the_package_passes_utf8(
        spy: Spy, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("ZEB_CODEPAGE", "windows-1252")
    with pytest.raises(zeb.LibraryError, match="this package passes UTF-8"):
        zeb.Session("127.0.0.1", "alice", "pw")
    assert "KVDOzebOpenSession" not in spy.calls


class StalledExports:
    """Exports of an open session whose licence count waits until released,
    so that the guard around a session can be watched."""

    def __init__(self, spy: Spy) -> None:
        self.entered = threading.Event()
        self.release = threading.Event()
        spy.replaced["KVDOzebOpenSession"] = self.open
        spy.replaced["KVDOzebGetLicenseCount"] = self.count
        spy.replaced["KVDOzebCloseSession"] = lambda handle: 0

    @staticmethod
    def open(*args: Any) -> int:
        args[5]._obj.value = 7
        return 0

    def count(self, handle: int, name: bytes, length: int, total: Any, group: Any,
              reserved: int) -> int:
        self.entered.set()
        assert self.release.wait(10)
        total._obj.value, group._obj.value = 12, 3
        return 0


def test_a_second_thread_is_refused_while_a_call_runs(spy: Spy) -> None:
    server = StalledExports(spy)
    session = zeb.Session("127.0.0.1", "alice", "pw")
    results: list[Any] = []
    worker = threading.Thread(target=lambda: results.append(session.license_count("G")))
    worker.start()
    try:
        assert server.entered.wait(10)
        for call in (lambda: session.license_count("G"), session.close,
                     session.last_error_message):
            with pytest.raises(zeb.Busy) as caught:
                call()
            assert caught.value.code == R.ZEB_RESOURCE_BUSY and caught.value.retryable
            assert "in use by another thread" in caught.value.message
    finally:
        server.release.set()
        worker.join(10)
    assert results == [zeb.LicenceCount(12, 3)]
    assert spy.calls.count("KVDOzebGetLicenseCount") == 1
    server.entered.clear()
    assert session.license_count("G") == zeb.LicenceCount(12, 3)
    session.close()
    assert session.closed


def test_one_session_per_process(spy: Spy) -> None:
    StalledExports(spy).release.set()
    with zeb.Session("127.0.0.1", "alice", "pw") as first:
        with pytest.raises(zeb.Busy, match="another session is open in this process"):
            zeb.Session("127.0.0.1", "bob", "pw")
        assert spy.calls.count("KVDOzebOpenSession") == 1
        assert not first.closed
    assert first.closed
    with pytest.raises(zeb.Error) as caught:
        first.license_count("G")
    assert caught.value.code == R.ZEB_INVALID_HANDLE and "closed" in caught.value.message
    with zeb.Session("127.0.0.1", "bob", "pw") as second:
        assert second.license_count("G").total == 12
