"""Result codes: their names, texts, families and whether a retry helps."""

from __future__ import annotations

import re

import pytest

import dwipapi32w as zeb
from dwipapi32w import ResultCode as R
from conftest import HEADER, REPOSITORY


def test_codes_are_those_of_the_header() -> None:
    header = {name: int(value) for name, value in
              re.findall(r"(ZEB_[A-Z_]+) = (\d+)", HEADER.read_text())}
    assert {code.name: code.value for code in R} == header


@pytest.mark.parametrize("code, family, retryable, name", [
    (R.ZEB_INVALID_PARAMETER, zeb.InvalidArgument, False, "ZEB_INVALID_PARAMETER"),
    (R.ZEB_INVALID_ACTIVATION_START, zeb.InvalidArgument, False, None),
    (R.ZEB_LANGUAGE_NOT_SUPPORTED, zeb.InvalidArgument, False, None),
    (R.ZEB_INVALID_AUTH_ID, zeb.InvalidArgument, False, None),
    (R.ZEB_NO_SERVER, zeb.ConnectionFailed, True, None),
    (R.ZEB_STREAM_SEND_ERROR, zeb.ConnectionFailed, True, None),
    (R.ZEB_UNKNOWN_HOST, zeb.ConnectionFailed, False, None),
    (R.ZEB_UNDEFINED_PROTOCOL, zeb.ConnectionFailed, False, None),
    (R.ZEB_SERVER_TIMEOUT, zeb.ServerTimeout, True, None),
    (R.ZEB_RESOURCE_BUSY, zeb.Busy, True, None),
    (R.ZEB_NO_MEMORY, zeb.Error, True, None),
    (R.ZEB_INVALID_SERVER_DATA, zeb.Error, False, None),
    (R.ZEB_VERSION_MISMATCH, zeb.Error, False, None),
    (5, zeb.ServerError, False, "SERVER_ERROR"),
    (-1, zeb.ServerError, False, "SERVER_ERROR"),
])
def test_families(code: int, family: type, retryable: bool, name: str) -> None:
    error = zeb._errors.error_for(code, "why")
    assert type(error) is family
    assert (error.code, error.message, error.retryable) == (code, "why", retryable)
    assert error.name == (name or R(code).name)
    assert str(error) == f"{error.name} ({code}): why"


def test_retryable_codes_are_those_of_the_cpp_wrapper() -> None:
    # zeb's exit status 75 and the README's table follow the wrapper's list;
    # the package must tell callers the same.
    wrapper = (REPOSITORY / "include" / "dwipapi32w.hpp").read_text()
    body = wrapper[wrapper.index("constexpr bool isRetryable"):]
    body = body[:body.index("\n}\n")]
    retryable = set(re.findall(r"case (ZEB_\w+):", body))
    assert len(retryable) > 5
    assert {code.name for code in R if zeb.is_retryable(code)} == retryable


def test_families_are_also_the_standard_exceptions() -> None:
    assert isinstance(zeb._errors.error_for(R.ZEB_SERVER_TIMEOUT), TimeoutError)
    assert isinstance(zeb._errors.error_for(R.ZEB_NO_SERVER), ConnectionError)
    assert isinstance(zeb._errors.error_for(R.ZEB_INVALID_DATE), ValueError)


@pytest.mark.parametrize("code, text", [
    (R.ZEB_SEND_ERROR, "Failure occurred while sending data to server."),
    (R.ZEB_STREAM_SEND_ERROR, "Failure occurred while sending data to server."),
    (R.ZEB_FILE_NOT_FOUND, "File not found.\n"),
    (R.ZEB_VERSION_MISMATCH, "Unknown error."),
    (R.ZEB_SUCCESS, "Unknown error."),
    (10036, "Unknown error."),
])
def test_without_a_session_text_the_message_is_the_codes_own(code: int, text: str) -> None:
    assert zeb.Error(code).message == text
    assert zeb.code_message(code) == text
