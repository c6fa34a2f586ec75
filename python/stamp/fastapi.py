"""Stamps on FastAPI routes, as a dependency.

::

    from fastapi import Depends, FastAPI
    from stamp import Verifier
    from stamp.fastapi import install, require_stamp

    verifier = Verifier(difficulty=4)
    app = FastAPI()
    install(app)  # refusals answer {"error": code}

    @app.post("/comment")
    async def comment(thread: str, clock: int = Depends(
            require_stamp(verifier, lambda request: "comment:" + request.query_params["thread"]))):
        ...
"""

from __future__ import annotations

import inspect
from typing import Awaitable, Callable, Optional, Union, cast

import fastapi
from fastapi.responses import JSONResponse
from starlette.requests import Request
from starlette.responses import Response

from . import StampError, Verifier, _http

Resource = Union[str, bytes]

_FORMS = ("application/x-www-form-urlencoded", "multipart/form-data")


class StampRefused(fastapi.HTTPException):
    """A refused stamp, raised by the dependency: 503 for ``busy``, ``store_unavailable`` and
    ``spend_unknown`` (the server cannot check now), 429 for ``rate_limited`` (both with
    Retry-After), 403 otherwise.
    ``code`` is the refusal's. Without :func:`install`, FastAPI answers
    it as any HTTPException (``{"detail": code}``)."""

    def __init__(self, code: str) -> None:
        super().__init__(status_code=_http.status(code), detail=code, headers=_http.headers(code))
        self.code = code


async def refusal_handler(request: Request, exc: Exception) -> Response:
    """Answers a :class:`StampRefused` with ``{"error": code}`` and its status."""
    code = exc.code if isinstance(exc, StampRefused) else "malformed"
    return JSONResponse({"error": code}, status_code=_http.status(code), headers=_http.headers(code))


def install(app: fastapi.FastAPI) -> None:
    """Makes ``app`` answer refusals with ``{"error": code}``; call once, before serving.
    (A dependency can fail a request only by raising, and FastAPI writes the answer to an
    exception from the handler the app has for it.)"""
    app.add_exception_handler(StampRefused, refusal_handler)


def require_stamp(
    verifier: Verifier,
    resource: Callable[[Request], Union[Resource, Awaitable[Resource]]],
    client: Optional[Callable[[Request], str]] = None,
) -> Callable[[Request], Awaitable[int]]:
    """A dependency giving the accepted stamp's clock: the request's stamp (the ``X-Stamp``
    header, else the form field ``stamp``) must pass ``verifier.check_async`` for
    ``resource(request)`` (a function or a coroutine function), sent by ``client(request)``
    (see Verifier.check; None: no one in particular); a refusal raises :class:`StampRefused`."""

    async def stamp_clock(request: Request) -> int:
        text = request.headers.get(_http.HEADER)
        if text is None and request.headers.get("content-type", "").startswith(_FORMS):
            form = await request.form()
            text = _http.pick(None, lambda: form.get(_http.FIELD))
        value = resource(request)
        bound: Resource = await value if inspect.isawaitable(value) else cast(Resource, value)
        try:
            sender = "" if client is None else client(request)
            return await verifier.check_async(text or "", bound, sender)
        except StampError as error:
            raise StampRefused(error.code) from error

    return stamp_clock
