"""The reference server zebserver, started for the tests on an ephemeral
loopback port in a folder of its own."""

from __future__ import annotations

import os
import re
import select
import signal
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Optional, Sequence

USER = "alice"
PASSWORD = "Str0ng pass wörd"
START_SECONDS = 20


def zebserver() -> Path:
    """The binary: ZEBSERVER, else the one of the build whose library the
    tests load."""
    named = os.environ.get("ZEBSERVER")
    if named:
        return Path(named)
    import dwipapi32w
    build = Path(os.environ.get("DWIPAPI32W_BUILD_DIR")
                 or Path(dwipapi32w.library()._name).resolve().parent)
    for candidate in (build / "server" / "zebserver", build / "zebserver"):
        if candidate.exists():
            return candidate
    raise FileNotFoundError(f"no zebserver in {build}; set ZEBSERVER")


@dataclass
class Server:
    folder: Path
    process: subprocess.Popen[str]
    port: int

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        if self.process.stdout:
            self.process.stdout.close()

    def pause(self) -> None:
        self.process.send_signal(signal.SIGSTOP)

    def log(self) -> str:
        return (self.folder / "server.log").read_text(errors="replace")


def add_user(binary: Path, database: Path, name: str, password: str) -> None:
    subprocess.run([str(binary), "user", "add", name, "--db", str(database)],
                   input=password + "\n", text=True, check=True, capture_output=True,
                   timeout=START_SECONDS)


def start(folder: Path, binary: Optional[Path] = None, options: Sequence[str] = ()) -> Server:
    binary = binary or zebserver()
    folder.mkdir(parents=True, exist_ok=True)
    database = folder / "zeb.db"
    add_user(binary, database, USER, PASSWORD)
    with open(folder / "server.log", "w") as log:
        process = subprocess.Popen([str(binary), "--listen", "127.0.0.1:0", "--threads", "2", "--db", str(database),
                                    *options],
                                   cwd=folder, stdout=subprocess.PIPE, stderr=log, text=True)
    assert process.stdout is not None
    ready, _, _ = select.select([process.stdout], [], [], START_SECONDS)
    line = process.stdout.readline() if ready else ""
    found = re.fullmatch(r"port (\d+)\n?", line)
    if not found:
        process.kill()
        process.wait(10)
        raise RuntimeError(f"zebserver did not start: {line!r}; "
                           f"{(folder / 'server.log').read_text(errors='replace')}")
    return Server(folder, process, int(found.group(1)))


def client_folder(folder: Path, port: int, timeout_minutes: int = 1) -> Path:
    """A folder whose zebconfig.xml points the library at the port."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "zebconfig.xml").write_text(
        f'<configuration version="1"><port>{port}</port>'
        f"<timeout>{timeout_minutes}</timeout></configuration>")
    return folder
