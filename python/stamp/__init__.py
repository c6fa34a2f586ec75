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
import os
import threading
import time
import weakref
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Callable, Optional, Type, Union

from . import _stamp
from ._proxy import TrustProxy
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
    "SearchPlan",
    "SpendUnknown",
    "SpentStore",
    "Stale",
    "StampError",
    "StoreStatus",
    "StoreUnavailable",
    "TrustProxy",
    "Verifier",
    "measure_rate",
    "mint",
    "plan_mint",
    "verify",
]

Text = Union[str, bytes]

_UINT32_MAX = 2**32 - 1
_INT64_MAX = 2**63 - 1
_SIZE_MAX = 2**64 - 1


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
    max_memory: int = 0,
    timeout: Optional[float] = None,
    on_progress: Optional[Callable[[Progress], object]] = None,
) -> str:
    """Mints a stamp for ``resource`` whose digest begins with ``difficulty`` (0 to 64) "0"
    hexadecimal digits, searching on ``threads`` processors (0: every one this thread may run on)
    with at most ``max_memory`` bytes of 64 MiB working arrays (0: no cap; below 64 MiB: one).

    It takes 16**difficulty attempts on average, each 64 MiB of memory and a few to tens of
    milliseconds. The GIL is released while it searches. ``timeout`` (seconds) ends the search
    with :class:`TimeoutError`; Ctrl-C in the main thread ends it with KeyboardInterrupt within
    about a tenth of a second plus one attempt. ``on_progress`` is called on the calling thread
    with a :class:`Progress` about ten times a second; an exception it raises ends the search
    and is raised by mint.
    """
    level = _integer("difficulty", difficulty, 0, 64)
    workers = _integer("threads", threads, 0, _UINT32_MAX)
    memory = _integer("max_memory", max_memory, 0, _SIZE_MAX)
    limit = None if timeout is None else _seconds("timeout", timeout)
    report: Optional[Callable[[int, float, float, float], None]] = None
    if on_progress is not None:
        if not callable(on_progress):
            raise TypeError("on_progress must be callable")
        callback = on_progress

        def report(attempts: int, elapsed: float, rate: float, expected: float) -> None:
            callback(Progress(attempts, elapsed, rate, expected))

    return _stamp.mint(resource, level, workers, memory, limit, report)


@dataclass(frozen=True)
class SearchPlan:
    """How :func:`mint` lays out its search here (see :func:`plan_mint`)."""

    searches: int
    """Searches side by side, each with a 64 MiB array of its own."""
    workers: int
    """Lane workers of each search."""
    processors: int
    """The processors it is laid out for: ``threads``, at most ``usable``."""
    usable: int
    """The processors this thread may run on."""
    routine: str
    """The block routine every derivation here uses ("avx2", "neon", "portable", ...)."""


def plan_mint(*, threads: int = 0, max_memory: int = 0, difficulty: int = 64) -> SearchPlan:
    """How :func:`mint` would search here with these arguments (the default difficulty: a long
    search). Cheap: it reads the processors this thread may run on and starts nothing. A
    :class:`Verifier`'s default ``concurrency`` is ``plan_mint().searches``."""
    return SearchPlan(*_stamp.plan_mint(
        _integer("threads", threads, 0, _UINT32_MAX),
        _integer("max_memory", max_memory, 0, _SIZE_MAX),
        _integer("difficulty", difficulty, 0, 64),
    ))


