"""A Verifier under threads and asyncio: derivations side by side, the GIL released, busy."""

from __future__ import annotations

import asyncio
import os
import sys
import threading
import time
from typing import Callable, Dict, List, Optional

import pytest

import stamp
from conftest import forge, in_threads, junk


def check_all(verifier: stamp.Verifier, stamps: List[str], threads: int) -> float:
    """Checks every stamp (each refused after one derivation) from `threads` threads; returns
    checks per second."""
    refused: List[str] = []

    def one(text: str) -> None:
        try:
            verifier.check(text, "r")
        except stamp.StampError as exc:
            refused.append(exc.code)

    took = in_threads(stamps, threads, one)
    assert refused == ["digest_mismatch"] * len(stamps)
    return len(stamps) / took


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 4, reason="needs 4 or more processors")
def test_16_threads_check_several_times_as_fast_as_one(capsys: pytest.CaptureFixture[str]) -> None:
    # Loose, and best of three: the machine may be shared. A GIL held through the derivation
    # would give about 1x every time.
    ratios: List[float] = []
    with stamp.Verifier(difficulty=0, concurrency=16) as verifier:
        check_all(verifier, [junk() for _ in range(16)], 16)  # every slot made
        while len(ratios) < 3 and max(ratios, default=0) <= 1.5:
            one = check_all(verifier, [junk() for _ in range(16)], 1)
            sixteen = check_all(verifier, [junk() for _ in range(160)], 16)
            ratios.append(sixteen / one)
            with capsys.disabled():
                print(f"\n  Verifier(concurrency=16): {one:.0f} checks/s from 1 thread, "
                      f"{sixteen:.0f} from 16 ({sixteen / one:.1f}x, "
                      f"{len(os.sched_getaffinity(0))} processors)")
    assert max(ratios) > 1.5, ratios


def test_other_threads_run_while_a_check_derives() -> None:
    stop = threading.Event()
    spins = [0]

    def spin() -> None:  # pure Python: it runs only while it holds the GIL
        count = 0
        while not stop.is_set():
            count += 1
        spins[0] = count

    def spinning(during: Callable[[], object]) -> tuple[int, float]:
        stop.clear()
        spinner = threading.Thread(target=spin)
        spinner.start()
        start = time.perf_counter()
        during()
        took = time.perf_counter() - start
        stop.set()
        spinner.join()
        return spins[0], took

    def checks() -> None:
        for _ in range(8):
            with pytest.raises(stamp.DigestMismatch):
                verifier.check(junk(), "r")

    # A thread that wants the GIL gets it from one that holds it only after the switch interval:
    # short, so that a GIL held through the derivations (one worker each, tens of milliseconds)
    # would leave the spinner a small share of their time.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)
    try:
        with stamp.Verifier(difficulty=0, concurrency=16) as verifier:
            alone, calibrated = spinning(lambda: time.sleep(0.3))
            during, took = spinning(checks)
    finally:
        sys.setswitchinterval(interval)
    share = during / took / (alone / calibrated)
    assert share > 0.25, share


def test_check_async_from_64_tasks_busy_beyond_max_wait() -> None:
    async def main() -> None:
        loop = asyncio.get_running_loop()
        with stamp.Verifier(difficulty=0, concurrency=1, max_wait=0.3) as verifier:
            ticks: List[float] = []

            async def tick() -> None:
                while True:
                    ticks.append(loop.time())
                    await asyncio.sleep(0.01)

            async def timed(text: str) -> tuple[str, float]:
                start = loop.time()
                try:
                    await verifier.check_async(text, "r")
                    code = "accepted"
                except stamp.StampError as exc:
                    code = exc.code
                return code, loop.time() - start

            # The pool's threads started first (each start is a moment of the loop's own): calls
            # that hold them all at once.
            await asyncio.gather(*(timed(junk()) for _ in range(64)))
            ticker = asyncio.create_task(tick())
            outcomes = await asyncio.gather(*(timed(junk()) for _ in range(64)))
            ticker.cancel()
            codes: Dict[str, List[float]] = {}
            for code, took in outcomes:
                codes.setdefault(code, []).append(took)
            assert set(codes) == {"busy", "digest_mismatch"}, codes.keys()
            # Busy at max_wait at the latest (at once when the queue ahead is too long), not
            # after the derivations of every check before it.
            assert max(max(times) for times in codes.values()) < 0.3 + 0.7
            # The event loop went on meanwhile (a check takes a few to tens of milliseconds).
            gaps = [b - a for a, b in zip(ticks, ticks[1:])]
            assert len(ticks) > 5 and max(gaps) < 0.25, max(gaps)

            good = forge(b"r")
            assert await verifier.check_async(good, "r") == int(good.split(":")[1])
            with pytest.raises(stamp.Replayed):
                await verifier.check_async(good, "r")
        with pytest.raises(ValueError):
            await verifier.check_async(good, "r")

    asyncio.run(main())


