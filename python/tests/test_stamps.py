"""mint and verify against Debian's libargon2 and the command; every refusal; bad arguments."""

from __future__ import annotations

import math
import os
import subprocess
import sys
import threading
import time
from typing import Callable, Dict, List

import pytest

import stamp
from conftest import digest, forge, junk


def fields(text: str) -> tuple[int, int, bytes, bytes]:
    difficulty, clock, nonce, hexdigest = text.split(":")
    return int(difficulty), int(clock), bytes.fromhex(nonce), bytes.fromhex(hexdigest)


# A str resource is its UTF-8; bytes go in unchanged, NUL and non-UTF-8 included.
@pytest.mark.parametrize(
    "resource, raw",
    [("test", b"test"), ("grüße", "grüße".encode()), (b"", b""), (b"\x00\xff\xfe:x\n", b"\x00\xff\xfe:x\n")],
)
@pytest.mark.parametrize("difficulty", [0, 1])
def test_minted_stamps_are_argon2id_of_nonce_clock_and_resource(
    resource: str | bytes, raw: bytes, difficulty: int
) -> None:
    before = int(time.time())
    text = stamp.mint(resource, difficulty, threads=2)
    label, clock, nonce, tag = fields(text)
    assert label == difficulty and before <= clock <= time.time() + 1
    assert text.startswith(f"{difficulty}:{clock}:") and len(nonce) == 16
    assert digest(nonce, clock, raw) == tag
    assert tag.hex().startswith("0" * difficulty)
    assert stamp.verify(text, resource, difficulty) == clock
    assert stamp.verify(text.encode(), raw, 0) == clock


def test_stamps_of_the_command_are_accepted(command: object) -> None:
    lines = [subprocess.run([str(command)], check=True, capture_output=True, text=True).stdout
             for _ in range(2)]
    with stamp.Verifier(difficulty=2) as verifier:
        for line in lines:
            assert line.endswith("\n")
            clock = stamp.verify(line[:-1], "test", 2)
            assert verifier.check(line[:-1], "test") == clock
        with pytest.raises(stamp.Malformed):  # the line end is not part of the stamp
            stamp.verify(lines[0], "test", 2)


def minted(difficulty: int, unprefixed: bool = False) -> str:
    """A stamp for "r"; with `unprefixed`, one whose digest does not start with "0"."""
    while True:
        text = stamp.mint("r", difficulty, threads=2)
        if not unprefixed or not fields(text)[3].hex().startswith("0"):
            return text


def upper(text: str) -> str:
    head, tag = text.rsplit(":", 1)
    return f"{head}:{tag.upper()}" if tag.upper() != tag else f"{head}:{tag[:-1]}A"


def altered(text: str) -> str:
    """The stamp with its digest's last digit changed."""
    return text[:-1] + ("1" if text[-1] == "0" else "0")


# Every refusal a single stamp can meet: (code, class, the stamp, where it shows). `verify`
# shows only the first four; a Verifier (max_age 600, max_skew 60) all of them. Both require
# difficulty 1, but 0 for the stamps only a Verifier refuses (made by libargon2 at difficulty 0).
Make = Callable[[], str]
REFUSALS: List[tuple[str, type, Make, str]] = [
    ("malformed", stamp.Malformed, lambda: "", "both"),
    ("malformed", stamp.Malformed, lambda: "1:2:3:4", "both"),
    ("malformed", stamp.Malformed, lambda: minted(1) + " ", "both"),
    ("malformed", stamp.Malformed, lambda: upper(minted(1)), "both"),
    ("malformed", stamp.Malformed, lambda: "0" + minted(1), "both"),
    ("malformed", stamp.Malformed, lambda: "ü" + minted(1)[1:], "both"),
    ("malformed", stamp.Malformed, lambda: minted(1) + "0" * 200, "both"),
    ("below_required", stamp.BelowRequired, lambda: forge(b"r"), "both"),
    ("prefix_missing", stamp.PrefixMissing, lambda: "1" + minted(0, unprefixed=True)[1:], "both"),
    ("digest_mismatch", stamp.DigestMismatch, lambda: altered(minted(1)), "both"),
    ("digest_mismatch", stamp.DigestMismatch, lambda: stamp.mint("another", 1), "both"),
    ("stale", stamp.Stale, lambda: forge(b"r", int(time.time()) - 700), "verifier"),
    ("from_future", stamp.FromFuture, lambda: forge(b"r", int(time.time()) + 120), "verifier"),
]


