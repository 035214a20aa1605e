"""Sessions with the licence-generation server."""

from __future__ import annotations

import contextlib
import ctypes
import datetime
import os
import threading
from ctypes import byref, c_int32, sizeof
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Iterator, Optional, Sequence, Union

from . import _records as r
from ._attributes import Template
from ._errors import (Busy, Error, LibraryError, ResultCode, code_message, error_for,
                      is_library_code)
from ._library import library
from ._texts import UINT32_MAX, decode, encode, integer, refuse


@dataclass(frozen=True)
class Activation:
    """Activation terms of an authorization: start day (this year to 2037),
    duration and count (1 to 65535 each)."""

    start: datetime.date
    duration: int
    count: int


@dataclass(frozen=True)
class Lock:
    """A lock code and its lock criteria. ``code`` is a number, or a text of
    at most 20 bytes (spaces are dropped; a text beginning with ``*`` is sent
    as it is, any other with ``0x`` in front)."""

    criteria: int
    code: Union[int, str]


@dataclass(frozen=True)
class Licence:
    """A generated licence and the template it was generated from."""

    template: str
    text: str


@dataclass(frozen=True)
class LockSelector:
    """Lock selector of an authorization code: counts of server and client
    lock codes, their required, floating and minimum criteria, and the
    number of subnets."""

    server_locks: int
    server_required: int
    server_floating: int
    server_minimum: int
    client_locks: int
    client_required: int
    client_floating: int
    client_minimum: int
    subnets: int


@dataclass(frozen=True)
class AuthorizationPage:
    """Authorization codes of one answer and the server's total."""

    codes: list[str]
    total: int


@dataclass(frozen=True)
class LicenceCount:
    """Licences in total and in one template group."""

    total: int
    group: int


LockArgument = Union[Lock, tuple[int, Union[int, str]]]

SERVER_LIMIT = 64
LANG_LIMIT = 15
USER_LIMIT = 64
AUTHENTICATION_LIMIT = 64
PASSWORD_LIMIT = 128
GROUP_LIMIT = 51
COUNT_GROUP_LIMIT = 50
COMMENT_LIMIT = 64
CUSTOMER_LIMIT = 256
CODE_LIMIT = 512
LOCK_TEXT_LIMIT = 20
SITE_LIMIT = 16

# The library holds one session per process: an open discards the others.
_process_lock = threading.Lock()
_open_session: Optional["Session"] = None


def _customer(customer: Optional[str]) -> Optional[r.CustomerReference]:
    if customer is None:
        return None
    data = encode(customer, "customer", CUSTOMER_LIMIT)
    return r.CustomerReference(length=len(data), data=data)


def _ref(record: Optional[ctypes.Structure]) -> Any:
    return None if record is None else byref(record)


def _lock(item: Any, field: str) -> Lock:
    if isinstance(item, Lock):
        return item
    if isinstance(item, tuple) and len(item) == 2:
        return Lock(*item)
    raise refuse(f"{field} must be a Lock or a (criteria, code) pair, not {item!r}")


def _lock_info(server_locks: Sequence[LockArgument], client_locks: Sequence[LockArgument],
               sites: Sequence[str]) -> Union[r.LockInfo, r.LockInfoText]:
    if isinstance(sites, str):
        raise refuse("sites must be a list of texts, not one text")
    servers = [_lock(x, f"server_locks[{i}]") for i, x in enumerate(server_locks)]
    clients = [_lock(x, f"client_locks[{i}]") for i, x in enumerate(client_locks)]
    for field, items, limit in (("server_locks", servers, r.MAX_SERVER_LOCKS),
                                ("client_locks", clients, r.MAX_CLIENT_LOCKS),
                                ("sites", sites, r.MAX_SITE_LICENSES)):
        if len(items) > limit:
            raise refuse(f"{field} holds at most {limit} entries, not {len(items)}")
    text = any(isinstance(lock.code, str) for lock in servers + clients)
    info: Union[r.LockInfo, r.LockInfoText] = r.LockInfoText() if text else r.LockInfo()
    info.size = sizeof(info)
    for field, locks, slots in (("server_locks", servers, info.serverLocks),
                                ("client_locks", clients, info.clientLocks)):
        for i, lock in enumerate(locks):
            name = f"{field}[{i}]"
            criteria = integer(lock.criteria, name + ".criteria", 0, UINT32_MAX)
            slots[i].lockCriteria = c_int32(criteria).value
            if isinstance(lock.code, str):
                slots[i].lockCode = encode(lock.code, name + ".code", LOCK_TEXT_LIMIT, minimum=1)
                continue
            code = integer(lock.code, name + ".code", 0, UINT32_MAX)
            slots[i].lockCode = f"{code:x}".encode() if text else code
    info.serverLockCount, info.clientLockCount = len(servers), len(clients)
    for i, site in enumerate(sites):
        info.siteLicenses[i].value = encode(site, f"sites[{i}]", SITE_LIMIT)
    info.siteLicenseCount = len(sites)
    return info


def _unsigned(value: int) -> int:
    return value & UINT32_MAX


