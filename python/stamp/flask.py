"""Stamps on Flask views.

With ``<stamp-widget challenge="/challenge">`` in the page's form::

    from stamp import Challenges, Verifier
    from stamp.flask import challenge_handler, guard

    verifier = Verifier(difficulty=3, challenges=Challenges(key))  # key: 32 secret bytes or more
    app.add_url_rule("/challenge", view_func=challenge_handler(verifier))

    @app.post("/signup")
    @guard(verifier)
    def signup():
        ...  # flask.g.stamp.clock, flask.g.stamp.challenge

Or a stamp minted by any client for a resource of the view's own::

    comments = Verifier(difficulty=4)  # no challenges: resources of its own

    @app.post("/comment")
    @require_stamp(comments, lambda request: "comment:" + request.args.get("thread", ""))
    def comment():
        ...  # flask.g.stamp_clock is the accepted stamp's clock

Both take the client's address as the Verifier's client key (the socket's peer; behind a reverse
proxy give ``trust_proxy``, and ``proxy_header="Forwarded"`` where the proxies write RFC 7239's
header; see :class:`stamp.TrustProxy`), read at most ``max_body`` bytes of
body (64 KiB; more answers 413 before anything is parsed), and answer a refusal with
``{"error": code}``: 403 for a stamp that is no good (or a body that does not parse), 429 for
``rate_limited`` and 503 for ``busy``, ``store_unavailable`` and ``spend_unknown`` (both with
Retry-After). Async views are checked with ``check_async``.
"""

from __future__ import annotations

import functools
import io
from typing import Any, Callable, Mapping, Optional, TypeVar, Union

import flask
import werkzeug.exceptions

from . import Verifier, _http
from ._proxy import Trust

View = TypeVar("View", bound=Callable[..., Any])
Resource = Union[str, bytes]


def _answer(answer: _http.Answer) -> flask.Response:
    response = flask.jsonify(answer.body)
    response.status_code = answer.status
    response.headers.update(answer.headers)
    response.headers["Cache-Control"] = "no-store"
    return response


def _capped(request: flask.Request, max_body: int) -> None:
    """Refuses a body over ``max_body`` before Werkzeug parses it: by its Content-Length, or, for
    a chunked one (which a WSGI server marks wsgi.input_terminated), by reading at most one byte
    more than the cap and handing the rest of the app what was read."""
    _http.check_length(request.content_length, max_body)
    environ = request.environ
    if request.content_length is None and environ.get("wsgi.input_terminated"):
        data = environ["wsgi.input"].read(max_body + 1)
        if len(data) > max_body:
            raise _http.Refused("too_large")
        environ["wsgi.input"] = io.BytesIO(data)
        environ["CONTENT_LENGTH"] = str(len(data))
        del environ["wsgi.input_terminated"]


def _fields(request: flask.Request) -> Mapping[str, Any]:
    kind = _http.media_type(request.content_type)
    try:
        if kind in (_http.FORM, _http.MULTIPART):
            return request.form
        if _http.is_json(request.content_type):
            return _http.json_fields(request.get_data(cache=True))
    except werkzeug.exceptions.RequestEntityTooLarge:
        raise _http.Refused("too_large") from None
    except _http.Refused:
        raise
    except Exception:  # a body Werkzeug cannot parse is the client's fault, not the server's
        raise _http.Refused("malformed") from None
    return {}


def _protect(
    settings: _http.Options,
    resource: Callable[[flask.Request, str], Resource],
    client: Optional[Callable[[flask.Request], str]],
) -> Callable[[View], View]:
    def submitted(request: flask.Request) -> tuple[Resource, Resource, str, str]:
        _capped(request, settings.max_body)
        return _http.submitted(
            settings, request.headers.get, lambda: _fields(request),
            lambda: request.environ.get("REMOTE_ADDR") or "",
            functools.partial(client, request) if client is not None else None,
            lambda challenge: resource(request, challenge))

    def accept(request: flask.Request, stamp: _http.Accepted) -> None:
        flask.g.stamp = stamp
        flask.g.stamp_clock = stamp.clock

    return _http.protect(settings.verifier, submitted, _answer, accept,
                         lambda args, kwargs: flask.request)


def guard(
    verifier: Verifier,
    resource: Optional[Callable[[flask.Request, str], Resource]] = None,
    client: Optional[Callable[[flask.Request], str]] = None,
    *,
    field: str = _http.FIELD,
    max_body: int = _http.MAX_BODY,
    trust_proxy: Trust = None,
    proxy_header: str = "X-Forwarded-For",
) -> Callable[[View], View]:
    """A view decorator for a form with ``<stamp-widget>``: the stamp (the ``X-Stamp`` header,
    else the body's ``field``) and its challenge (``X-Stamp-Challenge``, else
    ``<field>-challenge``) must pass ``verifier.check`` for ``resource(request, challenge)``
    (default: the challenge alone; for a stamp bound to fields, the challenge, ":" and their
    canonical text) before the view runs. The body may be urlencoded, multipart or JSON.
    ``client(request)`` names the sender (default: its address, see ``trust_proxy``). The
    view finds ``flask.g.stamp`` (its ``clock``, ``challenge`` and ``client``)."""
    settings = _http.options(verifier, field, max_body, trust_proxy, proxy_header, client)
    return _protect(settings, resource or (lambda request, challenge: challenge), client)


def require_stamp(
    verifier: Verifier,
    resource: Callable[[flask.Request], Resource],
    client: Optional[Callable[[flask.Request], str]] = None,
    *,
    max_body: int = _http.MAX_BODY,
    trust_proxy: Trust = None,
    proxy_header: str = "X-Forwarded-For",
) -> Callable[[View], View]:
    """A view decorator: the request's stamp (the ``X-Stamp`` header, else the form field
    ``stamp``) must pass ``verifier.check`` for ``resource(request)`` before the view runs,
    sent by ``client(request)`` (default: its address, see ``trust_proxy``). The view finds
    the stamp's clock in ``flask.g.stamp_clock``."""
    settings = _http.options(verifier, _http.FIELD, max_body, trust_proxy, proxy_header, client,
                             challenge=False)
    return _protect(settings, lambda request, challenge: resource(request), client)


def bind(*names: str) -> Callable[[flask.Request, str], str]:
    """The ``resource`` of :func:`guard` for a widget with ``bind="name ..."``: the challenge,
    ":" and the JSON array of those form fields' values, as the widget minted for."""
    return lambda request, challenge: _http.canonical(
        challenge, (request.form.get(name) for name in names))


def challenge_handler(
    verifier: Verifier, difficulty: Union[int, Callable[[flask.Request], int]] = 0
) -> Callable[[], flask.Response]:
    """A view answering the widget's request for a challenge: ``{"challenge", "difficulty",
    "expiresIn"}`` from the Verifier's own challenges, at its difficulty, or at ``difficulty``
    when higher: a number, or ``difficulty(request)`` asked for each challenge, to raise the
    work with the load or the rate of failed checks. The difficulty is signed into the
    challenge and the Verifier demands it, so it is set in one place. Route it with GET:
    ``app.add_url_rule("/challenge", view_func=challenge_handler(verifier))``."""
    challenges = _http.challenges_of(verifier, difficulty)

    def stamp_challenge() -> flask.Response:
        asked = difficulty(flask.request) if callable(difficulty) else difficulty
        return _answer(_http.challenge_answer(verifier, challenges, asked))

    return stamp_challenge