@pytest.mark.parametrize("code, cls, make, where", REFUSALS)
def test_refusals_raise_their_class_with_the_code(code: str, cls: type, make: Make, where: str) -> None:
    text = make()
    caught: List[stamp.StampError] = []
    if where == "both":
        with pytest.raises(cls) as refused:
            stamp.verify(text, "r", 1)
        caught.append(refused.value)
    required = 1 if where == "both" else 0
    with stamp.Verifier(difficulty=required) as verifier, pytest.raises(cls) as refused:
        verifier.check(text, "r")
    caught.append(refused.value)
    for exc in caught:
        assert type(exc) is cls and isinstance(exc, stamp.StampError)
        assert exc.code == code and str(exc)


def test_a_verifier_accepts_a_stamp_once_and_stamps_of_any_age_inside_its_window() -> None:
    now = int(time.time())
    with stamp.Verifier(difficulty=0, max_age=600, max_skew=60) as verifier:
        for clock in (now - 590, now, now + 50):
            text = forge(b"r", clock)
            assert verifier.check(text, "r") == clock
            with pytest.raises(stamp.Replayed) as refused:
                verifier.check(text, "r")
            assert refused.value.code == "replayed"
            # The same work under another difficulty label is the same work.
            with pytest.raises((stamp.Replayed, stamp.PrefixMissing)):
                verifier.check("1" + text[1:], "r")