def measure_rate(*, threads: int = 0, max_memory: int = 0, sample: float = 2.0) -> float:
    """Attempts per second of :func:`mint`'s search with these ``threads`` and ``max_memory`` on
    this machine, so that a caller can say how long a difficulty takes (16**difficulty / rate
    seconds on average). Runs that search for ``sample`` seconds (at least 0.005), with the GIL
    released."""
    milliseconds = max(5, _milliseconds("sample", sample))
    return _stamp.measure_rate(
        _integer("threads", threads, 0, _UINT32_MAX),
        _integer("max_memory", max_memory, 0, _SIZE_MAX),
        milliseconds,
    )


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
    canonical text), and a :class:`Verifier` given these challenges checks both. A challenge
    carries the difficulty it was issued with, signed, and the Verifier demands at least that
    (its own ``difficulty`` is the floor). Nothing is kept of the challenges issued; the spent
    store keeps a solved one from being used twice.

    ``key``: at least 32 bytes (a str: its UTF-8), secret and shared by every server of a farm
    (``python3 -c 'import secrets; print(secrets.token_urlsafe(32))'`` makes one);
    ``lifetime``: seconds an issued challenge is good for; ``previous_key``: the key this one
    replaces; ``rotation_window``: seconds a rolling rotation takes to reach every server. For
    that long challenges are still issued with ``previous_key`` (a server not yet rotated knows
    no other), and those it signed are accepted until 2 x ``rotation_window`` + ``lifetime``
    from now, so that a rotation refuses nobody. Thread-safe.
    """

    LENGTH = 76
    """Characters of every challenge (base64url, without ":")."""

    def __init__(self, key: Text, lifetime: int = 600, previous_key: Optional[Text] = None,
                 rotation_window: int = 0) -> None:
        self.lifetime: int = _integer("lifetime", lifetime, 1, _INT64_MAX // 10**9)
        """Seconds an issued challenge is good for."""
        self._native = _stamp.Challenges(
            key, self.lifetime, b"" if previous_key is None else previous_key,
            _integer("rotation_window", rotation_window, 0, _INT64_MAX // 10**9),
        )

    def issue(self, difficulty: int = 0) -> str:
        """A new challenge, good for ``lifetime`` seconds from now, demanding ``difficulty``
        (0 to 64) of the stamp minted for it."""
        return self._native.issue(_integer("difficulty", difficulty, 0, 64))

    def check(self, challenge: Text) -> None:
        """Returns when ``challenge`` is one these keys issued and it has not expired; raises
        :class:`ChallengeInvalid` (anything else) or :class:`ChallengeExpired`."""
        self._native.check(challenge)

    def difficulty_of(self, challenge: Text) -> int:
        """As :meth:`check`, returning the difficulty the challenge was issued with."""
        return self._native.difficulty_of(challenge)


class SpentStore:
    """Spent stamps kept wherever you like (a database, the Redis client you already run): give
    an instance to :class:`Verifier`'s ``store``. Keys are short ASCII texts the Verifier makes
    from a stamp's work; an expiry is Unix seconds, when the entry may be forgotten. The Verifier
    calls these from its checking threads, one call at a time per thread, with the GIL held for
    the call: they must be safe from several threads at once, and should answer within the time
    a check may take. Raising :class:`StoreUnavailable` (or any other exception, or answering
    something other than a bool) refuses the check ``store_unavailable``; :class:`SpendUnknown`
    from ``spend`` says the write may have happened (the client mints a new stamp)."""

    def lookup(self, key: str) -> bool:
        """True when ``key`` is spent (and not expired)."""
        raise NotImplementedError

    def spend(self, key: str, expiry: int) -> bool:
        """Records ``key`` as spent until ``expiry``, atomically: True when this call recorded
        it, False when it was spent already (of two calls at once with one key, one is False)."""
        raise NotImplementedError

    def status(self) -> Optional[str]:
        """None when the store answers, else one line saying why not (never a secret)."""
        return None


@dataclass(frozen=True)
class StoreStatus:
    """Whether a :class:`Verifier`'s spent store answers now (see :meth:`Verifier.status`)."""

    ok: bool
    code: Optional[str]
    """None when it answers, ``"store_unavailable"`` when it does not."""
    detail: str
    """One line: where the store is (never a password) and why it does not answer."""


# Verifiers alive in this process, for the fork hook below.
_live: "weakref.WeakSet[Verifier]" = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for verifier in list(_live):
        verifier._forked()


os.register_at_fork(after_in_child=_after_fork_in_child)


