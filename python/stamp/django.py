"""Stamps on Django views.

With ``<stamp-widget challenge="/challenge">`` in the page's form::

    from stamp import Challenges, Verifier
    from stamp.django import challenge_handler, guard

    verifier = Verifier(difficulty=3, challenges=Challenges(key))  # key: 32 secret bytes or more
    urlpatterns = [path("challenge", challenge_handler(verifier)), path("signup", signup)]

    @guard(verifier)
    def signup(request):
        ...  # request.stamp.clock, request.stamp.challenge

Or a stamp minted by any client for a resource of the view's own::

    comments = Verifier(difficulty=4)  # no challenges: resources of its own

    @require_stamp(comments, lambda request: "comment:" + request.GET.get("thread", ""))
    def comment(request):
        ...  # request.stamp_clock is the accepted stamp's clock

Both take the client's address as the Verifier's client key (``REMOTE_ADDR``; behind a reverse
proxy give ``trust_proxy``, and ``proxy_header="Forwarded"`` where the proxies write RFC 7239's
header; see :class:`stamp.TrustProxy`), refuse a body over ``max_body`` bytes
(64 KiB) by its Content-Length with 413 before Django parses it, and answer a refusal with
``{"error": code}``: 403 for a stamp that is no good (or a body that does not parse), 429 for
``rate_limited`` and 503 for ``busy``, ``store_unavailable`` and ``spend_unknown`` (both with
Retry-After). Async views are checked with ``check_async``. (Under ASGI, Django reads the whole
body before any view: cap it at the server or proxy there too.)
"""

from __future__ import annotations

import functools
from typing import Any, Callable, Dict, Mapping, Optional, Tuple, TypeVar, Union, cast

from django.core.exceptions import RequestDataTooBig
from django.http import HttpRequest, HttpResponse, JsonResponse

from . import Verifier, _http
from ._proxy import Trust

View = TypeVar("View", bound=Callable[..., Any])
Resource = Union[str, bytes]


def _answer(answer: _http.Answer) -> JsonResponse:
    response = JsonResponse(answer.body, status=answer.status)
    for name, value in answer.headers.items():
        response[name] = value
    response["Cache-Control"] = "no-store"
    return response


def _length(request: HttpRequest) -> Optional[int]:
    try:
        return int(request.META.get("CONTENT_LENGTH") or "")
    except ValueError:
        return None


def _fields(request: HttpRequest) -> Mapping[str, Any]:
    kind = _http.media_type(request.content_type)
    try:
        if kind in (_http.FORM, _http.MULTIPART):
            return cast(Mapping[str, Any], request.POST)
        if _http.is_json(request.content_type):
            return _http.json_fields(request.body)
    except RequestDataTooBig:
        raise _http.Refused("too_large") from None
    except _http.Refused:
        raise
    except Exception:  # a body Django cannot parse is the client's fault, not the server's
        raise _http.Refused("malformed") from None
    return {}


def _protect(
    settings: _http.Options,
    resource: Callable[[HttpRequest, str], Resource],
    client: Optional[Callable[[HttpRequest], str]],
) -> Callable[[View], View]:
    def submitted(request: HttpRequest) -> Tuple[Resource, Resource, str, str]:
        _http.check_length(_length(request), settings.max_body)
        return _http.submitted(
            settings, request.headers.get, lambda: _fields(request),
            lambda: str(request.META.get("REMOTE_ADDR") or ""),
            functools.partial(client, request) if client is not None else None,
            lambda challenge: resource(request, challenge))

    def accept(request: HttpRequest, stamp: _http.Accepted) -> None:
        setattr(request, "stamp", stamp)
        setattr(request, "stamp_clock", stamp.clock)

    def request_of(args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> HttpRequest:
        request: HttpRequest = args[0] if args else kwargs["request"]  # a view's first argument
        return request

    return _http.protect(settings.verifier, submitted, _answer, accept, request_of)


def guard(
    verifier: Verifier,
    resource: Optional[Callable[[HttpRequest, str], Resource]] = None,
    client: Optional[Callable[[HttpRequest], str]] = None,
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
    view finds ``request.stamp`` (its ``clock``, ``challenge`` and ``client``). Exempt the view from
    CSRF (``csrf_exempt``) or send the token with the form, as for any POST view."""
    settings = _http.options(verifier, field, max_body, trust_proxy, proxy_header, client)
    return _protect(settings, resource or (lambda request, challenge: challenge), client)


def require_stamp(
    verifier: Verifier,
    resource: Callable[[HttpRequest], Resource],
    client: Optional[Callable[[HttpRequest], str]] = None,
    *,
    max_body: int = _http.MAX_BODY,
    trust_proxy: Trust = None,
    proxy_header: str = "X-Forwarded-For",
) -> Callable[[View], View]:
    """A view decorator: the request's stamp (the ``X-Stamp`` header, else the form field
    ``stamp``) must pass ``verifier.check`` for ``resource(request)`` before the view runs,
    sent by ``client(request)`` (default: its address, see ``trust_proxy``). The view finds
    the stamp's clock in ``request.stamp_clock``."""
    settings = _http.options(verifier, _http.FIELD, max_body, trust_proxy, proxy_header, client,
                             challenge=False)
    return _protect(settings, lambda request, challenge: resource(request), client)


def bind(*names: str) -> Callable[[HttpRequest, str], str]:
    """The ``resource`` of :func:`guard` for a widget with ``bind="name ..."``: the challenge,
    ":" and the JSON array of those form fields' values, as the widget minted for."""
    return lambda request, challenge: _http.canonical(
        challenge, (request.POST.get(name) for name in names))


def challenge_handler(
    verifier: Verifier, difficulty: Union[int, Callable[[HttpRequest], int]] = 0
) -> Callable[[HttpRequest], HttpResponse]:
    """A view answering the widget's request for a challenge: ``{"challenge", "difficulty",
    "expiresIn"}`` from the Verifier's own challenges, at its difficulty, or at ``difficulty``
    when higher: a number, or ``difficulty(request)`` asked for each challenge, to raise the
    work with the load or the rate of failed checks. The difficulty is signed into the
    challenge and the Verifier demands it, so it is set in one place:
    ``path("challenge", challenge_handler(verifier))``."""
    challenges = _http.challenges_of(verifier, difficulty)

    def stamp_challenge(request: HttpRequest) -> HttpResponse:
        asked = difficulty(request) if callable(difficulty) else difficulty
        return _answer(_http.challenge_answer(verifier, challenges, asked))

    return stamp_challenge
