"""What the frameworks' glue shares: where a stamp is sent, how big a body is read, who sent it,
and the answer to a refusal."""

from __future__ import annotations

import errno
import functools
import inspect
import json
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, Mapping, Optional, Tuple, TypeVar, Union, cast

from . import Challenges, StampError, Verifier
from ._proxy import Trust, TrustProxy, trust_of

HEADER = "X-Stamp"
CHALLENGE_HEADER = "X-Stamp-Challenge"
FIELD = "stamp"
MAX_BODY = 64 * 1024
"""Bytes of body the glue reads at most, before parsing it (a larger one answers 413)."""

FORM = "application/x-www-form-urlencoded"
MULTIPART = "multipart/form-data"

# The server is at capacity or its store cannot answer (for spend_unknown, with a new stamp):
# not the client's fault, and later may do.
_TRY_LATER = frozenset({"busy", "store_unavailable", "spend_unknown"})

# What str.strip() should take off a stamp: ASCII whitespace only (a stamp is ASCII; anything
# else around it is no typing slip).
_ASCII_SPACE = " \t\n\r\x0b\x0c"

Resource = Union[str, bytes]
View = TypeVar("View", bound=Callable[..., Any])
Request = TypeVar("Request")


def status(code: str) -> int:
    """The HTTP status a refusal answers: 503 when the server cannot check now, 429 for a client
    penalised for a forgery, 403 for a stamp that is no good, 413 for a body over the cap."""
    if code in _TRY_LATER:
        return 503
    if code == "too_large":
        return 413
    return 429 if code == "rate_limited" else 403


def headers(code: str) -> Dict[str, str]:
    """The headers a refusal answers with: Retry-After where trying again may do."""
    return {"Retry-After": "1"} if status(code) in (429, 503) else {}


@dataclass(frozen=True)
class Answer:
    """A JSON answer: its status, body and headers."""

    status: int
    body: Dict[str, Any]
    headers: Dict[str, str]


def refusal(code: str) -> Answer:
    return Answer(status(code), {"error": code}, headers(code))


class Refused(Exception):
    """A request refused before its check (too large a body, one that does not parse)."""

    def __init__(self, code: str) -> None:
        super().__init__(code)
        self.code = code


def media_type(content_type: Optional[str]) -> str:
    return (content_type or "").split(";")[0].strip().lower()


def is_json(content_type: Optional[str]) -> bool:
    kind = media_type(content_type)
    return kind == "application/json" or kind.endswith("+json")


def check_length(content_length: Optional[int], max_body: int) -> None:
    """Refuses a body whose declared length is over the cap, before anything reads it."""
    if content_length is not None and content_length > max_body:
        raise Refused("too_large")


def json_fields(data: bytes) -> Mapping[str, Any]:
    """A JSON body's object (anything else: no fields); refused when it does not parse."""
    if not data:
        return {}
    try:
        value = json.loads(data)
    except ValueError:
        raise Refused("malformed") from None
    return value if isinstance(value, dict) else {}


def text(value: object) -> str:
    return value if isinstance(value, str) else ""


def trimmed(stamp: str) -> str:
    """A submitted stamp without the whitespace a shell's or a program's output leaves around it
    (the library's parser stays strict)."""
    return stamp.strip(_ASCII_SPACE)


def raw(value: Resource) -> Resource:
    """Text as the library takes it: a str that has no UTF-8 (a lone surrogate, as a decoded
    %ED%A0%80 or a JSON "\\ud800" gives) as its surrogate-escaped bytes, which the library
    refuses like any other text that is not a stamp or a challenge, rather than raising."""
    if isinstance(value, str):
        try:
            return value.encode("utf-8")
        except UnicodeEncodeError:
            return value.encode("utf-8", "surrogatepass")
    return value


def pick(header: Optional[str], field: Callable[[], object]) -> str:
    """The text sent: the header when there is one, else the body's field (read only then); ""
    without either."""
    if header:
        return header
    return text(field())


@dataclass(frozen=True)
class Options:
    """A guard's settings, checked once when the route is decorated."""

    verifier: Verifier
    field: str
    max_body: int
    trust: TrustProxy
    challenge: bool  # whether a challenge is read (the widget's guard) or not (require_stamp)

    @property
    def challenge_field(self) -> str:
        return f"{self.field}-challenge"


def submitted(
    settings: Options,
    header: Callable[[str], Optional[str]],
    body: Callable[[], Mapping[str, Any]],
    peer: Callable[[], str],
    client: Optional[Callable[[], str]],
    resource: Callable[[str], Resource],
) -> Tuple[Resource, Resource, str, str]:
    """What a synchronous guard checks, as ``(stamp, resource, client key, challenge)``: the
    stamp and its challenge from ``header(name)``, else from the fields ``body()`` parses (once,
    and only when needed, refusing one that does not parse); the client key from ``client()``,
    else ``settings.trust`` given ``peer()`` and its header; then ``resource(challenge)``. The
    body's size is for the caller to check before."""
    fields: list[Mapping[str, Any]] = []

    def field(name: str) -> object:
        if not fields:
            fields.append(body())
        return fields[0].get(name)

    if settings.challenge:
        field(settings.field)  # the body parsed (or refused) here, before resource() reads it
    stamp = pick(header(HEADER), lambda: field(settings.field))
    challenge = pick(header(CHALLENGE_HEADER),
                     lambda: field(settings.challenge_field)) if settings.challenge else ""
    sender = client_key(settings, peer, header, client)
    bound = raw(resource(challenge))
    return raw(trimmed(stamp)), bound, sender, challenge


