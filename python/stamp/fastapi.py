"""Stamps on FastAPI routes, as a dependency.

With ``<stamp-widget challenge="/challenge">`` in the page's form::

    from fastapi import Depends, FastAPI
    from stamp import Challenges, Verifier
    from stamp.fastapi import Accepted, challenge_handler, guard, install, require_stamp

    verifier = Verifier(difficulty=3, challenges=Challenges(key))  # key: 32 secret bytes or more
    app = FastAPI()
    install(app)  # refusals answer {"error": code}; bodies capped at 64 KiB
    app.get("/challenge")(challenge_handler(verifier))

    @app.post("/signup")
    async def signup(stamp: Accepted = Depends(guard(verifier))):
        ...  # stamp.clock, stamp.challenge

Or a stamp minted by any client for a resource of the route's own::

    comments = Verifier(difficulty=4)  # no challenges: resources of its own

    @app.post("/comment")
    async def comment(thread: str = "", clock: int = Depends(
            require_stamp(comments, lambda request: "comment:" + request.query_params.get("thread", "")))):
        ...

Both take the client's address as the Verifier's client key (``request.client``; behind a reverse
proxy give ``trust_proxy``, and ``proxy_header="Forwarded"`` where the proxies write RFC 7239's
header; see :class:`stamp.TrustProxy`), and answer a refusal with
``{"error": code}``: 403 for a stamp that is no good (or a body that does not parse), 429 for
``rate_limited`` and 503 for ``busy``, ``store_unavailable`` and ``spend_unknown`` (both with
Retry-After), 413 for a body over the cap.
"""

from __future__ import annotations

import functools
import inspect
from typing import Any, Awaitable, Callable, Mapping, Optional, Union, cast

import fastapi
from fastapi.responses import JSONResponse
from starlette.requests import Request
from starlette.responses import Response
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from . import StampError, Verifier, _http
from ._http import Accepted
from ._proxy import Trust

Resource = Union[str, bytes]

__all__ = ["Accepted", "StampRefused", "bind", "challenge_handler", "guard", "install",
           "require_stamp"]


class StampRefused(fastapi.HTTPException):
    """A refused stamp, raised by the dependency: 503 for ``busy``, ``store_unavailable`` and
    ``spend_unknown`` (the server cannot check now), 429 for ``rate_limited`` (both with
    Retry-After), 413 for ``too_large``, 403 otherwise. ``code`` is the refusal's. Without
    :func:`install`, FastAPI answers it as any HTTPException (``{"detail": code}``)."""

    def __init__(self, code: str) -> None:
        super().__init__(status_code=_http.status(code), detail=code, headers=_http.headers(code))
        self.code = code


def _answer(answer: _http.Answer) -> JSONResponse:
    return JSONResponse(answer.body, status_code=answer.status,
                        headers={**answer.headers, "Cache-Control": "no-store"})


async def refusal_handler(request: Request, exc: Exception) -> Response:
    """Answers a :class:`StampRefused` with ``{"error": code}`` and its status."""
    code = exc.code if isinstance(exc, StampRefused) else "malformed"
    return _answer(_http.refusal(code))


class BodyLimit:
    """ASGI middleware refusing a request body over ``max_body`` bytes with 413 before the app
    reads it: by its Content-Length, or once a chunked body's bytes pass the cap."""

    def __init__(self, app: ASGIApp, max_body: int) -> None:
        self.app = app
        self.max_body = max_body

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        for name, value in scope.get("headers", []):
            if name == b"content-length":
                try:
                    declared = int(value)
                except ValueError:
                    declared = 0
                if declared > self.max_body:
                    await _answer(_http.refusal("too_large"))(scope, receive, send)
                    return
        seen = 0
        started = False

        async def sending(message: Message) -> None:
            nonlocal started
            started = started or message["type"] == "http.response.start"
            await send(message)

        async def receiving() -> Message:
            nonlocal seen
            message = await receive()
            if message["type"] == "http.request":
                seen += len(message.get("body", b""))
                if seen > self.max_body:
                    raise _http.Refused("too_large")
            return message

        try:
            await self.app(scope, receiving, sending)
        except _http.Refused:
            if not started:
                await _answer(_http.refusal("too_large"))(scope, receive, send)


def install(app: fastapi.FastAPI, max_body: Optional[int] = _http.MAX_BODY) -> None:
    """Makes ``app`` answer refusals with ``{"error": code}``, and refuse any request body over
    ``max_body`` bytes (64 KiB; None: no cap) with 413 before FastAPI parses it (route
    parameters such as ``Form`` are read before any dependency runs, so the cap must come
    first); call once, before serving. Give an app with larger uploads a cap above them."""
    app.add_exception_handler(StampRefused, refusal_handler)
    if max_body is not None:
        app.add_middleware(BodyLimit, max_body=_http.options_max_body(max_body))


async def _fields(request: Request, max_body: int) -> Mapping[str, Any]:
    """The body's fields (urlencoded, multipart or JSON), read at most ``max_body`` bytes of."""
    kind = _http.media_type(request.headers.get("content-type"))
    json = _http.is_json(request.headers.get("content-type"))
    if kind not in (_http.FORM, _http.MULTIPART) and not json:
        return {}
    form = getattr(request, "_form", None)
    if form is not None and not json:  # FastAPI read it already, for the route's Form parameters
        return cast(Mapping[str, Any], form)
    if not hasattr(request, "_body"):
        chunks = []
        size = 0
        async for chunk in request.stream():
            size += len(chunk)
            if size > max_body:
                raise _http.Refused("too_large")
            chunks.append(chunk)
        request._body = b"".join(chunks)  # where Starlette's body() and form() find it
    if json:
        return _http.json_fields(await request.body())
    try:
        return cast(Mapping[str, Any], await request.form())
    except Exception:  # a body Starlette cannot parse is the client's fault, not the server's
        raise _http.Refused("malformed") from None


