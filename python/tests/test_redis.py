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
        assert first.store_status() is None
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
        status = first.store_status()
        assert status and str(redis.socket) in status

        # Its data kept: what was spent stays spent. A new run id is taken for a loss all the
        # same (it cannot be told from a failover): stamps from before are refused until stale,
        # those minted after (dated 2 s on, past the second the loss is dated) served.
        redis.start()
        with pytest.raises(stamp.SpendUnknown):
            first.check(waiting, "r")
        for spent in (text, another):
            with pytest.raises(stamp.Replayed):
                second.check(spent, "r")
        later = forge(b"r", int(time.time()) + 2)
        assert first.check(later, "r")
        with pytest.raises(stamp.Replayed):
            second.check(later, "r")
        assert first.store_status() is None


def test_stamps_from_before_redis_lost_its_data_are_spend_unknown(redis: Redis) -> None:
    with stamp.Verifier(difficulty=0, redis=redis.url) as verifier:
        assert verifier.check(forge(b"r"), "r")  # the store has marked this Redis
        before = forge(b"r")
        redis.stop()
        redis.start(persistent=False)  # its append-only file not read: the data is lost
        with pytest.raises(stamp.SpendUnknown) as refused:
            verifier.check(before, "r")
        assert refused.value.code == "spend_unknown"


def test_a_verifier_is_made_while_its_redis_is_down(redis: Redis) -> None:
    redis.stop()
    with stamp.Verifier(difficulty=0, redis=redis.url) as verifier:
        with pytest.raises(stamp.StoreUnavailable):
            verifier.check(forge(b"r"), "r")
        redis.start()
        assert verifier.check(forge(b"r"), "r")