def client_key(
    settings: Options,
    peer: Callable[[], str],
    header: Callable[[str], Optional[str]],
    client: Optional[Callable[[], str]],
) -> str:
    """Who sent the request, as the Verifier's client key: ``client()`` when the route gave one,
    else ``settings.trust`` given the socket's ``peer()`` and the proxies' header."""
    if client is not None:
        return client()
    return settings.trust.client(peer(), header(settings.trust.header))


def protect(
    verifier: Verifier,
    submitted: Callable[[Request], Tuple[Resource, Resource, str, str]],
    answer: Callable[[Answer], Any],
    accept: Callable[[Request, Accepted], None],
    request_of: Callable[[Tuple[Any, ...], Dict[str, Any]], Request],
) -> Callable[[View], View]:
    """The view decorator of a synchronous framework's guard: ``submitted(request)`` checked by
    ``verifier`` (``check_async`` for a coroutine view), a refusal answered with
    ``answer(refusal(code))``, an accepted stamp handed to ``accept`` before the view runs;
    ``request_of(args, kwargs)`` finds the request in the view's arguments."""

    def decorate(view: View) -> View:
        if inspect.iscoroutinefunction(view):

            @functools.wraps(view)
            async def checked_async(*args: Any, **kwargs: Any) -> Any:
                request = request_of(args, kwargs)
                try:
                    text, bound, sender, challenge = submitted(request)
                    clock = await verifier.check_async(text, bound, sender)
                except Refused as refused:
                    return answer(refusal(refused.code))
                except StampError as error:
                    return answer(refusal(error.code))
                accept(request, Accepted(clock, challenge, sender))
                return await view(*args, **kwargs)

            return cast(View, checked_async)

        @functools.wraps(view)
        def checked(*args: Any, **kwargs: Any) -> Any:
            request = request_of(args, kwargs)
            try:
                text, bound, sender, challenge = submitted(request)
                clock = verifier.check(text, bound, sender)
            except Refused as refused:
                return answer(refusal(refused.code))
            except StampError as error:
                return answer(refusal(error.code))
            accept(request, Accepted(clock, challenge, sender))
            return view(*args, **kwargs)

        return cast(View, checked)

    return decorate


def options_max_body(max_body: Any) -> int:
    if isinstance(max_body, bool) or not isinstance(max_body, int) or max_body < 0:
        raise ValueError("max_body must be an int of 0 or more bytes")
    return max_body


def options(verifier: Verifier, field: str, max_body: int, trust_proxy: Trust, proxy_header: str,
            client: Optional[object], challenge: bool = True) -> Options:
    if not isinstance(verifier, Verifier):
        raise TypeError(f"verifier must be a Verifier, not {type(verifier).__name__}")
    if not isinstance(field, str) or not field:
        raise ValueError("field must be a non-empty str")
    if client is not None and trust_proxy is not None:
        raise ValueError("client and trust_proxy both say who sent a request: give one")
    if client is not None and not callable(client):
        raise TypeError("client must be a function of the request")
    return Options(verifier, field, options_max_body(max_body),
                   trust_of(trust_proxy, proxy_header), challenge)


def challenge_answer(verifier: Verifier, challenges: Challenges, asked: object) -> Answer:
    """The widget's challenge, ``{challenge, difficulty, expiresIn}``: issued at ``asked``, or
    at the Verifier's floor when that is higher, and signed with it, so that what the page is
    told and what the server demands cannot differ."""
    demanded = max(verifier.difficulty, check_difficulty(asked))
    try:
        challenge = challenges.issue(demanded)
    except OSError as failure:
        code = errno.errorcode.get(failure.errno or errno.EIO, "EIO")
        return Answer(503, {"error": code}, {"Retry-After": "1"})
    return Answer(200, {"challenge": challenge, "difficulty": demanded,
                        "expiresIn": challenges.lifetime}, {})


def challenges_of(verifier: Verifier, difficulty: object) -> Challenges:
    """The challenges a challenge_handler issues from: the Verifier's own."""
    if not isinstance(verifier, Verifier):
        raise TypeError(f"verifier must be a Verifier, not {type(verifier).__name__}")
    if verifier.challenges is None:
        raise ValueError("challenge_handler needs a Verifier made with challenges")
    if not callable(difficulty):
        check_difficulty(difficulty)
    return verifier.challenges


def check_difficulty(difficulty: Any) -> int:
    if isinstance(difficulty, bool) or not isinstance(difficulty, int) or not 0 <= difficulty <= 64:
        raise ValueError(f"difficulty must be an int from 0 to 64, not {difficulty!r}")
    return difficulty




@dataclass(frozen=True)
class Accepted:
    """An accepted stamp, as a guarded view finds it."""

    clock: int
    """The stamp's clock (Unix seconds, as it was minted)."""
    challenge: str
    """The challenge it was minted on ("" when none was sent)."""
    client: str = ""
    """The client key its check was given (the sender's address, unless ``client=`` said)."""


def canonical(challenge: str, values: Iterable[object]) -> str:
    """The resource of a stamp bound to form fields, as the widget's ``bind`` makes it: the
    challenge, ":" and the JSON array of the fields' values in order (JavaScript's
    JSON.stringify: no spaces, non-ASCII as it is; a missing field or a file: "")."""
    return challenge + ":" + json.dumps([text(value) for value in values], ensure_ascii=False,
                                        separators=(",", ":"))
