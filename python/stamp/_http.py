"""What the frameworks' glue shares: where a stamp is sent, and the answer to a refusal."""

from __future__ import annotations

from typing import Callable, Dict, Optional

HEADER = "X-Stamp"
FIELD = "stamp"

# The server is at capacity or its store cannot answer (for spend_unknown, with a new stamp):
# not the client's fault, and later may do.
_TRY_LATER = frozenset({"busy", "store_unavailable", "spend_unknown"})


def status(code: str) -> int:
    """The HTTP status a refusal answers: 503 when the server cannot check now, 429 for a client
    penalised for a forgery, 403 for a stamp that is no good."""
    if code in _TRY_LATER:
        return 503
    return 429 if code == "rate_limited" else 403


def headers(code: str) -> Dict[str, str]:
    """The headers a refusal answers with: Retry-After where trying again may do."""
    return {"Retry-After": "1"} if status(code) in (429, 503) else {}


def pick(header: Optional[str], field: Callable[[], object]) -> str:
    """The stamp sent: the header when there is one, else the form field (the body is read only
    then); "" (malformed) without either."""
    if header is not None:
        return header
    value = field()
    return value if isinstance(value, str) else ""