class Verifier:
    """The check a server keeps for its lifetime, called from any number of threads at once.

    - ``difficulty``: the least difficulty accepted (0 to 64);
    - ``max_age``, ``max_skew``: seconds a stamp's clock may be behind, ahead of now;
    - ``concurrency``: derivations at once, each with a 64 MiB array kept for the Verifier's
      life (0: as many as :func:`mint` runs searches, ``plan_mint().searches``: the usable
      processors, at most 8); calls beyond wait for a free one;
    - ``max_wait``: seconds a check waits for a free derivation before :class:`Busy`;
    - ``penalty``, ``max_penalty``: seconds a client (``check``'s ``client``) whose stamp failed
      its derivation is penalised, doubled for each forgery in a row up to ``max_penalty``: its
      checks are served from spare capacity only, and refused :class:`RateLimited` when there
      is none; 0 turns the penalty off;
    - ``redis``: spent stamps in Redis (``redis://HOST:PORT[/DB]`` or ``unix:PATH``), shared by
      every server that uses it; None keeps them in this process's memory. Redis is not waited
      for: until it answers, checks raise :class:`StoreUnavailable` (see :meth:`status`).
      Run it with ``maxmemory-policy noeviction`` (the store refuses to serve otherwise) and
      ``appendonly yes``: after a restart that lost its data, stamps minted before are refused
      :class:`SpendUnknown` until stale;
    - ``store``: spent stamps in a :class:`SpentStore` of your own (not with ``redis``);
    - ``challenges``: when given, every resource must begin with a live challenge they issued
      (:class:`ChallengeInvalid`, :class:`ChallengeExpired` before anything else is checked).

    Memory stays at ``concurrency`` x 64 MiB, whatever the number of calling threads.

    Pre-fork servers (gunicorn ``--preload``, uWSGI without ``lazy-apps``, multiprocessing): a
    Verifier made before ``fork()`` serves each child with derivation slots, Redis connections,
    spend tokens and a thread pool of the child's own. Spent stamps kept in memory cannot be
    shared by the workers (a spend in one is unknown to the others), so a child refuses every
    check :class:`StoreUnavailable`, and :meth:`status` says why: give such a server ``redis``
    or a ``store``, or make the Verifier in each worker after the fork.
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
        store: Optional[SpentStore] = None,
    ) -> None:
        if redis is not None and not isinstance(redis, str):
            raise TypeError(f"redis must be a URL str or None, not {type(redis).__name__}")
        if challenges is not None and not isinstance(challenges, Challenges):
            raise TypeError(f"challenges must be Challenges or None, not {type(challenges).__name__}")
        if store is not None:
            if redis is not None:
                raise ValueError("give a Verifier redis or store, not both")
            if not (callable(getattr(store, "lookup", None)) and callable(getattr(store, "spend", None))):
                raise TypeError(f"store must be a SpentStore, not {type(store).__name__}")
        slots = _integer("concurrency", concurrency, 0, _UINT32_MAX)
        arguments = (
            _integer("difficulty", difficulty, 0, 64),
            _integer("max_age", max_age, 0, _INT64_MAX // 10**9),
            _integer("max_skew", max_skew, 0, _INT64_MAX // 10**9),
            slots,
            _milliseconds("max_wait", max_wait),
            _milliseconds("penalty", penalty),
            _milliseconds("max_penalty", max_penalty),
            redis,
            store,
            None if challenges is None else challenges._native,
        )
        self._native: Any = _stamp.Verifier(*arguments)
        self.difficulty: int = arguments[0]
        """The least difficulty accepted."""
        self.challenges: Optional[Challenges] = challenges
        """The challenges every resource must begin with, when given."""
        self._lock = threading.Lock()
        self._pool: Optional[concurrent.futures.ThreadPoolExecutor] = None
        # Enough threads that calls wait for a derivation in the library, not for a thread.
        self._pool_size = max(64, 2 * (slots or _stamp.plan_mint(0, 0, 64)[0]))
        self._running = 0  # calls given to the pool and not finished
        self._max_wait = _seconds("max_wait", max_wait)
        _live.add(self)

    def _forked(self) -> None:
        # In a child just forked, which has one thread: the parent's locks and pool threads are
        # not here, whatever state they were in. (The library makes its own state safe: slots,
        # Redis connections and spend tokens of the child's own, a memory store that refuses.)
        self._lock = threading.Lock()
        self._pool = None
        self._running = 0

    def check(self, stamp: Text, resource: Text, client: Optional[Text] = None) -> int:
        """Checks ``stamp`` for ``resource`` and spends it: returns its clock (Unix seconds) when
        it is accepted, and raises the first refusal otherwise. The cheap refusals come first
        (with ``challenges``, :class:`ChallengeInvalid` and :class:`ChallengeExpired`;
        :class:`Malformed`, :class:`BelowRequired` (below the Verifier's difficulty or the
        challenge's), :class:`PrefixMissing`, :class:`Stale`, :class:`FromFuture`, then
        :class:`Replayed` from a look-up in the store), then :class:`StoreUnavailable` or
        :class:`SpendUnknown`, :class:`Busy` (or :class:`RateLimited` for a penalised client),
        one derivation (:class:`DigestMismatch`), and the spend (:class:`Replayed` when a copy
        was spent meanwhile, :class:`StoreUnavailable`, :class:`SpendUnknown`).

        ``client`` names who sent the stamp (an address, an account; None or "": no one in
        particular, never penalised). One key is often many users (a proxy, a NAT), so it is
        never refused for its number of checks, only ordered: a freed slot goes first to a
        client with fewer than 2 derivations running, and a client whose stamp failed the
        derivation is served after everyone else, from spare capacity, for its penalty.
        The GIL is released while it waits and derives. Raises ValueError once closed.
        """
        return int(self._native.check(stamp, resource, "" if client is None else client))

    def status(self) -> StoreStatus:
        """Whether the spent store answers now (one in memory always does, but in a process
        forked after it was made), and why not; may take up to the store's timeout."""
        code, detail = self._native.status()
        return StoreStatus(code is None, code, detail)

    def store_status(self) -> Optional[str]:
        """The former name of :meth:`status`: None when the store answers, else why not."""
        said = self.status()
        return None if said.ok else said.detail

    async def check_async(self, stamp: Text, resource: Text, client: Optional[Text] = None) -> int:
        """:meth:`check` on a thread of the Verifier's own pool, so that no thread of the event
        loop waits. The pool has 64 threads (or twice ``concurrency``), so that calls wait for a
        derivation in the library; a call that waited ``max_wait`` for a thread of the pool is
        :class:`Busy` at once, so that under a flood no call waits much beyond it. A call
        cancelled while its check runs may still have spent the stamp.
        """
        loop = asyncio.get_running_loop()
        native = self._native
        try:
            with self._lock:
                if native.closed:
                    raise ValueError("check on a closed Verifier")
                if self._pool is None:
                    self._pool = concurrent.futures.ThreadPoolExecutor(
                        self._pool_size, thread_name_prefix="stamp-check"
                    )
                # A call that finds a thread free runs at once; only one queued behind the
                # pool's threads has its wait for one bounded.
                queued = None if self._running < self._pool_size else time.monotonic()
                job = loop.run_in_executor(
                    self._pool,
                    self._check_queued,
                    native,
                    queued,
                    stamp,
                    resource,
                    "" if client is None else client,
                )
                self._running += 1
        except RuntimeError:  # the pool was shut down meanwhile
            if self.closed:
                raise ValueError("check on a closed Verifier") from None
            raise
        return await job

    def _check_queued(
        self, native: Any, queued: Optional[float], stamp: Text, resource: Text, client: Text
    ) -> int:
        try:
            if queued is not None and time.monotonic() - queued >= self._max_wait:
                raise Busy("no derivation slot came free within max_wait")
            return int(native.check(stamp, resource, client))
        finally:
            with self._lock:
                self._running -= 1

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
