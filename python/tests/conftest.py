"""Shared by the tests: Debian's libargon2 as the oracle, stamps made with it, the command,
and a redis-server of the tests' own on a private Unix socket."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable, Iterable, Iterator, Optional, TypeVar, cast

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]


def _load_argon2() -> ctypes.CDLL:
    name = ctypes.util.find_library("argon2") or "libargon2.so.1"
    library = ctypes.CDLL(name)
    library.argon2id_hash_raw.argtypes = [
        ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
        ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
        ctypes.c_void_p, ctypes.c_size_t,
    ]
    library.argon2id_hash_raw.restype = ctypes.c_int
    return library


ARGON2 = _load_argon2()


def digest(nonce: bytes, clock: int, resource: bytes) -> bytes:
    """The stamp digest by libargon2: Argon2id t=1, m=64 MiB, p=4 of the nonce, salted with the
    clock (8 bytes, little-endian, two's complement) and the resource."""
    salt = clock.to_bytes(8, "little", signed=True) + resource
    out = ctypes.create_string_buffer(32)
    status = ARGON2.argon2id_hash_raw(1, 65536, 4, nonce, len(nonce), salt, len(salt), out, 32)
    assert status == 0, f"argon2id_hash_raw: {status}"
    return out.raw


def forge(resource: bytes, clock: Optional[int] = None) -> str:
    """A genuine difficulty-0 stamp made by libargon2, with any clock reading."""
    clock = int(time.time()) if clock is None else clock
    nonce = os.urandom(16)
    return f"0:{clock}:{nonce.hex()}:{digest(nonce, clock, resource).hex()}"


def junk(clock: Optional[int] = None) -> str:
    """Well formed at difficulty 0 and fresh, so that it costs a check one derivation, and never
    accepted (so never spent): a random digest."""
    clock = int(time.time()) if clock is None else clock
    return f"0:{clock}:{os.urandom(16).hex()}:{os.urandom(32).hex()}"


Item = TypeVar("Item")


def in_threads(items: Iterable[Item], threads: int, one: Callable[[Item], None]) -> float:
    """Calls ``one(item)`` for every item, from ``threads`` threads each taking the next in turn;
    returns the seconds they took."""
    pending = iter(items)
    lock = threading.Lock()
    done = object()

    def work() -> None:
        while True:
            with lock:
                item = next(pending, done)
            if item is done:
                return
            one(cast(Item, item))

    workers = [threading.Thread(target=work) for _ in range(threads)]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start


@pytest.fixture(scope="session")
def command() -> Path:
    """The stamp command from the repository's build (STAMP_COMMAND overrides)."""
    path = Path(os.environ.get("STAMP_COMMAND") or REPOSITORY / "build" / "stamp")
    if not os.access(path, os.X_OK):
        pytest.skip(f"no stamp command at {path} (build the repository, or set STAMP_COMMAND)")
    return path


class Redis:
    """A redis-server of our own on a Unix socket in a temporary directory: with its data kept
    across a restart (an append-only file there), as a Redis for spent stamps should be run, or
    without (a restart loses the data)."""

    def __init__(self, directory: Path) -> None:
        self.directory = directory
        self.socket = directory / "redis.sock"
        self.url = f"unix:{self.socket}"
        self._process: Optional[subprocess.Popen[bytes]] = None

    def start(self, persistent: bool = True) -> None:
        server = shutil.which("redis-server")
        if server is None:
            pytest.skip("redis-server is not installed (scripts/install-deps python)")
        self._process = subprocess.Popen(
            [server, "--port", "0", "--unixsocket", str(self.socket), "--dir", str(self.directory),
             "--save", "", "--appendonly", "yes" if persistent else "no",
             "--maxmemory-policy", "noeviction"],
            stdout=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.socket(socket.AF_UNIX) as probe:
                    probe.connect(str(self.socket))
                    probe.sendall(b"PING\r\n")
                    if probe.recv(16).startswith(b"+PONG"):
                        return
            except OSError:
                pass
            assert self._process.poll() is None, "redis-server exited"
            time.sleep(0.02)
        raise AssertionError("redis-server did not answer within 10 s")

    def establish(self) -> None:
        """As a farm's Redis that stores have used before: the loss marker is there (a store that
        finds none takes that for a loss at that moment, refusing stamps minted before it)."""
        with socket.socket(socket.AF_UNIX) as client:
            client.connect(str(self.socket))
            client.sendall(b'SET stamp:marker "established 0"\r\n')
            assert client.recv(16).startswith(b"+OK")

    def stop(self) -> None:
        if self._process is not None:
            self._process.terminate()
            self._process.wait(10)
            self._process = None


@pytest.fixture
def redis(tmp_path: Path) -> Iterator[Redis]:
    server = Redis(tmp_path)
    server.start()
    server.establish()
    yield server
    server.stop()
