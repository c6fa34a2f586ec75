"""What the frameworks' glue shares: where a stamp is sent, and the answer to a refusal."""

from __future__ import annotations

from typing import Callable, Optional

HEADER = "X-Stamp"
FIELD = "stamp"

# The server is at capacity or cannot reach its store: the client may try again later.
_TRY_LATER = frozenset({"busy", "store_unavailable"})


def status(code: str) -> int:
    """The HTTP status a refusal answers: 503 when trying later may help, 403 otherwise."""
    return 503 if code in _TRY_LATER else 403


def pick(header: Optional[str], field: Callable[[], object]) -> str:
    """The stamp sent: the header when there is one, else the form field (the body is read only
    then); "" (malformed) without either."""
    if header is not None:
        return header
    value = field()
    return value if isinstance(value, str) else ""
