"""Memory-hard proof-of-work stamps.

A stamp is one line of ASCII text, ``difficulty:clock:nonce:digest``, showing that an Argon2id
derivation (t=1, m=64 MiB, p=4) was computed, on average 16**difficulty times, for a resource.
The resource is not part of the stamp: whoever checks a stamp must know it.

- :func:`mint` searches for a stamp (the client's side);
- :class:`Verifier` checks stamps and spends them, so that each is accepted once (the server's);
- :func:`verify` checks one stamp without a Verifier's freshness and replay rules.

A ``str`` resource or stamp stands for its UTF-8 bytes; ``bytes`` are used as they are.
Refusals raise a :class:`StampError` subclass whose ``code`` is the library's name for the
refusal; system failures raise :class:`OSError` with its ``errno``; bad argument types and ranges
raise :class:`TypeError` and :class:`ValueError`.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import math
import operator
import threading
import time
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Callable, Optional, Type, Union

from . import _stamp
from ._errors import (
    BelowRequired,
    Busy,
    ChallengeExpired,
    ChallengeInvalid,
    DigestMismatch,
    FromFuture,
    Malformed,
    PrefixMissing,
    RateLimited,
    Replayed,
    SpendUnknown,
    Stale,
    StampError,
    StoreUnavailable,
)

__version__: str = _stamp.__version__

__all__ = [
    "BelowRequired",
    "Busy",
    "ChallengeExpired",
    "ChallengeInvalid",
    "Challenges",
    "DigestMismatch",
    "FromFuture",
    "Malformed",
    "PrefixMissing",
    "Progress",
    "RateLimited",
    "Replayed",
    "SpendUnknown",
    "Stale",
    "StampError",
    "StoreUnavailable",
    "Verifier",
    "mint",
    "verify",
]

Text = Union[str, bytes]

_UINT32_MAX = 2**32 - 1
_INT64_MAX = 2**63 - 1


def _integer(name: str, value: Any, low: int, high: int) -> int:
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    number = operator.index(value)
    if not low <= number <= high:
        raise ValueError(f"{name} must be from {low} to {high}, not {number}")
    return number


def _seconds(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    seconds = float(value)
    if math.isnan(seconds) or seconds < 0:
        raise ValueError(f"{name} must be 0 or more seconds, not {value!r}")
    return seconds


def _milliseconds(name: str, value: Any) -> int:
    milliseconds = _seconds(name, value) * 1000  # inf: as long as a clock can count
    return _INT64_MAX // 10**6 if milliseconds >= _INT64_MAX // 10**6 else round(milliseconds)


@dataclass(frozen=True)
class Progress:
    """How a :func:`mint` search is going."""

    attempts: int
    """Derivations finished so far, by every search thread."""
    elapsed: float
    """Seconds since the search began."""
    attempts_per_second: float
    """attempts / elapsed."""
    expected_attempts: float
    """16**difficulty, the mean number a search needs. Every attempt has the same chance,
    so expected_attempts / attempts_per_second is the expected time left at any moment."""


def mint(
    resource: Text,
    difficulty: int,
    *,
    threads: int = 0,
    timeout: Optional[float] = None,
    on_progress: Optional[Callable[[Progress], object]] = None,
) -> str:
    """Mints a stamp for ``resource`` whose digest begins with ``difficulty`` (0 to 64) "0"
    hexadecimal digits, searching on ``threads`` processors (0: every one this thread may run on).

    It takes 16**difficulty attempts on average, each 64 MiB of memory and a few to tens of
    milliseconds. The GIL is released while it searches. ``timeout`` (seconds) ends the search
    with :class:`TimeoutError`; Ctrl-C in the main thread ends it with KeyboardInterrupt within
    about a tenth of a second plus one attempt. ``on_progress`` is called on the calling thread
    with a :class:`Progress` about ten times a second; an exception it raises ends the search
    and is raised by mint.
    """
    level = _integer("difficulty", difficulty, 0, 64)
    workers = _integer("threads", threads, 0, _UINT32_MAX)
    limit = None if timeout is None else _seconds("timeout", timeout)
    report: Optional[Callable[[int, float, float, float], None]] = None
    if on_progress is not None:
        if not callable(on_progress):
            raise TypeError("on_progress must be callable")
        callback = on_progress

        def report(attempts: int, elapsed: float, rate: float, expected: float) -> None:
            callback(Progress(attempts, elapsed, rate, expected))

    return _stamp.mint(resource, level, workers, limit, report)


def verify(stamp: Text, resource: Text, difficulty: int) -> int:
    """Checks that ``stamp`` is one mint could have made for ``resource`` with at least
    ``difficulty`` (0 to 64) leading "0" digits, and returns its clock (Unix seconds, as mint
    read it; apply your own freshness window and replay rule, or use a :class:`Verifier`).

    Raises :class:`Malformed`, :class:`BelowRequired`, :class:`PrefixMissing` (each found in
    well under a microsecond) or :class:`DigestMismatch` (after one derivation: 64 MiB, made
    afresh for each call, and a few to tens of milliseconds, with the GIL released).
    """
    return _stamp.verify(stamp, resource, _integer("difficulty", difficulty, 0, 64))


class Challenges:
    """Signed challenges: a server hands one to a page, the page mints a stamp for a resource
    that begins with it (the challenge alone, or the challenge, ":" and, say, the form's
    canonical text), and a :class:`Verifier` given these challenges checks both. Nothing is
    kept of the challenges issued; the spent store keeps a solved one from being used twice.

    ``key``: at least 32 bytes (a str: its UTF-8), secret and shared by every server of a farm;
    ``lifetime``: seconds an issued challenge is good for; ``previous_key``: the key this one
    replaces, whose challenges are accepted for one ``lifetime`` from now, so that a rotation
    refuses no page that got its challenge before it. Thread-safe.
    """

    LENGTH = 76
    """Characters of every challenge (base64url, without ":")."""

    def __init__(self, key: Text, lifetime: int = 600, previous_key: Optional[Text] = None) -> None:
        self._native = _stamp.Challenges(
            key,
            _integer("lifetime", lifetime, 1, _INT64_MAX // 10**9),
            b"" if previous_key is None else previous_key,
        )

    def issue(self) -> str:
        """A new challenge, good for ``lifetime`` seconds from now."""
        return self._native.issue()

    def check(self, challenge: Text) -> None:
        """Returns when ``challenge`` is one these keys issued and it has not expired; raises
        :class:`ChallengeInvalid` (anything else) or :class:`ChallengeExpired`."""
        self._native.check(challenge)


class Verifier:
    """The check a server keeps for its lifetime, called from any number of threads at once.

    - ``difficulty``: the least difficulty accepted (0 to 64);
    - ``max_age``, ``max_skew``: seconds a stamp's clock may be behind, ahead of now;
    - ``concurrency``: derivations at once, each with a 64 MiB array kept for the Verifier's
      life (0: a quarter of the processors, at least 1); calls beyond wait for a free one;
    - ``max_wait``: seconds a check waits for a free derivation before :class:`Busy`;
    - ``penalty``, ``max_penalty``: seconds a client (``check``'s ``client``) whose stamp failed
      its derivation is refused :class:`RateLimited`, doubled for each forgery in a row up to
      ``max_penalty``; 0 turns the penalty off;
    - ``redis``: spent stamps in Redis (``redis://HOST:PORT[/DB]`` or ``unix:PATH``), shared by
      every server that uses it; None keeps them in this process's memory. Redis is not waited
      for: until it answers, checks raise :class:`StoreUnavailable` (see :meth:`store_status`).
      Run it with ``maxmemory-policy noeviction`` (the store refuses to serve otherwise) and
      ``appendonly yes``: after a restart that lost its data, stamps minted before are refused
      :class:`SpendUnknown` until stale;
    - ``challenges``: when given, every resource must begin with a live challenge they issued
      (:class:`ChallengeInvalid`, :class:`ChallengeExpired` before anything else is checked).

    Memory stays at ``concurrency`` x 64 MiB, whatever the number of calling threads.
    """

    def __init__(
        self,
        difficulty: int = 2,
        max_age: int = 600,
        max_skew: int = 60,
        concurrency: int = 0,
        max_wait: float = 1.0,
        redis: Optional[str] = None,
        *,
        penalty: float = 1.0,
        max_penalty: float = 600.0,
        challenges: Optional[Challenges] = None,
    ) -> None:
        if redis is not None and not isinstance(redis, str):
            raise TypeError(f"redis must be a URL str or None, not {type(redis).__name__}")
        if challenges is not None and not isinstance(challenges, Challenges):
            raise TypeError(f"challenges must be Challenges or None, not {type(challenges).__name__}")
        self._native = _stamp.Verifier(
            _integer("difficulty", difficulty, 0, 64),
            _integer("max_age", max_age, 0, _INT64_MAX // 10**9),
            _integer("max_skew", max_skew, 0, _INT64_MAX // 10**9),
            _integer("concurrency", concurrency, 0, _UINT32_MAX),
            _milliseconds("max_wait", max_wait),
            _milliseconds("penalty", penalty),
            _milliseconds("max_penalty", max_penalty),
            redis,
            None if challenges is None else challenges._native,
        )
        self._lock = threading.Lock()
        self._pool: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self._pool_size = max(64, 2 * operator.index(concurrency))
        self._max_wait = _seconds("max_wait", max_wait)

    def check(self, stamp: Text, resource: Text, client: Optional[Text] = None) -> int:
        """Checks ``stamp`` for ``resource`` and spends it: returns its clock (Unix seconds) when
        it is accepted, and raises the first refusal otherwise. The cheap refusals come first
        (:class:`Malformed`, :class:`BelowRequired`, :class:`PrefixMissing`, :class:`Stale`,
        :class:`FromFuture`, :class:`RateLimited`, then :class:`Replayed` from a look-up in the
        store), then :class:`StoreUnavailable` or :class:`SpendUnknown`, :class:`Busy`, one
        derivation (:class:`DigestMismatch`), and the spend (:class:`Replayed` when a copy was
        spent meanwhile, :class:`StoreUnavailable`, :class:`SpendUnknown`).

        ``client`` names who sent the stamp (an address, an account; None or "": no one in
        particular, never penalised): a client whose stamp fails the derivation is refused
        :class:`RateLimited` for the penalty, and has at most 2 checks derived at once.
        The GIL is released while it waits and derives. Raises ValueError once closed.
        """
        return self._native.check(stamp, resource, "" if client is None else client)

    def store_status(self) -> Optional[str]:
        """None when the spent store answers (one in memory always does), else one line saying
        where it is and why not; may take up to the store's timeout."""
        return self._native.store_status()

    async def check_async(self, stamp: Text, resource: Text, client: Optional[Text] = None) -> int:
        """:meth:`check` on a thread of the Verifier's own pool, so that no thread of the event
        loop waits. The pool has 64 threads (or twice ``concurrency``), so that calls wait for a
        derivation in the library; a call that waited ``max_wait`` for a thread of the pool is
        :class:`Busy` at once, so that under a flood no call waits much beyond it. A call
        cancelled while its check runs may still have spent the stamp.
        """
        loop = asyncio.get_running_loop()
        try:
            job = loop.run_in_executor(
                self._executor(),
                self._check_queued,
                time.monotonic(),
                stamp,
                resource,
                "" if client is None else client,
            )
        except RuntimeError:  # the pool was shut down meanwhile
            if self.closed:
                raise ValueError("check on a closed Verifier") from None
            raise
        return await job

    def _check_queued(self, queued: float, stamp: Text, resource: Text, client: Text) -> int:
        if time.monotonic() - queued >= self._max_wait:
            raise Busy("no derivation slot came free within max_wait")
        return self._native.check(stamp, resource, client)

    def _executor(self) -> concurrent.futures.ThreadPoolExecutor:
        with self._lock:
            if self._native.closed:
                raise ValueError("check on a closed Verifier")
            if self._pool is None:
                self._pool = concurrent.futures.ThreadPoolExecutor(
                    self._pool_size, thread_name_prefix="stamp-check"
                )
            return self._pool

    def close(self) -> None:
        """Frees the derivations' memory (once the checks running have ended); later checks raise
        ValueError. Closing twice does nothing."""
        with self._lock:
            pool, self._pool = self._pool, None
        self._native.close()
        if pool is not None:
            pool.shutdown(wait=False, cancel_futures=True)

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` was called."""
        return bool(self._native.closed)

    def __enter__(self) -> Verifier:
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()
