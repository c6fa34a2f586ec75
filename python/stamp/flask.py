"""Stamps on Flask views.

::

    from stamp import Verifier
    from stamp.flask import require_stamp

    verifier = Verifier(difficulty=4)

    @app.post("/comment")
    @require_stamp(verifier, lambda request: "comment:" + request.args["thread"])
    def comment():
        ...  # flask.g.stamp_clock is the accepted stamp's clock
"""

from __future__ import annotations

import functools
import inspect
from typing import Any, Callable, Optional, TypeVar, Union, cast

import flask

from . import StampError, Verifier, _http

View = TypeVar("View", bound=Callable[..., Any])


def require_stamp(
    verifier: Verifier,
    resource: Callable[[flask.Request], Union[str, bytes]],
    client: Optional[Callable[[flask.Request], str]] = None,
) -> Callable[[View], View]:
    """A view decorator: the request's stamp (the ``X-Stamp`` header, else the form field
    ``stamp``) must pass ``verifier.check`` for ``resource(request)`` before the view runs,
    sent by ``client(request)`` (see Verifier.check; None: no one in particular). A refusal
    answers ``{"error": code}``: 503 for ``busy``, ``store_unavailable`` and ``spend_unknown``
    (the server cannot check now), 429 for ``rate_limited`` (both with Retry-After), 403 otherwise. The view finds the
    stamp's clock in ``flask.g.stamp_clock``. Async views are checked with ``check_async``.
    """

    def sender(request: flask.Request) -> str:
        return "" if client is None else client(request)

    def stamp_of(request: flask.Request) -> str:
        return _http.pick(request.headers.get(_http.HEADER), lambda: request.form.get(_http.FIELD))

    def refused(error: StampError) -> flask.Response:
        response = flask.jsonify(error=error.code)
        response.status_code = _http.status(error.code)
        response.headers.update(_http.headers(error.code))
        return response

    def decorate(view: View) -> View:
        if inspect.iscoroutinefunction(view):

            @functools.wraps(view)
            async def checked_async(*args: Any, **kwargs: Any) -> Any:
                request = flask.request
                try:
                    flask.g.stamp_clock = await verifier.check_async(
                        stamp_of(request), resource(request), sender(request)
                    )
                except StampError as error:
                    return refused(error)
                return await view(*args, **kwargs)

            return cast(View, checked_async)

        @functools.wraps(view)
        def checked(*args: Any, **kwargs: Any) -> Any:
            request = flask.request
            try:
                flask.g.stamp_clock = verifier.check(
                    stamp_of(request), resource(request), sender(request)
                )
            except StampError as error:
                return refused(error)
            return view(*args, **kwargs)

        return cast(View, checked)

    return decorate