def _dependency(
    settings: _http.Options,
    resource: Callable[[Request, str], Union[Resource, Awaitable[Resource]]],
    client: Optional[Callable[[Request], str]],
) -> Callable[[Request], Awaitable[Accepted]]:
    verifier = settings.verifier

    async def accepted_stamp(request: Request) -> Accepted:
        try:
            length = request.headers.get("content-length")
            _http.check_length(int(length) if length and length.isdigit() else None,
                               settings.max_body)
            text = request.headers.get(_http.HEADER)
            challenge = request.headers.get(_http.CHALLENGE_HEADER) if settings.challenge else ""
            # The widget's guard reads the body (or refuses it) before resource() may.
            if not text or settings.challenge:
                fields = await _fields(request, settings.max_body)
                text = text or _http.text(fields.get(settings.field))
                if settings.challenge:
                    challenge = challenge or _http.text(fields.get(settings.challenge_field))
            challenge = challenge or ""
        except _http.Refused as refused:
            raise StampRefused(refused.code) from None
        value = resource(request, challenge)
        bound: Resource = await value if inspect.isawaitable(value) else cast(Resource, value)
        sender = _http.client_key(
            settings, lambda: request.client.host if request.client else "",
            request.headers.get, functools.partial(client, request) if client is not None else None)
        try:
            clock = await verifier.check_async(_http.raw(_http.trimmed(text)), _http.raw(bound),
                                               sender)
        except StampError as error:
            raise StampRefused(error.code) from error
        return Accepted(clock, challenge, sender)

    return accepted_stamp


def guard(
    verifier: Verifier,
    resource: Optional[Callable[[Request, str], Union[Resource, Awaitable[Resource]]]] = None,
    client: Optional[Callable[[Request], str]] = None,
    *,
    field: str = _http.FIELD,
    max_body: int = _http.MAX_BODY,
    trust_proxy: Trust = None,
    proxy_header: str = "X-Forwarded-For",
) -> Callable[[Request], Awaitable[Accepted]]:
    """A dependency for a form with ``<stamp-widget>``, giving the :class:`Accepted` stamp: the
    stamp (the ``X-Stamp`` header, else the body's ``field``) and its challenge
    (``X-Stamp-Challenge``, else ``<field>-challenge``) must pass ``verifier.check_async`` for
    ``resource(request, challenge)`` (a function or a coroutine function; default: the challenge
    alone); the body may be urlencoded, multipart or JSON. ``client(request)`` names the sender
    (default: its address, see ``trust_proxy``). A refusal raises :class:`StampRefused`."""
    settings = _http.options(verifier, field, max_body, trust_proxy, proxy_header, client)
    return _dependency(settings, resource or (lambda request, challenge: challenge), client)


def require_stamp(
    verifier: Verifier,
    resource: Callable[[Request], Union[Resource, Awaitable[Resource]]],
    client: Optional[Callable[[Request], str]] = None,
    *,
    max_body: int = _http.MAX_BODY,
    trust_proxy: Trust = None,
    proxy_header: str = "X-Forwarded-For",
) -> Callable[[Request], Awaitable[int]]:
    """A dependency giving the accepted stamp's clock: the request's stamp (the ``X-Stamp``
    header, else the form field ``stamp``) must pass ``verifier.check_async`` for
    ``resource(request)`` (a function or a coroutine function), sent by ``client(request)``
    (default: its address, see ``trust_proxy``); a refusal raises :class:`StampRefused`."""
    settings = _http.options(verifier, _http.FIELD, max_body, trust_proxy, proxy_header, client,
                             challenge=False)
    accepted = _dependency(settings, lambda request, challenge: resource(request), client)

    async def stamp_clock(request: Request) -> int:
        return (await accepted(request)).clock

    return stamp_clock


def bind(*names: str) -> Callable[[Request, str], Awaitable[str]]:
    """The ``resource`` of :func:`guard` for a widget with ``bind="name ..."``: the challenge,
    ":" and the JSON array of those form fields' values, as the widget minted for (the guard
    has read the body by then, within its cap)."""

    async def bound(request: Request, challenge: str) -> str:
        form = await request.form()
        return _http.canonical(challenge, (form.get(name) for name in names))

    return bound


def challenge_handler(
    verifier: Verifier,
    difficulty: Union[int, Callable[[Request], Union[int, Awaitable[int]]]] = 0,
) -> Callable[[Request], Awaitable[Response]]:
    """An endpoint answering the widget's request for a challenge: ``{"challenge",
    "difficulty", "expiresIn"}`` from the Verifier's own challenges, at its difficulty, or at
    ``difficulty`` when higher: a number, or ``difficulty(request)`` (a function or a coroutine
    function) asked for each challenge, to raise the work with the load or the rate of failed
    checks. The difficulty is signed into the challenge and the Verifier demands it, so it is
    set in one place: ``app.get("/challenge")(challenge_handler(verifier))``."""
    challenges = _http.challenges_of(verifier, difficulty)

    async def stamp_challenge(request: Request) -> Response:
        asked = difficulty(request) if callable(difficulty) else difficulty
        if inspect.isawaitable(asked):
            asked = await asked
        return _answer(_http.challenge_answer(verifier, challenges, asked))

    return stamp_challenge
