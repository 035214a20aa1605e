"""Result codes of the library and the exceptions that carry them."""

from __future__ import annotations

import enum
from typing import Optional


class ResultCode(enum.IntEnum):
    """The library's result codes; the values never change."""

    ZEB_SUCCESS = 0
    ZEB_INVALID_HANDLE = 10001
    ZEB_INVALID_AUTH_ID = 10002
    ZEB_NO_MEMORY = 10003
    ZEB_RESOURCE_BUSY = 10004
    ZEB_FILE_NOT_FOUND = 10005
    ZEB_FILE_READ_ERROR = 10006
    ZEB_FILE_CLOSE_ERROR = 10007
    ZEB_INVALID_XML = 10008
    ZEB_BUFFER_TOO_SMALL = 10009
    ZEB_INVALID_TEMPLATE_FIELD = 10010
    ZEB_WRONG_DATA_TYPE = 10011
    ZEB_INVALID_DATE = 10012
    ZEB_INVALID_LOCAL_LOCK_CRIT = 10013
    ZEB_INVALID_INDEX = 10014
    ZEB_INVALID_SERVER_DATA = 10015
    ZEB_UNKNOWN_HOST = 10016
    ZEB_SOCKET_ERROR = 10017
    ZEB_UNDEFINED_PROTOCOL = 10018
    ZEB_NO_SERVER = 10019
    ZEB_SEND_ERROR = 10020
    ZEB_READ_SIZE_ERROR = 10021
    ZEB_SELECT_ERROR = 10022
    ZEB_STREAM_SEND_ERROR = 10023
    ZEB_INIT_FAILED = 10024
    ZEB_CLEANUP_FAILED = 10025
    ZEB_INVALID_PARAMETER = 10026
    ZEB_INVALID_ACTIVATION_START = 10027
    ZEB_INVALID_ACTIVATION_DURATION = 10028
    ZEB_INVALID_ACTIVATION_COUNT = 10029
    ZEB_FAILED = 10030
    ZEB_INTERNAL_ERROR = 10031
    ZEB_NOT_INITIALIZED = 10032
    ZEB_SERVER_TIMEOUT = 10033
    ZEB_LANGUAGE_NOT_SUPPORTED = 10034
    ZEB_VERSION_MISMATCH = 10035


R = ResultCode

# The library's text of each of its codes.
_MESSAGES: dict[int, str] = {
    R.ZEB_INVALID_HANDLE: "Invalid handle.",
    R.ZEB_INVALID_AUTH_ID: "Invalid authentication id.",
    R.ZEB_NO_MEMORY: "Insufficient resources available, possibly out of memory.",
    R.ZEB_RESOURCE_BUSY: "Resources are not available, possibly busy with other tasks.",
    R.ZEB_FILE_NOT_FOUND: "File not found.\n",
    R.ZEB_FILE_READ_ERROR: "Failure occurred while reading the file.",
    R.ZEB_FILE_CLOSE_ERROR: "Failure occurred while closing the file.",
    R.ZEB_INVALID_XML: "Invalid xml format.",
    R.ZEB_BUFFER_TOO_SMALL: "Insufficient buffer size.",
    R.ZEB_INVALID_TEMPLATE_FIELD: "Invalid template field.",
    R.ZEB_WRONG_DATA_TYPE: "Wrong data type.",
    R.ZEB_INVALID_DATE: "Invalid date.",
    R.ZEB_INVALID_LOCAL_LOCK_CRIT: "Invalid local request locking criteria format.",
    R.ZEB_INVALID_INDEX: "Invalid index value.",
    R.ZEB_INVALID_SERVER_DATA: "Invalid data is received from server.",
    R.ZEB_UNKNOWN_HOST: "Unknown host.",
    R.ZEB_SOCKET_ERROR: "Socket error.",
    R.ZEB_UNDEFINED_PROTOCOL: "Undefined protocol",
    R.ZEB_NO_SERVER: "Unable to contact the server. Probably server is not running.",
    R.ZEB_SEND_ERROR: "Failure occurred while sending data to server.",
    R.ZEB_READ_SIZE_ERROR: "Wrong read data size.",
    R.ZEB_SELECT_ERROR: "Select failed.",
    R.ZEB_STREAM_SEND_ERROR: "Failure occurred while sending data to server.",
    R.ZEB_INIT_FAILED: "Library initialization failed.",
    R.ZEB_CLEANUP_FAILED: "Library cleanup failed.",
    R.ZEB_INVALID_PARAMETER: "Invalid parameter(s).",
    R.ZEB_INVALID_ACTIVATION_START: "Invalid activation start date.",
    R.ZEB_INVALID_ACTIVATION_DURATION: "Invalid activation duration.",
    R.ZEB_INVALID_ACTIVATION_COUNT: "Invalid activation count.",
    R.ZEB_FAILED: "Failed.",
    R.ZEB_INTERNAL_ERROR: "Internal error.",
    R.ZEB_NOT_INITIALIZED: "Library is not initialized.",
    R.ZEB_SERVER_TIMEOUT: "Server has not responded for quite sometime. You may need to \n"
                          "adjust timeout value according to network speed.",
    R.ZEB_LANGUAGE_NOT_SUPPORTED: "Language specified is not supported",
}

