"""Signed challenges, against the format by hashlib's keyed BLAKE2b; a Verifier that needs them."""

from __future__ import annotations

import base64
import hashlib
import os
import time
from typing import Callable, List

import pytest

import stamp
from conftest import forge

KEY = bytes(range(40))
OLD_KEY = b"k" * 32


def signed(key: bytes, expiry: int, version: int = 2, difficulty: int = 0) -> str:
    """A challenge as the format has it: version, expiry (8 bytes little-endian), the difficulty
    (one byte; version 1 has none) and random bytes to 25, and the 32-byte BLAKE2b of those keyed
    with `key`; base64url."""
    demand = bytes([difficulty]) if version != 1 else b""
    body = bytes([version]) + expiry.to_bytes(8, "little", signed=True) + demand
    body += os.urandom(25 - len(body))
    mac = hashlib.blake2b(body, digest_size=32, key=key).digest()
    return base64.urlsafe_b64encode(body + mac).decode()


def test_issued_challenges_are_the_format_signed_with_the_key() -> None:
    challenges = stamp.Challenges(KEY, lifetime=300)
    before = int(time.time())
    issued = challenges.issue(3)
    assert len(issued) == stamp.Challenges.LENGTH == 76 and ":" not in issued
    raw = base64.urlsafe_b64decode(issued)
    assert raw[0] == 2 and raw[9] == 3 and challenges.difficulty_of(issued) == 3
    assert before + 300 <= int.from_bytes(raw[1:9], "little") <= time.time() + 301
    assert hashlib.blake2b(raw[:25], digest_size=32, key=KEY).digest() == raw[25:]
    challenges.check(issued)
    assert challenges.issue() != issued


def altered(text: str) -> str:
    return text[:30] + ("A" if text[30] != "A" else "B") + text[31:]


now = int(time.time())
CHALLENGES: List[tuple[Callable[[], str], type]] = [
    (lambda: signed(KEY, now + 60), type(None)),
    (lambda: signed(KEY, now - 1), stamp.ChallengeExpired),
    (lambda: altered(signed(KEY, now + 60)), stamp.ChallengeInvalid),
    (lambda: signed(b"x" * 32, now + 60), stamp.ChallengeInvalid),  # another key
    (lambda: signed(KEY, now + 60, version=1), type(None)),  # from before difficulties
    (lambda: signed(KEY, now + 60, version=3), stamp.ChallengeInvalid),
    (lambda: signed(KEY, now + 60, difficulty=65), stamp.ChallengeInvalid),
    (lambda: signed(KEY, now + 60)[:-1], stamp.ChallengeInvalid),
    (lambda: signed(KEY, now + 60)[:-1] + "=", stamp.ChallengeInvalid),
    (lambda: "", stamp.ChallengeInvalid),
    # The previous key's, within its grace, as a rotation needs.
    (lambda: signed(OLD_KEY, now + 60), type(None)),
]


@pytest.mark.parametrize("make, refusal", CHALLENGES)
def test_challenges_check_what_they_signed(make: Callable[[], str], refusal: type) -> None:
    challenges = stamp.Challenges(KEY, lifetime=600, previous_key=OLD_KEY)
    challenge = make()
    if refusal is type(None):
        challenges.check(challenge)
        return
    with pytest.raises(refusal) as refused:
        challenges.check(challenge)
    assert refused.value.code in ("challenge_invalid", "challenge_expired")


def test_without_a_previous_key_its_challenges_are_refused() -> None:
    with pytest.raises(stamp.ChallengeInvalid):
        stamp.Challenges(KEY).check(signed(OLD_KEY, now + 60))


def test_a_verifier_given_challenges_wants_a_live_one_leading_the_resource() -> None:
    challenges = stamp.Challenges(KEY, lifetime=600)
    with stamp.Verifier(difficulty=0, challenges=challenges) as verifier:
        challenge = challenges.issue()
        for resource in (challenge, f"{challenge}:name=alice"):
            text = forge(resource.encode())
            assert verifier.check(text, resource) == int(text.split(":")[1])
            with pytest.raises(stamp.Replayed):
                verifier.check(text, resource)
        expired = signed(KEY, int(time.time()) - 1)
        for resource, refusal in [
            ("name=alice", stamp.ChallengeInvalid),
            (f"{altered(challenge)}:name=alice", stamp.ChallengeInvalid),
            (f"{expired}:name=alice", stamp.ChallengeExpired),
        ]:
            with pytest.raises(refusal):  # before anything else: the stamp is not even read
                verifier.check("junk", resource)


def test_within_the_rotation_window_challenges_are_signed_with_the_previous_key() -> None:
    # A server rotated first still issues what the servers not yet rotated accept.
    rotated = stamp.Challenges(KEY, previous_key=OLD_KEY, rotation_window=60)
    issued = base64.urlsafe_b64decode(rotated.issue())
    assert hashlib.blake2b(issued[:25], digest_size=32, key=OLD_KEY).digest() == issued[25:]
    now_rotated = base64.urlsafe_b64decode(stamp.Challenges(KEY, previous_key=OLD_KEY).issue())
    assert hashlib.blake2b(now_rotated[:25], digest_size=32, key=KEY).digest() == now_rotated[25:]


def test_a_verifier_demands_the_difficulty_its_challenge_was_issued_with() -> None:
    challenges = stamp.Challenges(KEY)
    with stamp.Verifier(difficulty=0, challenges=challenges) as verifier:
        hard = challenges.issue(1)
        with pytest.raises(stamp.BelowRequired):
            verifier.check(forge(hard.encode()), hard)
        minted = stamp.mint(hard, 1)
        assert verifier.check(minted, hard)
    with stamp.Verifier(difficulty=1, challenges=challenges) as verifier:
        easy = challenges.issue(0)  # the Verifier's own is the floor
        with pytest.raises(stamp.BelowRequired):
            verifier.check(forge(easy.encode()), easy)


@pytest.mark.parametrize(
    "error, call",
    [
        (ValueError, lambda: stamp.Challenges(b"k" * 31)),
        (ValueError, lambda: stamp.Challenges(KEY, previous_key=b"k" * 31)),
        (ValueError, lambda: stamp.Challenges(KEY, lifetime=0)),
        (TypeError, lambda: stamp.Challenges(12345)),
        (TypeError, lambda: stamp.Challenges(KEY).check(None)),
        (TypeError, lambda: stamp.Verifier(challenges=KEY)),
        (ValueError, lambda: stamp.Challenges(KEY).issue(65)),
        (ValueError, lambda: stamp.Challenges(KEY, rotation_window=-1)),
    ],
)
def test_bad_arguments(error: type, call: Callable[[], object]) -> None:
    with pytest.raises(error):
        call()
