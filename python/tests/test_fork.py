"""A Verifier made before fork(), as pre-fork servers make it: a real fork, and Debian's gunicorn
with --preload and 4 workers in front of a real redis-server."""

from __future__ import annotations

import asyncio
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional
from urllib.parse import urlencode

import pytest

import stamp
from conftest import Redis, forge

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def in_child(work: Callable[[], Dict[str, Any]], timeout: float = 30) -> Dict[str, Any]:
    """Runs `work` in a forked child and returns what it returned (JSON through a pipe); fails
    when the child hangs past `timeout`."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            result = work()
        except BaseException as exc:  # noqa: B902 - anything, reported to the parent
            result = {"raised": f"{type(exc).__name__}: {exc}"}
        os.write(write, json.dumps(result).encode())
        os._exit(0)
    os.close(write)
    deadline = time.monotonic() + timeout
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise AssertionError("the forked child hung")
        time.sleep(0.01)
    with os.fdopen(read, "rb") as pipe:
        return dict(json.loads(pipe.read() or b'{"raised": "nothing said"}'))


def outcome(check: Callable[[], int]) -> str:
    try:
        check()
        return "accepted"
    except stamp.StampError as error:
        return error.code


def test_a_memory_store_refuses_in_a_forked_child_and_says_why() -> None:
    with stamp.Verifier(difficulty=0) as verifier:
        assert outcome(lambda: verifier.check(forge(b"r"), "r")) == "accepted"
        # The pool made in the parent, as a server that checked before forking has it.
        asyncio.run(verifier.check_async(forge(b"r"), "r"))

        def child() -> Dict[str, Any]:
            text = forge(b"r")
            fresh = stamp.Verifier(difficulty=0)
            return {
                "check": outcome(lambda: verifier.check(text, "r")),
                "async": outcome(lambda: asyncio.run(verifier.check_async(text, "r"))),
                "status": [verifier.status().ok, verifier.status().detail],
                "made_here": outcome(lambda: fresh.check(text, "r")),
            }

        said = in_child(child)
        assert said["check"] == said["async"] == "store_unavailable", said
        assert said["status"][0] is False and "forked" in said["status"][1], said
        assert said["made_here"] == "accepted", said
        assert outcome(lambda: verifier.check(forge(b"r"), "r")) == "accepted"  # the parent's


def test_a_redis_verifier_serves_a_forked_child_with_its_own_connections(redis: Redis) -> None:
    with stamp.Verifier(difficulty=0, redis=redis.url) as verifier:
        assert outcome(lambda: asyncio.run(verifier.check_async(forge(b"r"), "r"))) == "accepted"
        texts = [forge(b"r") for _ in range(3)]

        def child() -> Dict[str, Any]:
            return {"async": [outcome(lambda: asyncio.run(verifier.check_async(t, "r")))
                              for t in texts],
                    "ok": verifier.status().ok}

        said = in_child(child)
        assert said == {"async": ["accepted"] * 3, "ok": True}, said
        # Spent in Redis by the child, so refused here.
        assert [outcome(lambda: verifier.check(t, "r")) for t in texts] == ["replayed"] * 3


def test_check_async_on_an_idle_verifier_that_never_waits_is_not_busy() -> None:
    async def main() -> List[str]:
        with stamp.Verifier(difficulty=0, max_wait=0) as verifier:
            codes = []
            for _ in range(5):
                try:
                    await verifier.check_async(forge(b"r"), "r")
                    codes.append("accepted")
                except stamp.StampError as error:
                    codes.append(error.code)
            return codes

    assert asyncio.run(main()) == ["accepted"] * 5


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path: Path) -> None:
        super().__init__("localhost", timeout=30)
        self.path = path

    def connect(self) -> None:
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(30)
        self.sock.connect(str(self.path))


def post(path: Path, text: str) -> int:
    connection = UnixConnection(path)
    try:
        connection.request("POST", "/comment?thread=1", urlencode({"stamp": text}),
                           {"Content-Type": "application/x-www-form-urlencoded"})
        return connection.getresponse().status
    finally:
        connection.close()


@pytest.fixture
def gunicorn(tmp_path: Path) -> Iterator[Callable[[Optional[str]], Path]]:
    """Starts Debian's gunicorn with --preload and 4 workers on the Flask example, its
    Verifiers made in the master before the workers are forked."""
    command = shutil.which("gunicorn")
    if command is None:
        pytest.skip("gunicorn is not installed (scripts/install-deps python)")
    program: str = command
    started: List[subprocess.Popen[bytes]] = []

    def start(redis_url: Optional[str]) -> Path:
        sock = tmp_path / "gunicorn.sock"
        environment = dict(os.environ, DIFFICULTY="0", PYTHONPATH=os.pathsep.join(
            [str(EXAMPLES), *(p for p in sys.path if p)]))
        environment.pop("REDIS_URL", None)
        if redis_url:
            environment["REDIS_URL"] = redis_url
        # Debian's gunicorn runs on the system's Python; the package it imports is this one.
        server = subprocess.Popen(
            [sys.executable, program, "--preload", "-w", "4", "-b", f"unix:{sock}",
             "--chdir", str(EXAMPLES), "flask_app:from_environment()"],
            env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        started.append(server)
        deadline = time.monotonic() + 30
        while not sock.exists():
            assert server.poll() is None, server.stderr.read() if server.stderr else ""
            assert time.monotonic() < deadline, "gunicorn did not start"
            time.sleep(0.05)
        return sock

    yield start
    for server in started:
        server.send_signal(signal.SIGTERM)
        server.wait(30)


def test_gunicorn_preload_workers_accept_each_stamp_once(redis: Redis, gunicorn: Any) -> None:
    sock = gunicorn(redis.url)
    # Each stamp sent 8 times at once, on connections of their own, which the 4 workers share.
    counts = []
    for _ in range(24):
        text = forge(b"comment:1")
        answers: List[int] = []
        senders = [threading.Thread(target=lambda: answers.append(post(sock, text)))
                   for _ in range(8)]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        assert set(answers) <= {200, 403}, answers
        counts.append(answers.count(200))
    assert counts == [1] * 24, counts


def test_gunicorn_preload_workers_refuse_with_a_store_in_memory(gunicorn: Any) -> None:
    sock = gunicorn(None)
    assert {post(sock, forge(b"comment:1")) for _ in range(8)} == {503}