_INVALID_ARGUMENT = frozenset({
    R.ZEB_INVALID_AUTH_ID, R.ZEB_INVALID_TEMPLATE_FIELD, R.ZEB_WRONG_DATA_TYPE,
    R.ZEB_INVALID_DATE, R.ZEB_INVALID_LOCAL_LOCK_CRIT, R.ZEB_INVALID_INDEX,
    R.ZEB_INVALID_PARAMETER, R.ZEB_INVALID_ACTIVATION_START,
    R.ZEB_INVALID_ACTIVATION_DURATION, R.ZEB_INVALID_ACTIVATION_COUNT,
    R.ZEB_LANGUAGE_NOT_SUPPORTED,
})
_CONNECTION = frozenset({
    R.ZEB_UNKNOWN_HOST, R.ZEB_SOCKET_ERROR, R.ZEB_UNDEFINED_PROTOCOL, R.ZEB_NO_SERVER,
    R.ZEB_SEND_ERROR, R.ZEB_READ_SIZE_ERROR, R.ZEB_SELECT_ERROR, R.ZEB_STREAM_SEND_ERROR,
})
# Failures that may pass: a lock or memory in short supply, a server that is
# down, slow or dropped the connection. A session never reconnects, so after
# a connection failure the retry needs a new session. ZEB_CLEANUP_FAILED is
# not among them: the session is closed by then.
_RETRYABLE = frozenset({
    R.ZEB_NO_MEMORY, R.ZEB_RESOURCE_BUSY, R.ZEB_SOCKET_ERROR, R.ZEB_NO_SERVER,
    R.ZEB_SEND_ERROR, R.ZEB_READ_SIZE_ERROR, R.ZEB_SELECT_ERROR, R.ZEB_STREAM_SEND_ERROR,
    R.ZEB_SERVER_TIMEOUT,
})


def is_library_code(code: int) -> bool:
    """Whether ``code`` is one of the library's own (0 and 10001 to 10035);
    every other code comes from the server."""
    return code in ResultCode._value2member_map_


def code_name(code: int) -> str:
    """Name of a result code; ``SERVER_ERROR`` for a code that the server sent."""
    return ResultCode(code).name if is_library_code(code) else "SERVER_ERROR"


def code_message(code: int) -> str:
    """The library's text of a result code ("Unknown error." for others)."""
    return _MESSAGES.get(code, "Unknown error.")


def is_retryable(code: int) -> bool:
    """Whether trying again can succeed (after a connection failure, on a
    new session)."""
    return code in _RETRYABLE


class Error(Exception):
    """A call failed with a result code.

    ``code`` is the result code, ``name`` its name (``SERVER_ERROR`` for a code
    that the server sent), ``message`` the session's last error text (the
    library's text of the code when no session holds one) and ``retryable``
    whether another try can help.
    """

    code: int
    name: str
    message: str
    retryable: bool

    def __init__(self, code: int, message: Optional[str] = None) -> None:
        self.code = code
        self.name = code_name(code)
        self.message = message if message else code_message(code)
        self.retryable = is_retryable(code)
        super().__init__(f"{self.name} ({code}): {self.message}")


class InvalidArgument(Error, ValueError):
    """An argument was refused: by the package before any call (a text that
    does not fit its field, a count out of range) or by the library."""


class ServerError(Error):
    """The server refused the request; ``code`` is the server's own code and
    ``message`` its text."""


class ConnectionFailed(Error, ConnectionError):
    """The server could not be reached, or the connection failed."""


class ServerTimeout(ConnectionFailed, TimeoutError):
    """The server did not answer within the configured time-out."""


class Busy(Error):
    """The session is in use by another thread, another session is open in
    this process, or the library's lock was not had in time."""


class LibraryError(OSError):
    """The shared library cannot be used: not found, lacks an export, or its
    records are laid out differently."""


class LayoutMismatch(LibraryError):
    """The records of the library and of this package differ."""


def error_for(code: int, message: Optional[str] = None) -> Error:
    """The exception of the family that ``code`` belongs to."""
    cls: type[Error]
    if not is_library_code(code):
        cls = ServerError
    elif code == R.ZEB_SERVER_TIMEOUT:
        cls = ServerTimeout
    elif code in _CONNECTION:
        cls = ConnectionFailed
    elif code in _INVALID_ARGUMENT:
        cls = InvalidArgument
    elif code == R.ZEB_RESOURCE_BUSY:
        cls = Busy
    else:
        cls = Error
    return cls(code, message)