def test_check_async_beyond_the_pool_is_busy_within_about_max_wait() -> None:
    async def main() -> None:
        loop = asyncio.get_running_loop()
        with stamp.Verifier(difficulty=0, concurrency=1, max_wait=0.5) as verifier:

            async def timed(text: str) -> float:
                start = loop.time()
                with pytest.raises((stamp.Busy, stamp.DigestMismatch)):
                    await verifier.check_async(text, "r")
                return loop.time() - start

            # Five times the pool's threads: without a bound on the wait for a thread, the last
            # ones would wait about five times max_wait.
            took = await asyncio.gather(*(timed(junk()) for _ in range(320)))
        assert max(took) < 1.8, max(took)

    asyncio.run(main())


def test_close_while_checks_run_lets_them_finish() -> None:
    verifier = stamp.Verifier(difficulty=0, concurrency=4)
    outcomes: List[str] = []
    started = threading.Barrier(5)

    def one() -> None:
        started.wait()
        try:
            verifier.check(junk(), "r")
        except (stamp.StampError, ValueError) as exc:
            outcomes.append(type(exc).__name__)

    threads = [threading.Thread(target=one) for _ in range(4)]
    for thread in threads:
        thread.start()
    started.wait()
    verifier.close()
    for thread in threads:
        thread.join()
    assert verifier.closed and len(outcomes) == 4
    assert set(outcomes) <= {"DigestMismatch", "ValueError"}
    verifier.close()  # twice: nothing
    with pytest.raises(ValueError):
        verifier.check(junk(), "r")


class DictStore(stamp.SpentStore):
    """Spent stamps in a dict: what a user's store over its own database looks like."""

    def __init__(self) -> None:
        self.entries: Dict[str, int] = {}
        self.lock = threading.Lock()
        self.fault: Optional[BaseException] = None
        self.answer: object = None  # in place of spend's bool, when set

    def lookup(self, key: str) -> bool:
        with self.lock:
            return key in self.entries

    def spend(self, key: str, expiry: int) -> bool:
        if self.fault is not None:
            raise self.fault
        if self.answer is not None:
            return self.answer  # type: ignore[return-value]
        with self.lock:
            if key in self.entries:
                return False
            self.entries[key] = expiry
            return True


def test_a_store_in_python_keeps_the_spent_stamps_from_many_threads() -> None:
    store = DictStore()
    with stamp.Verifier(difficulty=0, max_age=600, max_skew=60, store=store) as verifier:
        text = forge(b"r")
        clock = verifier.check(text, "r")
        assert list(store.entries.values()) == [clock + 600 + 60 + 1]
        with pytest.raises(stamp.Replayed):
            verifier.check(text, "r")
        # Copies checked at once from threads that call into Python with the GIL released
        # between: exactly one accepted each.
        texts = [forge(b"r") for _ in range(8)]
        outcomes: List[str] = []

        def one(text: str) -> None:
            try:
                verifier.check(text, "r")
                outcomes.append("accepted")
            except stamp.StampError as error:
                outcomes.append(error.code)

        threads = [threading.Thread(target=one, args=(t,)) for t in texts for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert sorted(outcomes) == ["accepted"] * 8 + ["replayed"] * 24
        assert verifier.status() == stamp.StoreStatus(True, None, "")


@pytest.mark.parametrize("fault, answer, code, said", [
    (OSError("database gone"), None, "store_unavailable", "database gone"),
    (stamp.StoreUnavailable("down for a moment"), None, "store_unavailable", "down for a moment"),
    (stamp.SpendUnknown("write lost"), None, "spend_unknown", None),
    (None, "yes", "store_unavailable", "not a bool"),
])
def test_a_store_in_python_that_fails_refuses_and_says_why(
    fault: Optional[BaseException], answer: object, code: str, said: Optional[str]
) -> None:
    store = DictStore()
    store.fault, store.answer = fault, answer
    with stamp.Verifier(difficulty=0, store=store) as verifier:
        with pytest.raises(stamp.StampError) as refused:
            verifier.check(forge(b"r"), "r")
        assert refused.value.code == code
        status = verifier.status()
        if said is None:
            assert status.ok
        else:
            assert not status.ok and status.code == "store_unavailable" and said in status.detail
            assert verifier.store_status() == status.detail
        store.fault = store.answer = None
        assert verifier.check(forge(b"r"), "r")
        assert verifier.status().ok


def test_a_store_in_python_reports_its_own_status() -> None:
    class Down(DictStore):
        def status(self) -> Optional[str]:
            return "db.example:5432: connection refused"

    with stamp.Verifier(store=Down()) as verifier:
        assert verifier.status() == stamp.StoreStatus(
            False, "store_unavailable", "db.example:5432: connection refused")
