"""Stamps on Django views.

::

    from stamp import Verifier
    from stamp.django import require_stamp

    verifier = Verifier(difficulty=4)

    @require_stamp(verifier, lambda request: "comment:" + request.GET["thread"])
    def comment(request):
        ...  # request.stamp_clock is the accepted stamp's clock
"""

from __future__ import annotations

import functools
import inspect
from typing import Any, Callable, Optional, TypeVar, Union, cast

from django.http import HttpRequest, JsonResponse

from . import StampError, Verifier, _http

View = TypeVar("View", bound=Callable[..., Any])


def require_stamp(
    verifier: Verifier,
    resource: Callable[[HttpRequest], Union[str, bytes]],
    client: Optional[Callable[[HttpRequest], str]] = None,
) -> Callable[[View], View]:
    """A view decorator: the request's stamp (the ``X-Stamp`` header, else the form field
    ``stamp``) must pass ``verifier.check`` for ``resource(request)`` before the view runs,
    sent by ``client(request)`` (see Verifier.check; None: no one in particular). A refusal
    answers ``{"error": code}``: 503 for ``busy``, ``store_unavailable`` and ``spend_unknown``
    (the server cannot check now), 429 for ``rate_limited`` (both with Retry-After), 403 otherwise. The view finds the
    stamp's clock in ``request.stamp_clock``. Async views are checked with ``check_async``.
    """

    def sender(request: HttpRequest) -> str:
        return "" if client is None else client(request)

    def stamp_of(request: HttpRequest) -> str:
        return _http.pick(request.headers.get(_http.HEADER), lambda: request.POST.get(_http.FIELD))

    def refused(error: StampError) -> JsonResponse:
        response = JsonResponse({"error": error.code}, status=_http.status(error.code))
        for name, value in _http.headers(error.code).items():
            response[name] = value
        return response

    def decorate(view: View) -> View:
        if inspect.iscoroutinefunction(view):

            @functools.wraps(view)
            async def checked_async(request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
                try:
                    clock = await verifier.check_async(
                        stamp_of(request), resource(request), sender(request)
                    )
                except StampError as error:
                    return refused(error)
                setattr(request, "stamp_clock", clock)
                return await view(request, *args, **kwargs)

            return cast(View, checked_async)

        @functools.wraps(view)
        def checked(request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
            try:
                clock = verifier.check(stamp_of(request), resource(request), sender(request))
            except StampError as error:
                return refused(error)
            setattr(request, "stamp_clock", clock)
            return view(request, *args, **kwargs)

        return cast(View, checked)

    return decorate
