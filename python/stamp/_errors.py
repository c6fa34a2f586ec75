"""The refusals: one exception class per code the library gives, under StampError."""

from __future__ import annotations

from typing import Dict, Optional, Type


class StampError(Exception):
    """A stamp was refused. ``code`` is the library's name for why (``"malformed"``, ...)."""

    code: str = ""

    def __init__(self, message: str = "", code: Optional[str] = None) -> None:
        super().__init__(message or (code or self.code))
        if code is not None:
            self.code = code


class Malformed(StampError):
    """Not ``difficulty:clock:nonce:digest`` in the form mint writes (an absent stamp too)."""

    code = "malformed"


class BelowRequired(StampError):
    """Well formed, but its difficulty is below the one required."""

    code = "below_required"


class PrefixMissing(StampError):
    """Its digest lacks the "0" characters its own difficulty claims."""

    code = "prefix_missing"


class DigestMismatch(StampError):
    """The derivation gives another digest: forged, altered, or minted for another resource."""

    code = "digest_mismatch"


class Stale(StampError):
    """Its clock is older than now - max_age."""

    code = "stale"


class FromFuture(StampError):
    """Its clock is more than max_skew ahead of now."""

    code = "from_future"


class Replayed(StampError):
    """The same work was spent already."""

    code = "replayed"


class Busy(StampError):
    """No derivation slot came free within max_wait: the server is at capacity, try later."""

    code = "busy"


class StoreUnavailable(StampError):
    """The spent store could not answer; the stamp was not accepted."""

    code = "store_unavailable"


class RateLimited(StampError):
    """This client sent a forged stamp lately, so its checks are served only from spare
    capacity (Verifier's penalty), and there was none; try later."""

    code = "rate_limited"


class SpendUnknown(StampError):
    """The store cannot tell whether the stamp was spent already (its answer was lost, or it
    lost data since the stamp's clock): it may have been used; mint a new one."""

    code = "spend_unknown"


class ChallengeInvalid(StampError):
    """The resource does not begin with a challenge these keys issued: forged, altered, or
    truncated (or a Challenges.check of such a text)."""

    code = "challenge_invalid"


class ChallengeExpired(StampError):
    """A challenge these keys issued, past its expiry: the page should fetch a new one."""

    code = "challenge_expired"


# By code (every class above), for the extension module, which raises them; "__base__" for a code
# it does not know.
BY_CODE: Dict[str, Type[StampError]] = {cls.code: cls for cls in StampError.__subclasses__()}
BY_CODE["__base__"] = StampError
for _cls in BY_CODE.values():
    _cls.__module__ = "stamp"  # where users name them, as tracebacks should