def test_busy_when_no_slot_comes_free_within_max_wait() -> None:
    outcomes: Dict[str, int] = {}
    lock = threading.Lock()
    with stamp.Verifier(difficulty=0, concurrency=1, max_wait=0) as verifier:
        start = threading.Barrier(8)

        def one() -> None:
            start.wait()
            try:
                verifier.check(junk(), "r")
            except stamp.StampError as exc:
                with lock:
                    outcomes[exc.code] = outcomes.get(exc.code, 0) + 1

        threads = [threading.Thread(target=one) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert outcomes.get("busy", 0) >= 1 and outcomes.get("digest_mismatch", 0) >= 1
    assert sum(outcomes.values()) == 8


def closed_verifier() -> stamp.Verifier:
    verifier = stamp.Verifier()
    verifier.close()
    return verifier


# Bad types raise TypeError, bad values ValueError, before anything is derived.
BAD_ARGUMENTS: List[tuple[type, Callable[[], object]]] = [
    (TypeError, lambda: stamp.mint(123, 1)),  # type: ignore[arg-type]
    (TypeError, lambda: stamp.mint(None, 1)),  # type: ignore[arg-type]
    (TypeError, lambda: stamp.mint("x", "1")),  # type: ignore[arg-type]
    (TypeError, lambda: stamp.mint("x", 1.0)),  # type: ignore[arg-type]
    (TypeError, lambda: stamp.mint("x", True)),
    (TypeError, lambda: stamp.mint("x", 1, timeout="1")),  # type: ignore[arg-type]
    (TypeError, lambda: stamp.mint("x", 1, on_progress=1)),  # type: ignore[arg-type]
    (TypeError, lambda: stamp.verify(["x"], "r", 1)),  # type: ignore[arg-type]
    (TypeError, lambda: stamp.verify("x", 1, 1)),  # type: ignore[arg-type]
    (TypeError, lambda: stamp.Verifier(redis=b"unix:/x")),  # type: ignore[arg-type]
    (TypeError, lambda: stamp.Verifier(max_age=1.5)),  # type: ignore[arg-type]
    (TypeError, lambda: stamp.Verifier().check(None, "r")),  # type: ignore[arg-type]
    (TypeError, lambda: stamp.Verifier().check("x", "r", client=1)),  # type: ignore[arg-type]
    (ValueError, lambda: stamp.mint("x", 65)),
    (ValueError, lambda: stamp.mint("x", -1)),
    (ValueError, lambda: stamp.mint("x", 1, threads=-1)),
    (ValueError, lambda: stamp.mint("x", 1, timeout=-0.5)),
    (ValueError, lambda: stamp.mint("x", 1, timeout=math.nan)),
    (ValueError, lambda: stamp.mint("\ud800", 0)),  # not encodable as UTF-8
    (ValueError, lambda: stamp.verify("x", "r", 65)),
    (ValueError, lambda: stamp.Verifier(difficulty=65)),
    (ValueError, lambda: stamp.Verifier(max_skew=-1)),
    (ValueError, lambda: stamp.Verifier(concurrency=-1)),
    (ValueError, lambda: stamp.Verifier(max_wait=-1)),
    (ValueError, lambda: stamp.Verifier(penalty=-1)),
    (ValueError, lambda: stamp.Verifier(redis="http://localhost:6379")),
    (ValueError, lambda: stamp.Verifier(redis="redis://localhost:0")),
    (ValueError, lambda: closed_verifier().check(forge(b"r"), "r")),
    (ValueError, lambda: stamp.mint("x", 1, max_memory=-1)),
    (TypeError, lambda: stamp.Verifier(store=object())),  # type: ignore[arg-type]
    (ValueError, lambda: stamp.Verifier(redis="unix:/x", store=stamp.SpentStore())),
]


@pytest.mark.parametrize("error, call", BAD_ARGUMENTS)
def test_bad_arguments(error: type, call: Callable[[], object]) -> None:
    with pytest.raises(error):
        call()


def test_bytes_like_resources_and_stamps_are_read_as_bytes() -> None:
    text = forge(b"r")
    assert stamp.verify(bytearray(text.encode()), memoryview(b"r"), 0) == int(text.split(":")[1])


# A derivation's 64 MiB refused by the system: an OSError with its errno, in a process of its own
# whose address space is capped just above what it uses.
CAPPED = """
import errno, resource, sys
import stamp
pages = int(open("/proc/self/statm").read().split()[0])
size = pages * resource.getpagesize() + 16 * 2**20
resource.setrlimit(resource.RLIMIT_AS, (size, size))
try:
    stamp.verify(sys.argv[1], "r", 0)
except OSError as failure:
    print(errno.errorcode[failure.errno])
"""


def test_memory_the_system_refuses_raises_os_error() -> None:
    result = subprocess.run(
        [sys.executable, "-c", CAPPED, forge(b"r")], capture_output=True, text=True, timeout=60,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)),
    )
    assert result.stdout.strip() in ("ENOMEM", "EAGAIN"), (result.stdout, result.stderr)


def test_a_penalised_client_is_served_from_spare_capacity() -> None:
    # One key is often many users (a proxy, a NAT): a penalty orders its checks behind others',
    # and on an idle Verifier they are still served.
    with stamp.Verifier(difficulty=0, penalty=30) as verifier:
        with pytest.raises(stamp.DigestMismatch):
            verifier.check(junk(), "r", client="shared")
        assert verifier.check(forge(b"r"), "r", client=b"shared")
        assert verifier.check(forge(b"r"), "r", client="alice")
        assert verifier.check(forge(b"r"), "r", client=None)


def test_every_code_of_the_library_has_its_class_and_no_other() -> None:
    from stamp import _errors, _stamp

    library = _stamp.codes()
    assert sorted(code for code in _errors.BY_CODE if code != "__base__") == sorted(library)
    for code in library:
        cls = _errors.BY_CODE[code]
        assert cls.code == code and getattr(stamp, cls.__name__) is cls


def test_a_str_stamp_that_is_not_ascii_is_malformed_without_being_encoded() -> None:
    # Encoding a long str to UTF-8 (which Python then keeps with it) would cost its length in
    # time and memory before the length could be refused.
    text = "é" * 1_000_000
    size = sys.getsizeof(text)
    with stamp.Verifier(difficulty=0) as verifier:
        for refuse in (lambda: verifier.check(text, "r"), lambda: stamp.verify(text, "r", 0),
                       lambda: verifier.check("0:1:\ud800", "r")):
            with pytest.raises(stamp.Malformed):
                refuse()
    assert sys.getsizeof(text) == size  # no UTF-8 made and cached