class Session:
    """An authenticated session with the server.

    ``with Session("licence.example", "alice", "s3cret!") as s: ...`` opens
    it and closes it at the end. Texts go to the library as UTF-8; one that
    does not fit its field raises InvalidArgument before any call.

    The library holds one session per process: opening a second while one is
    open raises Busy. A session is used from one thread at a time; a call
    made while another thread's call on the same session runs raises Busy
    rather than waiting. Settings (port, time-out, trace) come from
    zebconfig.xml in the current directory at the time of the open.
    """

    def __init__(self, server: str, user: str, password: str, *, lang: str = "en-US",
                 authentication: str = "basic") -> None:
        global _open_session
        host = encode(server, "server", SERVER_LIMIT, minimum=1)
        user_id = encode(user, "user", USER_LIMIT)
        secret = encode(password, "password", PASSWORD_LIMIT)
        language = encode(lang, "lang", LANG_LIMIT)
        authn = encode(authentication, "authentication", AUTHENTICATION_LIMIT)
        self._server = server
        self._guard = threading.Lock()
        self._handle: Optional[int] = None
        lib = library()
        if os.environ.get("ZEB_CODEPAGE", "").upper() == "WINDOWS-1252":
            raise LibraryError("ZEB_CODEPAGE=WINDOWS-1252 makes the library read texts as "
                               "Windows-1252, but this package passes UTF-8")
        with _process_lock:
            if _open_session is not None:
                raise Busy(ResultCode.ZEB_RESOURCE_BUSY,
                           "another session is open in this process; the library holds one "
                           "session per process, so close that one first")
            credentials = r.UserCredentials(size=sizeof(r.UserCredentials), authnType=authn,
                                            userId=user_id, password=secret)
            handle = c_int32(0)
            try:
                rc = lib.KVDOzebOpenSession(host, len(host), byref(credentials), language,
                                            len(language), byref(handle), 0)
            finally:
                ctypes.memset(byref(credentials), 0, sizeof(credentials))
            if rc != 0:
                # No session holds a text for a failed open.
                message = (code_message(rc) if is_library_code(rc)
                           else f"the server refused the session with its code {rc}")
                raise error_for(rc, message)
            self._handle = handle.value
            _open_session = self

    @property
    def server(self) -> str:
        """The server's name as given to the open."""
        return self._server

    @property
    def closed(self) -> bool:
        """Whether the session is closed."""
        return self._handle is None

    def __enter__(self) -> "Session":
        if self._handle is None:
            raise Error(ResultCode.ZEB_INVALID_HANDLE, "the session is closed")
        return self

    def __exit__(self, kind: Optional[type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        try:
            self.close()
        except Error:
            if kind is None:
                raise  # never hides the exception that ended the block

    def close(self) -> None:
        """Tells the server and closes the session; nothing happens when it
        is closed already."""
        global _open_session
        with self._use(closing=True) as (lib, handle):
            if handle is None:
                return
            rc = lib.KVDOzebCloseSession(handle)
            if rc not in (ResultCode.ZEB_RESOURCE_BUSY, ResultCode.ZEB_NO_MEMORY):
                # Closed, or unknown to the library: the session is gone.
                self._handle = None
                with _process_lock:
                    if _open_session is self:
                        _open_session = None
            if rc != 0:
                raise error_for(rc)

    def authorize(self, group: str, templates: Sequence[Template], activation: Activation, *,
                  comment: str = "", customer: Optional[str] = None,
                  protection_type: int = 0) -> str:
        """Asks for an authorization code for a group of up to 40 templates
        under the activation terms; returns the code."""
        name = encode(group, "group", GROUP_LIMIT)
        if len(templates) > r.MAX_TEMPLATES:
            raise refuse(f"a group holds at most {r.MAX_TEMPLATES} templates, "
                         f"not {len(templates)}")
        record = r.TemplateGroup(size=sizeof(r.TemplateGroup), groupName=name,
                                 templateCount=len(templates))
        for i, template in enumerate(templates):
            if not isinstance(template, Template):
                raise refuse(f"templates[{i}] must be a Template, not {type(template).__name__}")
            record.templates[i] = template._record
        if not isinstance(activation, Activation) or not isinstance(activation.start,
                                                                    datetime.date):
            raise refuse("activation must be an Activation with a datetime.date start")
        terms = r.ActivationInfo(size=sizeof(r.ActivationInfo), startDay=activation.start.day,
                                 startMonth=activation.start.month,
                                 startYear=activation.start.year,
                                 duration=integer(activation.duration, "activation.duration"),
                                 count=integer(activation.count, "activation.count"))
        note = encode(comment, "comment", COMMENT_LIMIT)
        reference = _customer(customer)
        protection = integer(protection_type, "protection_type")
        code = ctypes.create_string_buffer(CODE_LIMIT)
        length = c_int32(CODE_LIMIT)
        with self._use() as (lib, handle):
            self._check(lib, handle, lib.KVDOzebRequestAuthorization(
                handle, 0, byref(record), sizeof(record), byref(terms), sizeof(terms),
                protection, note, len(note), code, byref(length), _ref(reference)))
        return decode(code.value)

    def authorizations(self, customer: str, *, start: int = 0,
                       count: int = r.MAX_AUTH_CODES) -> AuthorizationPage:
        """Lists up to ``count`` (at most 20) authorization codes of a
        customer reference from index ``start``, with the server's total."""
        reference = encode(customer, "customer", CUSTOMER_LIMIT, minimum=1)
        wanted = c_int32(integer(count, "count", 0, r.MAX_AUTH_CODES))
        index = integer(start, "start")
        page = r.AuthorizationList()
        with self._use() as (lib, handle):
            self._check(lib, handle, lib.KVDOzebGetAuthorizationList(
                handle, reference, len(reference), byref(page), index, byref(wanted), 0))
        taken = max(0, min(page.codeCount, r.MAX_AUTH_CODES))
        return AuthorizationPage([decode(page.codes[i].value) for i in range(taken)],
                                 wanted.value)

    def generate(self, code: str, *, server_locks: Sequence[LockArgument] = (),
                 client_locks: Sequence[LockArgument] = (), sites: Sequence[str] = (),
                 comment: str = "", customer: Optional[str] = None) -> list[Licence]:
        """Generates the licences of an authorization code, locked to up to
        11 server and 7 client lock codes, with up to 7 site licence entries
        of at most 16 bytes."""
        auth = encode(code, "authorization code", CODE_LIMIT, minimum=1)
        info = _lock_info(server_locks, client_locks, sites)
        note = encode(comment, "comment", COMMENT_LIMIT)
        reference = _customer(customer)
        licences = (r.GeneratedLicense * r.MAX_LICENSES)()
        count = c_int32(r.MAX_LICENSES)
        with self._use() as (lib, handle):
            self._check(lib, handle, lib.KVDOzebRequestLicenseGeneration(
                handle, auth, len(auth), 0, byref(info), sizeof(info), note, len(note),
                licences, byref(count), _ref(reference)))
        return [Licence(decode(item.templateName), decode(item.license))
                for item in licences[:max(0, min(count.value, r.MAX_LICENSES))]]

    def lock_selector(self, code: str) -> LockSelector:
        """The lock selector of an authorization code."""
        auth = encode(code, "authorization code", CODE_LIMIT, minimum=1)
        info = r.LockSelectorInfo(size=sizeof(r.LockSelectorInfo))
        size = c_int32(sizeof(info))
        with self._use() as (lib, handle):
            self._check(lib, handle, lib.KVDOzebRequestLockSelector(
                handle, auth, len(auth), 0, byref(info), byref(size), 0))
        return LockSelector(info.NumSrvLocks, _unsigned(info.srvReqd), _unsigned(info.srvFloat),
                            _unsigned(info.srvMin), info.NumClLocks, _unsigned(info.clReqd),
                            _unsigned(info.clFloat), _unsigned(info.clMin), info.NumSubnets)

    def license_count(self, group: str) -> LicenceCount:
        """Licences in total and in a template group."""
        name = encode(group, "group", COUNT_GROUP_LIMIT, minimum=1)
        total, in_group = c_int32(0), c_int32(0)
        with self._use() as (lib, handle):
            self._check(lib, handle, lib.KVDOzebGetLicenseCount(
                handle, name, len(name), byref(total), byref(in_group), 0))
        return LicenceCount(total.value, in_group.value)

    def activation_count(self, code: str) -> int:
        """How many activations an authorization code has had."""
        auth = encode(code, "authorization code", CODE_LIMIT, minimum=1)
        count = c_int32(0)
        with self._use() as (lib, handle):
            self._check(lib, handle, lib.KVDOzebRequestActivationCount(
                handle, auth, len(auth), byref(count), 0))
        return count.value

    def last_error_message(self) -> str:
        """The session's last error text (empty while nothing has failed)."""
        with self._use() as (lib, handle):
            buffer = ctypes.create_string_buffer(512)
            self._check(lib, handle, lib.KVDOzebGetLastErrorMessage(handle, buffer, 512, 0))
            return decode(buffer.value)

    @contextlib.contextmanager
    def _use(self, closing: bool = False) -> Iterator[tuple[Any, Any]]:
        """The library and the handle, for this thread alone."""
        if not self._guard.acquire(blocking=False):
            raise Busy(ResultCode.ZEB_RESOURCE_BUSY,
                       "the session is in use by another thread; use a session from one "
                       "thread at a time")
        try:
            if self._handle is None and not closing:
                raise Error(ResultCode.ZEB_INVALID_HANDLE, "the session is closed")
            yield library(), self._handle
        finally:
            self._guard.release()

    @staticmethod
    def _check(lib: Any, handle: int, rc: int) -> None:
        if rc == 0:
            return
        buffer = ctypes.create_string_buffer(512)
        text = (decode(buffer.value)
                if lib.KVDOzebGetLastErrorMessage(handle, buffer, 512, 0) == 0 else None)
        raise error_for(rc, text)

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else "open"
        return f"<dwipapi32w.Session {self._server!r} {state}>"
