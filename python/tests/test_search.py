"""Stopping a mint search: timeout, Ctrl-C, on_progress."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from typing import List

import pytest

import stamp

# Difficulty 64 is never met: these searches end only by being stopped.
NEVER = 64


@pytest.mark.parametrize("timeout", [0, 0.3])
def test_timeout_ends_a_search_with_timeout_error(timeout: float) -> None:
    start = time.monotonic()
    with pytest.raises(TimeoutError) as ended:
        stamp.mint("r", NEVER, threads=2, timeout=timeout)
    took = time.monotonic() - start
    assert timeout <= took < timeout + 2, took
    assert isinstance(ended.value, OSError) and ended.value.errno == 110  # ETIMEDOUT


def test_on_progress_sees_the_search_and_its_exception_ends_it() -> None:
    seen: List[stamp.Progress] = []

    def report(progress: stamp.Progress) -> None:
        seen.append(progress)
        if len(seen) >= 3 and progress.attempts > 0:  # (a slow machine may take a while)
            raise LookupError("enough")

    with pytest.raises(LookupError, match="enough"):
        stamp.mint("r", NEVER, threads=2, on_progress=report, timeout=30)
    assert len(seen) >= 3
    with pytest.raises(AttributeError):  # frozen
        seen[0].attempts = 0  # type: ignore[misc]
    for earlier, later in zip(seen, seen[1:]):
        assert earlier.attempts <= later.attempts and earlier.elapsed < later.elapsed
    last = seen[-1]
    assert last.attempts > 0 and last.expected_attempts == 16.0**NEVER
    assert last.attempts_per_second == pytest.approx(last.attempts / last.elapsed, rel=0.01)


# Ctrl-C reaches a search in a process of its own, as a user's would. A shell that starts it in
# the background leaves SIGINT ignored, and Python then installs no handler: the script sets it.
SCRIPT = textwrap.dedent(
    """
    import signal, sys, time
    import stamp
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print("searching", flush=True)
    try:
        stamp.mint("r", 64, threads=2)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(0)
    sys.exit(1)
    """
)


def test_ctrl_c_ends_a_search_within_a_second(tmp_path: Path) -> None:
    script = tmp_path / "search.py"
    script.write_text(SCRIPT)
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    child = subprocess.Popen(
        [sys.executable, str(script)], stdout=subprocess.PIPE, text=True, env=environment
    )
    try:
        assert child.stdout is not None
        assert child.stdout.readline() == "searching\n"
        time.sleep(0.5)  # well into the search
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert child.wait(10) == 0
        took = time.monotonic() - sent
        assert child.stdout.read() == "interrupted\n"
    finally:
        child.kill()
        child.wait()
    assert took < 1.5, took


def test_the_search_plan_and_rate_follow_threads_and_max_memory() -> None:
    plan = stamp.plan_mint()
    assert 1 <= plan.searches <= 8 and plan.usable >= 1 and plan.routine
    # The Verifier's default concurrency is the plan's searches: its pool is sized by it.
    assert stamp.Verifier()._pool_size == max(64, 2 * plan.searches)
    one = stamp.plan_mint(threads=1)
    assert (one.searches, one.workers, one.processors) == (1, 1, 1)
    capped = stamp.plan_mint(threads=4, max_memory=64 * 2**20)
    assert capped.searches == 1 and capped.workers >= 1
    rate = stamp.measure_rate(threads=1, max_memory=64 * 2**20, sample=0.2)
    assert 0 < rate < 10_000
    assert stamp.mint("r", 0, max_memory=1).startswith("0:")
