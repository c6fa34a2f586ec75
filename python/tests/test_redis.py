"""Spent stamps in a real redis-server of the tests' own, shared by two Verifiers."""

from __future__ import annotations

import time

import pytest

import stamp
from conftest import Redis, forge


def test_two_verifiers_share_spent_stamps_and_recover_after_redis_comes_back(redis: Redis) -> None:
    with stamp.Verifier(difficulty=0, redis=redis.url) as first, stamp.Verifier(
        difficulty=0, redis=redis.url
    ) as second:
        text = forge(b"r")
        assert first.check(text, "r") == int(text.split(":")[1])
        with pytest.raises(stamp.Replayed):
            second.check(text, "r")
        another = forge(b"r")
        assert second.check(another, "r")
        with pytest.raises(stamp.Replayed):
            first.check(another, "r")

        redis.stop()
        waiting = forge(b"r")
        for verifier in (first, second):
            start = time.monotonic()
            with pytest.raises(stamp.StoreUnavailable) as refused:
                verifier.check(waiting, "r")
            assert refused.value.code == "store_unavailable"
            assert time.monotonic() - start < 2  # the store's timeout, not a hang

        redis.start()
        # It came back empty: a stamp minted before may have been spent, so it is refused until
        # stale, and stamps minted after (from the next second on) are served.
        with pytest.raises(stamp.StampError):
            first.check(waiting, "r")
        time.sleep(1.05 - time.time() % 1)
        waiting = forge(b"r")
        assert first.check(waiting, "r")
        with pytest.raises(stamp.Replayed):
            second.check(waiting, "r")


def test_a_verifier_on_a_redis_that_is_not_there(redis: Redis) -> None:
    redis.stop()
    with pytest.raises(stamp.StoreUnavailable):
        stamp.Verifier(redis=redis.url)
