"""The package against the real zebserver on an ephemeral loopback port."""

from __future__ import annotations

import datetime
import itertools
import socket
import subprocess
import threading
from pathlib import Path
from typing import Any, Iterator

import pytest

import dwipapi32w as zeb
from dwipapi32w import ResultCode as R
import server as zs

TODAY = datetime.date.today()
TERMS = zeb.Activation(TODAY, duration=30, count=5)
_names = itertools.count()


def unique(prefix: str) -> str:
    return f"{prefix}{next(_names)}"


@pytest.fixture(scope="module")
def server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[zs.Server]:
    running = zs.start(tmp_path_factory.mktemp("server"))
    yield running
    running.stop()


@pytest.fixture
def client(server: zs.Server, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """The test runs in a folder whose zebconfig.xml names the server."""
    folder = zs.client_folder(tmp_path / "client", server.port)
    monkeypatch.chdir(folder)
    return folder


@pytest.fixture
def session(client: Path) -> Iterator[zeb.Session]:
    with zeb.Session("127.0.0.1", zs.USER, zs.PASSWORD) as opened:
        yield opened


def server_locked(name: str, **attributes: Any) -> zeb.Template:
    return zeb.Template(name, LockMode=1, **attributes)


def test_open_and_close(client: Path) -> None:
    with zeb.Session("127.0.0.1", zs.USER, zs.PASSWORD, lang="en-US") as s:
        assert not s.closed
        assert s.last_error_message() == ""
        # The library holds one session per process; a second open would
        # discard this one.
        with pytest.raises(zeb.Busy, match="another session is open in this process"):
            zeb.Session("127.0.0.1", zs.USER, zs.PASSWORD)
        assert s.license_count("nothing-here").group == 0
    assert s.closed
    s.close()  # closing again does nothing
    with zeb.Session("localhost", zs.USER, zs.PASSWORD, lang="") as again:
        assert again.license_count("nothing-here").group == 0


def test_every_method_on_its_main_path(session: zeb.Session) -> None:
    group, customer = unique("Main"), unique("customer-")
    template = server_locked("Pro", NumOfKeys=5, VendorInfo="vendor data",
                             SecretInfo=["alpha", "beta"], EndDate=datetime.date(2037, 12, 31),
                             LocalReqLockCrit=zeb.LockCriteria(0x3, 0x4, 1))
    code = session.authorize(group, [template], TERMS, comment="order 4711", customer=customer,
                             protection_type=1)
    assert code and code == code.strip()

    selector = session.lock_selector(code)
    assert (selector.server_locks, selector.server_required, selector.server_floating,
            selector.server_minimum, selector.client_locks) == (1, 0x3, 0x4, 1, 0)

    licences = session.generate(code, server_locks=[zeb.Lock(0x7, 0x1F)], sites=["10.0.0.0"],
                                comment="first machine", customer=customer)
    assert [licence.template for licence in licences] == ["Pro"]
    assert licences[0].text

    assert session.activation_count(code) == 1
    counts = session.license_count(group)
    assert counts.group == 1 and counts.total >= 1
    assert session.authorizations(customer) == zeb.AuthorizationPage([code], 1)
    assert session.last_error_message() == ""


def test_client_locked_templates_take_client_lock_codes(session: zeb.Session) -> None:
    template = zeb.Template("Client", LockMode=3, NumOfNLClients=2, NumOfSubnet=1)
    code = session.authorize(unique("Client"), [template], TERMS)
    selector = session.lock_selector(code)
    assert (selector.server_locks, selector.client_locks, selector.client_required,
            selector.subnets) == (1, 2, 0x1, 1)
    with pytest.raises(zeb.ServerError):
        session.generate(code, server_locks=[(1, 1)], client_locks=[(1, "*X1")],
                         sites=["10.0.0.0"])
    licences = session.generate(code, server_locks=[(1, 1)],
                                client_locks=[(1, "*X1"), (0x3, 0xFFFFFFFF)],
                                sites=["10.0.0.0"])
    assert [licence.template for licence in licences] == ["Client"]


def test_the_licence_carries_the_templates_dates(server: zs.Server,
                                                 session: zeb.Session) -> None:
    template = server_locked("Dated", StartDate=datetime.date(2026, 1, 2),
                             EndDate=datetime.date(2031, 12, 6))
    code = session.authorize(unique("Dated"), [template], TERMS)
    licence, = session.generate(code, server_locks=[zeb.Lock(1, 1)])
    shown = subprocess.run([str(zs.zebserver()), "verify", licence.text, "--db",
                            str(server.folder / "zeb.db")], capture_output=True, text=True,
                           timeout=30)
    assert shown.returncode == 0, shown.stderr
    assert "valid licence" in shown.stdout
    assert f"code: {code}" in shown.stdout and "template: 1 Dated" in shown.stdout
    assert "valid from: 2026-01-02" in shown.stdout and "valid to: 2031-12-06" in shown.stdout


def test_a_group_of_forty_templates_gives_forty_licences(session: zeb.Session) -> None:
    group = unique("Forty")
    templates = [server_locked(f"T{i:02}", NumOfKeys=i + 1, Capacity=i,
                               SecretInfo=[f"s{i}"]) for i in range(40)]
    code = session.authorize(group, templates, TERMS)
    licences = session.generate(code, server_locks=[zeb.Lock(0x1, 0xABCDEF)])
    assert [licence.template for licence in licences] == [f"T{i:02}" for i in range(40)]
    assert len({licence.text for licence in licences}) == 40
    assert session.license_count(group).group == 40
    with pytest.raises(zeb.InvalidArgument, match="at most 40 templates, not 41"):
        session.authorize(group, templates + [templates[0]], TERMS)


def test_twenty_codes_in_a_list(session: zeb.Session) -> None:
    customer = unique("list-")
    codes = [session.authorize(unique("L"), [server_locked("L")], TERMS, customer=customer)
             for _ in range(21)]
    first = session.authorizations(customer)
    assert len(first.codes) == 20 and first.total == 21
    rest = session.authorizations(customer, start=20)
    assert len(rest.codes) == 1
    assert sorted(first.codes + rest.codes) == sorted(codes)
    assert session.authorizations(customer, count=0) == zeb.AuthorizationPage([], 21)
    with pytest.raises(zeb.InvalidArgument, match="count is 21"):
        session.authorizations(customer, count=21)


def test_texts_in_utf8_arrive_whole(session: zeb.Session) -> None:
    group = "Grüppe-" + unique("é") + "ß" * 10
    template = server_locked("Größe-" + "é" * 20, VendorInfo="Ünïcödé " * 20)
    code = session.authorize(group, [template], TERMS, comment="é" * 32,
                             customer="Kunde Müller")
    licences = session.generate(code, server_locks=[zeb.Lock(0x1, "ABCD EF")],
                                comment="ü" * 32)
    assert [licence.template for licence in licences] == [template.name]
    assert session.license_count(group).group == 1
    assert session.authorizations("Kunde Müller").codes[-1:] == [code]


# Every text that does not fit its field: refused before the library is
# called, so the session's last error text stays empty.
def _long(kind: str) -> Any:
    return {
        "comment": lambda s: s.authorize("G", [], TERMS, comment="c" * 65),
        "comment-utf8": lambda s: s.authorize("G", [], TERMS, comment="é" * 33),
        "group": lambda s: s.authorize("g" * 52, [], TERMS),
        "customer": lambda s: s.authorize("G", [], TERMS, customer="c" * 257),
        "list-customer": lambda s: s.authorizations("c" * 257),
        "empty-list-customer": lambda s: s.authorizations(""),
        "code": lambda s: s.generate("x" * 513),
        "site": lambda s: s.generate("x", sites=["s" * 17]),
        "lock-text": lambda s: s.generate("x", server_locks=[zeb.Lock(1, "A" * 21)]),
        "lock-number": lambda s: s.generate("x", server_locks=[zeb.Lock(1, 2 ** 32)]),
        "server-locks": lambda s: s.generate("x", server_locks=[zeb.Lock(1, 1)] * 12),
        "client-locks": lambda s: s.generate("x", client_locks=[zeb.Lock(1, 1)] * 8),
        "count-group": lambda s: s.license_count("g" * 51),
        "selector-code": lambda s: s.lock_selector("x" * 513),
        "activation-code": lambda s: s.activation_count(""),
    }[kind]


@pytest.mark.parametrize("kind", ["comment", "comment-utf8", "group", "customer",
                                  "list-customer", "empty-list-customer", "code", "site",
                                  "lock-text", "lock-number", "server-locks", "client-locks",
                                  "count-group", "selector-code", "activation-code"])
def test_a_text_too_long_for_its_field_is_refused_before_any_call(
        session: zeb.Session, kind: str) -> None:
    with pytest.raises(zeb.InvalidArgument) as caught:
        _long(kind)(session)
    assert caught.value.code == R.ZEB_INVALID_PARAMETER
    assert session.last_error_message() == ""


def test_the_longest_texts_that_fit_are_sent(session: zeb.Session) -> None:
    group = unique("G") + "g" * 40
    code = session.authorize(group[:51], [server_locked("n" * 50)], TERMS, comment="c" * 64,
                             customer=unique("c") + "c" * 250)
    assert session.generate(code, server_locks=[zeb.Lock(1, "A" * 20)],
                            sites=["s" * 16] * 7)[0].template == "n" * 50


@pytest.mark.parametrize("call, code, text", [
    (lambda s: s.authorize("G", [], zeb.Activation(datetime.date(2038, 1, 1), 1, 1)),
     R.ZEB_INVALID_ACTIVATION_START, "Invalid activation start date."),
    (lambda s: s.authorize("G", [], zeb.Activation(TODAY, 0, 1)),
     R.ZEB_INVALID_ACTIVATION_DURATION, "Invalid activation duration."),
    (lambda s: s.authorize("G", [], zeb.Activation(TODAY, 1, 65536)),
     R.ZEB_INVALID_ACTIVATION_COUNT, "Invalid activation count."),
])
def test_arguments_the_library_refuses(session: zeb.Session, call: Any, code: int,
                                       text: str) -> None:
    with pytest.raises(zeb.InvalidArgument) as caught:
        call(session)
    assert (caught.value.code, caught.value.message) == (code, text)
    assert session.last_error_message() == text


def test_a_server_refusal_carries_the_servers_code_and_text(session: zeb.Session) -> None:
    with pytest.raises(zeb.ServerError) as caught:
        session.generate("NO-SUCH-CODE", server_locks=[zeb.Lock(1, 1)])
    refusal = caught.value
    assert refusal.name == "SERVER_ERROR" and not zeb._errors.is_library_code(refusal.code)
    assert refusal.message and refusal.message == session.last_error_message()
    assert not refusal.retryable
    # The session goes on.
    assert session.license_count("nothing-here").group == 0


def test_lock_codes_that_miss_the_selector_are_refused_by_the_server(
        session: zeb.Session) -> None:
    code = session.authorize(unique("Miss"), [server_locked("P", NumOfSrv=2)], TERMS)
    with pytest.raises(zeb.ServerError):
        session.generate(code, server_locks=[zeb.Lock(1, 1)])
    assert len(session.generate(code, server_locks=[zeb.Lock(1, 1), zeb.Lock(1, 2)])) == 1


def test_a_wrong_password_is_refused_at_the_open(client: Path) -> None:
    with pytest.raises(zeb.ServerError) as caught:
        zeb.Session("127.0.0.1", zs.USER, "not the password")
    assert f"code {caught.value.code}" in caught.value.message
    with zeb.Session("127.0.0.1", zs.USER, zs.PASSWORD):
        pass


def test_no_server_on_the_port(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    monkeypatch.chdir(zs.client_folder(tmp_path, port))
    with pytest.raises(zeb.ConnectionFailed) as caught:
        zeb.Session("127.0.0.1", zs.USER, zs.PASSWORD)
    assert caught.value.code == R.ZEB_NO_SERVER and caught.value.retryable
    assert caught.value.message == zeb.code_message(R.ZEB_NO_SERVER)


def test_unknown_host(client: Path) -> None:
    with pytest.raises(zeb.ConnectionFailed) as caught:
        zeb.Session("no-such-host.invalid", zs.USER, zs.PASSWORD)
    assert caught.value.code == R.ZEB_UNKNOWN_HOST and not caught.value.retryable


def test_a_server_that_goes_away_fails_the_next_call(tmp_path: Path,
                                                     monkeypatch: pytest.MonkeyPatch) -> None:
    own = zs.start(tmp_path / "server")
    try:
        monkeypatch.chdir(zs.client_folder(tmp_path / "client", own.port))
        with zeb.Session("127.0.0.1", zs.USER, zs.PASSWORD) as s:
            own.stop()
            with pytest.raises(zeb.ConnectionFailed) as caught:
                s.license_count("G")
            assert caught.value.retryable
            assert caught.value.message == s.last_error_message() != ""
    finally:
        own.stop()


def test_a_server_that_does_not_answer_times_out(tmp_path: Path,
                                                 monkeypatch: pytest.MonkeyPatch) -> None:
    own = zs.start(tmp_path / "server")
    try:
        # A time-out of 0 minutes makes every wait a poll.
        monkeypatch.chdir(zs.client_folder(tmp_path / "client", own.port, timeout_minutes=0))
        own.pause()
        with pytest.raises(zeb.ServerTimeout) as caught:
            zeb.Session("127.0.0.1", zs.USER, zs.PASSWORD)
        assert isinstance(caught.value, TimeoutError) and caught.value.retryable
        assert caught.value.code == R.ZEB_SERVER_TIMEOUT
        assert caught.value.message == zeb.code_message(R.ZEB_SERVER_TIMEOUT)
    finally:
        own.stop()


# A server that answers the activation count (OpCode 12) wrongly: each
# fault is raised as its family, with the session's text for it.
@pytest.mark.parametrize("fault, family, code", [
    ("close:12", zeb.ConnectionFailed, R.ZEB_NO_SERVER),
    ("bad-digest:12", zeb.Error, R.ZEB_FAILED),
    ("wrong-seq:12", zeb.Error, R.ZEB_INVALID_SERVER_DATA),
    ("old-version:12", zeb.Error, R.ZEB_VERSION_MISMATCH),
])
def test_a_broken_answer_raises_its_family(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                           fault: str, family: type, code: int) -> None:
    own = zs.start(tmp_path / "server", options=["--fault", fault])
    try:
        monkeypatch.chdir(zs.client_folder(tmp_path / "client", own.port))
        with zeb.Session("127.0.0.1", zs.USER, zs.PASSWORD) as s:
            assert s.license_count("G").group == 0
            with pytest.raises(zeb.Error) as caught:
                s.activation_count("ANY-CODE")
            assert type(caught.value) is family
            assert (caught.value.code, caught.value.retryable) == (code, family is not zeb.Error)
            assert caught.value.message == s.last_error_message() == zeb.code_message(code)
    finally:
        own.stop()


def test_two_threads_on_one_session_never_mix_their_answers(session: zeb.Session) -> None:
    group = unique("Threads")
    session.authorize(group, [server_locked("T")], TERMS)
    outcomes: list[Any] = []

    def work() -> None:
        for _ in range(25):
            try:
                outcomes.append(session.license_count(group).group)
            except zeb.Busy:
                outcomes.append("busy")

    threads = [threading.Thread(target=work) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    # No licence was generated in the group: every answer is 0.
    assert len(outcomes) == 50 and set(outcomes) <= {0, "busy"} and 0 in outcomes
    assert session.license_count(group).group == 0
    assert session.last_error_message() == ""


def test_the_readme_example_runs(client: Path, capsys: pytest.CaptureFixture[str]) -> None:
    from conftest import REPOSITORY
    readme = (REPOSITORY / "README.md").read_text()
    section = readme[readme.index("## Python"):]
    lines = section[section.index("    import datetime"):].splitlines()
    block = "\n".join(line[4:] for line in itertools.takewhile(
        lambda line: line.startswith("    ") or not line, lines))
    assert '"licence.example", "alice", "s3cret!"' in block
    exec(block.replace('"licence.example", "alice", "s3cret!"',
                       f'"127.0.0.1", {zs.USER!r}, {zs.PASSWORD!r}'), {})
    shown = capsys.readouterr().out.splitlines()
    assert shown[0].startswith("LockSelector(server_locks=1, server_required=3")
    assert shown[1].startswith("Pro ") and len(shown[1]) > len("Pro ")
    assert shown[2].startswith("1 LicenceCount(total=") and shown[2].endswith(", group=1)")
    assert shown[3].startswith("AuthorizationPage(codes=['") and shown[3].endswith("total=1)")
    assert len(shown) == 4
